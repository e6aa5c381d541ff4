/*
 * Extends the fixture with two providers, accounts, keys and a failed model read, then walks
 * through four pages and grabs each one. The setup runs first because the pages draw from the
 * configuration, the form's account labels and the background results. The page order matters too:
 * the gallery is grabbed before a preset is applied, and the walk ends back on the providers page.
 */
#include "tools/provider_screens.h"

#include "korv/config/keys.hpp"
#include "korv/outgoing/oauth.hpp"
#include "tools/shot.h"
#include "window/korv_app.h"

namespace korvane::tools {

namespace {

// Email and plan may be absent; the second account below has no email, so the form is drawn with
// both cases.
korv::oauth::Tokens account(std::optional<std::string> email, std::string id, std::optional<std::string> plan) {
    korv::oauth::Tokens t;
    t.access_token = "screens-only";
    t.account_id = std::move(id);
    t.email = std::move(email);
    t.plan = std::move(plan);
    return t;
}

}  // namespace

bool draw_provider_screens(app::KorvApp& korv, QWidget* window, const QString& out, const QString& palette) {
    const std::string chatgpt = "cg5v8w";
    const std::string ollama = "ol3j7r";
    (void)korv::oauth::save_all(chatgpt, {account("ada@example.com", "acct-ada", "plus"),
                                          account(std::nullopt, "acct-7f3c21", "team")});
    korv.edit([&](korv::Config& c) {
        korv::Provider p;
        p.id = chatgpt;
        p.name = "ChatGPT";
        p.kind = korv::Kind::responses;
        p.base_url = "https://chatgpt.com/backend-api/codex";
        p.auth = korv::Auth::none;
        p.oauth = korv::OAuth::chat_gpt;
        p.models = {"gpt-5", "gpt-5-codex", "gpt-5-mini"};
        c.providers.push_back(p);
        korv::Provider local;
        local.id = ollama;
        local.name = "Ollama";
        local.kind = korv::Kind::open_ai;
        local.base_url = "http://localhost:11434/v1";
        local.auth = korv::Auth::none;
        local.models = {"qwen3-coder:30b"};
        c.providers.push_back(local);
        // Shortens the lists of providers that the fixture already has; an absent id is skipped.
        if (korv::Provider* first = c.provider("op7kq2")) first->models = {"moonshotai/kimi-k2", "qwen/qwen3-coder"};
        if (korv::Provider* second = c.provider("ds4m8x")) second->models = {"deepseek-chat", "deepseek-reasoner"};
    });
    const std::vector<std::string> keys = {"sk-or-v1-3f9a0c1e7b22d4d1", "sk-or-v1-88be41f0a9c27e55"};
    (void)korv::keys::set("op7kq2", keys);
    // The same keys go to the key store and to the running gateway's shared state, so the two
    // agree.
    korv.gateway.shared->set_keys("op7kq2", keys);
    korv.gateway.shared->set_key_start("op7kq2", 1);
    // The labels are built from the current provider list, so this follows both the saved accounts
    // and the edit that adds their provider.
    korv.form.account_labels = app::KorvApp::load_accounts(korv.config()->providers);
    korv.bg.results["models:gq9t3n"] = {false, "Groq said 401: Invalid API Key"};

    bool ok = true;
    korv.go(app::Page::providers());
    // With the grab on the left of &&, one failed file does not keep the later ones from being
    // written.
    ok = grab(window, out + "/providers-" + palette + ".png") && ok;
    korv.open_gallery();
    ok = grab(window, out + "/gallery-" + palette + ".png") && ok;
    korv.apply_preset(1);
    korv.add_key_field();
    ok = grab(window, out + "/provider-form-" + palette + ".png") && ok;
    korv.open_provider_form(chatgpt);
    ok = grab(window, out + "/account-form-" + palette + ".png") && ok;
    // Leaves the account form, so whatever is drawn next does not start from it.
    korv.go(app::Page::providers());
    return ok;
}

}  // namespace korvane::tools
