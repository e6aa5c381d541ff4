// The Models screen: family cards, route rows, the pick card and the header
// buttons, drawn from the configuration and the window's busy keys and results.

#include <QScrollArea>

#include <gtest/gtest.h>

#include "harness.h"

namespace korvane::test {
namespace {

using app::Page;
using korv::Tier;

// The .invalid domain is reserved and does not resolve, so a test started from this screen reaches
// no real host.
constexpr const char* kUrl = "https://api.brennock.invalid";

// Works on a copy and returns it, so a changed route can be built in one expression. `change` has
// to take its argument by reference, or the change is lost.
korv::Route with(korv::Route r, auto change) {
    change(r);
    return r;
}

// The position of each text in `texts`, -1 when absent.
int position(const QStringList& texts, const QString& text) { return static_cast<int>(texts.indexOf(text)); }

TEST(ModelsScreen, EmptyFamiliesNameThemselves) {
    AppHarness h({.config = ConfigBuilder().provider(provider("prov01", "Brennock", kUrl))});
    // With a provider configured the window opens on Models, so most tests here do not navigate
    // first.
    ASSERT_EQ(h.app().nav.page, Page::models());
    for (const char* family : {"Opus", "Sonnet", "Haiku"}) {
        // Object names use the family in lower case, the sentence keeps the capital: "empty-opus"
        // holds "No Opus model". One arg() call fills both places marked %1.
        EXPECT_EQ(h.text(QString("empty-%1").arg(QString(family).toLower())),
                  QString("No %1 model. Claude asking for %1 gets your Sonnet default (or the first family set up).")
                      .arg(family));
    }
    // Without routes there is nothing to test, while adding by id stays possible.
    EXPECT_FALSE(h.enabled("test-all"));
    EXPECT_TRUE(h.enabled("add-model"));
    EXPECT_EQ(h.text("test-all"), "Test all");
    EXPECT_EQ(h.text("add-model"), "Add by id");
}

TEST(ModelsScreen, FirstRouteIsTheDefaultWhenNoneIsFlagged) {
    // No route carries a default flag. The first two name no tier and land in Sonnet, the third is
    // in Opus.
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", kUrl))
                                .route(route("aaaaaa", "First", "prov01", "m1"))
                                .route(route("bbbbbb", "Second", "prov01", "m2"))
                                .route(route("cccccc", "Opus one", "prov01", "m3", Tier::opus))});
    EXPECT_TRUE(h.texts("route-aaaaaa").contains("Default"));
    // The row that is the default shows the chip in place of the button, and the other row of the
    // family shows the button.
    EXPECT_FALSE(h.has("def-aaaaaa"));
    EXPECT_FALSE(h.texts("route-bbbbbb").contains("Default"));
    EXPECT_TRUE(h.has("def-bbbbbb"));
    EXPECT_EQ(h.text("def-bbbbbb"), "Make Default");
    // Defaults are kept per family: the only Opus route is its family's default, so it has no
    // button although it comes third in the configuration.
    EXPECT_FALSE(h.has("def-cccccc"));
    EXPECT_FALSE(h.has("empty-sonnet"));
    EXPECT_TRUE(h.has("empty-haiku"));
    EXPECT_TRUE(h.enabled("test-all"));
    // Rows sit in their family's card.
    EXPECT_TRUE(h.widget("family-opus")->isAncestorOf(h.widget("route-cccccc")));
    EXPECT_TRUE(h.widget("family-sonnet")->isAncestorOf(h.widget("route-bbbbbb")));
}

TEST(ModelsScreen, ChipsInOrder) {
    korv::Route r = with(route("aaaaaa", "Wide", "prov01", "m1"), [](korv::Route& x) {
        x.long_context = true;
        x.thinking = false;
    });
    korv::Provider p = provider("prov01", "Brennock", kUrl);
    // Availability is stored with the provider under the model's name, not on the route. It has to
    // be set before the provider is handed to the builder below.
    p.model_info["m1"].off = true;
    AppHarness h({.config = ConfigBuilder().provider(p).route(r)});
    const QStringList texts = h.texts("route-aaaaaa");
    const int label = position(texts, "Wide");
    const int def = position(texts, "Default");
    const int wide = position(texts, "1M");
    const int no_thinking = position(texts, "No thinking");
    const int plan = position(texts, "Not on your plan");
    // position() gives -1 for a missing text. With the label known to be present, the chain of
    // comparisons also proves that every chip is there, since a -1 would break it.
    ASSERT_GE(label, 0);
    EXPECT_LT(label, def);
    EXPECT_LT(def, wide);
    EXPECT_LT(wide, no_thinking);
    EXPECT_LT(no_thinking, plan);
}

