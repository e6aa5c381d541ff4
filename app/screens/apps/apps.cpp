// The Apps screen: every Claude Desktop installation of the last scan with
// its state and buttons, and the Codex card. It changes nothing itself.

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <string>

#include "screens/apps/apps_rules.h"
#include "ui/controls.h"
#include "window/korv_app.h"
#include "ui/logos.h"
#include "korv/hookups/codex.hpp"
#include "ui/kit.h"
#include "ui/widgets/elided_label.h"
#include "ui/units.h"

namespace korvane::app {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A card holding one line of secondary text.
QWidget* notice_card(const char* id, const QString& text) {
    QWidget* card = ui::card();
    card->setObjectName(id);
    card->layout()->addWidget(ui::secondary(text));
    return card;
}

QWidget* section_heading(const char* id, const QString& text) {
    QLabel* heading = text_label(text, 0.875 * 14, 600, "text_secondary");
    heading->setObjectName(id);
    return heading;
}

QWidget* chip_of(const ChipLook& look, const QString& id) {
    QWidget* chip = ui::chip(std::nullopt, q(look.text), slot_color(slot_name(look.tint)));
    chip->setObjectName(id);
    // The slot's name is kept as a property as well, because the colour passed to the chip no
    // longer tells which tint was chosen.
    chip->setProperty("tint", slot_name(look.tint));
    return chip;
}

// A row of buttons from the left; `right`, when given, sits at the right end.
QWidget* button_row(const std::vector<QWidget*>& left, QWidget* right) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(ui::px(ui::rem(0.5)));
    for (QWidget* button : left) line->addWidget(button);
    // The stretch is added even without a right button, so that the left ones keep their size and
    // do not spread over the row.
    line->addStretch(1);
    if (right) line->addWidget(right);
    return row;
}

// The name column beside a tile: the name (with an optional chip) over a
// muted line; it takes the remaining width and may shrink to nothing.
QWidget* name_column(const QString& name_id, const QString& name, QWidget* name_chip, const QString& detail) {
    QVBoxLayout* lines = shrinking_column(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(ui::px(ui::rem(0.5)));
    ui::ElidedLabel* title = elided_text(name, 14, 600, "text", name_id);
    // The label may become narrower than its text, so a long name gives way. The stretch after it
    // takes the spare width, which keeps the chip right beside the name.
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    first->addWidget(title);
    if (name_chip) first->addWidget(name_chip);
    first->addStretch(1);
    lines->addLayout(first);
    lines->addWidget(ui::muted(detail));
    // Callers add the result as a widget, so this returns the widget that the column layout sits
    // on, not the layout.
    return lines->parentWidget();
}

}  // namespace

// Builds the page from the last scan in bg.targets and the current configuration. What appears is
// decided by notices(), status_chip() and row_buttons(); this method turns their answers into
// widgets and ties each button to an action. A change to when something shows belongs in those
// functions, a change to how it looks belongs here.
PageParts KorvApp::claude_page() {
    // Holding the shared pointer keeps this configuration alive while it is read, even if another
    // one takes its place.
    std::shared_ptr<const korv::Config> snapshot = config();
    const bool has_routes = !snapshot->routes.empty();
    // all_of is true for an empty list, so all_main alone cannot tell "only the main app" from
    // "nothing found". That is why notices() is also told whether there are any targets.
    const bool all_main =
        std::all_of(bg.targets.begin(), bg.targets.end(), [](const TargetRow& row) { return row.target.is_main; });
    const Notices shown = notices(has_routes, !bg.targets.empty(), all_main);

    QWidget* header = page_title(
        "Apps", "Choose which apps use your models. Apps read this when they start, so restart them after a change.");

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ui::px(ui::rem(1.25)));

    // The three notices are tested separately, so more than one can appear, in this order.
    if (shown.no_routes)
        column->addWidget(
            notice_card("apps-no-routes", "Add at least one model first: Claude needs something in its model picker."));
    if (shown.ferrowick) {
        QWidget* card = ui::card();
        card->setObjectName("apps-ferrowick");
        card->layout()->addWidget(ui::card_title("copy", "Keep your normal Claude too"));
        card->layout()->addWidget(
            ui::secondary("Make a second Claude with Ferrowick (New Instance \u203a Claude). The copy has its own "
                          "settings, so it can use Korvane while your main Claude stays signed in to your account. "
                          "It shows up here as soon as it exists."));
        // The click handler keeps a plain pointer to the app, so the app has to outlive the page.
        // On quit, main() deletes the window before it destroys the app.
        card->layout()->addWidget(button_row(
            {ui::ghost_button("open-ferrowick", QString("external-link"), "Open Ferrowick", true,
                              [this] { open_ferrowick(); })},
            nullptr));
        column->addWidget(card);
    }
    if (shown.not_installed) column->addWidget(notice_card("apps-not-installed", "Claude isn't installed on this Mac."));

    // The heading and the list are added even when the scan found nothing; the list is then empty.
    column->addWidget(section_heading("apps-claude-heading", "Claude"));
    auto* list = new QWidget;
    list->setObjectName("apps-targets");
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(ui::px(ui::rem(0.75)));
    for (const TargetRow& row : bg.targets) {
        const QString tid = q(row.target.id);
        QWidget* card = ui::card();
        card->setObjectName("target-" + tid);
        card->layout()->setSpacing(ui::px(ui::rem(0.5)));

        auto* top = new QHBoxLayout;
        top->setSpacing(ui::px(ui::rem(0.75)));
        top->addWidget(ui::icon_tile(row.target.is_main ? "bot" : "copy", 32));
        QWidget* running = nullptr;
        // Stays null for an installation that is not running, and name_column() then leaves the
        // chip out.
        if (row.running) running = chip_of({"Running", Tint::success}, "running-" + tid);
        // The stretch of 1 gives the name column all the spare width, which puts the status chip
        // at the right end of the card.
        top->addWidget(name_column("target-name-" + tid, q(row.target.name), running,
                                   row.target.is_main ? "Your main Claude app"
                                                      : "Ferrowick copy: its own login and settings"),
                       1);
        top->addWidget(chip_of(status_chip(row.status), "status-" + tid));
        // QLayout has no addLayout(), hence the cast. It is not checked at run time, so ui::card()
        // must keep using a QVBoxLayout; with another layout type this would be undefined
        // behaviour.
        static_cast<QVBoxLayout*>(card->layout())->addLayout(top);

        // The values are matched by position. The path and running flags are both bool, so
        // swapping them would still compile and give the wrong buttons. The busy key is "target:"
        // followed by the id and has to match the key used where the work is started.
        const RowFacts facts{row.target.id, row.status, row.target.app_path.has_value(), row.running,
                             is_busy("target:" + row.target.id)};
        std::vector<QWidget*> left;
        QWidget* right = nullptr;
        // Buttons keep the order row_buttons() returns, apart from the restart button, which is
        // moved to the right end.
        for (const ButtonLook& look : row_buttons(facts, has_routes)) {
            std::function<void()> act;
            // The id's prefix picks the action: "con-" calls connect(), "upd-" goes straight to
            // do_connect() and "dis-" calls disconnect(). Everything else restarts Claude, so a
            // new kind of button needs its own branch before the last else.
            if (look.id.starts_with("con-"))
                act = [this, row] { connect(row); };
            else if (look.id.starts_with("upd-"))
                act = [this, row] { do_connect(row); };
            else if (look.id.starts_with("dis-"))
                act = [this, row] { disconnect(row); };
            else
                act = [this, row] { restart_claude(row); };
            QWidget* button = ui::ghost_button(q(look.id), q(look.icon), q(look.label), look.enabled, act);
            if (look.id.starts_with("rst-"))
                right = button;
            else
                left.push_back(button);
        }
        card->layout()->addWidget(button_row(left, right));
        rows->addWidget(card);
    }
    column->addWidget(list);

    column->addWidget(section_heading("apps-codex-heading", "Codex"));
    column->addWidget(codex_card());
    // Keeps the cards at the top when the page is taller than its content.
    column->addStretch(1);
    return {header, body};
}

