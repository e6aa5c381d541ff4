// The Gateway screen: the hub diagram, the set-up steps, the gateway's
// controls, the terminal lines and the appearance card.

#include "screens/gateway/gateway.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/controls.h"
#include "ui/widgets/wrap_row_layout.h"
#include "screens/gateway/hub.h"
#include "window/korv_app.h"
#include "korv/hookups/claude_code.hpp"
#include "korv/config/keys.hpp"
#include "ui/kit.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/switch.h"

namespace korvane::app {

namespace {

// "Menlo" where it exists; any monospaced face otherwise.
QFont mono_font() {
    QFont font = font_px(0.75 * 14);
    font.setFamilies({"Menlo", "DejaVu Sans Mono", "Liberation Mono", "monospace"});
    font.setStyleHint(QFont::Monospace);
    return font;
}

QWidget* plain_row(int gap) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(gap);
    return row;
}

}  // namespace

// ---- Rules

std::optional<std::uint16_t> port_from_text(const QString& text) {
    QString digits = text.trimmed();
    if (digits.startsWith('+')) digits.remove(0, 1);
    if (digits.isEmpty()) return std::nullopt;
    unsigned value = 0;
    for (QChar c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c.unicode() - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1024) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

QString shown_token(const std::string& token, bool show) {
    return QString::fromStdString(show ? token : korv::keys::mask(token));
}

QString shown_snippet(const std::string& snippet, const std::string& token, bool show) {
    QString text = QString::fromStdString(snippet);
    if (show || token.empty()) return text;
    const QString plain = QString::fromStdString(token);
    const QString masked = QString::fromStdString(korv::keys::mask(token));
    // Inside single quotes the shell form writes a quote as '\''; that
    // spelling of the token is masked too, so no form of it shows.
    QString quoted = plain;
    quoted.replace("'", "'\\''");
    if (quoted != plain) text.replace(quoted, masked);
    text.replace(plain, masked);
    return text;
}

QString status_text(bool running, const std::string& base_url, const std::optional<std::string>& server_error) {
    if (running) return QString("Listening on %1 (this Mac only)").arg(QString::fromStdString(base_url));
    if (server_error) return QString::fromStdString(*server_error);
    return "Stopped";
}

QStringList setup_actions(bool has_providers, bool has_routes) {
    QStringList ids;
    if (!has_providers) ids << "go-add-provider";
    if (has_providers && !has_routes) ids << "go-add-model";
    if (has_routes) ids << "go-claude";
    return ids;
}

QWidget* step_row(unsigned n, const QString& title, const QString& detail, bool done) {
    auto* row = new QWidget;
    row->setObjectName(QString("step-%1").arg(n));
    row->setProperty("done", done);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rem_px(0.5));
    auto* holder = new QWidget;
    holder->setMinimumWidth(0);
    holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* inner = new QVBoxLayout(holder);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(ui::step(n, title, detail));
    layout->addWidget(holder, 1, Qt::AlignTop);
    if (done) {
        auto* tick = new ui::IconWidget("circle-check", 16, slot_color("success"));
        tick->setObjectName(QString("step-%1-done").arg(n));
        tick->setProperty("tint", "success");
        layout->addWidget(tick, 0, Qt::AlignTop);
    }
    return row;
}

// ---- The page

