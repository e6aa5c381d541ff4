// The route form: adding a route by its model id, or editing one.

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <utility>

#include "korv/base/ids.hpp"
#include "screens/models/route_logic.h"
#include "screens/models/route_widgets.h"
#include "ui/controls.h"
#include "ui/kit.h"
#include "ui/units.h"
#include "ui/widgets/switch.h"
#include "ui/widgets/wrap_row_layout.h"
#include "window/korv_app.h"

namespace korvane::app {

namespace {

// Reads the bytes as UTF-8, so configuration strings with non-ASCII text reach the widgets intact;
// toStdString in save_route is the way back.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The suggestion box grows to this height, then scrolls.
constexpr int kSuggestionsHeight = 180;

// A switch whose clicks store the new state through `set`.
QWidget* switch_for(const QString& id, bool on, std::function<void(bool)> set) {
    auto* toggle = new ui::Switch(on);
    toggle->setObjectName(id);
    // The switch is both sender and context, so the connection and the captured `set` go away with
    // it. Connecting after construction means the initial `on` state never calls `set`; only later
    // changes do.
    QObject::connect(toggle, &QAbstractButton::toggled, toggle, [set = std::move(set)](bool state) { set(state); });
    return toggle;
}

}  // namespace

// ---- Actions

void KorvApp::open_route_form(std::optional<std::string> route_id) {
    // Held until the end of the function, because `existing` points into this configuration.
    const std::shared_ptr<const korv::Config> snapshot = config();
    // A route needs a provider to point at, so without one the form opens neither for adding nor
    // for editing.
    if (snapshot->providers.empty()) {
        toast(QString("Add a provider first."));
        open_gallery();
        return;
    }
    // An id that is not in the configuration is treated like a new route when the fields are
    // filled, but the page still carries the id, so a save stores the route under it.
    const korv::Route* existing = route_id ? snapshot->route(*route_id) : nullptr;
    if (existing != nullptr) {
        route.label_input->setText(qs(existing->label));
        route.model_input->setText(qs(existing->model));
        // A route without a cap shows an empty field, which parse_max_output reads back as no cap,
        // so an unchanged route survives a round trip.
        route.max_output_input->setText(existing->max_output ? QString::number(*existing->max_output) : QString());
        route.route_provider = existing->provider;
        route.tier = existing->tier;
        route.thinking = existing->thinking;
        route.long_context = existing->long_context;
        route.family_default = existing->family_default;
    } else {
        const RouteDefaults d = new_route_defaults(*snapshot);
        route.label_input->clear();
        route.model_input->clear();
        route.max_output_input->clear();
        route.route_provider = d.provider;
        route.tier = d.tier;
        route.thinking = d.thinking;
        route.long_context = d.long_context;
        route.family_default = d.family_default;
    }
    // Each opening starts with the advanced section closed, even if the route has a cap set.
    route.route_advanced = false;
    // route_id is moved away here, so this has to come after the lookup above.
    nav.page = Page::route_form(std::move(route_id));
    notify();
}

// Runs when a suggestion row is clicked. It changes only the form's fields; the configuration
// stays as it is until save_route.
void KorvApp::pick_suggestion(const std::string& model) {
    // The field doubles as the suggestion filter. After "gpt-4o" is picked, the next build of the
    // list drops that id but still offers longer ones that contain it, such as "gpt-4o-mini".
    route.model_input->setText(qs(model));
    // A name the user typed stays; an empty one gets the model's display name.
    if (route.label_input->text().trimmed().isEmpty()) route.label_input->setText(qs(pretty_label(model)));
    notify();
}

// Checks provider, model id and output cap in that order and stops at the first problem with a
// toast. Nothing is stored until all three pass, and the form keeps its values meanwhile.
void KorvApp::save_route(std::optional<std::string> route_id) {
    const QString model = route.model_input->text().trimmed();
    const QString name = route.label_input->text().trimmed();
    if (!route.route_provider) {
        toast(QString("Pick a provider."));
        return;
    }
    if (model.isEmpty()) {
        toast(QString("Type or pick the provider's model id."));
        return;
    }
    // Two layers come back: an error means the text was refused, while a success may still hold an
    // empty optional, meaning no cap. The `*cap` further down removes only the outer layer.
    const auto cap = parse_max_output(route.max_output_input->text());
    if (!cap) {
        toast(cap.error());
        return;
    }

    // Built fresh from the form rather than from the stored route, and put assigns it over the old
    // one. A field added to korv::Route has to be carried through the form too, or an edit resets
    // it to its default.
    korv::Route r;
    // Keeping the id on an edit is what makes put replace the route in place; a new id makes it
    // append.
    r.id = route_id ? *route_id : korv::new_id();
    // A blank name falls back to the raw model id, not to the prettified label that
    // pick_suggestion fills in.
    r.label = (name.isEmpty() ? model : name).toStdString();
    r.provider = *route.route_provider;
    r.model = model.toStdString();
    r.tier = route.tier;
    r.family_default = route.family_default;
    r.max_output = *cap;
    r.thinking = route.thinking;
    r.long_context = route.long_context;

    // The lambda refers to the local `r`, so it must run before this function returns. When edit
    // reports false, the form stays open and update_connected is skipped.
    if (!edit([&](korv::Config& c) { routes::put(c, r); })) return;
    nav.page = Page::models();
    update_connected();
}

// ---- The screen

PageParts KorvApp::route_form(std::optional<std::string> route_id) {
    // Builds the page from two sources: the form state in `route` and this snapshot. The snapshot
    // is held for the whole build because `c`, `selected` and the provider loop refer into it.
    // Click handlers run later, so they capture copies and never references into it.
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Config& c = *snapshot;
    // Null both when no provider is chosen and when the chosen id is not in the configuration. In
    // either case the page shows no suggestions and the help text asks for an id.
    const korv::Provider* selected = route.route_provider ? c.provider(*route.route_provider) : nullptr;

    QWidget* header = page_title(route_id ? "Edit model" : "Add a model", "Pick where it goes and what Claude calls it.");

    auto* body = new QWidget;
    auto* page = new QVBoxLayout(body);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(ui::px(ui::rem(1.25)));

    auto* card = ui::card();
    card->setObjectName("route-card");
    QLayout* rows = card->layout();
    QLabel* hint = ui::secondary(
        "Easier: on the Models page, \"Pick models from a provider\" lets you tick models from a searchable list. "
        "This form is for one model by its exact id.");
    hint->setWordWrap(true);
    rows->addWidget(hint);

    // Provider chips.
    auto* chips = new QWidget;
    auto* chip_flow = new ui::WrapRowLayout(ui::px(ui::rem(0.5)), ui::px(ui::rem(0.5)), chips);
    for (const korv::Provider& p : c.providers) {
        // Copied because the click handler runs long after `p` and the snapshot reference are
        // gone.
        const std::string pid = p.id;
        // Comparing the optional directly with the id means that no chip is selected while the
        // provider is unset. A click changes only the provider; the typed model id stays and then
        // filters the new provider's list.
        chip_flow->addWidget(provider_chip("rp-" + qs(pid), qs(p.name), route.route_provider == pid, [this, pid] {
            route.route_provider = pid;
            notify();
        }));
    }
    rows->addWidget(ui::setting_row("Provider", "Where this model's requests go.", chips));

    // Model id with the Load button, then the suggestions.
    const bool loading = route.route_provider && is_busy("models:" + *route.route_provider);
    auto* model_row = new QWidget;
    auto* model_flow = new ui::WrapRowLayout(ui::px(ui::rem(0.5)), ui::px(ui::rem(0.5)), model_row);
    // The input fields belong to the form state, filled by open_route_form and read by save_route.
    // This function only places them on the page, so it must not reset their text.
    model_flow->addWidget(input_box(route.model_input, 300));
    // The flag is true only with a provider chosen and no load running for it. The busy key
    // contains the provider id, so loading one provider's list does not block the button for
    // another. The handler tests the provider again before dereferencing it.
    model_flow->addWidget(ui::ghost_button("load-models", QString("refresh-cw"), loading ? "Loading\u2026" : "Load",
                                           route.route_provider.has_value() && !loading, [this] {
                                               if (route.route_provider) load_models(*route.route_provider);
                                           }));
    // The number is the size of the provider's whole stored list, not of the filtered rows below.
    const QString model_help =
        selected != nullptr && !selected->models.empty()
            ? QString("%1 models from the provider; type to filter, click to pick.").arg(selected->models.size())
            : QString("Type the provider's id, or load the provider's list.");
    rows->addWidget(ui::setting_row("Model id", model_help, model_row));

    if (selected != nullptr) {
        // The text is passed as typed. If nothing remains to offer, for example when the only
        // match is the id already in the field, the box is left out entirely.
        const std::vector<std::string> shown = suggestions(selected->models, route.model_input->text());
        if (!shown.empty()) {
            auto* list = new QWidget;
            auto* list_layout = new QVBoxLayout(list);
            const int pad = ui::px(ui::rem(0.25));
            list_layout->setContentsMargins(0, 0, 0, 0);
            list_layout->setSpacing(2);
            for (const std::string& model : shown) {
                // The id is captured by value, since `shown` ends with this block while the row
                // lives on.
                list_layout->addWidget(suggestion_row(qs(model), [this, model] { pick_suggestion(model); }));
            }
            // The box paints the inset; the scroll area inside stays transparent.
            QWidget* box = rounded_box("inset", 8);
            box->setObjectName("suggestions");
            auto* box_layout = new QVBoxLayout(box);
            box_layout->setContentsMargins(pad, pad, pad, pad);
            auto* scroll = new QScrollArea;
            scroll->setWidget(list);
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            // No sideways scrolling is needed: a row takes the width it is given and shortens its
            // text.
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroll->setStyleSheet("QScrollArea { background: transparent; }");
            scroll->viewport()->setAutoFillBackground(false);
            // Has to follow setWidget, which turns auto-fill on for the widget it receives; set
            // earlier, it would be undone and the list would cover the inset.
            list->setAutoFillBackground(false);
            box_layout->addWidget(scroll);
            // Measured after the rows are in, as the size hint depends on them. The padding counts
            // at top and bottom: with a pad of 4, a list 60 high gives a box of 68, while one 300
            // high is held at 180 and scrolls.
            box->setFixedHeight(std::min(kSuggestionsHeight, list->sizeHint().height() + 2 * pad));
            rows->addWidget(box);
        }
    }

    rows->addWidget(ui::setting_row("Name in Claude", "What the model picker shows. Empty: the model id.",
                                    input_box(route.label_input, 300)));

    // The handler stores the choice without a notify, as no other part of the page is built from
    // the tier.
    rows->addWidget(ui::setting_row(
        "Family", "Claude groups models by family; Claude Code's opus / sonnet / haiku land on the family default.",
        segmented<korv::Tier>("tier",
                              {{korv::Tier::opus, "Opus"}, {korv::Tier::sonnet, "Sonnet"}, {korv::Tier::haiku, "Haiku"}},
                              route.tier, [this](korv::Tier t) { route.tier = t; })));

    // Only form state until the save. Saved on, put takes the flag from the family's other routes;
    // saved off, this route loses the flag and put names no successor.
    rows->addWidget(ui::setting_row("Family default", "Answers when Claude asks for this family without picking a model.",
                                    switch_for("r-default", route.family_default, [this](bool on) {
                                        route.family_default = on;
                                        notify();
                                    })));

    auto* advanced_row = new QWidget;
    auto* advanced_layout = new QHBoxLayout(advanced_row);
    advanced_layout->setContentsMargins(0, 0, 0, 0);
    // The open or closed state is kept in `route`, so it survives a rebuild of the page.
    advanced_layout->addWidget(ui::ghost_button(
        "r-advanced", QString(route.route_advanced ? "chevron-up" : "chevron-down"),
        route.route_advanced ? "Hide advanced settings" : "Advanced settings (output limit, thinking, 1M context)", true,
        [this] {
            route.route_advanced = !route.route_advanced;
            notify();
        }));
    advanced_layout->addStretch(1);
    rows->addWidget(advanced_row);

    // Closing the section removes only its rows. The cap, thinking and 1M values stay in the form
    // state and save_route still reads them, so a cap of 100 is refused even while its field is
    // hidden.
    if (route.route_advanced) {
        rows->addWidget(ui::setting_row(
            "Max output tokens",
            "Claude Code asks for up to 64,000; many models allow less. Empty: send what Claude asks.",
            input_box(route.max_output_input, 140)));
        rows->addWidget(ui::setting_row("Thinking",
                                        "Pass Claude's extended thinking on (or ask OpenAI-format models for reasoning). "
                                        "Turn off for models that reject it.",
                                        switch_for("r-thinking", route.thinking, [this](bool on) {
                                            route.thinking = on;
                                            notify();
                                        })));
        rows->addWidget(ui::setting_row("1M context", "Tell Claude Desktop the model takes a 1M-token context.",
                                        switch_for("r-long", route.long_context, [this](bool on) {
                                            route.long_context = on;
                                            notify();
                                        })));
    }

    auto* buttons = new QWidget;
    auto* button_flow = new ui::WrapRowLayout(ui::px(ui::rem(0.5)), ui::px(ui::rem(0.5)), buttons);
    button_flow->setContentsMargins(0, ui::px(ui::rem(0.5)), 0, 0);
    // The id is captured by value and decides between edit and add when the button is clicked.
    button_flow->addWidget(ui::cta("save-route", "check", "Save", true, false, [this, route_id] { save_route(route_id); }));
    // Leaving needs no undo: edits live only in the form state, which open_route_form overwrites
    // next time.
    button_flow->addWidget(ui::ghost_button("cancel-route", std::nullopt, "Cancel", true, [this] { go(Page::models()); }));
    rows->addWidget(buttons);

    page->addWidget(card);
    page->addStretch(1);
    return {header, body};
}

}  // namespace korvane::app
