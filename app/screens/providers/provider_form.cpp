// The provider form: its rules, the screen and the open and save actions.
#include "screens/providers/provider_form.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "screens/providers/catalog.h"
#include "ui/controls.h"
#include "window/korv_app.h"
#include "ui/logos.h"
#include "screens/providers/tiles.h"
#include "assets/svg.h"
#include "korv/base/ids.hpp"
#include "korv/config/keys.hpp"
#include "korv/outgoing/oauth.hpp"
#include "korv/base/text.hpp"
#include "platform/services.h"
#include "ui/kit.h"
#include "ui/units.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/text_input.h"

namespace korvane::app {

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

QString form_subtitle(std::optional<korv::OAuth> type, const QString& base_url_text) {
    if (type == korv::OAuth::chat_gpt)
        return QStringLiteral(
            "Sign in with your ChatGPT account. Add more accounts to switch when one runs out.");
    if (type == korv::OAuth::copilot)
        return QStringLiteral(
            "Sign in with your GitHub account. Add more accounts to switch when one runs out.");
    if (base_url_text.isEmpty()) return QStringLiteral("Paste the provider's URL and key.");
    return QStringLiteral("%1 · paste your API key below.")
        .arg(QString::fromStdString(host_of(base_url_text.toStdString())));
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

// ---- Opening and saving

namespace {

std::string trimmed(const QLineEdit* input) {
    return std::string(korv::text::trim(input->text().toStdString()));
}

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
    form.accounts =
        stored && stored->oauth ? korv::oauth::load_all(stored->id) : std::vector<korv::oauth::Tokens>{};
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
}

// ---- The screen

namespace {

// The width of the form's inputs.
constexpr int kInputWidth = 320;

QWidget* named(QWidget* w, const QString& id) {
    w->setObjectName(id);
    return w;
}

QWidget* hbox(int gap, const std::vector<QWidget*>& items) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(gap);
    for (QWidget* w : items) {
        if (w) layout->addWidget(w);
    }
    return row;
}

QIcon eye_icon(const QLineEdit* input, bool shown) {
    return QIcon(svg::tinted(shown ? "icons/eye-off.svg" : "icons/eye.svg", 16, slot_color("text_muted"),
                             input->devicePixelRatioF()));
}

// The key input's own show/hide toggle: the echo mode is the input's state,
// so it survives every rebuild of the form. Named after the input's place.
void give_reveal_toggle(QLineEdit* input, std::size_t index) {
    QAction* eye = nullptr;
    if (auto* masked = qobject_cast<ui::TextInput*>(input); masked && masked->eye()) {
        eye = masked->eye();
    } else if (QVariant held = input->property("eye"); held.isValid()) {
        eye = held.value<QAction*>();
    } else {
        input->setEchoMode(QLineEdit::Password);
        eye = input->addAction(eye_icon(input, false), QLineEdit::TrailingPosition);
        input->setProperty("eye", QVariant::fromValue(eye));
        QObject::connect(eye, &QAction::triggered, input, [input, eye] {
            const bool show = input->echoMode() == QLineEdit::Password;
            input->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
            eye->setIcon(eye_icon(input, show));
        });
    }
    // The line edit draws the action as a tool button of its own.
    for (QToolButton* button : input->findChildren<QToolButton*>()) {
        button->setObjectName(QString("key-reveal-%1").arg(index));
    }
}

}  // namespace

void KorvApp::leave_provider_form(bool editing) {
    if (editing) {
        go(Page::providers());
    } else {
        open_gallery();
    }
}

PageParts KorvApp::provider_form(std::optional<std::string> provider_id) {
    const bool editing = provider_id.has_value();
    const QString name_text = form.name_input->text();
    const QString url_text = form.base_url_input->text();
    const QString display = display_name(name_text, form.oauth);

    auto* header = new QWidget;
    auto* head = new QHBoxLayout(header);
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(ui::px(ui::rem(0.75)));
    head->addWidget(
        icon_button("form-back", "arrow-left", [this, editing] { leave_provider_form(editing); }));
    const std::string display_text = display.toStdString();
    const std::string url = url_text.toStdString();
    QWidget* logo = provider_logo(44, logo_for(display_text, url, form.oauth), display_text, "form-logo");
    head->addWidget(logo);
    head->addWidget(page_title(form_title(editing, display), form_subtitle(form.oauth, url_text)), 1);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ui::px(ui::rem(1.25)));
    column->addWidget(form.oauth ? oauth_form(provider_id) : api_key_form(provider_id));
    column->addStretch(1);
    return {header, body};
}

