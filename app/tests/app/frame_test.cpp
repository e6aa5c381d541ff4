// The frame: sidebar badges and active entries, the gateway status card,
// navigation and the content widths.

#include <QScrollArea>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "harness.h"
#include "korv/hookups/desktop.hpp"
#include "window/frame.h"

namespace korvane::test {
namespace {

using app::Page;
using PS = korv::desktop::ProfileStatus;

// The id and name are fillers shared by all rows; the badge test varies nothing but the status.
app::TargetRow row_with(PS status) {
    app::TargetRow row;
    row.target.id = "t";
    row.target.name = "Claude";
    row.status = status;
    return row;
}

// Two kinds of empty: providers and models show a "0", while apps, activity and gateway have no
// badge widget at all.
TEST(Sidebar, BadgesWithAnEmptyConfiguration) {
    AppHarness h;
    h.jobs().finish_all("scan");
    EXPECT_EQ(h.text("nav-providers-badge"), "0");
    EXPECT_EQ(h.text("nav-models-badge"), "0");
    EXPECT_FALSE(h.has("nav-claude-badge"));
    EXPECT_FALSE(h.has("nav-activity-badge"));
    EXPECT_FALSE(h.has("nav-gateway-badge"));
}

TEST(Sidebar, ProviderAndRouteCountsFollowTheConfiguration) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("p1aaaa", "One", "https://one.invalid"))
                                .provider(provider("p2bbbb", "Two", "https://two.invalid"))
                                .route(route("r1aaaa", "A", "p1aaaa", "a"))
                                .route(route("r2bbbb", "B", "p1aaaa", "b"))
                                .route(route("r3cccc", "C", "p2bbbb", "c"))});
    EXPECT_EQ(h.text("nav-providers-badge"), "2");
    EXPECT_EQ(h.text("nav-models-badge"), "3");
    // Route r3cccc belongs to p2bbbb and goes with it. One provider is removed, yet both badges
    // drop by one, from 2 to 1 and from 3 to 2.
    h.app().edit([](korv::Config& c) { c.remove_provider("p2bbbb"); });
    h.settle();
    EXPECT_EQ(h.text("nav-providers-badge"), "1");
    EXPECT_EQ(h.text("nav-models-badge"), "2");
}

// The number is the connected installations, current or stale, plus one if Codex is connected. A
// stale install and Codex make 1 + 1, "2 on"; managed installs and those of another provider add
// nothing, and a total of 0 removes the badge.
TEST(Sidebar, AppsBadgeCountsConnectedInstallationsAndCodex) {
    struct Row {
        const char* name;
        std::vector<PS> targets;
        bool codex_connected;
        std::optional<QString> badge;
    } rows[] = {
        {"nothing connected", {PS::off()}, false, std::nullopt},
        {"stale install and Codex", {PS::connected(false)}, true, QString("2 on")},
        {"current install only", {PS::connected(true)}, false, QString("1 on")},
        {"Codex only", {}, true, QString("1 on")},
        {"others are not counted", {PS::managed(), PS::other_provider("Acme"), PS::off()}, false, std::nullopt},
        {"three", {PS::connected(true), PS::connected(false), PS::connected(true)}, false, QString("3 on")},
    };
    for (const Row& row : rows) {
        AppHarness h;
        // The scan is finished before the state is replaced, so that its result can't land on top
        // of the rows placed below.
        h.jobs().finish_all("scan");
        h.app().bg.targets.clear();
        for (const PS& status : row.targets) h.app().bg.targets.push_back(row_with(status));
        korv::codex::Status codex;
        codex.connected = row.codex_connected;
        h.app().bg.codex_status = codex;
        // The background state was written directly, so the app has to be told to redraw before
        // the badge is read.
        h.app().notify();
        h.settle();
        if (row.badge) {
            EXPECT_EQ(h.text("nav-claude-badge"), *row.badge) << row.name;
        } else {
            EXPECT_FALSE(h.has("nav-claude-badge")) << row.name;
        }
    }
}

TEST(Sidebar, ActivityBadgeCountsEveryKeptEntry) {
    AppHarness h;
    for (int i = 0; i < 200; ++i) {
        korv::LogEntry e;
        e.requested_model = "m" + std::to_string(i);
        e.status = 200;
        h.app().gateway.shared->record(e);
    }
    // Recording alone is not enough here: the tick comes between the 200 entries and reading the
    // badge.
    h.tick();
    EXPECT_EQ(h.text("nav-activity-badge"), "200");
}

