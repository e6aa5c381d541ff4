// The Providers screen: the card rules, the cards, removing a provider and
// switching the key tried first.
#include "app/providers.h"

#include <algorithm>

#include "app/korv_app.h"
#include "korv/keys.hpp"
#include "korv/oauth.hpp"

namespace korvane::app {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

CardKeys card_keys(const korv::Provider& provider, const std::vector<std::string>& keys,
                   const std::vector<std::string>& labels, std::uint64_t key_start) {
    CardKeys c;
    bool account = provider.oauth.has_value();
    c.n = account ? labels.size() : keys.size();
    c.idx = c.n == 0 ? 0 : static_cast<std::size_t>(key_start % c.n);
    c.next = c.n == 0 ? 0 : (c.idx + 1) % c.n;

    if (account) {
        if (labels.empty())
            c.status = QStringLiteral("Not signed in");
        else if (labels.size() == 1)
            c.status = QStringLiteral("Signed in as %1").arg(qs(labels[0]));
        else
            c.status = QStringLiteral("%1 · %2/%3").arg(qs(labels[c.idx])).arg(c.idx + 1).arg(c.n);
        if (labels.empty()) c.warning = QStringLiteral("Sign in");
    } else {
        if (provider.auth == korv::Auth::none)
            c.status = QStringLiteral("No key needed");
        else if (keys.empty())
            c.status = QStringLiteral("Key missing");
        else if (keys.size() == 1)
            c.status = QStringLiteral("Key %1").arg(qs(korv::keys::mask(keys[0])));
        else
            c.status = QStringLiteral("Key %1/%2 · %3")
                           .arg(c.idx + 1)
                           .arg(c.n)
                           .arg(qs(korv::keys::mask(keys[c.idx])));
        if (provider.auth != korv::Auth::none && keys.empty()) c.warning = QStringLiteral("No key");
    }
    if (c.n > 1)
        c.count = QStringLiteral("%1 %2").arg(c.n).arg(account ? QStringLiteral("accounts")
                                                               : QStringLiteral("keys"));
    return c;
}

QString format_chip(const korv::Provider& provider) {
    if (provider.oauth) return QStringLiteral("OAuth");
    switch (provider.kind) {
        case korv::Kind::anthropic: return QStringLiteral("Anthropic format");
        case korv::Kind::open_ai: return QStringLiteral("OpenAI format");
        case korv::Kind::responses: return QStringLiteral("Responses format");
    }
    return {};
}

QString models_line(std::size_t models, std::size_t routes) {
    return QStringLiteral("%1 model%2 · used by %3")
        .arg(models)
        .arg(models == 1 ? QString() : QStringLiteral("s"))
        .arg(routes);
}

QString remove_body(std::size_t routes) {
    if (routes > 0)
        return QStringLiteral(
                   "Its key is deleted from the Keychain, and the %1 model(s) using it are removed too.")
            .arg(routes);
    return QStringLiteral("Its key is deleted from the Keychain.");
}

}  // namespace korvane::app

// ---- Removing a provider and switching the key tried first

namespace korvane::app {

void KorvApp::remove_provider(const std::string& provider_id) {
    std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Provider* p = snapshot->provider(provider_id);
    if (!p) return;
    const auto routes = static_cast<std::size_t>(std::count_if(
        snapshot->routes.begin(), snapshot->routes.end(),
        [&](const korv::Route& r) { return r.provider == provider_id; }));
    confirm(DialogSpec{
        QStringLiteral("Remove %1?").arg(QString::fromStdString(p->name)),
        remove_body(routes),
        QStringLiteral("Remove"),
        QStringLiteral("Cancel"),
        [this, provider_id] { confirm_remove_provider(provider_id); },
    });
}

void KorvApp::confirm_remove_provider(const std::string& provider_id) {
    // The configuration goes first: when its save fails, the provider stays
    // and so must its keys and accounts, or it would be left unusable.
    if (!edit([&](korv::Config& c) { c.remove_provider(provider_id); })) return;
    korv::keys::remove(provider_id);
    korv::oauth::remove(provider_id);
    gateway.shared->set_keys(provider_id, {});
    form.account_labels.erase(provider_id);
    notify();
}

void KorvApp::use_account(const std::string& provider_id, std::uint64_t index) {
    gateway.shared->set_key_start(provider_id, index);
    edit([&](korv::Config& c) {
        if (korv::Provider* p = c.provider(provider_id)) p->active = index;
    });

// Placeholder screen until the builder lands.
#include <QWidget>
namespace korvane::app {

PageParts KorvApp::providers_page() {
    return {page_title("Providers", "Where requests go. Keys are kept in your Mac's Keychain."), new QWidget};
