// The Gateway screen in the window: the set-up steps and buttons, the
// gateway card, the token row, the terminal lines and the copy buttons.

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "harness.h"
#include "korv/hookups/claude_code.hpp"
#include "korv/hookups/desktop.hpp"
#include "screens/gateway/hub.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/switch.h"

namespace korvane::test {
namespace {

using app::Page;
using PS = korv::desktop::ProfileStatus;

// Three characters of prefix and three times sixteen hex digits make 51. That is long enough to be
// shortened by the mask and, once revealed, to be cut at the label's width limit.
const std::string kToken51 = "kv-0123456789abcdef0123456789abcdef0123456789abcdef";

// Both providers get a card in the hub, but just the first has a route. That ticks steps one and
// two, and lets the hub tests tell a card with traffic dots from one without.
ConfigBuilder two_providers_one_route() {
    return ConfigBuilder()
        .provider(provider("p1aaaa", "OpenRouter", "https://openrouter.ai/api/v1", korv::Kind::open_ai))
        .provider(provider("p2bbbb", "Groq", "https://api.groq.com/openai/v1", korv::Kind::open_ai))
        .route(route("r1aaaa", "Kimi", "p1aaaa", "moonshotai/kimi-k2", korv::Tier::opus));
}

// An empty configuration opens on this page by itself. Tests that store providers or routes come
// here explicitly, and settle lets the page be built before its widgets are looked up.
void show_gateway(AppHarness& h) {
    h.app().go(Page::gateway());
    h.settle();
}

// The rows share one name, so callers must pass a different id for each.
app::TargetRow target_row(std::string id, PS status) {
    app::TargetRow row;
    row.target.id = std::move(id);
    row.target.name = "Claude";
    row.status = status;
    return row;
}

QString clipboard() { return QGuiApplication::clipboard()->text(); }

TEST(GatewayPage, ANewConfigurationOpensHere) {
    AppHarness h;
    EXPECT_TRUE(h.has("gateway-page"));
    EXPECT_TRUE(h.shows("Any model, inside Claude"));
    EXPECT_TRUE(h.has("diagram-card"));
    // ids matches by prefix, so the empty list covers hub cards of any number; "hub-empty" stands
    // in their place.
    EXPECT_TRUE(h.ids("hub-card").isEmpty());
    EXPECT_TRUE(h.has("hub-empty"));
    EXPECT_EQ(h.ids("setup-card").size(), 1);
    EXPECT_TRUE(h.has("gateway-card"));
    EXPECT_TRUE(h.has("terminal-card"));
    EXPECT_TRUE(h.has("appearance-card"));
}

TEST(GatewayPage, ActionRowAndSteps) {
    struct Row {
        const char* name;
        ConfigBuilder config;
        QStringList buttons;
        bool step1, step2;
    } rows[] = {
        {"no provider", ConfigBuilder(), {"go-add-provider"}, false, false},
        {"providers, no route", ConfigBuilder().provider(provider("p1aaaa", "One", "https://one.invalid")),
         {"go-add-model"}, true, false},
        {"both", two_providers_one_route(), {"go-claude"}, true, true},
        {"routes without provider", ConfigBuilder().route(route("r1aaaa", "Orphan", "gone11", "m")),
         {"go-add-provider", "go-claude"}, false, true},
    };
    // Step one follows the providers and step two the routes, independently. In the last row the
    // route names provider "gone11", which the configuration does not have: step two is still
    // ticked, step one is not, and both matching buttons appear.
    for (Row& row : rows) {
        AppHarness h({.config = row.config});
        show_gateway(h);
        EXPECT_EQ(h.ids("go-"), row.buttons) << row.name;
        EXPECT_EQ(h.has("step-1-done"), row.step1) << row.name;
        EXPECT_EQ(h.has("step-2-done"), row.step2) << row.name;
        EXPECT_FALSE(h.has("step-3-done")) << row.name;
        for (const QString& id : row.buttons) EXPECT_TRUE(h.enabled(id)) << row.name << " " << id.toStdString();
    }
}

TEST(GatewayPage, StepThreeIsTickedByAStaleInstallationNotByCodex) {
    struct Row {
        const char* name;
        std::vector<PS> targets;
        bool codex;
        bool ticked;
    } rows[] = {
        {"nothing", {PS::off()}, false, false},
        {"Codex only", {PS::off()}, true, false},
        {"stale profile", {PS::off(), PS::connected(false)}, false, true},
        {"current profile", {PS::connected(true)}, false, true},
        {"another provider's profile", {PS::other_provider("Acme"), PS::managed()}, true, false},
    };
    for (const Row& row : rows) {
        AppHarness h({.config = two_providers_one_route()});
        // Running scans are finished before the results are planted, so that none can deliver its
        // own findings over them afterwards.
        h.jobs().finish_all("scan");
        h.app().bg.targets.clear();
        int n = 0;
        // The ids become "t0", "t1" and so on, one for each status in the row.
        for (const PS& s : row.targets) h.app().bg.targets.push_back(target_row("t" + std::to_string(n++), s));
        korv::codex::Status codex;
        codex.installed = true;
        codex.connected = row.codex;
        h.app().bg.codex_status = codex;
        show_gateway(h);
        // One connected installation is enough, whether its profile is current or stale. A
        // connected Codex does not count, nor does a profile that belongs to another provider.
        EXPECT_EQ(h.has("step-3-done"), row.ticked) << row.name;
        // "Connect Claude" stays when step 3 is done.
        EXPECT_EQ(h.ids("go-"), QStringList{"go-claude"}) << row.name;
    }
}

TEST(GatewayPage, SetupButtonsGoWhereTheySay) {
    {
        AppHarness h;
        // Text left over from an earlier search would hide part of the gallery, so the button has
        // to clear it on the way; the test plants some to see that happen.
        h.app().form.catalog_search->setText("groq");
        h.click("go-add-provider");
        EXPECT_EQ(h.app().nav.page, Page::gallery());
        EXPECT_TRUE(h.app().form.catalog_search->text().isEmpty());
    }
    {
        AppHarness h({.config = ConfigBuilder().provider(provider("p1aaaa", "One", "https://one.invalid"))});
        show_gateway(h);
        h.click("go-add-model");
        // The empty optional means that the form opens without an existing route.
        EXPECT_EQ(h.app().nav.page, Page::route_form(std::nullopt));
    }
    {
        AppHarness h({.config = two_providers_one_route()});
        show_gateway(h);
        const std::size_t scans = h.app().scans();
        h.click("go-claude");
        EXPECT_EQ(h.app().nav.page, Page::claude());
        // Going to the Claude page also starts one scan, so the page does not rest on old
        // findings.
        EXPECT_EQ(h.app().scans(), scans + 1);
    }
}

TEST(GatewayPage, StatusRowFollowsTheGateway) {
    AppHarness h;
    EXPECT_TRUE(h.text("gw-status").contains("Stopped")) << h.text("gw-status").toStdString();
    EXPECT_TRUE(h.has("start"));
    EXPECT_FALSE(h.has("stop"));
    h.click("start");
    ASSERT_TRUE(h.app().running());
    // The port is asked from the harness after the start, so the test does not depend on a fixed
    // number being free.
    EXPECT_TRUE(h.text("gw-status").contains(QString("Listening on http://127.0.0.1:%1 (this Mac only)").arg(h.port())))
        << h.text("gw-status").toStdString();
    EXPECT_TRUE(h.has("stop"));
    EXPECT_EQ(h.text("hub-status"), "on \u00b7 0 requests");
    h.click("stop");
    EXPECT_FALSE(h.app().running());
    EXPECT_TRUE(h.text("gw-status").contains("Stopped"));
    EXPECT_EQ(h.text("hub-status"), "off");
}

TEST(GatewayPage, AFailedStartShowsItsMessage) {
    AppHarness h;
    // The error is planted directly, which shows how the page presents a failed start without
    // having to occupy a port. The message takes the place of "Stopped", and the start button
    // stays for another try.
    h.app().gateway.server_error = "Port 4444 is already in use by another program. Pick another port.";
    h.app().notify();
    h.settle();
    EXPECT_TRUE(h.text("gw-status").contains("Port 4444 is already in use by another program. Pick another port."));
    EXPECT_FALSE(h.text("gw-status").contains("Stopped"));
    EXPECT_TRUE(h.has("start"));
}

TEST(GatewayPage, HubCountsLoggedRequests) {
    AppHarness h({.config = two_providers_one_route()});
    show_gateway(h);
    h.click("start");
    ASSERT_TRUE(h.app().running());
    for (int i = 0; i < 3; ++i) {
        korv::LogEntry e;
        e.requested_model = "m" + std::to_string(i);
        e.status = 200;
        // Entries go straight into the shared state, as no real request is made. The window learns
        // of them at the tick that follows.
        h.app().gateway.shared->record(e);
    }
    h.tick();
    EXPECT_EQ(h.text("hub-status"), "on \u00b7 3 requests");
    // The first number is the card and the second the dot. Card 0 has the route and gets two dots;
    // card 1 has no route and gets none.
    EXPECT_EQ(h.ids("pulse-"), (QStringList{"pulse-0-0", "pulse-0-1"}));
    EXPECT_TRUE(h.has("hub-glow"));
}

TEST(GatewayPage, HubDotsMoveByTheAppsClockAcrossRebuilds) {
    AppHarness h({.config = two_providers_one_route()});
    show_gateway(h);
    h.click("start");
    ASSERT_TRUE(h.app().running());
    EXPECT_TRUE(h.find<app::HubView>("hub-view")->animating());
    // Rebuild while the clock is in the middle of a loop, well away from its
    // start, so a dot restarted from zero would be seen.
    ASSERT_TRUE(h.wait_until([&] {
        // The remainder is the time since the current loop began. The window from 900 to 1300 ms
        // keeps the dot visibly away from the hub.
        const qint64 in_loop = h.app().clock_ms() % app::kPulsePeriodMs;
        return in_loop > 900 && in_loop < 1300;
    }));
    // The clock is read on both sides of the rebuild because the exact moment at which the dot was
    // placed is unknown. The two readings bracket it, provided they fall in the same loop, which
    // the assertion below makes sure of.
    const qint64 before = h.app().clock_ms();
    h.app().notify();
    h.settle();
    const qint64 after = h.app().clock_ms();
    ASSERT_EQ(before / app::kPulsePeriodMs, after / app::kPulsePeriodMs) << "the loop wrapped during the rebuild";
    // Two cards, because the configuration has two providers; index 0 is the upper one.
    const QPointF top = app::card_positions(2)[0];
    // Gives the height expected at a clock reading: the time within the loop is divided by the
    // period, and the resulting fraction from 0 up to 1 is turned into a point by the same
    // function the hub's rules provide.
    auto y_at = [&](qint64 ms) {
        return app::pulse_point(0, 0, static_cast<double>(ms % app::kPulsePeriodMs) / app::kPulsePeriodMs, top).centre.y();
    };
    // The outward dot of the top card rises steadily from the hub (y 170)
    // to the card (y 45), so its place lies between the two readings.
    const double y = h.widget("pulse-0-0")->geometry().topLeft().y() + 4;
    // Heights on screen grow downwards, so a rising dot has its larger y at the earlier reading.
    // The widget's top edge plus 4 gives the dot's centre, and one pixel of slack on either side
    // absorbs rounding.
    EXPECT_LE(y, y_at(before) + 1);
    EXPECT_GE(y, y_at(after) - 1);
    // A dot restarted by the rebuild would sit near the hub at y 170, so staying under 150 rules
    // that out.
    EXPECT_LT(y, 150);
}

TEST(GatewayPage, TokenRowMaskTable) {
    struct Row {
        const char* name;
        std::string token;
        QString shown;
    } rows[] = {
        {"3", "abc", QString(4, QChar(0x2022))},
        {"7", "abcdefg", QString(7, QChar(0x2022))},
        {"10", "abcdefghij", QString(10, QChar(0x2022))},
        {"11", "abcdefghijk", "abcde\u2026hijk"},
        {"51", kToken51, "kv-01\u2026cdef"},
    };
    for (const Row& row : rows) {
        AppHarness h({.config = ConfigBuilder().token(row.token)});
        // The token row and the terminal lines must hide the token in the same spelling, so both
        // are compared with one expected value, before and after "Show".
        EXPECT_EQ(h.text("token-text"), row.shown) << row.name;
        EXPECT_EQ(h.text("token-show"), "Show") << row.name;
        const QString snippet = h.text("env-snippet");
        EXPECT_TRUE(snippet.contains("ANTHROPIC_AUTH_TOKEN=" + row.shown)) << row.name << ": " << snippet.toStdString();
        EXPECT_FALSE(snippet.contains(QString::fromStdString(row.token))) << row.name;

        h.click("token-show");
        EXPECT_EQ(h.text("token-text"), QString::fromStdString(row.token)) << row.name;
        EXPECT_EQ(h.text("token-show"), "Hide") << row.name;
        // Drawn on one line, cut to at most 220 px.
        const QWidget* shown = h.widget("token-text");
        EXPECT_GT(shown->width(), 0) << row.name;
        EXPECT_LE(shown->width(), 220) << row.name;
        // The height of a single text line proves that even the 51 characters do not wrap.
        EXPECT_EQ(shown->height(), shown->fontMetrics().height()) << row.name;
        EXPECT_TRUE(h.text("env-snippet").contains("ANTHROPIC_AUTH_TOKEN=" + QString::fromStdString(row.token)))
            << row.name;
    }
}

TEST(GatewayPage, ALongTokenIsCutWithAnEllipsis) {
    AppHarness h({.config = ConfigBuilder().token(kToken51)});
    h.click("token-show");
    auto* shown = h.find<ui::ElidedLabel>("token-text");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->width(), 220);
    // text gives the whole token whatever the width, so the cut has to be read from shown_text,
    // which holds what is really drawn.
    EXPECT_TRUE(shown->shown_text().endsWith(QChar(0x2026))) << shown->shown_text().toStdString();
}

TEST(GatewayPage, ShowTokenOutlivesNavigation) {
    AppHarness h({.config = ConfigBuilder().token(kToken51)});
    // Leaving the page and returning must not reset the choice, so it cannot live in widgets that
    // go away with the page.
    h.click("token-show");
    h.click("nav-activity");
    h.click("nav-gateway");
    EXPECT_EQ(h.text("token-text"), QString::fromStdString(kToken51));
    EXPECT_EQ(h.text("token-show"), "Hide");
}

TEST(GatewayPage, CopyButtonsCopyRealValuesWhileMasked) {
    AppHarness h({.config = two_providers_one_route().token(kToken51)});
    show_gateway(h);
    // If the token were already revealed, the copies below would prove nothing about masking.
    ASSERT_EQ(h.text("token-text"), "kv-01\u2026cdef");
    // Emptying the clipboard keeps a value left by an earlier test from passing as this copy.
    QGuiApplication::clipboard()->clear();
    h.click("token-copy");
    EXPECT_EQ(clipboard(), QString::fromStdString(kToken51));
    EXPECT_EQ(h.toasts().back(), "Token copied.");

    h.click("copy-env");
    const std::string real = korv::claude_code::shell_snippet(*h.app().config());
    EXPECT_EQ(clipboard(), QString::fromStdString(real));
    EXPECT_TRUE(clipboard().contains(QString::fromStdString("ANTHROPIC_AUTH_TOKEN=" + kToken51)));
    // The route's tier opus selects the variable, and its id r1aaaa ends the value.
    EXPECT_TRUE(clipboard().contains("ANTHROPIC_DEFAULT_OPUS_MODEL=claude-kv-r1aaaa"));
    EXPECT_EQ(h.toasts().back(), "Claude Code settings copied.");
}

TEST(GatewayPage, CopyEnvCarriesTheSnippetOfItsBuild) {
    AppHarness h({.config = ConfigBuilder().token(kToken51)});
    auto* button = h.widget("copy-env");
    ASSERT_NE(button, nullptr);
    // Taken before the change, this is the text that the button on screen was built with.
    const std::string drawn = korv::claude_code::shell_snippet(*h.app().config());
    // The configuration changes but the screen has not been rebuilt yet.
    korv::Config changed = *h.app().config();
    changed.token = "kv-changed-but-not-drawn-yet-000000000000000000000";
    h.app().gateway.shared->set_config(changed);
    // The click goes straight to the Qt button, which runs its handler at once. That leaves no
    // turn of the event loop in which the page could be rebuilt with the changed token.
    static_cast<QAbstractButton*>(button)->click();
    EXPECT_EQ(clipboard(), QString::fromStdString(drawn));
    // The token button always copies the token of the moment.
    h.settle();
    h.click("token-copy");
    EXPECT_EQ(clipboard(), QString::fromStdString(changed.token));
}

TEST(GatewayPage, AutostartSwitchSavesAndLeavesTheGatewayAlone) {
    AppHarness h;
    auto* toggle = h.find<ui::Switch>("autostart");
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());
    const std::size_t scans = h.app().scans();
    h.click("autostart");
    EXPECT_TRUE(h.saved_config().autostart);
    EXPECT_TRUE(h.app().config()->autostart);
    // The switch stores a preference for the next start; turning it on does not start the gateway
    // now.
    EXPECT_FALSE(h.app().running());
    EXPECT_EQ(h.app().scans(), scans + 1);
    // The switch is looked up again after each click, since the save may rebuild the page and
    // leave the first pointer dangling.
    EXPECT_TRUE(h.find<ui::Switch>("autostart")->isChecked());
    h.click("autostart");
    EXPECT_FALSE(h.saved_config().autostart);
    EXPECT_FALSE(h.find<ui::Switch>("autostart")->isChecked());
}

