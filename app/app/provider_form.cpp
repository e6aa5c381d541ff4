// The provider form: its rules, the screen and the open and save actions.
#include "app/provider_form.h"

#include <QLineEdit>

#include <algorithm>

#include "app/catalog.h"
#include "app/korv_app.h"
#include "korv/ids.hpp"
#include "korv/keys.hpp"
#include "korv/oauth.hpp"
#include "korv/text.hpp"

namespace korvane::app {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

std::string headers_text(const std::vector<korv::Header>& headers) {
    std::string out;
    for (const auto& h : headers) {
        if (!out.empty()) out += "; ";
        out += h.name;
        out += '=';
        out += h.value;
    }
    return out;
}

std::vector<korv::Header> parse_headers(std::string_view text) {
    std::vector<korv::Header> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view name = korv::text::trim(piece.substr(0, eq));
            std::string_view value = korv::text::trim(piece.substr(eq + 1));
            if (!name.empty()) out.push_back({std::string(name), std::string(value)});
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::string> clean_keys(const std::vector<std::string>& typed) {
    std::vector<std::string> out;
    for (const auto& k : typed) {
        std::string key(korv::text::trim(k));
        if (key.empty()) continue;
        if (std::find(out.begin(), out.end(), key) != out.end()) continue;
        out.push_back(std::move(key));
    }
    return out;
}

std::optional<QString> check_api_form(std::string_view name, std::string_view url, korv::Auth auth,
                                      std::size_t key_count) {
    if (url.empty() || name.empty()) return QStringLiteral("Give the provider a name and a base URL.");
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return QStringLiteral("The base URL starts with https:// (or http:// for a server on this Mac).");
    if (auth != korv::Auth::none && key_count == 0)
        return QStringLiteral("Paste the API key for %1 (or set Auth to None for a local server).")
            .arg(qs(name));
    return std::nullopt;
}

QString service_name(korv::OAuth type) {
    return type == korv::OAuth::copilot ? QStringLiteral("GitHub Copilot") : QStringLiteral("ChatGPT");
}

QString display_name(const QString& name_text, std::optional<korv::OAuth> type) {
    if (type) return service_name(*type);
    if (name_text.trimmed().isEmpty()) return QStringLiteral("Custom provider");
    return name_text;
}

QString form_title(bool editing, const QString& display) {
    return (editing ? QStringLiteral("Edit %1") : QStringLiteral("Add %1")).arg(display);
}

QString host_text(const QString& url);  // logos.h's host_of, on QString

QString form_subtitle(std::optional<korv::OAuth> type, const QString& base_url_text) {
    if (type == korv::OAuth::chat_gpt)
        return QStringLiteral(
            "Sign in with your ChatGPT account. Add more accounts to switch when one runs out.");
    if (type == korv::OAuth::copilot)
        return QStringLiteral(
            "Sign in with your GitHub account. Add more accounts to switch when one runs out.");
    if (base_url_text.isEmpty()) return QStringLiteral("Paste the provider's URL and key.");
    return QStringLiteral("%1 · paste your API key below.").arg(host_text(base_url_text));
}

QString base_url_help(korv::Kind kind) {
    switch (kind) {
        case korv::Kind::anthropic:
            return QStringLiteral(
                "Without /v1: Korvane adds /v1/messages. Example: https://api.anthropic.com");
        case korv::Kind::open_ai:
            return QStringLiteral(
                "Up to the version: Korvane adds /chat/completions. Example: https://openrouter.ai/api/v1");
        case korv::Kind::responses:
            return QStringLiteral(
                "Up to the version: Korvane adds /responses. Example: https://api.openai.com/v1");
    }
    return {};
}

QString key_placeholder(const QString& hint) {
    return hint.isEmpty() ? QStringLiteral("API key") : QStringLiteral("API key (%1)").arg(hint);
}

QString keys_description(const QString& hint) {
    if (hint.isEmpty())
        return QStringLiteral("Saved in the Keychain. Add another key to keep going when one runs out.");
    return QStringLiteral("Saved in the Keychain. Looks like %1").arg(hint);
}

QString account_label(const korv::oauth::Tokens& account) {
    QString base = qs(account.label());
    if (account.plan) return QStringLiteral("%1 · %2").arg(base, qs(*account.plan).toUpper());
    return base;
}

std::string account_endpoint(korv::OAuth type) {
    // The two services' public API hosts, https only.
    return type == korv::OAuth::copilot ? "https://api.githubcopilot.com"
                                        : "https://chatgpt.com/backend-api/codex";
}

bool is_catalog_url(std::string_view url) {
    for (const auto& p : PRESETS) {
        std::string_view base = p.base_url;
        if (!base.empty() && base == url) return true;
    }
    return false;
}

}  // namespace korvane::app

// ---- Opening and saving

namespace korvane::app {

namespace {

std::string trimmed(const QLineEdit* input) { return std::string(korv::text::trim(input->text().toStdString())); }

// Puts `p` in place of the first provider with its id, or at the end.
void put_provider(korv::Config& config, korv::Provider p) {
    if (korv::Provider* stored = config.provider(p.id)) {
        *stored = std::move(p);
    } else {
        config.providers.push_back(std::move(p));
    }
}

}  // namespace

void KorvApp::open_provider_form(std::optional<std::string> provider_id) {
    std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Provider* stored = provider_id ? snapshot->provider(*provider_id) : nullptr;

    std::string name, base_url, headers;
    form.kind = korv::Kind::anthropic;
    form.auth = korv::Auth::x_api_key;
    form.custom_url = false;
    if (stored) {
        name = stored->name;
        base_url = stored->base_url;
        headers = headers_text(stored->headers);
        form.kind = stored->kind;
        form.auth = stored->auth;
        form.custom_url = !stored->oauth && !is_catalog_url(stored->base_url);
    }
    form.catalog_search->clear();

    // The keys come from the gateway's copy; the secret store is not read here.
    std::vector<std::string> keys;
    if (stored) keys = gateway.shared->keys_for(stored->id);
    while (!form.key_inputs.empty()) remove_key_input(form.key_inputs.size() - 1);
    if (keys.empty()) keys.emplace_back();
    for (const std::string& key : keys) new_key_input(key);

    form.name_input->setText(QString::fromStdString(name));
    form.base_url_input->setText(QString::fromStdString(base_url));
    form.headers_input->setText(QString::fromStdString(headers));
    form.key_hint.clear();
    form.key_url.clear();
    form.oauth = stored ? stored->oauth : std::nullopt;
    form.accounts = stored && stored->oauth ? korv::oauth::load_all(stored->id) : std::vector<korv::oauth::Tokens>{};
    form.signin = SignIn::idle();
    nav.page = Page::provider_form(std::move(provider_id));
    notify();
}

QLineEdit* KorvApp::new_key_input(const std::string& key) {
    QLineEdit* input = add_key_input();
    input->setPlaceholderText(key_placeholder(QString()));
    if (!key.empty()) input->setText(QString::fromStdString(key));
    return input;
}

void KorvApp::add_key_field() {
    QLineEdit* input = add_key_input();
    input->setPlaceholderText(key_placeholder(QString::fromStdString(form.key_hint)));
    notify();
}

void KorvApp::remove_key_field(std::size_t index) {
    if (form.key_inputs.size() <= 1 || index >= form.key_inputs.size()) return;
    remove_key_input(index);
    notify();
}

void KorvApp::save_provider(std::optional<std::string> provider_id) {
    if (form.oauth) {
        save_oauth_provider(std::move(provider_id));
        return;
    }
    const std::string name = trimmed(form.name_input);
    const std::string url = trimmed(form.base_url_input);
    std::vector<std::string> typed;
    for (const QLineEdit* input : form.key_inputs) typed.push_back(input->text().toStdString());
    const std::vector<std::string> keys = clean_keys(typed);
    std::vector<korv::Header> headers = parse_headers(form.headers_input->text().toStdString());

    if (auto refusal = check_api_form(name, url, form.auth, keys.size())) {
        toast(*refusal);
        return;
    }

    const bool is_new = !provider_id;
    const std::string id = provider_id ? *provider_id : korv::new_id();
    if (form.auth == korv::Auth::none) {
        korv::keys::remove(id);
        gateway.shared->set_keys(id, {});
    } else {
        if (auto stored = korv::keys::set(id, keys); !stored) {
            toast(stored.error());
            return;
        }
        gateway.shared->set_keys(id, keys);
    }

    korv::Provider p;
    p.id = id;
    p.name = name;
    p.kind = form.kind;
    p.base_url = url;
    p.auth = form.auth;
    p.headers = std::move(headers);
    const bool saved = edit([&](korv::Config& c) {
        if (const korv::Provider* old = c.provider(id)) p.models = old->models;
        put_provider(c, p);
    });
    if (!saved) {
        // Nobody will ever use a new provider's id again: keys written under
        // it would stay behind unreachable.
        if (is_new) {
            korv::keys::remove(id);
            gateway.shared->set_keys(id, {});
        }
        return;
    }
    nav.page = Page::providers();
    load_models(id);
}

void KorvApp::save_oauth_provider(std::optional<std::string> provider_id) {
    const korv::OAuth type = *form.oauth;
    if (form.accounts.empty()) {
        toast(QStringLiteral("Sign in with %1 first.").arg(service_name(type)));
        return;
    }
    std::string name = trimmed(form.name_input);
    if (name.empty()) name = service_name(type).toStdString();
    const bool is_new = !provider_id;
    const std::string id = provider_id ? *provider_id : korv::new_id();

    if (auto stored = korv::oauth::save_all(id, form.accounts); !stored) {
        toast(stored.error());
        return;
    }
    korv::keys::remove(id);
    gateway.shared->set_keys(id, {});

    korv::Provider p;
    p.id = id;
    p.name = name;
    p.kind = type == korv::OAuth::chat_gpt ? korv::Kind::responses : korv::Kind::open_ai;
    p.base_url = account_endpoint(type);
    p.auth = korv::Auth::none;
    p.oauth = type;
    const bool saved = edit([&](korv::Config& c) {
        if (const korv::Provider* old = c.provider(id)) {
            p.models = old->models;
            p.active = old->active;
            p.model_info = old->model_info;
        }
        put_provider(c, p);
    });
    if (!saved) {
        if (is_new) korv::oauth::remove(id);
        return;
    }
    form.account_labels = load_accounts(config()->providers);
    open_picker(id);
}

void KorvApp::remove_account(std::size_t index) {
    if (index < form.accounts.size()) {
        form.accounts.erase(form.accounts.begin() + static_cast<std::ptrdiff_t>(index));
    }
    notify();
}

void KorvApp::start_signin() {
    // Both sign-ins refuse at once in this version; their answer is what the
    // account form shows.
    std::string message(korv::oauth::sign_in_notice);
    if (form.oauth == korv::OAuth::copilot) {
        if (auto begun = korv::oauth::CopilotLogin::begin(); !begun) message = begun.error();
    } else {
        if (auto begun = korv::oauth::Login::begin(); !begun) message = begun.error();
    }
    form.signin = SignIn::failed(std::move(message));
    notify();

// Placeholder screen until the builder lands.
#include <QWidget>
namespace korvane::app {

PageParts KorvApp::provider_form(std::optional<std::string> provider_id) {
    return {page_title(provider_id ? "Edit provider" : "Add a provider", QString()), new QWidget};