TEST(ModelsScreen, PlainRouteHasNoExtraChips) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", kUrl))
                                .route(route("aaaaaa", "Plain", "prov01", "m1"))
                                .route(route("bbbbbb", "Other", "prov01", "m2"))});
    // Looks at the second route, because the first one gets the Default chip without being
    // flagged.
    const QStringList texts = h.texts("route-bbbbbb");
    for (const char* chip : {"Default", "1M", "No thinking", "Not on your plan"}) {
        EXPECT_FALSE(texts.contains(chip)) << chip;
    }
}

TEST(ModelsScreen, DetailLines) {
    korv::Route capped = with(route("aaaaaa", "Capped", "prov01", "gpt-4o"), [](korv::Route& x) { x.max_output = 8192; });
    // No provider has the id gone00, as when a provider was removed but its route stayed.
    korv::Route orphan = route("bbbbbb", "Orphan", "gone00", "m2");
    AppHarness h({.config = ConfigBuilder().provider(provider("prov01", "Brennock", kUrl)).route(capped).route(orphan)});
    // The "max" part appears only for a route with a limit of its own; the orphan's line below
    // goes without it. The last part is the name a client asks for, "claude-kv-" plus the route
    // id.
    EXPECT_EQ(h.text("detail-aaaaaa"), "Brennock \u00b7 gpt-4o \u00b7 max 8192 out \u00b7 in Claude: claude-kv-aaaaaa");
    EXPECT_EQ(h.text("detail-bbbbbb"), "missing provider \u00b7 m2 \u00b7 in Claude: claude-kv-bbbbbb");
    // The plan chip depends on the provider's model data, and a missing provider has none.
    EXPECT_FALSE(h.texts("route-bbbbbb").contains("Not on your plan"));
    EXPECT_TRUE(h.enabled("test-bbbbbb"));
}

TEST(ModelsScreen, OnlyTheTestedRowReadsTesting) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", kUrl))
                                .route(route("aaaaaa", "A", "prov01", "m1"))
                                .route(route("bbbbbb", "B", "prov01", "m2"))});
    // An old result is planted first, so its absence after the click shows that starting a test
    // clears it.
    h.app().bg.results["aaaaaa"] = {true, "Replied: old"};
    h.click("test-aaaaaa");
    EXPECT_EQ(h.text("test-aaaaaa"), "Testing\u2026");
    EXPECT_FALSE(h.enabled("test-aaaaaa"));
    EXPECT_FALSE(h.has("result-aaaaaa"));  // the old result is cleared
    EXPECT_EQ(h.text("test-bbbbbb"), "Test");
    EXPECT_TRUE(h.enabled("test-bbbbbb"));
    // The busy state belongs to one row: the other row and "Test all" stay usable while this test
    // is under way.
    EXPECT_TRUE(h.enabled("test-all"));
}

TEST(ModelsScreen, ResultLinesTakeTheirColour) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", kUrl))
                                .route(route("aaaaaa", "A", "prov01", "m1"))
                                .route(route("bbbbbb", "B", "prov01", "m2"))
                                .route(route("cccccc", "C", "prov01", "m3"))});
    h.app().bg.results["aaaaaa"] = {true, "Replied: OK"};
    h.app().bg.results["bbbbbb"] = {false, "Brennock said 500: down"};
    // The results were written straight into the state, so the window must be told to redraw, and
    // settle() lets that happen before the widgets are read.
    h.app().notify();
    h.settle();
    EXPECT_EQ(h.text("result-aaaaaa"), "Replied: OK");
    // The tint names the theme colour and follows the flag stored with the result: true gives
    // success, false gives danger.
    EXPECT_EQ(h.widget("result-aaaaaa")->property("tint").toString(), "success");
    EXPECT_EQ(h.text("result-bbbbbb"), "Brennock said 500: down");
    EXPECT_EQ(h.widget("result-bbbbbb")->property("tint").toString(), "danger");
    // A route that has not been tested has no result line at all, not an empty one.
    EXPECT_FALSE(h.has("result-cccccc"));
}

