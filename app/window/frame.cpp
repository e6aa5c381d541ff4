/*
 * Builds the window's fixed frame once (sidebar, header bar, scrolling content) and fills it anew
 * at each render. MainFrame::render() asks KorvApp for a new sidebar and page, deletes the old
 * ones and puts back what the user would miss: focus, cursor, selection and scroll position. The
 * text inputs belong to KorvApp and are only lent to a page, so they must be parked before any
 * widget tree holding them is deleted. A resize asks for a new render only when a grid's column
 * count changes.
 */
#include "window/frame.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/controls.h"
#include "ui/kit.h"
#include "ui/root_view.h"
#include "ui/units.h"
#include "ui/widgets/icon_widget.h"
#include "window/grid.h"

namespace korvane::app {

namespace {

constexpr int kSidebarWidth = 220;

// A sidebar entry: a rounded row that highlights when active or hovered and
// goes to its page on click.
class NavEntry final : public Clickable {
public:
    NavEntry(bool active, std::function<void()> on_click) : Clickable(std::move(on_click)), active_(active) {
        setProperty("active", active);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // An entry at rest paints nothing, so the sidebar's background shows through.
        if (!active_ && !underMouse()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(slot_color("hover"));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    bool active_;
};

// Whether a sidebar entry's page is the one shown (Providers also covers the
// gallery and the provider form, Models the route form).
bool nav_active(const Page& shown, const Page& target) {
    if (shown == target) return true;
    if (target.kind == Page::Kind::Providers) {
        return shown.kind == Page::Kind::Gallery || shown.kind == Page::Kind::ProviderForm;
    }
    if (target.kind == Page::Kind::Models) return shown.kind == Page::Kind::RouteForm;
    return false;
}

// A column centred in its parent, at most `max` wide.
QWidget* centred(QWidget* inner, QMargins padding) {
    auto* outer = new QWidget;
    auto* row = new QHBoxLayout(outer);
    row->setContentsMargins(padding);
    row->setSpacing(0);
    // Stretches of 1, 1000 and 1 give the inner widget nearly all the width until it reaches its
    // maximum; the two sides then share the rest equally. With 1000 px available and a maximum of
    // 900, 50 px stay free on each side.
    row->addStretch(1);
    row->addWidget(inner, 1000);
    row->addStretch(1);
    return outer;
}

}  // namespace

int max_content_width(const Page& page) {
    // The two grid screens may use more of a wide window than forms and lists. The value includes
    // the side padding, which render() subtracts before setting the maximum of the inner widgets.
    return page.kind == Page::Kind::Providers || page.kind == Page::Kind::Gallery ? 1800 : 900;
}

// ---- MainFrame

MainFrame::MainFrame(KorvApp& app, QWidget* parent) : QWidget(parent), app_(&app) {
    setObjectName("main-frame");
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    sidebar_ = new QFrame;
    sidebar_->setObjectName("sidebar");
    sidebar_->setFixedWidth(kSidebarWidth);
    sidebar_layout_ = new QVBoxLayout(sidebar_);
    // The extra pixel on the right leaves room for the border line that apply_palette() draws
    // there.
    sidebar_layout_->setContentsMargins(rem_px(0.75), 52, rem_px(0.75) + 1, rem_px(0.75));
    sidebar_layout_->setSpacing(0);
    root->addWidget(sidebar_);

    auto* column = new QWidget;
    column->setObjectName("content-column");
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(0);
    root->addWidget(column, 1);

    header_bar_ = new QFrame;
    header_bar_->setObjectName("header-bar");
    // As high as its header needs at the window's width (a wrapped title,
    // a header row on two lines); the body takes the rest.
    header_bar_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* bar_layout = new QVBoxLayout(header_bar_);
    bar_layout->setContentsMargins(0, 0, 0, 1);  // the bottom border
    header_inner_ = new QWidget;
    header_inner_->setObjectName("header-inner");
    header_layout_ = new QVBoxLayout(header_inner_);
    header_layout_->setContentsMargins(0, 0, 0, 0);
    bar_layout->addWidget(centred(header_inner_, QMargins(rem_px(2), 48, rem_px(2), rem_px(1))));
    column_layout->addWidget(header_bar_);

    content_ = new QScrollArea;
    content_->setObjectName("content");
    content_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width; with the horizontal bar off, pages have to wrap or
    // elide rather than scroll sideways.
    content_->setWidgetResizable(true);
    content_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_->viewport()->setAutoFillBackground(false);
    content_->setMinimumHeight(0);
    auto* body_inner = new QWidget;
    body_inner->setObjectName("content-inner");
    content_layout_ = new QVBoxLayout(body_inner);
    content_layout_->setContentsMargins(0, 0, 0, 0);
    content_inner_ = centred(body_inner, QMargins(rem_px(2), rem_px(1.25), rem_px(2), rem_px(2)));
    content_inner_->setAutoFillBackground(false);
    content_->setWidget(content_inner_);
    column_layout->addWidget(content_, 1);

    // A page taller than before must not leave the restored scroll short.
    connect(content_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        // pending_scroll_ is -1 when nothing waits. Otherwise the position is kept until the range
        // is long enough: a wanted 600 waits while the maximum is 200 and is applied once it
        // reaches 600. Clearing it afterwards leaves the user's own scrolling alone when the range
        // changes again.
        if (pending_scroll_ >= 0 && max >= pending_scroll_) {
            content_->verticalScrollBar()->setValue(pending_scroll_);
            pending_scroll_ = -1;
        }
    });

