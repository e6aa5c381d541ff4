// The Models screen and the route actions behind its buttons.

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <utility>

#include "korv/providers/upstream_models.hpp"
#include "screens/models/route_logic.h"
#include "screens/models/route_widgets.h"
#include "ui/controls.h"
#include "ui/kit.h"
#include "ui/logos.h"
#include "ui/units.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/wrap_row_layout.h"
#include "window/korv_app.h"

namespace korvane::app {

namespace {

struct Family {
    korv::Tier tier;
    const char* name;
    const char* icon;
};

constexpr Family kFamilies[] = {
    {korv::Tier::opus, "Opus", "crown"},
    {korv::Tier::sonnet, "Sonnet", "sparkles"},
    {korv::Tier::haiku, "Haiku", "zap"},
};

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Where a route test goes while the gateway runs.
struct GatewayTarget {
    std::uint16_t port = 0;
    std::string token;
    std::string wire_id;
};

}  // namespace

// ---- Actions

void KorvApp::move_route(const std::string& route_id, Direction direction) {
    if (edit([&](korv::Config& c) { routes::move(c, route_id, direction); })) update_connected();
}

void KorvApp::make_default(const std::string& route_id) {
    if (edit([&](korv::Config& c) { c.set_family_default(route_id); })) update_connected();
}

void KorvApp::remove_route(const std::string& route_id) {
    if (edit([&](korv::Config& c) { routes::remove(c, route_id); })) update_connected();
}

void KorvApp::test_route(const std::string& route_id) {
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Route* r = snapshot->route(route_id);
    if (r == nullptr) return;
    const korv::Provider* p = snapshot->provider(r->provider);
    if (p == nullptr) return;

    std::vector<std::string> keys = gateway.shared->keys_for(p->id);
    std::optional<GatewayTarget> through;
    // Through the gateway the whole path a client uses is tested: route
    // resolution, key rotation and translation.
    if (running()) through = GatewayTarget{snapshot->port, snapshot->token, r->wire_id()};

    bg.results.erase(route_id);
    run_busy<korv::Result<std::string>>(
        "test:" + route_id,
        [provider = *p, keys = std::move(keys), model = r->model, through = std::move(through)] {
            if (through) return korv::upstream::test_through_gateway(through->port, through->token, through->wire_id);
            return korv::upstream::test_model(provider, keys, model);
        },
        [this, route_id, provider_id = p->id, model = r->model](korv::Result<std::string> outcome) {
            if (outcome) {
                bg.results[route_id] = {true, "Replied: " + *outcome};
                return;
            }
            if (outcome.error().find(kNotOnPlan) != std::string::npos) {
                // A copy taken now, so what changed while the test ran stays.
                korv::Config next = *config();
                routes::mark_off(next, provider_id, model);
                // In force at once; the next successful save writes it.
                (void)next.save();
                gateway.shared->set_config(std::move(next));
            }
            bg.results[route_id] = {false, outcome.error()};
        });
}

void KorvApp::test_all() {
    std::vector<std::string> ids;
    for (const korv::Route& r : config()->routes) ids.push_back(r.id);
    for (const std::string& id : ids) test_route(id);
}

// ---- The screen

namespace {

QWidget* route_row(KorvApp& app, const korv::Config& c, const korv::Route& r, bool is_default) {
    QWidget* box = route_box();
    box->setObjectName("route-" + qs(r.id));
    auto* column = new QVBoxLayout(box);
    const int pad = ui::px(ui::rem(0.75));
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(ui::px(ui::rem(0.25)));

    // The top line: the name at its text's width (cut with "…" only when
    // alone on its line), the chips, then the buttons at the end of the
    // line; whatever does not fit moves onto a further line.
    const int gap = ui::px(ui::rem(0.5));
    auto* top = new QWidget;
    auto* line = new ui::WrapRowLayout(gap, gap, top);
    ui::ElidedLabel* label = elided_text(qs(r.label), 0.875 * 14, 600, "text", "label-" + qs(r.id));
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A long name keeps 120 px beside its chips; a short one just its own width.
    label->setMinimumWidth(std::min(120, label->sizeHint().width()));
    line->addWidget(label);
    if (is_default) line->addWidget(ui::chip(QString("star"), "Default", slot_color("accent")));
    if (r.long_context) line->addWidget(ui::chip(std::nullopt, "1M", slot_color("text_secondary")));
    if (!r.thinking) line->addWidget(ui::chip(std::nullopt, "No thinking", slot_color("text_muted")));
    if (const korv::Provider* p = c.provider(r.provider); p != nullptr && !p->model_usable(r.model)) {
        line->addWidget(ui::chip(QString("triangle-alert"), "Not on your plan", slot_color("warning")));
    }
    line->add_spacer();

    auto* controls = new QWidget;
    auto* buttons = new QHBoxLayout(controls);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(gap);
    const std::string id = r.id;
    const QString rid = qs(id);
    buttons->addWidget(icon_button("up-" + rid, "chevron-up", [&app, id] { app.move_route(id, Direction::up); }));
    buttons->addWidget(icon_button("down-" + rid, "chevron-down", [&app, id] { app.move_route(id, Direction::down); }));
    if (!is_default) {
        buttons->addWidget(
            ui::ghost_button("def-" + rid, std::nullopt, "Make Default", true, [&app, id] { app.make_default(id); }));
    }
    const bool testing = app.is_busy("test:" + id);
    buttons->addWidget(ui::ghost_button("test-" + rid, QString("zap"), testing ? "Testing\u2026" : "Test", !testing,
                                        [&app, id] { app.test_route(id); }));
    buttons->addWidget(ui::ghost_button("edit-" + rid, QString("pencil"), "Edit", true,
                                        [&app, id] { app.open_route_form(id); }));
    buttons->addWidget(icon_button("rm-" + rid, "trash", [&app, id] { app.remove_route(id); }));
    line->addWidget(controls);
    column->addWidget(top);

    QLabel* detail = ui::muted(qs(route_detail(c, r)));
    detail->setObjectName("detail-" + rid);
    column->addWidget(detail);

    if (auto found = app.bg.results.find(id); found != app.bg.results.end()) {
        const auto& [ok, message] = found->second;
        QLabel* result = text_label(qs(message), 0.75 * 14, 400, ok ? "success" : "danger", false);
        result->setObjectName("result-" + rid);
        column->addWidget(result);
    }
    return box;
}

}  // namespace

PageParts KorvApp::models_page() {
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Config& c = *snapshot;

    // Header: title, "Test all", "Add by id", bottom-aligned.
    auto* header = new QWidget;
    auto* head = new ui::WrapRowLayout(ui::px(ui::rem(0.75)), ui::px(ui::rem(0.75)), header);
    head->set_line_alignment(Qt::AlignBottom);
    head->add_growing(page_title("Models",
                                 "Every model here is in Claude's picker and Codex's /model list, as many as you like. "
                                 "The default of each family answers when Claude asks for plain Opus, Sonnet or Haiku."));
    head->addWidget(ui::ghost_button("test-all", QString("zap"), "Test all", !c.routes.empty(), [this] { test_all(); }));
    head->addWidget(ui::ghost_button("add-model", QString("plus"), "Add by id", true,
                                     [this] { open_route_form(std::nullopt); }));

    auto* body = new QWidget;
    auto* page = new QVBoxLayout(body);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(ui::px(ui::rem(1.25)));

    // The pick card.
    auto* pick = ui::card();
    pick->setObjectName("pick-card");
    pick->layout()->addWidget(ui::card_title("list-checks", "Pick models from a provider"));
    auto* choices = new QWidget;
    auto* flow = new ui::WrapRowLayout(ui::px(ui::rem(0.5)), ui::px(ui::rem(0.5)), choices);
    flow->addWidget(ui::muted("Choose from:"));
    for (const korv::Provider& p : c.providers) {
        int count = 0;
        for (const korv::Route& r : c.routes) count += r.provider == p.id ? 1 : 0;
        const std::string pid = p.id;
        // One tile per provider: its name carries the provider id.
        QWidget* logo = provider_logo(22, logo_for(p.name, p.base_url, p.oauth), p.name, "provider-logo-" + qs(pid));
        flow->addWidget(pick_button("pick-from-" + qs(pid), logo, qs(p.name), count, [this, pid] { open_picker(pid); }));
    }
    pick->layout()->addWidget(choices);
    page->addWidget(pick);

    // The three families.
    auto* families = new QWidget;
    auto* family_column = new QVBoxLayout(families);
    family_column->setContentsMargins(0, 0, 0, 0);
    family_column->setSpacing(ui::px(ui::rem(1)));
    for (const Family& f : kFamilies) {
        auto* card = ui::card();
        card->setObjectName(QString("family-%1").arg(QString(f.name).toLower()));
        card->layout()->addWidget(ui::card_title(f.icon, f.name));
        auto* list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(ui::px(ui::rem(0.5)));
        const korv::Route* def = c.family_default(f.tier);
        bool any = false;
        for (const korv::Route& r : c.routes) {
            if (r.tier != f.tier) continue;
            any = true;
            rows->addWidget(route_row(*this, c, r, &r == def));
        }
        if (!any) {
            QLabel* empty = ui::muted(QString("No %1 model. Claude asking for %1 gets your Sonnet default (or the first "
                                              "family set up).")
                                          .arg(f.name));
            empty->setObjectName(QString("empty-%1").arg(QString(f.name).toLower()));
            rows->addWidget(empty);
        }
        card->layout()->addWidget(list);
        family_column->addWidget(card);
    }
    page->addWidget(families);
    page->addStretch(1);
    return {header, body};
}

}  // namespace korvane::app