// Pages without an entry of their own light up the one they belong to: the gallery and both
// provider forms count as Providers, both route forms as Models. The picker lights up none.
TEST(Sidebar, ActiveEntryFollowsThePage) {
    struct Row {
        const char* name;
        Page page;
        QString active;  // empty: none
    } rows[] = {
        {"gateway", Page::gateway(), "nav-gateway"},
        {"providers", Page::providers(), "nav-providers"},
        {"gallery", Page::gallery(), "nav-providers"},
        {"new provider", Page::provider_form(std::nullopt), "nav-providers"},
        {"edit provider", Page::provider_form("p1aaaa"), "nav-providers"},
        {"models", Page::models(), "nav-models"},
        {"new route", Page::route_form(std::nullopt), "nav-models"},
        {"edit route", Page::route_form("r1aaaa"), "nav-models"},
        {"picker", Page::picker("p1aaaa"), ""},
        {"apps", Page::claude(), "nav-claude"},
        {"activity", Page::activity(), "nav-activity"},
    };
    // The forms and the picker in the table name p1aaaa and r1aaaa, so both have to exist in the
    // configuration.
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("p1aaaa", "One", "https://one.invalid"))
                                .route(route("r1aaaa", "A", "p1aaaa", "a"))});
    for (const Row& row : rows) {
        h.app().go(row.page);
        h.settle();
        // All active entries are collected and compared as a list, so a second entry left active
        // fails the row just like a missing one. For the gallery the list has to be exactly
        // "nav-providers".
        QStringList active;
        for (const char* id : {"nav-gateway", "nav-providers", "nav-models", "nav-claude", "nav-activity"}) {
            if (h.widget(id)->property("active").toBool()) active << id;
        }
        EXPECT_EQ(active, row.active.isEmpty() ? QStringList{} : QStringList{row.active}) << row.name;
        // The active entry's icon is drawn in accent.
        for (const char* id : {"nav-gateway", "nav-providers", "nav-models", "nav-claude", "nav-activity"}) {
            QWidget* icon = h.widget(QString(id) + "-icon");
            ASSERT_NE(icon, nullptr);
            EXPECT_EQ(icon->property("tint").toString(), active.contains(id) ? "accent" : "text_secondary")
                << row.name << " " << id;
        }
    }
}

TEST(Sidebar, NavigationGoesToThePage) {
    struct Row {
        const char* id;
        Page::Kind kind;
        const char* title;
    } rows[] = {
        {"nav-providers", Page::Kind::Providers, "Providers"},
        {"nav-models", Page::Kind::Models, "Models"},
        {"nav-claude", Page::Kind::Claude, "Apps"},
        {"nav-activity", Page::Kind::Activity, "Activity"},
        {"nav-gateway", Page::Kind::Gateway, "Any model, inside Claude"},
    };
    // One harness serves all rows, so each click starts from the page the previous row opened.
    // Gateway comes last and has to be reached from Activity.
    AppHarness h;
    for (const Row& row : rows) {
        h.click(row.id);
        EXPECT_EQ(h.app().nav.page.kind, row.kind) << row.id;
        EXPECT_EQ(h.text("page-heading"), row.title) << row.id;
    }
}

TEST(Sidebar, EnteringAppsRescansEvenWhenShown) {
    AppHarness h;
    // Scans already queued are finished first, so that the counts below come from the clicks
    // alone: Apps gives 1, Apps again while it is showing gives 2, and Models leaves it at 2.
    h.jobs().finish_all("scan");
    h.click("nav-claude");
    EXPECT_EQ(h.jobs().count("scan"), 1u);
    h.click("nav-claude");
    EXPECT_EQ(h.jobs().count("scan"), 2u);
    h.click("nav-models");
    EXPECT_EQ(h.jobs().count("scan"), 2u);
}

