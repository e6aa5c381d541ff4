/*
 * Turns the gateway's request log into the Activity screen. activity_page() reads gateway.activity
 * and builds either an empty-state card or one row per entry, up to kActivityRows. activity_row()
 * lays out a single entry and takes its wording from the pure text functions at the top, which
 * touch no widget and so can be checked alone. request_succeeded() is the one test behind a row's
 * success or danger colours.
 */
#include "screens/activity/activity.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cstdio>
#include <ctime>
#include <limits>

#include "ui/controls.h"
#include "window/korv_app.h"
#include "ui/kit.h"
#include "ui/widgets/wrap_row_layout.h"
#include "ui/units.h"
#include "ui/widgets/elided_label.h"

namespace korvane::app {

// Both conditions count: an entry with status 200 that also carries error text is a failure.
bool request_succeeded(const korv::LogEntry& entry) {
    return !entry.error && entry.status >= 200 && entry.status <= 299;
}

QString time_of_day(std::uint64_t unix_seconds) {
    // Checked before the cast, since a larger value does not fit time_t and would turn into some
    // other time.
    if (unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return "00:00:00";
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    // localtime_r fills the caller's struct, so calls on other threads cannot overwrite it. It
    // returns null when the year does not fit in tm.
    if (localtime_r(&t, &local) == nullptr) return "00:00:00";
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return QString::fromLatin1(text);
}

QString elapsed_seconds(std::uint64_t ms) {
    char text[48];
    // There is no switch to minutes: 90000 ms reads "90.0 s". The largest uint64_t gives 17 digits
    // before the point, well within the buffer.
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return QString::fromLatin1(text);
}

QString request_detail(const korv::LogEntry& entry) {
    // Both names go into one arg() call, which replaces the markers in a single pass. With chained
    // calls, a model name containing "%2" would be filled in by the second one.
    QString text = QString("asked for %1 \u00b7 sent %2")
                       .arg(QString::fromStdString(entry.requested_model), QString::fromStdString(entry.upstream_model));
    if (entry.streamed) text += " \u00b7 streamed";
    if (entry.retry_note) text += " \u00b7 " + QString::fromStdString(*entry.retry_note);
    return text;
}

namespace {

// A small one-line text of the row's first line, `width` px wide unless 0.
QLabel* cell(const QString& text, std::string_view slot, const QString& id, int width = 0) {
    QLabel* label = text_label(text, 0.75 * 14, 400, slot);
    label->setObjectName(id);
    if (width > 0) label->setFixedWidth(width);
    return label;
}

QWidget* activity_row(std::size_t index, const korv::LogEntry& entry) {
    // The id holds the row's position, not the request's identity: "log-0" is whichever entry is
    // first when the page is built. The parts of the row add suffixes, as in "log-0-status".
    const QString id = QString("log-%1").arg(index);
    const bool ok = request_succeeded(entry);
    QWidget* row = rounded_box("muted_bg", 8);
    row->setObjectName(id);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(rem_px(0.75), rem_px(0.5), rem_px(0.75), rem_px(0.5));
    column->setSpacing(2);

    auto* first = new QHBoxLayout;
    first->setSpacing(rem_px(0.75));
    QWidget* light = dot(7, ok ? "success" : "danger");
    light->setObjectName(id + "-dot");
    first->addWidget(light);
    // The time, elapsed and status cells have fixed widths so that they line up from row to row;
    // the token counts take the width of their text.
    first->addWidget(cell(time_of_day(entry.at), "text_muted", id + "-time", 64));
    ui::ElidedLabel* route = elided_text(QString("%1 \u2192 %2")
                                             .arg(QString::fromStdString(entry.route_label),
                                                  QString::fromStdString(entry.provider_name)),
                                         0.875 * 14, 400, "text", id + "-route");
    // Ignored drops the text's own width from the layout, so long names cannot widen the row. The
    // stretch of 1 below then gives the route whatever the other cells leave.
    route->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    first->addWidget(route, 1);
    first->addWidget(cell(QString("%1 in \u00b7 %2 out").arg(entry.input_tokens).arg(entry.output_tokens),
                          "text_secondary", id + "-tokens"));
    first->addWidget(cell(elapsed_seconds(entry.elapsed_ms), "text_muted", id + "-elapsed", 64));
    first->addWidget(cell(QString::number(entry.status), ok ? "text_muted" : "danger", id + "-status", 36));
    column->addLayout(first);

    QLabel* detail = ui::muted(request_detail(entry));
    detail->setObjectName(id + "-detail");
    column->addWidget(detail);
    // A failed row may lack this line: a status of 500 without error text shows only the danger
    // colours.
    if (entry.error) {
        QLabel* error = text_label(QString::fromStdString(*entry.error), 0.75 * 14, 400, "danger", false);
        error->setObjectName(id + "-error");
        column->addWidget(error);
    }
    return row;
}

}  // namespace

PageParts KorvApp::activity_page() {
    auto* header = new QWidget;
    auto* head = new ui::WrapRowLayout(rem_px(0.75), rem_px(0.75), header);
    head->set_line_alignment(Qt::AlignBottom);
    head->add_growing(page_title("Activity",
                                 "The last requests through the gateway. Kept in memory only; prompts and replies are "
                                 "never stored."));
    // The button is enabled only while there are entries to clear.
    head->addWidget(ui::ghost_button("clear-log", QString("eraser"), "Clear", !gateway.activity.empty(),
                                     [this] { clear_log(); }));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rem_px(1.25));
    if (gateway.activity.empty()) {
        ui::CardFrame* card = ui::card();
        card->setObjectName("activity-empty");
        card->layout()->addWidget(ui::secondary("Nothing yet. Send a message from a connected Claude."));
        column->addWidget(card);
    } else {
        auto* list = new QWidget;
        list->setObjectName("activity-list");
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(rem_px(0.25));
        // With 250 entries the first 100 are shown, in the order the log holds them; with 30, all
        // of them.
        const std::size_t shown = std::min(gateway.activity.size(), kActivityRows);
        for (std::size_t i = 0; i < shown; ++i) rows->addWidget(activity_row(i, gateway.activity[i]));
        column->addWidget(list);
    }
    // Takes the spare height, so a short list stays at the top instead of spreading out.
    column->addStretch(1);
    return {header, body};
}

}  // namespace korvane::app