TEST(GatewayPage, AutostartSaveFailureShowsTheStoredValue) {
    AppHarness h;
    h.break_config_file();
    h.click("autostart");
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts().front().startsWith("Couldn't save settings: "));
    // Unlike the theme, which stays applied when its save fails, this setting falls back: neither
    // the configuration in memory nor the switch keeps the new value.
    EXPECT_FALSE(h.app().config()->autostart);
    EXPECT_FALSE(h.find<ui::Switch>("autostart")->isChecked());
}

TEST(GatewayPage, PortFieldShowsTheConfiguredPort) {
    AppHarness h({.config = ConfigBuilder().port(4321)});
    EXPECT_EQ(h.text("port-input"), "4321");
    // The width belongs to the frame around the field, which is why the parent is measured.
    EXPECT_EQ(h.widget("port-input")->parentWidget()->width(), 90);
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// Providers without a logo show their initial; each tile and its initial
// carry names of their own, on every screen that shows several.
TEST(GatewayPage, LogoTilesWithoutALogoHaveNamesOfTheirOwn) {
    // The two names begin with different letters, so an initial drawn on the wrong tile would
    // show.
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("p1aaaa", "Quillon", "https://api.quillon.invalid/v1",
                                                   korv::Kind::open_ai))
                                .provider(provider("p2bbbb", "Brennock", "https://api.brennock.invalid"))
                                .route(route("r1aaaa", "Fast", "p1aaaa", "q-1"))
                                .route(route("r2bbbb", "Deep", "p2bbbb", "b-1"))});
    show_gateway(h);  // the harness fails on two visible widgets of one name
    // The prefix finds the tile and the initial inside it, whose name is the tile's name with
    // "-initial" added.
    EXPECT_EQ(h.ids("hub-card-0-logo").join(" ").toStdString(), "hub-card-0-logo hub-card-0-logo-initial");
    EXPECT_EQ(h.text("hub-card-0-logo-initial"), "Q");
    EXPECT_EQ(h.text("hub-card-1-logo-initial"), "B");
    // A bare "logo-initial" would be the same on each tile and so would clash as soon as two are
    // visible.
    EXPECT_TRUE(h.ids("logo-initial").isEmpty());

    // These two screens name their tiles by provider id, where the hub uses the card's position.
    h.app().go(Page::providers());
    h.settle();
    EXPECT_EQ(h.text("p-logo-p1aaaa-initial"), "Q");
    EXPECT_EQ(h.text("p-logo-p2bbbb-initial"), "B");
    h.app().go(Page::models());
    h.settle();
    EXPECT_EQ(h.text("provider-logo-p1aaaa-initial"), "Q");
    EXPECT_EQ(h.text("provider-logo-p2bbbb-initial"), "B");
}

}  // namespace
}  // namespace korvane::test