QWidget* KorvApp::api_key_form(const std::optional<std::string>& provider_id) {
    const bool editing = provider_id.has_value();
    auto* card = ui::card();
    card->setObjectName("form-card");
    QLayout* rows = card->layout();
    rows->addWidget(named(ui::card_title("key-round", editing ? "Settings" : "Your key"), "form-card-title"));
    rows->addWidget(
        named(ui::setting_row("Name", "Shown in Korvane.", input_box(form.name_input, kInputWidth)), "row-name"));

    if (form.custom_url) {
        rows->addWidget(
            named(ui::setting_row("Format",
                                  "Anthropic: passed through as is. OpenAI Chat or Responses: Korvane "
                                  "translates both ways.",
                                  segmented<korv::Kind>("kind",
                                                        {{korv::Kind::anthropic, "Anthropic"},
                                                         {korv::Kind::open_ai, "OpenAI Chat"},
                                                         {korv::Kind::responses, "Responses"}},
                                                        form.kind, [this](korv::Kind k) { form.kind = k; })),
                  "row-format"));
        rows->addWidget(
            named(ui::setting_row("Base URL", base_url_help(form.kind), input_box(form.base_url_input, kInputWidth)),
                  "row-base-url"));
        rows->addWidget(
            named(ui::setting_row("Key sent as",
                                  "x-api-key (Anthropic style), Authorization: Bearer, or none for a local "
                                  "server.",
                                  segmented<korv::Auth>("auth",
                                                        {{korv::Auth::x_api_key, "x-api-key"},
                                                         {korv::Auth::bearer, "Bearer"},
                                                         {korv::Auth::none, "None"}},
                                                        form.auth, [this](korv::Auth a) { form.auth = a; })),
                  "row-auth"));
    }

    if (form.auth != korv::Auth::none) {
        const bool several = form.key_inputs.size() >= 2;
        auto* keys = new QWidget;
        auto* key_column = new QVBoxLayout(keys);
        key_column->setContentsMargins(0, 0, 0, 0);
        key_column->setSpacing(ui::px(ui::rem(0.5)));
        for (std::size_t i = 0; i < form.key_inputs.size(); ++i) {
            QLineEdit* input = form.key_inputs[i];
            give_reveal_toggle(input, i);
            QWidget* remove = several ? icon_button(QString("rm-key-%1").arg(i), "trash",
                                                    [this, i] { remove_key_field(i); })
                                      : nullptr;
            QWidget* line = hbox(ui::px(ui::rem(0.5)), {input_box(input, kInputWidth), remove});
            static_cast<QHBoxLayout*>(line->layout())->addStretch(1);
            key_column->addWidget(line);
        }
        QWidget* note = nullptr;
        if (several)
            note = named(ui::muted("If one key hits its limit, Korvane moves to the next one."), "key-note");
        QWidget* add_line =
            hbox(ui::px(ui::rem(0.75)),
                 {ui::ghost_button("add-key", QString("plus"), "Add key", true, [this] { add_key_field(); }),
                  note});
        static_cast<QHBoxLayout*>(add_line->layout())->addStretch(1);
        key_column->addWidget(add_line);
        rows->addWidget(
            named(ui::setting_row("API key", keys_description(qs(form.key_hint)), keys), "row-keys"));
    }

    if (form.custom_url) {
        rows->addWidget(
            named(ui::setting_row("Extra headers", "Sent with every request, e.g. x-bn-confirm-spend=true",
                                  input_box(form.headers_input, kInputWidth)),
                  "row-headers"));
    }

    const bool open = form.custom_url;
    QWidget* advanced = hbox(
        0, {ui::ghost_button("p-advanced", QString(open ? "chevron-up" : "chevron-down"),
                             open ? "Hide advanced settings" : "Advanced settings (URL, format, headers)",
                             true, [this] {
                                 form.custom_url = !form.custom_url;
                                 notify();
                             })});
    static_cast<QHBoxLayout*>(advanced->layout())->addStretch(1);
    rows->addWidget(advanced);

    auto* buttons = new QWidget;
    auto* button_row = new QHBoxLayout(buttons);
    button_row->setContentsMargins(0, ui::px(ui::rem(0.5)), 0, 0);
    button_row->setSpacing(ui::px(ui::rem(0.5)));
    button_row->addWidget(ui::cta("save-provider", "check", "Save", true, false,
                                  [this, provider_id] { save_provider(provider_id); }));
    button_row->addWidget(ui::ghost_button("cancel-provider", std::nullopt, "Cancel", true,
                                           [this, editing] { leave_provider_form(editing); }));
    button_row->addStretch(1);
    if (!form.key_url.empty()) {
        button_row->addWidget(ui::ghost_button("get-key", QString("external-link"), "Get a key", true,
                                               [this, url = form.key_url] { env().platform.open_url(url); }));
    }
    rows->addWidget(buttons);
    return card;
}

