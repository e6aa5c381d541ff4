#pragma once
// Small helpers for the provider screens' tests: account fixtures written
// straight into the in-memory secret store (signing in is impossible), and
// lookups of what the window shows.

#include <QApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "korv/config/keys.hpp"
#include "korv/outgoing/oauth.hpp"

// Failures show texts as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace korvane::test {

// One stored account.
inline korv::oauth::Tokens account(std::optional<std::string> email, std::string account_id,
                                   std::optional<std::string> plan = std::nullopt) {
    korv::oauth::Tokens t;
    t.access_token = "at-" + account_id;
    t.refresh_token = "rt-" + account_id;
    t.account_id = std::move(account_id);
    t.email = std::move(email);
    t.plan = std::move(plan);
    t.expires_at = 4102444800;  // 2100
    return t;
}

// A signed-in provider record of that type.
inline korv::Provider account_provider(std::string id, std::string name, korv::OAuth type) {
    korv::Provider p = provider(std::move(id), std::move(name), "https://accounts.invalid",
                                type == korv::OAuth::chat_gpt ? korv::Kind::responses : korv::Kind::open_ai,
                                korv::Auth::none);
    p.oauth = type;
    return p;
}

// Writes the accounts as the app stores them and refreshes the labels the
// window read at creation.
inline void store_accounts(AppHarness& h, const std::string& id,
                           const std::vector<korv::oauth::Tokens>& accounts) {
    if (auto saved = korv::oauth::save_all(id, accounts); !saved) ADD_FAILURE() << saved.error();
    h.app().form.account_labels = app::KorvApp::load_accounts(h.app().config()->providers);
    h.app().notify();
    h.settle();
}

// The visible ids that match a whole pattern, in tree order.
inline QStringList ids_matching(const AppHarness& h, const QString& prefix, const QString& pattern) {
    QStringList out;
    QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    for (const QString& id : h.ids(prefix))
        if (re.match(id).hasMatch()) out.push_back(id);
    return out;
}

// The logo name a widget's logo tile shows (the "logo" property; empty for
// an initial).
inline QString logo_in(QWidget* root) {
    if (!root) return "<missing>";
    if (root->property("logo").isValid()) return root->property("logo").toString();
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->property("logo").isValid()) return w->property("logo").toString();
    return "<no tile>";
}

// The page title and subtitle as "title | subtitle".
inline QString heading(const AppHarness& h) {
    return h.text("page-heading") + " | " + h.text("page-subtitle");
}

inline QString focused_name() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QString();
}

inline std::vector<std::string> stored_keys(const std::string& id) {
    return korv::keys::get(id).value_or(std::vector<std::string>{});
}

}  // namespace korvane::test