    // Attached last, when the layouts and the scroll area that render() uses all exist.
    app.attach(this);
}

MainFrame::~MainFrame() {
    // Parking has to happen here: after this body QWidget deletes its children, and inputs still
    // placed in the page would go with them. The check below leaves a frame attached in the
    // meantime in its place.
    if (app_) {
        // The inputs belong to KorvApp and outlive this window.
        app_->park_inputs();
        if (app_->frame() == this) app_->attach(nullptr);
    }
}

// Afterwards the destructor, resizeEvent() and render() no longer touch KorvApp, so the frame can
// outlive it.
void MainFrame::detach() { app_ = nullptr; }

void MainFrame::toast(const QString& text) {
    // Without a RootView around the frame the message is dropped; confirm() does the same with its
    // dialog.
    if (ui::RootView* root = ui::RootView::of(this)) root->toast(text);
}

void MainFrame::confirm(DialogText dialog) {
    if (ui::RootView* root = ui::RootView::of(this)) root->confirm(std::move(dialog));
}

void MainFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!app_) return;
    // Only the grid screens depend on the width.
    const float w = static_cast<float>(event->size().width());
    // Both column counts are packed into one number, so one comparison covers them: 4 gallery and
    // 3 provider columns give 4003. This holds while the provider count stays below 1000.
    const int key = gallery_columns(w) * 1000 + providers_columns(w);
    if (key != columns_key_) {
        columns_key_ = key;
        app_->notify();
    }
}

// The order of steps matters: remember focus and scroll, park the inputs, build the new widgets,
// delete the old ones, then size the content and restore. The remembered values cannot be read
// once the old page is gone.
void MainFrame::render() {
    if (!app_) return;
    KorvApp& app = *app_;
    app.nav.viewport_width = static_cast<float>(width());
    // Stored here too, so the next resize is compared with the columns this render is built for.
    columns_key_ = gallery_columns(app.nav.viewport_width) * 1000 + providers_columns(app.nav.viewport_width);

    // What a rebuild must give back: the focused input with its cursor and
    // selection, and the scroll position of the same page.
    QLineEdit* focused = nullptr;
    int cursor = 0;
    int selection_start = -1;
    int selection_length = 0;
    if (auto* input = qobject_cast<QLineEdit*>(QApplication::focusWidget())) {
        const auto inputs = app.inputs();
        // Only inputs owned by KorvApp survive the rebuild, so only for them does the pointer stay
        // valid until the focus is given back. An input outside this frame keeps its focus without
        // help.
        if (std::find(inputs.begin(), inputs.end(), input) != inputs.end() && isAncestorOf(input)) {
            focused = input;
            cursor = input->cursorPosition();
            selection_start = input->selectionStart();
            selection_length = static_cast<int>(input->selectedText().size());
        }
    }
    // On the first render rendered_page_ is empty, which counts as a different page.
    const bool same_page = rendered_page_ && *rendered_page_ == app.nav.page;
    const int scroll = content_->verticalScrollBar()->value();

    // Must come before the build: the new page may take the same inputs, and parking them later
    // would pull them out of it again.
    app.park_inputs();
    QWidget* sidebar = app.build_sidebar();
    PageParts parts = app.build_page();

    // The render runs queued, never inside a handler of the old widgets, so
    // they can go at once (a deferred delete would leave them findable).
    delete sidebar_body_;
    sidebar_body_ = sidebar;
    sidebar_layout_->addWidget(sidebar_body_, 1);
    // A widget added to a visible parent stays hidden until it is shown, and the layout does that
    // only on a later pass of the event loop. The size and the focus check below need it now.
    sidebar_body_->show();
    delete header_;
    header_ = parts.header;
    // A page may come without a header; the bar then stays empty and header_ is null.
    if (header_) {
        header_layout_->addWidget(header_);
        header_->show();
    }
    delete body_;
    // An empty widget replaces a missing body, because body_ is used below without a null check.
    body_ = parts.body ? parts.body : new QWidget;
    content_layout_->addWidget(body_);
    body_->show();
    const int max_width = max_content_width(app.nav.page);
    header_inner_->setMaximumWidth(max_width - 2 * rem_px(2));
    body_->parentWidget()->setMaximumWidth(max_width - 2 * rem_px(2));
    rendered_page_ = app.nav.page;

    apply_palette();
    // Brings the content to its new size before the scroll bar's maximum is read.
    content_inner_->adjustSize();
    if (same_page) {
        pending_scroll_ = scroll;
        // Setting a value beyond the maximum would cut it down and lose the position, so it is
        // left to the rangeChanged handler instead.
        if (content_->verticalScrollBar()->maximum() >= scroll) {
            content_->verticalScrollBar()->setValue(scroll);
            pending_scroll_ = -1;
        }
    } else {
        // A position still waiting for the previous page must not be applied to this one, which
        // starts at the top.
        pending_scroll_ = -1;
        content_->verticalScrollBar()->setValue(0);
    }

    // An input that the new page does not show stays parked and gets no focus.
    if (focused && focused->isVisibleTo(this)) {
        focused->setFocus(Qt::OtherFocusReason);
        if (selection_start >= 0 && selection_length > 0) {
            // setSelection() also moves the cursor, to the end of the selection, so the saved
            // cursor position is needed only when nothing was selected.
            focused->setSelection(selection_start, selection_length);
        } else {
            focused->setCursorPosition(cursor);
        }
    }
}

