// The model picker screen: a provider's model list as a tick list with a
// search field, test results and the tools to tick, test and save.

#include "screens/picker/picker.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "ui/controls.h"
#include "ui/widgets/wrap_row_layout.h"
#include "window/korv_app.h"
#include "ui/logos.h"
#include "screens/picker/picker_rules.h"
#include "assets/svg.h"
#include "theme/palettes.h"
#include "ui/kit.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icon_widget.h"

namespace korvane::app {

// ---- PickRow

namespace {

// paintEvent draws the tick at this size, and pick_row reserves the same width in the left margin
// and uses it as the least content height, so painting and layout both hang on this one value.
constexpr int kTickSize = 16;
constexpr int kRowPadV = 7;

double model_font_px() { return 0.875 * 14; }

}  // namespace

// The font is set here because pick_row measures the row's font metrics right after construction
// to fix its height. The tooltip holds the whole id, since the painted one may be cut.
PickRow::PickRow(const QString& model, const Style& style, std::function<void()> on_click, QWidget* parent)
    : QWidget(parent), model_(model), style_(style), on_click_(std::move(on_click)) {
    setProperty("role", "pick-row");
    setFont(font_px(model_font_px()));
    setToolTip(model_);
    if (style_.pointer) setCursor(Qt::PointingHandCursor);
    if (!style_.hover_background.isEmpty()) setAttribute(Qt::WA_Hover);
    if (style_.opacity < 1) set_opacity(style_.opacity);
}

// Hover wins over the resting background, but only for a style that names a hover slot.
QString PickRow::shown_background() const {
    if (!style_.hover_background.isEmpty() && underMouse()) return style_.hover_background;
    return style_.background;
}

// The id starts at the layout's left margin, which covers the tick, and ends 0.75 rem before the
// leftmost visible child. A mark added to the row therefore shortens the id with no change here.
// The layout and an opacity effect are child objects too; the cast to QWidget skips them.
QRect PickRow::text_rect() const {
    const QMargins m = layout() ? layout()->contentsMargins() : QMargins();
    int right = width() - m.right();
    for (QObject* child : children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w && !w->isHidden()) right = std::min(right, w->x() - rem_px(0.75));
    }
    // A QRect built from two points includes its bottom right corner, hence the height less one:
    // in a 30 px row y runs from 0 to 29.
    return QRect(QPoint(m.left(), 0), QPoint(right, height() - 1));
}

QString PickRow::shown_model() const {
    // Wide marks in a narrow row can push the right edge past the left one, so the width is held
    // at 0 or more.
    return fontMetrics().elidedText(model_, Qt::ElideRight, std::max(0, text_rect().width()));
}

void PickRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QString fill = shown_background();
    if (!fill.isEmpty()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(slot_color(fill.toStdString()));
        p.drawRoundedRect(QRectF(rect()), 7, 7);
    }
    const QPixmap tick = svg::tinted(ui::icon_path(style_.tick_icon), kTickSize,
                                     slot_color(style_.tick_colour.toStdString()), devicePixelRatioF());
    // In a 30 px row the 16 px tick lands at y = (30 - 16) / 2 = 7. Dividing by 2.0 keeps the half
    // pixel of odd heights.
    if (!tick.isNull()) p.drawPixmap(QPointF(rem_px(0.75), (height() - kTickSize) / 2.0), tick);
    p.setPen(slot_color("text"));
    p.drawText(text_rect(), Qt::AlignLeft | Qt::AlignVCenter, shown_model());
}

// The hover background is read from underMouse() during painting, so entering and leaving must
// each ask for a repaint.
void PickRow::enterEvent(QEnterEvent*) { update(); }
void PickRow::leaveEvent(QEvent*) { update(); }

// A press only arms the row; the callback waits for the release. Rows that take no clicks and
// buttons other than the left one leave pressed_ untouched.
void PickRow::mousePressEvent(QMouseEvent* event) {
    if (!style_.clickable || event->button() != Qt::LeftButton) return;
    pressed_ = true;
    if (style_.pressed_opacity < 1) set_opacity(style_.pressed_opacity);
}

void PickRow::mouseReleaseEvent(QMouseEvent* event) {
    if (!style_.clickable || event->button() != Qt::LeftButton || !pressed_) return;
    // The pressed state and the resting opacity are restored before the position is checked, so a
    // press that is dragged off the row ends without a click and without leaving the row faded.
    pressed_ = false;
    set_opacity(style_.opacity);
    // The click rebuilds the screen later (a queued render), never under this row.
    if (rect().contains(event->position().toPoint()) && on_click_) on_click_();
}

