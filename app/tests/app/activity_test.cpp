// The Activity screen: one row per request, newest first, with its outcome,
// and the Clear button.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <limits>

#include "harness.h"
#include "korv_test/gateway_clients.hpp"
#include "screens/activity/activity.h"

namespace korvane::test {
namespace {

// Tests the Activity screen from its text helpers up to a real request through the running
// gateway. Most screen tests record made-up entries in the gateway's shared log, open the screen
// and tick. The tick brings the log into gateway.activity, the window's own copy, and the rows
// appear after it, so a test must tick before it looks for new rows. Entries share a fixed time,
// duration and token counts, which makes the texts predictable.
korv::LogEntry entry(std::uint16_t status, std::optional<std::string> error = std::nullopt) {
    korv::LogEntry e;
    e.at = 1'700'000'000;  // 22:13:20 UTC
    e.requested_model = "claude-sonnet-4";
    e.route_label = "Fast";
    e.provider_name = "Brennock";
    e.upstream_model = "fast-1";
    e.status = status;
    e.elapsed_ms = 1234;
    e.input_tokens = 12;
    e.output_tokens = 34;
    e.error = std::move(error);
    return e;
}

TEST(ActivityTexts, Outcome) {
    // Success needs both a status from 200 to 299 and no error text. A stream can break after its
    // 200 was sent, so the status alone does not decide.
    struct Row {
        const char* name;
        std::uint16_t status;
        std::optional<std::string> error;
        bool ok;
    } rows[] = {
        {"200", 200, std::nullopt, true},
        {"299", 299, std::nullopt, true},
        {"200 with an error text", 200, "The stream broke off.", false},
        {"429 without error text", 429, std::nullopt, false},
        {"199", 199, std::nullopt, false},
        {"300", 300, std::nullopt, false},
        {"0", 0, std::nullopt, false},
    };
    for (const Row& row : rows) EXPECT_EQ(app::request_succeeded(entry(row.status, row.error)), row.ok) << row.name;
}

TEST(ActivityTexts, ElapsedAndTime) {
    // One decimal, and minutes are not split off. 1250 ms is exactly 1.25 in binary, a tie that
    // goes to the even digit, "1.2 s"; 0.05 is stored slightly above its value and rounds up to
    // "0.1 s".
    struct Row {
        std::uint64_t ms;
        const char* text;
    } rows[] = {{1234, "1.2 s"}, {50, "0.1 s"}, {0, "0.0 s"}, {1250, "1.2 s"}, {1999, "2.0 s"}, {61000, "61.0 s"}};
    for (const Row& row : rows) EXPECT_EQ(app::elapsed_seconds(row.ms), row.text) << row.ms;
    // TZ=UTC in the test environment.
    EXPECT_EQ(app::time_of_day(1'700'000'000), "22:13:20");
    EXPECT_EQ(app::time_of_day(0), "00:00:00");
    // 3661 is one hour, one minute and one second, so a mix-up of the three fields would show.
    EXPECT_EQ(app::time_of_day(3661), "01:01:01");
    // This does not fit a signed 64-bit count of seconds; the expected text is the same as for
    // time 0.
    EXPECT_EQ(app::time_of_day(std::numeric_limits<std::uint64_t>::max()), "00:00:00");
}

TEST(ActivityTexts, SecondLine) {
    korv::LogEntry e = entry(200);
    EXPECT_EQ(app::request_detail(e), "asked for claude-sonnet-4 \u00b7 sent fast-1");
    e.streamed = true;
    EXPECT_EQ(app::request_detail(e), "asked for claude-sonnet-4 \u00b7 sent fast-1 \u00b7 streamed");
    e.retry_note = "key 2 of 2";
    EXPECT_EQ(app::request_detail(e), "asked for claude-sonnet-4 \u00b7 sent fast-1 \u00b7 streamed \u00b7 key 2 of 2");
    // Removing the middle part while the note stays shows that the two are independent and that no
    // doubled separator is left behind.
    e.streamed = false;
    EXPECT_EQ(app::request_detail(e), "asked for claude-sonnet-4 \u00b7 sent fast-1 \u00b7 key 2 of 2");
}

TEST(ActivityScreen, EmptyLog) {
    AppHarness h;
    h.click("nav-activity");
    EXPECT_TRUE(h.shows("Nothing yet. Send a message from a connected Claude."));
    // There is nothing to clear yet, so the button is visible but disabled.
    EXPECT_FALSE(h.enabled("clear-log"));
    EXPECT_EQ(h.text("clear-log"), "Clear");
    EXPECT_TRUE(h.ids("log-").isEmpty());
    EXPECT_FALSE(h.has("nav-activity-badge"));
}

TEST(ActivityScreen, RowsShowTheirOutcome) {
    struct Row {
        const char* name;
        korv::LogEntry entry;
        const char* dot;
        const char* status_tint;
        bool error_line;
    };
    std::vector<Row> rows = {
        {"ok", entry(200), "success", "text_muted", false},
        {"200 with an error", entry(200, "The stream broke off."), "danger", "danger", true},
        {"429", entry(429), "danger", "danger", false},
    };
    AppHarness h;
    // The log is newest first: record in reverse.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) h.app().gateway.shared->record(it->entry);
    h.click("nav-activity");
    h.tick();
    // The parts of a row also start with "log-", as in "log-0-dot", so the pattern counts just the
    // rows. A wrong count ends the test before the loop dereferences widgets that may not exist.
    ASSERT_EQ(h.ids("log-").filter(QRegularExpression("^log-\\d+$")).size(), 3);
    // Because of the reversed recording, rows[i] is drawn as log-i.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QString id = QString("log-%1").arg(i);
        const Row& row = rows[i];
        EXPECT_EQ(h.widget(id + "-dot")->property("tint").toString(), row.dot) << row.name;
        // The number stays muted on success while the dot turns to the success tint; on failure
        // both take the danger tint.
        EXPECT_EQ(h.widget(id + "-status")->property("tint").toString(), row.status_tint) << row.name;
        EXPECT_EQ(h.text(id + "-status"), QString::number(row.entry.status)) << row.name;
        EXPECT_EQ(h.text(id + "-time"), "22:13:20") << row.name;
        EXPECT_EQ(h.text(id + "-route"), "Fast \u2192 Brennock") << row.name;
        EXPECT_EQ(h.text(id + "-tokens"), "12 in \u00b7 34 out") << row.name;
        EXPECT_EQ(h.text(id + "-elapsed"), "1.2 s") << row.name;
        EXPECT_EQ(h.text(id + "-detail"), "asked for claude-sonnet-4 \u00b7 sent fast-1") << row.name;
        // The error line depends on the text, not on the status: the plain 429 failed but has
        // nothing to show there.
        EXPECT_EQ(h.has(id + "-error"), row.error_line) << row.name;
        if (row.error_line) {
            EXPECT_EQ(h.text(id + "-error"), "The stream broke off.");
            EXPECT_EQ(h.widget(id + "-error")->property("tint").toString(), "danger");
        }
    }
    EXPECT_TRUE(h.enabled("clear-log"));
}

TEST(ActivityScreen, HundredOfTwoHundredNewestFirst) {
    AppHarness h;
    // Of m0 to m249 the log keeps the newest 200, m50 to m249, and the screen draws 100 of them.
    // That makes log-0 m249 and log-99 m150.
    for (int i = 0; i < 250; ++i) {
        korv::LogEntry e = entry(200);
        e.requested_model = "m" + std::to_string(i);
        h.app().gateway.shared->record(e);
    }
    h.click("nav-activity");
    h.tick();
    EXPECT_EQ(h.app().gateway.activity.size(), 200u);
    EXPECT_EQ(h.ids("log-").filter(QRegularExpression("^log-\\d+$")).size(), 100);
    // The badge counts the entries held, not the rows drawn.
    EXPECT_EQ(h.text("nav-activity-badge"), "200");
    EXPECT_TRUE(h.text("log-0-detail").startsWith("asked for m249 "));
    EXPECT_TRUE(h.text("log-99-detail").startsWith("asked for m150 "));
}

TEST(ActivityScreen, LongLabelsAreCutAndKeepTheColumns) {
    AppHarness h;
    korv::LogEntry e = entry(200);
    // Far wider than the row, so the label has to give way for the columns after it to stay
    // visible.
    e.route_label = std::string(400, 'L');
    h.app().gateway.shared->record(e);
    h.click("nav-activity");
    h.tick();
    QWidget* row = h.widget("log-0");
    QWidget* status = h.widget("log-0-status");
    ASSERT_TRUE(row && status);
    // The right edge of the status, converted to the row's coordinates, must not lie beyond the
    // row.
    EXPECT_LE(status->mapTo(row, QPoint(status->width(), 0)).x(), row->width());
    // These columns have fixed widths; a long label must not squeeze them, or rows would no longer
    // line up.
    EXPECT_EQ(h.widget("log-0-elapsed")->width(), 64);
    EXPECT_EQ(h.widget("log-0-time")->width(), 64);
    EXPECT_EQ(status->width(), 36);
}

TEST(ActivityScreen, ClearEmptiesTheGatewayLogAndStaysQuiet) {
    AppHarness h;
    h.app().gateway.shared->record(entry(200));
    h.click("nav-activity");
    h.tick();
    ASSERT_TRUE(h.has("log-0"));
    h.click("clear-log");
    // The click empties the shared log and the window's copy at once, without waiting for a tick.
    EXPECT_TRUE(h.app().gateway.shared->recent().empty());
    EXPECT_TRUE(h.app().gateway.activity.empty());
    EXPECT_FALSE(h.has("log-0"));
    EXPECT_FALSE(h.enabled("clear-log"));
    EXPECT_FALSE(h.has("nav-activity-badge"));
    // If the two differed after clearing, the next tick would see a change and draw again. An
    // unchanged render count over three ticks rules that out.
    const std::size_t renders = h.app().renders();
    h.tick(3);
    EXPECT_EQ(h.app().renders(), renders) << "the empty log equals the empty copy";
}

TEST(ActivityScreen, RealRequestThroughTheGatewayShowsAfterOneTick) {
    // The id "ab3x9q" ties provider, key and route together. The route's own id comes back in the
    // model name the client asks for, "claude-kv-r1abcd".
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("ab3x9q", "Brennock"))
                                .keys("ab3x9q", {"k1"})
                                .route(route("r1abcd", "Fast", "ab3x9q", "fast-1")),
                  .fake_provider = true});
    h.click("side-start");
    ASSERT_TRUE(h.app().running());
    h.click("nav-activity");
    auto reply = h.post_message("claude-kv-r1abcd");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The reply can reach the client before its entry is recorded, so the test waits for the log
    // instead of reading it at once.
    ASSERT_TRUE(h.wait_until([&] { return !h.app().gateway.shared->recent().empty(); }));
    // Recording alone does not redraw the window; the row needs the tick that follows.
    EXPECT_FALSE(h.has("log-0"));
    h.tick();
    ASSERT_TRUE(h.has("log-0"));
    EXPECT_EQ(h.text("log-0-route"), "Fast \u2192 Brennock");
    EXPECT_EQ(h.text("log-0-status"), "200");
    EXPECT_EQ(h.widget("log-0-dot")->property("tint").toString(), "success");
    EXPECT_TRUE(h.text("log-0-detail").startsWith("asked for claude-kv-r1abcd \u00b7 sent fast-1"));
    EXPECT_EQ(h.text("nav-activity-badge"), "1");
}

}  // namespace
}  // namespace korvane::test