// The selectors name each frame by its object name, so the borders do not spread to labels and
// other frames inside. QColor::name() writes #rrggbb, which leaves out any alpha.
void MainFrame::apply_palette() {
    // The colours of the frame's own bars follow the palette of each render.
    const QString sidebar = QString("QFrame#sidebar { background: %1; border: none; border-right: 1px solid %2; }")
                                .arg(slot_color("sidebar").name(), slot_color("border").name());
    const QString header = QString("QFrame#header-bar { background: transparent; border: none; "
                                   "border-bottom: 1px solid %1; }")
                               .arg(slot_color("border").name());
    // Setting a style sheet makes Qt restyle the widget and its children, so an unchanged palette
    // skips it.
    if (sidebar + header == palette_sheet_) return;
    palette_sheet_ = sidebar + header;
    sidebar_->setStyleSheet(sidebar);
    header_bar_->setStyleSheet(header);
}

// ---- The frame pieces of KorvApp

PageParts KorvApp::build_page() {
    // A kind that matches no case falls through to empty parts, which render() shows as a page
    // without header or body.
    switch (nav.page.kind) {
    case Page::Kind::Gateway:
        return gateway_page();
    case Page::Kind::Providers:
        return providers_page();
    case Page::Kind::Gallery:
        return gallery_page();
    case Page::Kind::ProviderForm:
        return provider_form(nav.page.id);
    case Page::Kind::Models:
        return models_page();
    case Page::Kind::RouteForm:
        return route_form(nav.page.id);
    case Page::Kind::Picker:
        // The picker gets an empty string when the page has no id; the two forms are handed the id
        // as it is, present or not.
        return picker_page(nav.page.id.value_or(std::string()));
    case Page::Kind::Claude:
        return claude_page();
    case Page::Kind::Activity:
        return activity_page();
    }
    return {};
}

QWidget* KorvApp::page_title(const QString& title, const QString& subtitle) {
    auto* block = new QWidget;
    block->setObjectName("page-title");
    // In a wrap row that adds this block with add_growing(), these 280 px are what counts when
    // lines are broken; the title then grows into the free width.
    block->setMinimumWidth(280);
    block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rem_px(0.25));
    // A title longer than the header wraps onto further lines.
    QLabel* heading = text_label(title, 1.5 * 14, 700, "text", false);
    heading->setObjectName("page-heading");
    column->addWidget(heading);
    QLabel* sub = ui::secondary(subtitle);
    sub->setObjectName("page-subtitle");
    column->addWidget(sub);
    return block;
}

QWidget* KorvApp::nav_item(const QString& id, const QString& icon, const QString& label, Page target,
                           std::optional<QString> badge) {
    const bool active = nav_active(nav.page, target);
    // The target is copied into the handler, since the parameter is gone by the time of a click.
    auto* entry = new NavEntry(active, [this, target] { go(target); });
    entry->setObjectName(id);
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(rem_px(0.5), 7, rem_px(0.5), 7);
    row->setSpacing(rem_px(0.5));
    auto* glyph = new ui::IconWidget(icon, 15, slot_color(active ? "accent" : "text_secondary"));
    glyph->setObjectName(id + "-icon");
    // Keeps the colour's slot name readable on the widget, which itself holds only the resolved
    // colour.
    glyph->setProperty("tint", active ? "accent" : "text_secondary");
    row->addWidget(glyph);
    QLabel* text = text_label(label, 0.875 * 14, 400, "text");
    row->addWidget(text, 1);
    // No badge and a badge of zero differ: Providers and Models show "0", while Apps and Activity
    // pass nothing when their count is zero.
    if (badge) {
        QLabel* count = text_label(*badge, 0.75 * 14, 400, "text_muted");
        count->setObjectName(id + "-badge");
        row->addWidget(count);
    }
    return entry;
}

