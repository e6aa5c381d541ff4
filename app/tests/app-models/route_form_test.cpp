// The route form through the window: opening, the form's clicks, the
// suggestions, validation and saving.

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace korvane::test {
namespace {

using app::Page;
using Kind = app::Page::Kind;
using korv::Tier;

// A reserved address that does not resolve. Both providers use it, so the tests tell them apart by
// id, and model lists are put into the config instead of being fetched.
constexpr const char* kUrl = "https://api.brennock.invalid";

// Holds no routes. The order matters, since a new form preselects prov01, the first of the two.
ConfigBuilder two_providers() {
    return std::move(ConfigBuilder().provider(provider("prov01", "Brennock", kUrl)).provider(provider("prov02", "Other", kUrl)));
}

// Takes the route by value, lets the callable change the copy and returns it, so that a route with
// unusual fields can be built in a single expression.
korv::Route with(korv::Route r, auto change) {
    change(r);
    return r;
}

// Real Qt buttons report their own state, and other widgets carry it in a "checked" property. A
// missing widget reads as unchecked, so a false result does not prove that the widget exists;
// has() does.
bool checked(AppHarness& h, const QString& id) {
    QWidget* w = h.widget(id);
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->isChecked();
    return w != nullptr && w->property("checked").toBool();
}

// Reads the "selected" property that chips and family options carry. As with checked(), a missing
// widget gives false.
bool selected(AppHarness& h, const QString& id) {
    QWidget* w = h.widget(id);
    return w != nullptr && w->property("selected").toBool();
}

// ---- Opening

TEST(RouteForm, NewFormWithNoRoutes) {
    AppHarness h({.config = two_providers()});
    // Leaves traces of an earlier visit in the form state, which outlives the page. Opening has to
    // clear them, or the new form would start with "left over" as its model.
    h.app().route.route_advanced = true;  // reset by every opening
    h.app().route.model_input->setText("left over");
    h.click("add-model");

    EXPECT_EQ(h.app().nav.page, Page::route_form(std::nullopt));
    EXPECT_EQ(h.text("page-heading"), "Add a model");
    EXPECT_TRUE(selected(h, "rp-prov01"));
    EXPECT_FALSE(selected(h, "rp-prov02"));
    // The family options are numbered 0 for opus, 1 for sonnet and 2 for haiku. With no routes,
    // sonnet is chosen and the default switch is on, because the family has no default yet.
    EXPECT_TRUE(selected(h, "tier-1"));
    EXPECT_TRUE(checked(h, "r-default"));
    EXPECT_EQ(h.text("model-input"), "");
    EXPECT_EQ(h.text("label-input"), "");
    // While the advanced part is closed its widgets do not exist, so their values can be read just
    // after the click below.
    EXPECT_FALSE(h.has("r-thinking"));
    EXPECT_FALSE(h.has("max-output-input"));
    EXPECT_EQ(h.text("r-advanced"), "Advanced settings (output limit, thinking, 1M context)");

    h.click("r-advanced");
    EXPECT_EQ(h.text("r-advanced"), "Hide advanced settings");
    EXPECT_EQ(h.text("max-output-input"), "");
    EXPECT_TRUE(checked(h, "r-thinking"));
    EXPECT_FALSE(checked(h, "r-long"));
}

// A new route goes to a family that has no routes and becomes its default: with sonnet taken, the
// form picks opus. When all three families are taken it falls back to sonnet with the switch off,
// so that saving does not replace the existing default unasked.
TEST(RouteForm, NewRouteDefaultsFollowTheFamilies) {
    struct Row {
        const char* name;
        std::vector<korv::Route> routes;
        Tier tier;
        bool family_default;
    } rows[] = {
        {"sonnet taken", {route("aaaaaa", "S", "prov01", "s", Tier::sonnet)}, Tier::opus, true},
        {"all taken",
         {route("aaaaaa", "S", "prov01", "s", Tier::sonnet), route("bbbbbb", "O", "prov01", "o", Tier::opus),
          route("cccccc", "H", "prov01", "h", Tier::haiku)},
         Tier::sonnet, false},
    };
    for (const Row& row : rows) {
        ConfigBuilder config = two_providers();
        // route() adds to the builder in place, so its return value can be dropped.
        for (const auto& r : row.routes) config.route(r);
        AppHarness h({.config = config});
        h.click("add-model");
        EXPECT_EQ(h.app().route.tier, row.tier) << row.name;
        EXPECT_EQ(h.app().route.family_default, row.family_default) << row.name;
        EXPECT_EQ(checked(h, "r-default"), row.family_default) << row.name;
        EXPECT_TRUE(h.app().route.thinking) << row.name;
    }
}

TEST(RouteForm, NoProviderToastsAndOpensTheGallery) {
    AppHarness h;
    // Text from an earlier search would hide most of the gallery, so the redirect has to clear it.
    // The search is filled in first to make that visible.
    h.app().form.catalog_search->setText("deep");
    h.app().go(Page::models());
    h.settle();
    h.click("add-model");
    EXPECT_EQ(h.toasts(), QStringList{"Add a provider first."});
    EXPECT_EQ(h.app().nav.page, Page::gallery());
    EXPECT_EQ(h.app().form.catalog_search->text(), "");
}

TEST(RouteForm, EditShowsEveryFieldOfTheRoute) {
    // Apart from family_default, these values differ from what a new form would show: prov02
    // instead of prov01, haiku instead of sonnet, a limit instead of none, thinking off and long
    // context on. A field that is not loaded from the route therefore fails its check.
    korv::Route r = with(route("edit01", "Big one", "prov02", "vendor/big", Tier::haiku), [](korv::Route& x) {
        x.max_output = 64000;
        x.thinking = false;
        x.long_context = true;
        x.family_default = true;
    });
    AppHarness h({.config = two_providers().route(r)});
    h.click("edit-edit01");

    EXPECT_EQ(h.app().nav.page, Page::route_form("edit01"));
    EXPECT_EQ(h.text("page-heading"), "Edit model");
    EXPECT_EQ(h.text("label-input"), "Big one");
    EXPECT_EQ(h.text("model-input"), "vendor/big");
    EXPECT_TRUE(selected(h, "rp-prov02"));
    EXPECT_TRUE(selected(h, "tier-2"));
    EXPECT_TRUE(checked(h, "r-default"));
    h.click("r-advanced");
    EXPECT_EQ(h.text("max-output-input"), "64000");
    EXPECT_FALSE(checked(h, "r-thinking"));
    EXPECT_TRUE(checked(h, "r-long"));
}

TEST(RouteForm, UnknownIdShowsDefaultsAndSaveAppendsUnderThatId) {
    AppHarness h({.config = two_providers().route(route("first1", "First", "prov01", "m0"))});
    // An id without a route opens as an edit page but is filled like a new form. Opus is chosen
    // because the existing route already takes sonnet.
    h.app().open_route_form("nothere");
    h.settle();
    EXPECT_EQ(h.text("page-heading"), "Edit model");
    EXPECT_EQ(h.app().route.tier, Tier::opus);
    EXPECT_EQ(h.text("model-input"), "");

    // The spaces around the id are trimmed on saving. The route is then appended under the id that
    // was asked for, and not under a generated one.
    h.type("model-input", "  vendor/new-model  ");
    h.click("save-route");
    EXPECT_EQ(h.app().nav.page, Page::models());
    const korv::Config saved = h.saved_config();
    ASSERT_EQ(saved.routes.size(), 2u);
    EXPECT_EQ(saved.routes[1].id, "nothere");
    EXPECT_EQ(saved.routes[1].model, "vendor/new-model");
    EXPECT_EQ(saved.routes[1].label, "vendor/new-model");  // an empty name takes the model id
    EXPECT_EQ(saved.routes[1].provider, "prov01");
    // Compares the whole config, so the file and the gateway agree on more than the new route.
    EXPECT_EQ(*h.app().config(), saved);
}

// ---- Saving

TEST(RouteForm, ChecksRunInOrderAndOnlyTheFirstFailureShows) {
    AppHarness h({.config = two_providers()});
    h.click("add-model");
    // Set from code because a click on a chip picks a provider but does not clear one. The model
    // is empty too, yet a single toast appears, which shows that the provider is checked first.
    h.app().route.route_provider.reset();
    h.click("save-route");
    EXPECT_EQ(h.toasts(), QStringList{"Pick a provider."});

    h.click("rp-prov02");
    h.click("r-advanced");
    // 255 is one below the smallest limit allowed. It stays in place while the model is still
    // empty, to show that the model check comes before the limit check.
    h.type("max-output-input", "255");
    h.click("save-route");
    EXPECT_EQ(h.toasts().back(), "Type or pick the provider's model id.");

    h.type("model-input", "m1");
    h.type("label-input", "Kept");
    h.click("save-route");
    EXPECT_EQ(h.toasts().back(), "Max output is a number of tokens, at least 256 (or leave it empty).");
    // A failed check keeps the page open and what was typed in it, and neither the file nor the
    // live config gains a route.
    EXPECT_EQ(h.app().nav.page, Page::route_form(std::nullopt));
    EXPECT_EQ(h.text("max-output-input"), "255");
    EXPECT_EQ(h.text("label-input"), "Kept");
    EXPECT_TRUE(h.saved_config().routes.empty());
    EXPECT_TRUE(h.app().config()->routes.empty());

    // Spaces and thousands separators are accepted: " 64,000 " is saved as 64000.
    h.type("max-output-input", " 64,000 ");
    h.click("save-route");
    ASSERT_EQ(h.saved_config().routes.size(), 1u);
    const korv::Route saved = h.saved_config().routes[0];
    EXPECT_EQ(saved.max_output, std::optional<std::uint32_t>(64000));
    EXPECT_EQ(saved.label, "Kept");
    EXPECT_EQ(saved.provider, "prov02");
    // A new route gets a generated id of six characters. Its value is not known beforehand, so
    // just the length is checked.
    EXPECT_EQ(saved.id.size(), 6u);
}

TEST(RouteForm, EditKeepsIdAndPlace) {
    AppHarness h({.config = two_providers()
                                .route(route("aaaaaa", "A", "prov01", "a"))
                                .route(route("bbbbbb", "B", "prov01", "b"))
                                .route(route("cccccc", "C", "prov01", "c"))});
    // The middle route is edited, so both a wrong position and an appended copy would show. Three
    // routes remain, and index 1 still holds bbbbbb with the new label and family.
    h.click("edit-bbbbbb");
    h.type("label-input", "Renamed");
    h.click("tier-0");
    h.click("save-route");
    const korv::Config saved = h.saved_config();
    ASSERT_EQ(saved.routes.size(), 3u);
    EXPECT_EQ(saved.routes[1].id, "bbbbbb");
    EXPECT_EQ(saved.routes[1].label, "Renamed");
    EXPECT_EQ(saved.routes[1].tier, Tier::opus);
    EXPECT_EQ(h.app().nav.page, Page::models());
}

TEST(RouteForm, SavedFamilyDefaultClearsTheOldAndOffLeavesIt) {
    korv::Route old = with(route("oldone", "Old", "prov01", "o"), [](korv::Route& r) { r.family_default = true; });
    for (const bool on : {true, false}) {
        AppHarness h({.config = two_providers().route(old).route(route("second", "Second", "prov01", "s2"))});
        h.click("add-model");
        // Sonnet is already taken, so the form opens on opus. The family is picked by hand to make
        // the new route compete with the old default.
        h.click("tier-1");
        // A click toggles the switch, so it is clicked just when it does not yet have the wanted
        // state.
        if (checked(h, "r-default") != on) h.click("r-default");
        EXPECT_EQ(h.app().route.family_default, on);
        h.type("model-input", "new-model");
        h.click("save-route");
        const korv::Config saved = h.saved_config();
        ASSERT_EQ(saved.routes.size(), 3u) << on;
        // With the switch on, the old route loses its flag and the new one, third in the list,
        // gets it. With it off, the old flag stays, so the family keeps one default in both runs.
        EXPECT_EQ(saved.routes[0].family_default, !on) << on;
        EXPECT_EQ(saved.routes[2].family_default, on) << on;
        EXPECT_EQ(saved.family_default(Tier::sonnet)->id, on ? saved.routes[2].id : "oldone") << on;
    }
}

TEST(RouteForm, FailedSaveKeepsTheFormAndTheGatewayConfig) {
    AppHarness h({.config = two_providers()});
    h.click("add-model");
    h.type("model-input", "m1");
    // The file is broken once the form is filled in, so the failure hits the save and not the
    // opening. The form must stay open with its text for another try, and the live config must not
    // take the route.
    h.break_config_file();
    h.click("save-route");
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts()[0].startsWith("Couldn't save settings: "));
    EXPECT_EQ(h.app().nav.page, Page::route_form(std::nullopt));
    EXPECT_EQ(h.text("model-input"), "m1");
    EXPECT_TRUE(h.app().config()->routes.empty());
}

TEST(RouteForm, CancelSavesNothing) {
    AppHarness h({.config = two_providers()});
    h.click("add-model");
    h.type("model-input", "m1");
    h.click("cancel-route");
    // Leaving by Cancel goes back to the Models page and drops the typed model without touching
    // the live config.
    EXPECT_EQ(h.app().nav.page, Page::models());
    EXPECT_TRUE(h.app().config()->routes.empty());
}

TEST(RouteForm, SwitchesAndFamilyFollowClicks) {
    AppHarness h({.config = two_providers()});
    h.click("add-model");
    h.click("tier-2");
    EXPECT_EQ(h.app().route.tier, Tier::haiku);
    EXPECT_TRUE(selected(h, "tier-2"));
    h.click("tier-2");  // the chosen option again changes nothing
    EXPECT_EQ(h.app().route.tier, Tier::haiku);
    // The switch starts on, as there are no routes, so one click turns it off. Thinking starts on
    // and long context off, so the clicks below reverse both.
    h.click("r-default");
    EXPECT_FALSE(h.app().route.family_default);
    h.click("r-advanced");
    h.click("r-thinking");
    h.click("r-long");
    EXPECT_FALSE(h.app().route.thinking);
    EXPECT_TRUE(h.app().route.long_context);
    // Closing the advanced part removes its widgets, but the choices live in the form state. The
    // save reads them from there, so the hidden values must reach the file.
    h.click("r-advanced");
    EXPECT_FALSE(h.has("r-long"));
    // Hidden rows still take part in the save.
    h.type("model-input", "m1");
    h.click("save-route");
    const korv::Route saved = h.saved_config().routes.at(0);
    EXPECT_EQ(saved.tier, Tier::haiku);
    EXPECT_FALSE(saved.thinking);
    EXPECT_TRUE(saved.long_context);
    EXPECT_FALSE(saved.family_default);
}

// ---- Suggestions

korv::Provider listed(std::vector<std::string> models) {
    // The list is already part of the provider, so suggestions show up without Load being pressed.
    // An empty list stands for a provider whose models were not loaded.
    korv::Provider p = provider("prov01", "Brennock", kUrl);
    p.models = std::move(models);
    return p;
}

TEST(RouteForm, ThreeHundredModelsShowTheFirstForty) {
    std::vector<std::string> models;
    // Starting at 100 gives the names the same length, so numeric and alphabetical order agree and
    // the first forty are model-100 to model-139 either way.
    for (int i = 0; i < 300; ++i) models.push_back("model-" + std::to_string(100 + i));
    AppHarness h({.config = ConfigBuilder().provider(listed(models))});
    h.click("add-model");
    // The hint counts the full list of 300, not the forty rows shown. The box also keeps to its
    // height limit of 180 with that many rows in it.
    EXPECT_TRUE(h.shows("300 models from the provider; type to filter, click to pick."));
    const QStringList rows = h.ids("sugg-");
    ASSERT_EQ(rows.size(), 40);
    EXPECT_EQ(rows.front(), "sugg-model-100");
    EXPECT_EQ(rows.back(), "sugg-model-139");
    EXPECT_LE(h.widget("suggestions")->height(), 180);
}

TEST(RouteForm, SuggestionsFilterAsTyped) {
    AppHarness h({.config = ConfigBuilder().provider(listed({"GPT-4o", "gpt-4o-mini", "o1"}))});
    h.click("add-model");
    // Case is ignored when filtering. "GPT-4o" equals the typed text apart from case and is
    // dropped, as picking it would add nothing; "gpt-4o-mini" merely contains it and stays.
    h.type("model-input", "gpt-4O");
    EXPECT_EQ(h.ids("sugg-"), QStringList{"sugg-gpt-4o-mini"});
    // The filter takes the text as typed, with the leading space, so nothing matches. With no rows
    // left, the whole box goes away.
    h.type("model-input", " gpt");
    EXPECT_TRUE(h.ids("sugg-").isEmpty());
    EXPECT_FALSE(h.has("suggestions"));
}

TEST(RouteForm, NoListMeansNoBox) {
    AppHarness h({.config = ConfigBuilder().provider(listed({}))});
    h.click("add-model");
    EXPECT_TRUE(h.shows("Type the provider's id, or load the provider's list."));
    EXPECT_FALSE(h.has("suggestions"));
    // A chosen provider that no longer exists: no chip selected, no list.
    h.app().route.route_provider = "gone00";
    // The field was set from code and not by a click, so the window has to be told to draw again
    // before the checks. Load stays enabled because no load is running for gone00.
    h.app().notify();
    h.settle();
    EXPECT_FALSE(selected(h, "rp-prov01"));
    EXPECT_TRUE(h.shows("Type the provider's id, or load the provider's list."));
    EXPECT_TRUE(h.enabled("load-models"));
}

TEST(RouteForm, ModelInputKeepsFocusAndCursorWhileTyping) {
    std::vector<std::string> models;
    for (int i = 0; i < 60; ++i) models.push_back("gpt-" + std::to_string(i));
    AppHarness h({.config = ConfigBuilder().provider(listed(models))});
    h.click("add-model");
    // The pointer is kept across renders on purpose: the form has to reuse the same input, since a
    // rebuilt one would lose focus and cursor in the middle of a word.
    QLineEdit* input = h.app().route.model_input;
    input->setFocus();
    const std::size_t before = h.app().renders();
    for (const char c : std::string("gpt-1")) {
        // Sends real key events one at a time to the focused input, with a redraw after each, as a
        // user's typing would. Focus and cursor are checked after each key, so a failure names the
        // character that caused it.
        QTest::keyClick(input, c);
        h.settle();
        EXPECT_EQ(QApplication::focusWidget(), input) << c;
        EXPECT_EQ(input->cursorPosition(), input->text().size()) << c;
    }
    EXPECT_EQ(input->text(), "gpt-1");
    EXPECT_GE(h.app().renders(), before + 5);  // each keystroke refilters
    // "gpt-1" itself is dropped; gpt-10..19 remain.
    EXPECT_EQ(h.ids("sugg-").size(), 10);
}

TEST(RouteForm, SuggestionClickFillsTheIdAndAnEmptyName) {
    AppHarness h({.config = ConfigBuilder().provider(listed({"openai/gpt-4o-mini", "z-ai/glm-4.6"}))});
    h.click("add-model");
    // A name made of spaces counts as empty, so the click may fill it. The name is made from the
    // id: the part up to the slash is dropped and the dashes become spaces, which turns
    // openai/gpt-4o-mini into "GPT 4o Mini".
    h.type("label-input", "   ");
    h.click_role("sugg-row", "sugg-openai/gpt-4o-mini");
    EXPECT_EQ(h.text("model-input"), "openai/gpt-4o-mini");
    EXPECT_EQ(h.text("label-input"), "GPT 4o Mini");

    h.type("label-input", "Mine");
    // The model is cleared first because its text is also the filter; the id picked before would
    // hide the z-ai row. A name typed by the user then survives the second pick.
    h.type("model-input", "");
    h.click_role("sugg-row", "sugg-z-ai/glm-4.6");
    EXPECT_EQ(h.text("model-input"), "z-ai/glm-4.6");
    EXPECT_EQ(h.text("label-input"), "Mine");
}

// ---- Load

TEST(RouteForm, LoadingDisablesLoadUntilAnotherProviderIsChosen) {
    AppHarness h({.config = two_providers()});
    h.click("add-model");
    EXPECT_EQ(h.text("load-models"), "Load");
    // The job is left waiting, so prov01 stays busy for the rest of the test. A click on the
    // disabled button must not queue a second one.
    h.click("load-models");
    EXPECT_TRUE(h.app().is_busy("models:prov01"));
    EXPECT_EQ(h.jobs().count("models:prov01"), 1u);
    EXPECT_EQ(h.text("load-models"), "Loading\u2026");
    h.click_disabled("load-models");
    EXPECT_EQ(h.jobs().count("models:prov01"), 1u);

    // The busy key contains the provider id, so the button follows the chosen provider: prov02 can
    // be loaded while prov01 is still loading, and going back to prov01 disables it again.
    h.click("rp-prov02");
    EXPECT_EQ(h.text("load-models"), "Load");
    EXPECT_TRUE(h.enabled("load-models"));
    h.click("rp-prov01");
    EXPECT_FALSE(h.enabled("load-models"));
}

}  // namespace
}  // namespace korvane::test