TEST(ModelsScreen, PickCardCountsRoutesPerProvider) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", kUrl))
                                .provider(provider("prov02", "Quiet", kUrl))
                                .route(route("aaaaaa", "A", "prov01", "m1"))
                                .route(route("bbbbbb", "B", "prov01", "m2", Tier::haiku))});
    // ids() matches by prefix, so the count labels are listed along with their rows.
    EXPECT_EQ(h.ids("pick-from-"), (QStringList{"pick-from-prov01", "pick-from-prov01-count", "pick-from-prov02",
                                                "pick-from-prov02-count"}));
    // Counts routes over all families: one of the two is a Haiku route.
    EXPECT_EQ(h.text("pick-from-prov01-count"), "2");
    EXPECT_EQ(h.text("pick-from-prov02-count"), "0");
    EXPECT_TRUE(h.texts("pick-from-prov02").contains("Quiet"));
    h.click("pick-from-prov02");
    // The picker page carries the provider's id, so pages for different providers compare as
    // different.
    EXPECT_EQ(h.app().nav.page, Page::picker("prov02"));
}

TEST(ModelsScreen, NoProviderLeavesOnlyChooseFrom) {
    AppHarness h;
    // Goes to the page explicitly, because here no provider is configured.
    h.app().go(Page::models());
    h.settle();
    EXPECT_TRUE(h.ids("pick-from-").isEmpty());
    // The card keeps its title and lead-in and has no rows; no other text takes their place.
    EXPECT_EQ(h.texts("pick-card"), (QStringList{"Pick models from a provider", "Choose from:"}));
}

TEST(ModelsScreen, EditAndAddOpenTheForm) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", kUrl))
                                .route(route("aaaaaa", "A", "prov01", "m1"))});
    h.click("edit-aaaaaa");
    EXPECT_EQ(h.app().nav.page, Page::route_form("aaaaaa"));
    // Leaves the form again, since add-model is a button of the list.
    h.click("cancel-route");
    h.click("add-model");
    // An id opens the form on that route; no id means a new route.
    EXPECT_EQ(h.app().nav.page, Page::route_form(std::nullopt));
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

TEST(ModelsScreen, ShortNameKeepsItsChipsBesideIt) {
    AppHarness h({.config = ConfigBuilder()
                                .provider(provider("prov01", "Brennock", "https://api.brennock.invalid"))
                                .route(route("aaaaaa", "Fast", "prov01", "m1"))});
    for (const int width : {1100, 880}) {
        h.window()->resize(width, 740);
        // Lets the new width pass through the layout before anything is measured.
        h.settle();
        // No gap after a short name: the label is as wide as its text.
        QWidget* label = h.widget("label-aaaaaa");
        // A label stretched by the layout would be wider than its hint and push the chips away
        // from the name.
        EXPECT_EQ(label->width(), label->sizeHint().width()) << width;
    }
}

TEST(ModelsScreen, NarrowWindowWrapsTheButtonsInsideTheRow) {
    // A long name and all four chips make this row as crowded as it gets, which forces the buttons
    // to wrap; the second row is the plain counterpart.
    korv::Route r = route("aaaaaa", "A rather long route name", "prov01", "m1");
    r.long_context = true;
    r.thinking = false;
    korv::Provider p = provider("prov01", "Brennock", "https://api.brennock.invalid");
    p.model_info["m1"].off = true;
    AppHarness h({.config = ConfigBuilder().provider(p).route(r).route(route("bbbbbb", "B", "prov01", "m2"))});
    for (const int width : {1100, 880}) {
        h.window()->resize(width, 740);
        h.settle();
        for (const char* id : {"route-aaaaaa", "route-bbbbbb"}) {
            QWidget* row = h.widget(id);
            // Cuts the six characters of "route-", leaving the id that the button names end with.
            const QString rid = QString(id).mid(6);
            // Nothing reaches past the visible content: no sideways scrolling.
            QWidget* viewport = h.find<QScrollArea>("content")->viewport();
            for (const QString& button : {"up-" + rid, "test-" + rid, "rm-" + rid}) {
                QWidget* w = h.widget(button);
                // A button may sit inside nested containers, so its position is translated to the
                // row's coordinates before the two are compared.
                const QRect in_row(w->mapTo(row, QPoint(0, 0)), w->size());
                // Covers all four sides, so a wrapped button that hung out below its row would
                // fail too.
                EXPECT_TRUE(row->rect().contains(in_row)) << width << " " << button.toStdString();
                const QRect in_view(w->mapTo(viewport, QPoint(0, 0)), w->size());
                // Measured against the visible part of the scroll area: a row that is itself too
                // wide would contain its buttons and still need scrolling.
                EXPECT_LE(in_view.right(), viewport->width()) << width << " " << button.toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace korvane::test