PageParts KorvApp::gateway_page() {
    // One copy of the configuration for the whole build.
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Config& copy = *snapshot;
    const bool show = gw_screen.show_token;
    bool connected = false;
    for (const TargetRow& row : bg.targets) {
        // A stale profile still counts; Codex does not.
        if (row.status.kind == korv::desktop::ProfileStatus::Kind::Connected) connected = true;
    }
    const std::string snippet = korv::claude_code::shell_snippet(copy);

    QWidget* header = page_title("Any model, inside Claude",
                                 "Korvane runs a small gateway on this Mac. Claude Desktop and Claude Code talk to it as "
                                 "if it were Anthropic, and it sends each request to the provider and model you chose.");

    auto* body = new QWidget;
    body->setObjectName("gateway-page");
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rem_px(1.25));

    // Diagram card: the stage at the top left, narrowing with a card
    // narrower than the stage rather than being cut off at the right.
    {
        ui::CardFrame* card = ui::card();
        card->setObjectName("diagram-card");
        if (auto* box = qobject_cast<QBoxLayout*>(card->layout())) {
            box->setContentsMargins(0, rem_px(0.75), 0, rem_px(0.75));
        }
        auto* clip = new QWidget;
        clip->setObjectName("hub-clip");
        auto* row = new QHBoxLayout(clip);
        row->setContentsMargins(0, 0, 0, 0);
        HubView* stage = hub_view(copy, running(), gateway.shared->recent().size(), [this] { return clock_ms(); });
        row->addWidget(stage, 0, Qt::AlignLeft);
        card->layout()->addWidget(clip);
        column->addWidget(card);
    }

    // Set-up card.
    {
        ui::CardFrame* card = ui::card();
        card->setObjectName("setup-card");
        card->layout()->addWidget(ui::card_title("list-checks", "Set up in three steps"));
        card->layout()->addWidget(step_row(
            1, "Add a provider",
            "Brennock, OpenRouter, DeepSeek, Ollama, or any URL that speaks Anthropic or OpenAI format.",
            !copy.providers.empty()));
        card->layout()->addWidget(
            step_row(2, "Add models",
                     "Name each one, pick its family (Opus, Sonnet, Haiku), and choose the default per family.",
                     !copy.routes.empty()));
        card->layout()->addWidget(step_row(
            3, "Connect a Claude app",
            "Best with a Ferrowick copy of Claude: your normal Claude stays signed in, the copy uses Korvane.",
            connected));
        auto* actions = new QWidget;
        actions->setObjectName("setup-actions");
        auto* flow = new ui::WrapRowLayout(rem_px(0.5), rem_px(0.5), actions);
        flow->setContentsMargins(0, rem_px(0.25), 0, 0);
        for (const QString& id : setup_actions(!copy.providers.empty(), !copy.routes.empty())) {
            if (id == "go-add-provider") {
                flow->addWidget(ui::cta(id, "plus", "Add Provider", true, false, [this] { open_gallery(); }));
            } else if (id == "go-add-model") {
                flow->addWidget(ui::cta(id, "plus", "Add Model", true, false, [this] { open_route_form(std::nullopt); }));
            } else {
                flow->addWidget(ui::cta(id, "bot", "Connect Claude", true, false, [this] { go(Page::claude()); }));
            }
        }
        card->layout()->addWidget(actions);
        column->addWidget(card);
    }

    // Gateway card.
    {
        ui::CardFrame* card = ui::card();
        card->setObjectName("gateway-card");
        card->layout()->addWidget(ui::card_title("activity", "Gateway"));

        QWidget* control = running()
                               ? ui::ghost_button("stop", QString("square"), "Stop", true, [this] { stop_server(); })
                               : ui::ghost_button("start", QString("play"), "Start", true, [this] { start_server(); });
        QWidget* status = ui::setting_row("Status", status_text(running(), copy.base_url(), gateway.server_error), control);
        status->setObjectName("gw-status");
        card->layout()->addWidget(status);

        QWidget* port_control = plain_row(rem_px(0.5));
        port_control->layout()->addWidget(input_box(gw_screen.port_input, 90));
        port_control->layout()->addWidget(ui::ghost_button("port-apply", std::nullopt, "Apply", true, [this] { apply_port(); }));
        QWidget* port = ui::setting_row("Port", "Changing it restarts the gateway.", port_control);
        port->setObjectName("gw-port");
        card->layout()->addWidget(port);

        auto* token_control = new QWidget;
        auto* token_flow = new ui::WrapRowLayout(rem_px(0.5), rem_px(0.5), token_control);
        auto* token_text = new ui::ElidedLabel(shown_token(copy.token, show));
        token_text->setObjectName("token-text");
        token_text->setFont(mono_font());
        token_text->set_colour(slot_color("text_secondary"));
        token_text->setProperty("tint", "text_secondary");
        token_text->setMaximumWidth(220);
        // Its own width up to the cap (an ignored width would be none in the row).
        token_text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        token_flow->addWidget(token_text);
        token_flow->addWidget(ui::ghost_button("token-show", std::nullopt, show ? "Hide" : "Show", true, [this] { toggle_token(); }));
        token_flow->addWidget(ui::ghost_button("token-copy", QString("copy"), "Copy", true, [this] { copy_token(); }));
        token_flow->addWidget(ui::ghost_button("token-new", QString("refresh-cw"), "New", true, [this] { new_token(); }));
        QWidget* token = ui::setting_row(
            "Gateway token", "Claude sends this instead of an Anthropic key. Your provider keys stay in the Keychain.",
            token_control);
        token->setObjectName("gw-token");
        card->layout()->addWidget(token);

        auto* toggle = new ui::Switch(copy.autostart);
        toggle->setObjectName("autostart");
        connect(toggle, &QAbstractButton::toggled, this, [this](bool on) { set_autostart(on); });
        QWidget* autostart = ui::setting_row("Start with Korvane", "Turn the gateway on when Korvane opens.", toggle);
        autostart->setObjectName("gw-autostart");
        card->layout()->addWidget(autostart);
        column->addWidget(card);
    }

    // Terminal card.
    {
        ui::CardFrame* card = ui::card();
        card->setObjectName("terminal-card");
        card->layout()->addWidget(ui::card_title("square-terminal", "Claude Code in a terminal"));
        card->layout()->addWidget(ui::muted("Paste into your shell (or a project's .envrc). Connected Ferrowick copies get "
                                            "this automatically for the Claude Code inside them."));
        QWidget* box = rounded_box("inset", 8);
        box->setObjectName("env-box");
        auto* box_layout = new QVBoxLayout(box);
        const int pad = rem_px(0.75);
        box_layout->setContentsMargins(pad, pad, pad, pad);
        auto* lines = new QLabel(shown_snippet(snippet, copy.token, show));
        lines->setObjectName("env-snippet");
        lines->setTextFormat(Qt::PlainText);
        lines->setFont(mono_font());
        lines->setProperty("tint", "text_secondary");
        QPalette colours = lines->palette();
        colours.setColor(QPalette::WindowText, slot_color("text_secondary"));
        lines->setPalette(colours);
        lines->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box_layout->addWidget(lines);
        card->layout()->addWidget(box);
        QWidget* copy_row = plain_row(0);
        // The button keeps the real lines of this build, whatever is shown.
        const QString real = QString::fromStdString(snippet);
        copy_row->layout()->addWidget(ui::ghost_button("copy-env", QString("copy"), "Copy", true, [this, real] { copy_env(real); }));
        static_cast<QHBoxLayout*>(copy_row->layout())->addStretch(1);
        card->layout()->addWidget(copy_row);
        column->addWidget(card);
    }

    column->addWidget(appearance_card());
    return {header, body};
}

}  // namespace korvane::app