TEST(StatusCard, StoppedFailedAndRunning) {
    QTcpServer taken;
    // Port 0 lets the system pick a free port. This server then holds it, and the gateway is
    // configured for the same number, so the first start is bound to fail.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const auto port = static_cast<std::uint16_t>(taken.serverPort());
    AppHarness h({.config = ConfigBuilder().port(port)});

    EXPECT_EQ(h.text("side-title"), "Gateway off");
    EXPECT_EQ(h.widget("side-dot")->property("tint").toString(), "text_muted");
    EXPECT_EQ(h.text("side-detail"), "Claude can't reach your models.");
    EXPECT_EQ(h.text("side-start"), "Start");
    EXPECT_FALSE(h.has("side-stop"));

    h.click("side-start");
    // A failed start leaves the title, dot and Start button as they were; only the detail line
    // changes, to the reason.
    EXPECT_EQ(h.text("side-title"), "Gateway off");
    EXPECT_EQ(h.widget("side-dot")->property("tint").toString(), "text_muted");
    EXPECT_EQ(h.text("side-detail"), QString("Port %1 is already in use by another program. Pick another port.").arg(port));
    EXPECT_TRUE(h.has("side-start"));

    // Releasing the port lets the same button succeed with the configuration unchanged.
    taken.close();
    h.click("side-start");
    EXPECT_EQ(h.text("side-title"), "Gateway on");
    EXPECT_EQ(h.widget("side-dot")->property("tint").toString(), "success");
    EXPECT_EQ(h.text("side-detail"), QString("127.0.0.1:%1").arg(port));
    EXPECT_EQ(h.text("side-stop"), "Stop");
    EXPECT_FALSE(h.has("side-start"));

    h.click("side-stop");
    EXPECT_EQ(h.text("side-title"), "Gateway off");
    EXPECT_EQ(h.text("side-detail"), "Claude can't reach your models.") << "a stop clears nothing but the handle";
}

TEST(Frame, ContentWidthsPerPage) {
    struct Row {
        Page page;
        int max;
    } rows[] = {{Page::providers(), 1800}, {Page::gallery(), 1800}, {Page::models(), 900},
                {Page::activity(), 900},   {Page::gateway(), 900},  {Page::picker("x"), 900}};
    // The limit depends on the page value alone and needs no app, so the picker can name a
    // provider "x" that exists nowhere.
    for (const Row& row : rows) EXPECT_EQ(app::max_content_width(row.page), row.max);

    AppHarness h;
    // Wide enough for the limit to matter: 1600 less the sidebar's 220 leaves 1380, well over the
    // 900 allowed on Activity. The body has to come close to 900 without passing it.
    h.window()->resize(1600, 740);
    h.click("nav-activity");
    QWidget* body = h.widget("content-inner");
    ASSERT_NE(body, nullptr);
    EXPECT_LE(body->width(), 900);
    EXPECT_GT(body->width(), 800);
    // The left gap is measured in the coordinates of "content" and the right gap is what remains.
    // With 1380 px and a body of 900, both are 240; the tolerance of 2 covers an odd pixel.
    const int left = body->mapTo(h.widget("content"), QPoint(0, 0)).x();
    const int right = h.widget("content")->width() - left - body->width();
    EXPECT_NEAR(left, right, 2) << "centred";
    EXPECT_EQ(h.widget("sidebar")->width(), 220);
}

TEST(Frame, ResizeRendersOnlyWhenAGridWouldChange) {
    AppHarness h;
    h.window()->resize(1100, 740);
    h.settle();
    // Counted only after the first resize has settled, so a redraw caused by that resize is not
    // charged to the next one.
    const std::size_t renders = h.app().renders();
    h.window()->resize(1105, 700);  // 3 gallery and 2 provider columns still
    h.settle();
    EXPECT_EQ(h.app().renders(), renders);
    h.window()->resize(1400, 700);  // 5 gallery columns
    h.settle();
    // Exactly one more: crossing a column limit redraws once. The change of height from 740 to 700
    // before had no effect on the count.
    EXPECT_EQ(h.app().renders(), renders + 1);
    EXPECT_FLOAT_EQ(h.app().nav.viewport_width, 1400);
}

TEST(Frame, PageTitleBlock) {
    AppHarness h;
    h.click("nav-activity");
    EXPECT_EQ(h.text("page-heading"), "Activity");
    EXPECT_EQ(h.text("page-subtitle"),
              "The last requests through the gateway. Kept in memory only; prompts and replies are never stored.");
    // A lower bound on the minimum width, so that the layout can't squeeze the title block below
    // 280 px.
    EXPECT_GE(h.widget("page-title")->minimumWidth(), 280);
}

}  // namespace
}  // namespace korvane::test