// Setting an effect deletes the one it replaces, so repeated presses don't pile effects up. At
// full opacity the effect is removed altogether, which spares the row the extra offscreen drawing.
void PickRow::set_opacity(double opacity) {
    if (opacity >= 1) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(opacity);
    setGraphicsEffect(effect);
}

// ---- PickRowCache

QWidget* PickRowCache::begin() {
    // The QPointer turns null when the window that held the list is destroyed. The rows were
    // children of the list and went with it, so the entries for them are dropped as well.
    if (!list_) {
        list_ = new QWidget;
        list_->setObjectName("picker-list");
        auto* rows = new QVBoxLayout(list_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(rem_px(0.25));
        current_.clear();
    }
    while (QLayoutItem* item = list_->layout()->takeAt(0)) delete item;
    // Emptying the layout deleted only the layout items; the rows are still children of the list,
    // and previous_ now tracks them. The clear() is needed because a moved-from map has
    // unspecified contents.
    previous_ = std::move(current_);
    current_.clear();
    reused_ = 0;
    return list_;
}

// A row is handed back only if every field of its Look is equal. On a mismatch the entry stays in
// previous_, so the caller builds a new row and end() deletes the old one.
PickRow* PickRowCache::take(const std::string& model, const Look& look) {
    auto it = previous_.find(model);
    if (it == previous_.end() || !it->second.row || !(it->second.look == look)) return nullptr;
    PickRow* row = it->second.row;
    // Removing the entry keeps end() from deleting a row that is in use again.
    previous_.erase(it);
    ++reused_;
    return row;
}

// Reused rows must be recorded as well as new ones: the next begin() offers only what is in
// current_.
void PickRowCache::keep(const std::string& model, const Look& look, PickRow* row) {
    current_[model] = Entry{look, row};
}

// Call this after the last take() of a render, because whatever is left in previous_ is deleted at
// once. An entry whose row is already gone holds null, and deleting null does nothing.
void PickRowCache::end() {
    for (auto& [model, entry] : previous_) delete entry.row.data();
    previous_.clear();
}

// ---- The screen

namespace {

using Test = std::optional<std::pair<bool, std::string>>;

// The width a test result takes: its whole text up to the cap. The
// advance is rounded down, so a label exactly that wide would cut its text.
int fitting_width(const ui::ElidedLabel* label, int cap) {
    // With a cap of 260, a size hint of 120 gives 122, while a hint of 400 gives 260 and the text
    // is cut.
    return std::min(label->sizeHint().width() + 2, cap);
}

QLabel* one_line_muted(const QString& text) {
    QLabel* label = ui::muted(text);
    label->setWordWrap(false);
    return label;
}

// The test argument has three states: null for a model without a test entry, a pointer to an empty
// optional while the test runs, and a pointer to a value once it has ended. It is read only during
// this call, so it may point into the caller's map.
PickRow* pick_row(const std::string& model, bool ticked, bool usable, const Test* test,
                  std::function<void()> toggle) {
    PickRow::Style style;
    style.tick_icon = ticked ? "square-check" : "square";
    style.tick_colour = usable && ticked ? "accent" : "text_muted";
    if (usable) {
        style.background = ticked ? "accent_soft" : "";
        style.hover_background = "hover";
        style.pressed_opacity = 0.75;
    } else {
        // A model off the plan can be unticked here, never ticked.
        style.opacity = 0.5;
        // A ticked row off the plan still takes a click to remove its tick. The render after that
        // builds it with clickable false, as the changed tick gives it a different Look.
        style.clickable = ticked;
        style.pointer = false;
    }
    auto* row = new PickRow(qs(model), style, style.clickable ? std::move(toggle) : std::function<void()>());
    row->setObjectName(qs("pick-" + model));

    // The tick and the id are painted in the left margin and the stretch.
    auto* line = new QHBoxLayout(row);
    // text_rect() reads this left margin back as the start of the id: a gap, the tick, and a
    // second gap.
    line->setContentsMargins(rem_px(0.75) + kTickSize + rem_px(0.75), kRowPadV, rem_px(0.75), kRowPadV);
    line->setSpacing(rem_px(0.75));
    // The spacer pushes the marks to the right edge and gives a row without marks its height. With
    // a font height of 15 the 16 px tick decides, and the row gets 16 + 2 * 7 = 30 px.
    line->addItem(new QSpacerItem(0, std::max(kTickSize, row->fontMetrics().height()), QSizePolicy::Expanding,
                                  QSizePolicy::Fixed));

    if (!usable) {
        // Returning here means a model off the plan shows neither the free mark nor a test result.
        line->addWidget(ui::chip(QString("lock"), "Not on your plan", slot_color("text_muted")), 0, Qt::AlignVCenter);
        return row;
    }
    if (is_free_model(model)) line->addWidget(ui::chip(std::nullopt, "Free", slot_color("success")), 0, Qt::AlignVCenter);
    if (test) {
        if (!test->has_value()) {
            line->addWidget(ui::chip(QString("loader-circle"), "Testing\u2026", slot_color("text_muted")), 0,
                            Qt::AlignVCenter);
        } else if ((*test)->first) {
            ui::ElidedLabel* works = elided_text("\u2713 Works: " + qs((*test)->second), 0.75 * 14, 400, "success");
            works->setMaximumWidth(260);
            works->setMinimumWidth(fitting_width(works, 260));
            works->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            line->addWidget(works, 0, Qt::AlignVCenter);
        } else {
            ui::ElidedLabel* error = elided_text("\u2717 " + qs((*test)->second), 0.75 * 14, 400, "danger");
            error->setMaximumWidth(380);
            error->setMinimumWidth(fitting_width(error, 380));
            error->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            line->addWidget(error, 0, Qt::AlignVCenter);
        }
    }
    return row;
}

}  // namespace

// Builds the page from the current state on every call and carries over only the list and its
// rows, through the cache. The buttons don't touch the widgets built here; they call actions that
// change the state or the page.
PageParts KorvApp::picker_page(std::string provider_id) {
    const std::shared_ptr<const korv::Config> snapshot = config();
    // This pointer leads into the snapshot, which therefore has to live until the function
    // returns. The callbacks run later, so they capture the provider id by value instead.
    const korv::Provider* provider = snapshot->provider(provider_id);
    if (provider == nullptr) {
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        QLabel* gone = ui::muted("That provider was removed.");
        gone->setObjectName("picker-removed");
        column->addWidget(gone);
        column->addStretch(1);
        return {nullptr, body};
    }

    const std::string load_key = "models:" + provider_id;
    const bool loading = is_busy(load_key);
    const auto failed_load = bg.results.find(load_key);
    const std::vector<std::string> matches = picker_matches(provider_id);
    const std::size_t total = provider->models.size();
    // Counts every tick, including those the search hides at the moment.
    const std::size_t selected = picker.picks.size();
    std::size_t running = 0, passed = 0, failed = 0;
    for (const auto& [model, test] : picker.picker_tests) {
        if (!test) {
            ++running;
        } else if (test->first) {
            ++passed;
        } else {
            ++failed;
        }
    }

    // ---- Header: title row, search row, tool row.
    auto* header = new QWidget;
    auto* head = new QVBoxLayout(header);
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(rem_px(0.75));

    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(rem_px(0.75));
    title_row->addWidget(provider_logo(40, logo_for(provider->name, provider->base_url, provider->oauth), provider->name),
                         0, Qt::AlignVCenter);
    title_row->addWidget(page_title(qs(provider->name) + ": choose models",
                                    "Tick the models you want. Each one shows up in Claude's model picker and in "
                                    "Codex's /model list."),
                         1, Qt::AlignVCenter);
    // The second argument is the plural ending: 1 gives "Use 1 model", 3 gives "Use 3 models".
    title_row->addWidget(ui::cta("pick-save", "check", QString("Use %1 model%2").arg(selected).arg(plural(selected)),
                                 true, false, [this, provider_id] { save_picks(provider_id); }),
                         0, Qt::AlignVCenter);
    title_row->addWidget(ui::ghost_button("pick-cancel", std::nullopt, "Cancel", true,
                                          [this] { go(Page::providers()); }),
                         0, Qt::AlignVCenter);
    head->addLayout(title_row);

    auto* search_row = new QHBoxLayout;
    search_row->setSpacing(rem_px(0.5));
    auto* glass = new ui::IconWidget("search", 16, slot_color("text_muted"));
    glass->setProperty("tint", "text_muted");
    search_row->addWidget(glass, 0, Qt::AlignVCenter);
    search_row->addWidget(input_box(picker.picker_search), 1);
    head->addLayout(search_row);

    auto* tools = new QWidget;
    tools->setObjectName("picker-tools");
    auto* tool_row = new ui::WrapRowLayout(rem_px(0.5), rem_px(0.5), tools);
    QSizePolicy tools_policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The tools wrap onto more lines as the window narrows, so their height has to be worked out
    // from the width.
    tools_policy.setHeightForWidth(true);
    tools->setSizePolicy(tools_policy);
    // The loading text replaces the counts only while there is no list yet. During a reload of a
    // known list the counts stay.
    QLabel* status = one_line_muted(total == 0 && loading ? QString("Loading the model list\u2026")
                                                          : QString("%1 of %2 shown \u00b7 %3 selected")
                                                                .arg(matches.size())
                                                                .arg(total)
                                                                .arg(selected));
    status->setObjectName("picker-status");
    tool_row->addWidget(status);
    if (!picker.picker_tests.empty()) {
        QLabel* summary = one_line_muted(running > 0 ? QString("\u00b7 testing %1\u2026").arg(running)
                                                     : QString("\u00b7 tested: %1 work, %2 failed").arg(passed).arg(failed));
        summary->setObjectName("picker-summary");
        tool_row->addWidget(summary);
    }
    tool_row->add_spacer();
    tool_row->addWidget(ui::ghost_button("pick-test", QString("zap"),
                                         running > 0 ? QString("Testing\u2026")
                                                     : QString("Test selected (%1)").arg(selected),
                                         running == 0 && selected > 0, [this, provider_id] { test_picks(provider_id); }));
    // Offered only after the last running test has ended, so the number on the button no longer
    // changes under the user.
    if (running == 0 && failed > 0) {
        tool_row->addWidget(ui::ghost_button("pick-drop", QString("x"), QString("Untick failed (%1)").arg(failed), true,
                                             [this] { drop_failed_picks(); }));
    }
    tool_row->addWidget(ui::ghost_button("pick-all", QString("list-checks"),
                                         QString("Select all shown (%1)").arg(matches.size()), !matches.empty(),
                                         [this, provider_id] { pick_all_shown(provider_id, true); }));
    tool_row->addWidget(ui::ghost_button("pick-none", std::nullopt, "Clear shown", !matches.empty(),
                                         [this, provider_id] { pick_all_shown(provider_id, false); }));
    tool_row->addWidget(ui::ghost_button("pick-reload", QString("refresh-cw"),
                                         loading ? QString("Loading\u2026") : QString("Reload list"), !loading,
                                         [this, provider_id] { load_models(provider_id); }));
    head->addWidget(tools);

    // ---- Body: one card with the load error, the rows and the notes.
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rem_px(1.25));
    ui::CardFrame* card = ui::card();
    card->setObjectName("picker-card");
    // The cast is unchecked and relies on ui::card() returning a frame with a QVBoxLayout.
    auto* card_layout = static_cast<QVBoxLayout*>(card->layout());
    card_layout->setSpacing(rem_px(0.75));
    // Finding an entry is not enough to show an error; its flag must also be false, and its text
    // is then the message.
    if (failed_load != bg.results.end() && !failed_load->second.first) {
        QLabel* error = text_label(qs(failed_load->second.second), 0.75 * 14, 400, "danger", false);
        error->setObjectName("picker-error");
        card_layout->addWidget(error);
    }

    // The cache is created by the first render and kept in the picker state, so it outlives the
    // page widgets built here.
    if (!picker.rows) picker.rows = std::make_shared<PickRowCache>();
    PickRowCache& cache = *picker.rows;
    // The list leaves the window first, so the rows below move within it.
    QWidget* list = cache.begin();
    card_layout->addWidget(list);
    auto* rows = static_cast<QVBoxLayout*>(list->layout());
    const std::size_t shown = std::min(matches.size(), kPickerRows);
    for (std::size_t i = 0; i < shown; ++i) {
        const std::string& model = matches[i];
        const auto test = picker.picker_tests.find(model);
        PickRowCache::Look look;
        look.ticked = picker.picks.count(model) != 0;
        look.usable = provider->model_usable(model);
        look.tested = test != picker.picker_tests.end();
        if (look.tested) look.test = test->second;
        // Marks resolve their colours when the row is built, so the palette is part of the Look:
        // after a theme change no old row matches and all shown rows are rebuilt.
        look.palette = theme::CURRENT.load();
        PickRow* row = cache.take(model, look);
        if (!row) {
            // The callback holds just the window and its own copy of the model id. That is why a
            // row reused from an earlier render still works with its old callback.
            row = pick_row(model, look.ticked, look.usable, look.tested ? &test->second : nullptr,
                           [this, model] { toggle_pick(model); });
        }
        // begin() emptied the layout, so reused rows are added again too, and the order on screen
        // follows matches.
        rows->addWidget(row);
        cache.keep(model, look, row);
    }
    cache.end();

    // With 450 matches the list draws 400 rows and this note appears; with exactly 400 it does
    // not.
    if (matches.size() > kPickerRows) {
        QLabel* more = ui::muted(QString("Showing the first %1. Search to narrow the list.").arg(kPickerRows));
        more->setObjectName("picker-overflow");
        card_layout->addWidget(more);
    }
    if (total == 0 && !loading) {
        QLabel* empty = ui::muted("This provider sent no model list. Add a model by its id on the Models page instead.");
        empty->setObjectName("picker-empty");
        card_layout->addWidget(empty);
    }
    column->addWidget(card);
    column->addStretch(1);
    return {header, body};
}

}  // namespace korvane::app