// Returns a new widget without a parent; render() puts it in the sidebar's layout and deletes it
// at the next render.
QWidget* KorvApp::build_sidebar() {
    auto* body = new QWidget;
    body->setObjectName("sidebar-body");
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rem_px(0.25));

    auto* product = new QWidget;
    product->setObjectName("side-product");
    auto* product_row = new QHBoxLayout(product);
    product_row->setContentsMargins(rem_px(0.25), 0, rem_px(0.25), rem_px(0.75));
    product_row->setSpacing(rem_px(0.5));
    product_row->addWidget(ui::icon_tile("waypoints", 28));
    product_row->addWidget(text_label("Korvane", 14, 700, "text"), 1);
    column->addWidget(product);

    // One snapshot per render for the counts and the port.
    const std::shared_ptr<const korv::Config> snapshot = config();
    // Counts the connected targets, plus one for Codex: two connected targets and a connected
    // Codex read "3 on".
    int on = 0;
    for (const TargetRow& row : bg.targets) {
        if (row.status.kind == korv::desktop::ProfileStatus::Kind::Connected) ++on;
    }
    if (bg.codex_status && bg.codex_status->connected) ++on;
    const std::optional<QString> apps_badge = on ? std::optional<QString>(QString("%1 on").arg(on)) : std::nullopt;
    const std::optional<QString> log_badge =
        gateway.activity.empty() ? std::nullopt : std::optional<QString>(QString::number(gateway.activity.size()));

    column->addWidget(nav_item("nav-gateway", "activity", "Gateway", Page::gateway(), std::nullopt));
    column->addWidget(nav_item("nav-providers", "server", "Providers", Page::providers(),
                               QString::number(snapshot->providers.size())));
    column->addWidget(nav_item("nav-models", "layers", "Models", Page::models(), QString::number(snapshot->routes.size())));
    column->addWidget(nav_item("nav-claude", "bot", "Apps", Page::claude(), apps_badge));
    column->addWidget(nav_item("nav-activity", "chart-column", "Activity", Page::activity(), log_badge));
    // Takes the free height, which keeps the status card at the bottom.
    column->addStretch(1);

    // The gateway's status card.
    ui::CardFrame* card = ui::card();
    card->setObjectName("side-status");
    if (auto* box = qobject_cast<QBoxLayout*>(card->layout())) {
        box->setContentsMargins(rem_px(0.75), rem_px(0.75), rem_px(0.75), rem_px(0.75));
        box->setSpacing(rem_px(0.5));
    }
    // Read once, so the dot, the title, the detail line and the button describe the same state.
    const bool on_air = running();
    auto* head = new QWidget;
    auto* head_row = new QHBoxLayout(head);
    head_row->setContentsMargins(0, 0, 0, 0);
    head_row->setSpacing(rem_px(0.5));
    QWidget* light = dot(7, on_air ? "success" : "text_muted");
    light->setObjectName("side-dot");
    head_row->addWidget(light);
    QLabel* title = text_label(on_air ? "Gateway on" : "Gateway off", 0.875 * 14, 600, "text");
    title->setObjectName("side-title");
    head_row->addWidget(title, 1);
    card->layout()->addWidget(head);
    QString detail;
    // A running gateway shows its address even if an error is still stored; the error text comes
    // next, and the general hint only when there is neither.
    if (on_air) {
        detail = QString("127.0.0.1:%1").arg(snapshot->port);
    } else if (gateway.server_error) {
        detail = QString::fromStdString(*gateway.server_error);
    } else {
        detail = "Claude can't reach your models.";
    }
    QLabel* line = ui::muted(detail);
    line->setObjectName("side-detail");
    card->layout()->addWidget(line);
    if (on_air) {
        card->layout()->addWidget(ui::ghost_button("side-stop", QString("square"), "Stop", true, [this] { stop_server(); }));
    } else {
        card->layout()->addWidget(
            ui::ghost_button("side-start", QString("play"), "Start", true, [this] { start_server(); }));
    }
    column->addWidget(card);
    return body;
}

QWidget* KorvApp::segmented_row(const QString& prefix, const std::vector<QString>& labels, int selected,
                                std::function<void(int)> choose) {
    return segmented_widget(prefix, labels, selected, std::move(choose));
}

}  // namespace korvane::app