QWidget* KorvApp::oauth_form(const std::optional<std::string>& provider_id) {
    const korv::OAuth type = *form.oauth;
    const bool chatgpt = type == korv::OAuth::chat_gpt;
    const QString service = service_name(type);
    auto* card = ui::card();
    card->setObjectName("form-card");
    QLayout* rows = card->layout();
    rows->addWidget(named(ui::card_title("log-in", "Account"), "form-card-title"));

    // The chosen service; clicking it does nothing.
    QWidget* tile = click_tile("svc-" + service,
                               TileLook{.fill = "accent_soft", .border = "accent"},
                               nullptr);
    tile->setMinimumWidth(240);
    auto* tile_row = new QHBoxLayout(tile);
    const int pad = ui::px(ui::rem(0.75));
    tile_row->setContentsMargins(pad, pad, pad, pad);
    tile_row->setSpacing(ui::px(ui::rem(0.75)));
    tile_row->addWidget(
        provider_logo(36, std::string_view(chatgpt ? "openai" : "githubcopilot"), service.toStdString(), "svc-logo"));
    QVBoxLayout* word_column = shrinking_column(2);
    word_column->addWidget(text_label(service, 0.875 * 14, 600, "text"));
    QLabel* description =
        ui::muted(chatgpt ? "Plus, Pro or Team: your plan's Codex allowance, no API key."
                          : "Any Copilot plan: GPT, Claude and Gemini models through your subscription.");
    description->setWordWrap(true);
    word_column->addWidget(description);
    tile_row->addWidget(word_column->parentWidget(), 1);
    tile_row->addWidget(new ui::IconWidget("circle-check", 18, slot_color("accent")));
    rows->addWidget(hbox(0, {tile}));

    rows->addWidget(
        named(ui::setting_row("Name", "Shown in Korvane.", input_box(form.name_input, kInputWidth)), "row-name"));

    // The accounts and the sign-in button.
    auto* accounts = new QWidget;
    accounts->setFixedWidth(320);  // as wide as the form's inputs
    auto* account_column = new QVBoxLayout(accounts);
    account_column->setContentsMargins(0, 0, 0, 0);
    account_column->setSpacing(ui::px(ui::rem(0.5)));
    for (std::size_t i = 0; i < form.accounts.size(); ++i) {
        QWidget* line = click_tile(QString("acct-%1").arg(i),
                                   TileLook{.radius = 8,
                                            .fill = "muted_bg",
                                            .border = "border",
                                            .pressed_opacity = 1.0,
                                            .pointer = false},
                                   nullptr);
        auto* line_row = new QHBoxLayout(line);
        line_row->setContentsMargins(ui::px(ui::rem(0.75)), ui::px(ui::rem(0.5)), ui::px(ui::rem(0.75)),
                                     ui::px(ui::rem(0.5)));
        line_row->setSpacing(ui::px(ui::rem(0.5)));
        line_row->addWidget(new ui::IconWidget("circle-check", 14, slot_color("success")));
        line_row->addWidget(elided_text(account_label(form.accounts[i]), 0.875 * 14, 400, "text"), 1);
        line_row->addWidget(ui::muted(QString("#%1").arg(i + 1)));
        line_row->addWidget(
            icon_button(QString("rm-acct-%1").arg(i), "trash", [this, i] { remove_account(i); }));
        account_column->addWidget(line);
    }
    QWidget* signin =
        form.accounts.empty()
            ? ui::cta("signin", "log-in", QString("Sign in with %1").arg(chatgpt ? "ChatGPT" : "GitHub"),
                      true, false, [this] { start_signin(); })
            : ui::ghost_button("signin-more", QString("user-plus"), "Add another account", true,
                               [this] { start_signin(); });
    QWidget* signin_line = hbox(0, {signin});
    static_cast<QHBoxLayout*>(signin_line->layout())->addStretch(1);
    account_column->addWidget(signin_line);
    const QString accounts_help = form.accounts.size() >= 2
                                      ? "When one account's quota runs out, Korvane moves to the next. Pick "
                                        "the one to start with on the "
                                        "Providers page."
                                      : "Sign in more than one account to keep going when one runs out of "
                                        "quota. Tokens stay in the Keychain.";
    rows->addWidget(named(ui::setting_row("Accounts", accounts_help, accounts), "row-accounts"));

    if (form.signin.kind == SignIn::Kind::Failed) {
        QLabel* failure = text_label(qs(form.signin.message), 0.75 * 14, 400, "danger", false);
        failure->setObjectName("signin-error");
        rows->addWidget(failure);
    }
    if (type == korv::OAuth::copilot) {
        QLabel* note = ui::muted(
            "Copilot sign-in uses the same device login as GitHub's editor plugins. GitHub may change it "
            "without "
            "notice.");
        note->setWordWrap(true);
        note->setObjectName("copilot-note");
        rows->addWidget(note);
    }

    auto* buttons = new QWidget;
    auto* button_row = new QHBoxLayout(buttons);
    button_row->setContentsMargins(0, ui::px(ui::rem(0.5)), 0, 0);
    button_row->setSpacing(ui::px(ui::rem(0.5)));
    button_row->addWidget(ui::cta("save-provider", "check", "Save", !form.accounts.empty(), false,
                                  [this, provider_id] { save_provider(provider_id); }));
    button_row->addWidget(
        ui::ghost_button("cancel-provider", std::nullopt, "Cancel", true, [this] { go(Page::providers()); }));
    button_row->addStretch(1);
    rows->addWidget(buttons);
    return card;
}

}  // namespace korvane::app