// codex_view() decides the chip, the optional lines and the buttons. It receives the search for
// the command-line tool as a function, not as a result, so the search runs only if codex_view()
// calls it.
QWidget* KorvApp::codex_card() {
    const bool has_routes = !config()->routes.empty();
    // The command-line tool is looked for in the app's own folders, so a test
    // never sees the machine's.
    const CodexView view = codex_view(
        bg.codex_status, [this] { return codex_cli(env_.places).has_value(); }, has_routes);

    QWidget* card = ui::card();
    card->setObjectName("codex-card");
    card->layout()->setSpacing(ui::px(ui::rem(0.5)));

    auto* top = new QHBoxLayout;
    top->setSpacing(ui::px(ui::rem(0.75)));
    top->addWidget(provider_logo(32, std::string_view("openai"), "Codex"));
    // No chip goes beside the name here; the single status chip is added after the column and ends
    // up at the right.
    top->addWidget(name_column("codex-name", "Codex", nullptr,
                               "The Codex CLI and the Codex app. Both read ~/.codex/config.toml; your other Codex "
                               "settings stay as they are."),
                   1);
    top->addWidget(chip_of(view.chip, "codex-status"));
    static_cast<QVBoxLayout*>(card->layout())->addLayout(top);

    // The view supplies the wording of this line, while for the install hint below it only decides
    // whether the fixed text appears.
    if (view.starts_with) {
        QWidget* line = ui::secondary(q(*view.starts_with));
        line->setObjectName("codex-starts");
        card->layout()->addWidget(line);
    }
    if (view.install_hint) {
        QWidget* hint =
            ui::secondary("Install Codex first (npm i -g @openai/codex, or the Codex app), then come back.");
        hint->setObjectName("codex-hint");
        card->layout()->addWidget(hint);
    }

    std::vector<QWidget*> left;
    QWidget* right = nullptr;
    for (const ButtonLook& look : view.buttons) {
        std::function<void()> act;
        // There is one Codex card, so ids are compared whole and the handlers need no row, only
        // the app. Any id other than these two connects, so a new button needs a branch of its own
        // before the else.
        if (look.id == "codex-dis")
            act = [this] { codex_disconnect(); };
        else if (look.id == "codex-file")
            act = [this] { reveal_codex_config(); };
        else
            act = [this] { codex_connect(); };
        QWidget* button = ui::ghost_button(q(look.id), q(look.icon), q(look.label), look.enabled, act);
        // The button that reveals the config file stands apart at the right end, like restart on
        // the Claude cards.
        if (look.id == "codex-file")
            right = button;
        else
            left.push_back(button);
    }
    card->layout()->addWidget(button_row(left, right));
    return card;
}

}  // namespace korvane::app
