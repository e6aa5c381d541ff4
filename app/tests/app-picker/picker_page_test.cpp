// The picker screen through the window: what it shows for each state, how
// its rows and tools react, and a whole pass against the fake provider.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include "screens/picker/picker.h"
#include "theme/theme.h"
#include "harness.h"
#include "korv_test/fake_provider.hpp"

namespace korvane::test {
namespace {

using app::Page;
using app::PickRow;
using korv_test::Recorded;
using korv_test::Reply;
namespace wire = korv_test::wire;

// The tests' one provider id. Job names are built from it, as in "models:ab3x9q", so the config,
// open_picker and the job queue must agree on it.
constexpr const char* kId = "ab3x9q";

// The models go straight into the stored provider, so rows can be drawn before any list has been
// read. An empty vector gives a provider with nothing stored yet.
korv::Provider listing(std::vector<std::string> models) {
    korv::Provider p = provider(kId, "Brennock");
    p.models = std::move(models);
    return p;
}

// Padding to three digits makes byte order equal number order for up to 1000 ids. That is why
// model-399 is the 400th row and model-400 the first one past the limit.
std::vector<std::string> numbered(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "model-%03zu", i);
        ids.emplace_back(id);
    }
    return ids;
}

// A harness on the picker of one provider, with the opening reload left waiting.
struct Picker {
    // The provider has to be in the config before the harness starts, hence the lambda that builds
    // the options inside the initialiser. A test that needs the loaded state finishes the job
    // "models:ab3x9q" itself; until then the page is in its loading state.
    explicit Picker(korv::Provider p, ConfigBuilder b = ConfigBuilder())
        : h([&] {
              HarnessOptions o;
              o.config = b.provider(std::move(p));
              o.fake_provider = true;
              return o;
          }()) {
        h.app().open_picker(kId);
        h.settle();
    }
    AppHarness h;
};

// Gives null when the widget found is not a PickRow. Call it again after each change instead of
// keeping the pointer, because a rebuild may replace the row or delete it.
PickRow* row(AppHarness& h, const std::string& model) {
    return qobject_cast<PickRow*>(h.widget(QString::fromStdString("pick-" + model)));
}

// isVisibleTo asks whether a row would be visible if the window were, so the count holds even when
// the window itself is not on screen. Rows scrolled out of sight count too.
std::size_t row_count(AppHarness& h) {
    std::size_t n = 0;
    for (PickRow* r : h.window()->findChildren<PickRow*>()) n += r->isVisibleTo(h.window()) ? 1 : 0;
    return n;
}

TEST(PickerPage, RemovedProviderShowsOnlyTheNote) {
    Picker p(listing({"a"}));
    // The provider is removed while its picker is open, so the page is left with an id that no
    // longer leads to a provider.
    ASSERT_TRUE(p.h.app().edit([](korv::Config& c) { c.remove_provider(kId); }));
    p.h.settle();
    EXPECT_TRUE(p.h.shows("That provider was removed."));
    // The title and the tools must go as well as the row, since each of them would need the
    // provider that is gone.
    for (const char* id : {"pick-save", "pick-cancel", "pick-test", "picker-search", "page-title", "pick-a"})
        EXPECT_FALSE(p.h.has(id)) << id;
}

TEST(PickerPage, NoModelsWhileLoadingThenAnEmptyList) {
    Picker p(listing({}));
    // With no stored models the status line speaks of loading instead of counting, and the text
    // for an empty list is held back until an answer is in.
    EXPECT_EQ(p.h.text("picker-status"), "Loading the model list\u2026");
    EXPECT_EQ(p.h.text("pick-reload"), "Loading\u2026");
    EXPECT_FALSE(p.h.enabled("pick-reload"));
    EXPECT_FALSE(p.h.has("picker-empty"));

    // The reply may still be set here because the reload is waiting. Finishing the job lets it
    // read this answer, a valid list of no models, which is a different case from an error.
    p.h.provider().on_path("/v1/models", Reply::json(200, wire::model_list({})));
    ASSERT_TRUE(p.h.jobs().finish(std::string("models:") + kId));
    p.h.settle();
    EXPECT_EQ(p.h.text("picker-status"), "0 of 0 shown \u00b7 0 selected");
    EXPECT_EQ(p.h.text("picker-empty"),
              "This provider sent no model list. Add a model by its id on the Models page instead.");
    EXPECT_EQ(p.h.text("pick-reload"), "Reload list");
    EXPECT_TRUE(p.h.enabled("pick-reload"));
    EXPECT_FALSE(p.h.enabled("pick-all"));
}

TEST(PickerPage, ALoadErrorShowsAboveTheStoredList) {
    Picker p(listing({"kept"}));
    EXPECT_EQ(p.h.text("picker-status"), "1 of 1 shown \u00b7 0 selected");  // loading, yet models are stored
    // A failed read must not cost the user the stored list: "kept" still has its row below the
    // error.
    p.h.provider().on_path("/v1/models", Reply::error(401, "Bad key."));
    ASSERT_TRUE(p.h.jobs().finish(std::string("models:") + kId));
    p.h.settle();
    ASSERT_TRUE(p.h.has("picker-error"));
    EXPECT_TRUE(p.h.text("picker-error").contains("Bad key.")) << p.h.text("picker-error").toStdString();
    EXPECT_TRUE(p.h.has("pick-kept"));
}

// 450 goes over the limit of drawn rows and 400 sits exactly on it, so the note has to depend on
// "more than 400", not on "400 or more".
TEST(PickerPage, FourHundredRowsOfFourHundredFifty) {
    struct Row {
        std::size_t models;
        std::size_t rows;
        bool note;
    };
    for (const Row& r : {Row{450, 400, true}, Row{400, 400, false}}) {
        SCOPED_TRACE(r.models);
        Picker p(listing(numbered(r.models)));
        EXPECT_EQ(row_count(p.h), r.rows);
        EXPECT_EQ(p.h.has("picker-overflow"), r.note);
        if (r.note) {
            EXPECT_EQ(p.h.text("picker-overflow"), "Showing the first 400. Search to narrow the list.");
        }
        // The button and the status line count matches, not drawn rows: with 450 models both say
        // 450 although 400 rows exist.
        EXPECT_EQ(p.h.text("pick-all"), QString("Select all shown (%1)").arg(r.models));
        EXPECT_EQ(p.h.text("picker-status"), QString("%1 of %1 shown \u00b7 0 selected").arg(r.models));
        // Rows are drawn from the start of the sorted list, so the cut falls between 399 and 400.
        // With 400 models, model-400 does not exist at all.
        EXPECT_TRUE(p.h.has("pick-model-399"));
        EXPECT_FALSE(p.h.has("pick-model-400"));
    }
    // Every shown model is ticked, drawn or not.
    Picker p(listing(numbered(450)));
    p.h.click("pick-all");
    // The picks are a set of model ids, not of widgets, so the 50 models without a row are ticked
    // too.
    EXPECT_EQ(p.h.app().picker.picks.size(), 450u);
    EXPECT_EQ(p.h.text("pick-save"), "Use 450 models");
}

TEST(PickerPage, SearchNarrowsAndKeepsFocusAndCursor) {
    Picker p(listing({"anthropic/claude-opus-4", "anthropic/claude-sonnet-4", "deepseek-chat"}));
    // The pointer is used again after several rebuilds below. The comparison with the focused
    // widget therefore also shows that the field itself survives them and is not made anew.
    auto* search = p.h.find<QLineEdit>("picker-search");
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->placeholderText(), "Search, e.g. :free or claude or deepseek");

    // The render count shows that typing really rebuilt the page. Without a rebuild the focus and
    // cursor checks would prove nothing.
    const std::size_t before = p.h.app().renders();
    p.h.type("picker-search", "claude opus");
    EXPECT_GT(p.h.app().renders(), before);
    // "claude opus" is two terms and both must occur: the sonnet id lacks "opus" and deepseek-chat
    // lacks both, which leaves one of three.
    EXPECT_EQ(p.h.ids("pick-anthropic"), QStringList{"pick-anthropic/claude-opus-4"});
    EXPECT_EQ(p.h.text("picker-status"), "1 of 3 shown \u00b7 0 selected");
    EXPECT_EQ(QApplication::focusWidget(), search);
    // "claude opus" has 11 characters, so the cursor is at the end of what was typed.
    EXPECT_EQ(search->cursorPosition(), 11);

    // An edit in the middle keeps the cursor where the typing is.
    search->setCursorPosition(6);
    QTest::keyClick(search, Qt::Key_Backspace);
    p.h.settle();
    QTest::keyClick(search, Qt::Key_E);
    p.h.settle();
    EXPECT_EQ(search->text(), "claude opus");
    EXPECT_EQ(QApplication::focusWidget(), search);
    EXPECT_EQ(search->cursorPosition(), 6);

    // Nothing matches: an empty list and nothing to tick or clear.
    p.h.type("picker-search", "zzz");
    EXPECT_EQ(row_count(p.h), 0u);
    EXPECT_FALSE(p.h.enabled("pick-all"));
    EXPECT_FALSE(p.h.enabled("pick-none"));
}

// The mark is matched in lower case: "-free" counts in the middle of an id, while ":FREE" does not
// count at all.
TEST(PickerPage, FreeChip) {
    struct Row {
        const char* model;
        bool free;
    };
    const Row rows[] = {
        {"meta-llama/llama-3.3-70b-instruct:free", true},
        {"qwen-free-tier", true},
        {"shout:FREE", false},
        {"plain", false},
    };
    std::vector<std::string> models;
    for (const Row& r : rows) models.push_back(r.model);
    Picker p(listing(models));
    for (const Row& r : rows) {
        const QStringList texts = p.h.texts(QString("pick-") + r.model);
        EXPECT_EQ(texts.contains("Free"), r.free) << r.model << ": " << texts.join("|").toStdString();
        // The row hands back the id unchanged, suffix included, because ticks are stored under
        // that id.
        EXPECT_EQ(row(p.h, r.model)->model(), r.model);
    }
}

TEST(PickerPage, RowsShowTheirTick) {
    Picker p(listing({"a", "b"}));
    // Style values are names such as "accent", not colours, so these checks do not depend on the
    // palette in force.
    EXPECT_EQ(row(p.h, "a")->style().tick_icon, "square");
    EXPECT_EQ(row(p.h, "a")->style().tick_colour, "text_muted");
    p.h.click("pick-a");
    EXPECT_EQ(p.h.app().picker.picks, std::set<std::string>{"a"});
    EXPECT_EQ(row(p.h, "a")->style().tick_icon, "square-check");
    EXPECT_EQ(row(p.h, "a")->style().tick_colour, "accent");
    EXPECT_EQ(row(p.h, "a")->style().background, "accent_soft");
    EXPECT_EQ(row(p.h, "a")->shown_model(), "a");
    EXPECT_EQ(row(p.h, "b")->style().background, "");
    EXPECT_EQ(row(p.h, "a")->style().hover_background, "hover");
    EXPECT_EQ(row(p.h, "a")->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_DOUBLE_EQ(row(p.h, "a")->style().pressed_opacity, 0.75);
    // One pick takes the singular; zero, further down, takes the plural again.
    EXPECT_EQ(p.h.text("pick-save"), "Use 1 model");
    EXPECT_EQ(p.h.text("pick-test"), "Test selected (1)");

    p.h.click("pick-a");
    EXPECT_TRUE(p.h.app().picker.picks.empty());
    EXPECT_EQ(p.h.text("pick-save"), "Use 0 models");
    // Saving no picks is a valid choice, so the button stays on, whereas a test needs at least one
    // model to run on.
    EXPECT_TRUE(p.h.enabled("pick-save"));
    EXPECT_FALSE(p.h.enabled("pick-test"));
}

TEST(PickerPage, RowsThatLookTheSameAreKeptAcrossRebuilds) {
    Picker p(listing({"alpha", "alpine", "beta"}));
    // A QPointer turns null when its widget is deleted. That tells a kept row from a deleted one,
    // where a plain pointer could by chance equal the address of a new row.
    QPointer<PickRow> alpha = row(p.h, "alpha");
    QPointer<PickRow> beta = row(p.h, "beta");
    p.h.type("picker-search", "alp");
    // "alp" matches alpha and alpine. Alpha looks the same as before, so the very same widget has
    // to appear on the new screen.
    EXPECT_EQ(row(p.h, "alpha"), alpha.data());
    EXPECT_TRUE(beta.isNull());  // not shown: gone with the old screen
    EXPECT_FALSE(p.h.has("pick-beta"));

    // A changed look is never taken from the cache.
    p.h.click("pick-alpha");
    // If the old row is already deleted, data() is null, and then this also demands that a row is
    // found.
    EXPECT_NE(row(p.h, "alpha"), alpha.data());
    EXPECT_EQ(row(p.h, "alpha")->style().background, "accent_soft");
    QPointer<PickRow> ticked = row(p.h, "alpha");
    // The test job is left waiting, so the row stays in its testing state, one more look that the
    // ticked row from before does not have.
    p.h.app().test_picks(kId);
    p.h.settle();
    EXPECT_NE(row(p.h, "alpha"), ticked.data());
    EXPECT_TRUE(p.h.texts("pick-alpha").contains("Testing\u2026"));

    // Nor across a palette switch.
    QPointer<PickRow> alpine = row(p.h, "alpine");
    theme::apply("light");
    p.h.app().notify();
    p.h.settle();
    EXPECT_NE(row(p.h, "alpine"), alpine.data());
    // The palette is set by a free function, not by this harness, so the test puts slate back
    // instead of ending on light.
    theme::apply("slate");

    // Back to all rows: the list shows them in order again.
    p.h.type("picker-search", "");
    // Beta was deleted and is built anew while the others may be reused. Positions are compared
    // because the order must come from the list, not from the age of the widgets.
    EXPECT_LT(row(p.h, "alpha")->y(), row(p.h, "alpine")->y());
    EXPECT_LT(row(p.h, "alpine")->y(), row(p.h, "beta")->y());
}

TEST(PickerPage, AModelOffThePlanCanOnlyBeUnticked) {
    korv::Provider prov = listing({"on-plan", "x-off"});
    prov.model_info["x-off"].off = true;
    Picker p(prov);
    EXPECT_LT(row(p.h, "on-plan")->y(), row(p.h, "x-off")->y());  // after the usable rows
    PickRow* off = row(p.h, "x-off");
    ASSERT_NE(off, nullptr);
    EXPECT_DOUBLE_EQ(off->style().opacity, 0.5);
    EXPECT_FALSE(off->style().clickable);
    EXPECT_EQ(off->style().tick_colour, "text_muted");
    EXPECT_EQ(off->style().hover_background, "");
    EXPECT_NE(off->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(p.h.texts("pick-x-off").contains("Not on your plan"));

    p.h.click("pick-x-off");
    EXPECT_TRUE(p.h.app().picker.picks.empty());

    p.h.app().toggle_pick("x-off");
    p.h.settle();
    EXPECT_TRUE(row(p.h, "x-off")->style().clickable);
    EXPECT_NE(row(p.h, "x-off")->cursor().shape(), Qt::PointingHandCursor);
    p.h.click("pick-x-off");
    EXPECT_TRUE(p.h.app().picker.picks.empty());
}

TEST(PickerPage, TestingDisablesTestAndHidesUntick) {
    korv::Provider prov = listing({"bad-x", "good-y", "off-z"});
    prov.model_info["off-z"].off = true;
    Picker p(prov);
    // All the tests use the same path, so the handler tells them apart by the model in the request
    // body: ids starting with "bad" get a 400, the others a normal answer.
    p.h.provider().on_path("/v1/messages", [](const Recorded& r) {
        const std::string model = r.json().as_object().at("model").as_string().c_str();
        if (model.starts_with("bad")) return Reply::error(400, "Model not found.");
        return Reply::json(200, wire::anthropic_message(model, "OK"));
    });
    // The picks are written directly because a click cannot tick off-z. Such a write draws nothing
    // by itself, so notify has to follow.
    p.h.app().picker.picks = {"bad-x", "good-y", "off-z"};
    p.h.app().notify();
    p.h.settle();
    p.h.click("pick-test");

    EXPECT_EQ(p.h.text("pick-test"), "Testing\u2026");
    EXPECT_FALSE(p.h.enabled("pick-test"));
    EXPECT_FALSE(p.h.has("pick-drop"));
    // The summary counts the tests still open: 3 now, and 2 once bad-x has reported.
    EXPECT_EQ(p.h.text("picker-summary"), "\u00b7 testing 3\u2026");
    EXPECT_TRUE(p.h.texts("pick-good-y").contains("Testing\u2026"));

    ASSERT_TRUE(p.h.jobs().finish("pick-test:bad-x"));
    p.h.settle();
    EXPECT_EQ(p.h.text("picker-summary"), "\u00b7 testing 2\u2026");
    // One failure is known by now, but the untick button is held back until the last test has
    // reported.
    EXPECT_FALSE(p.h.has("pick-drop"));
    EXPECT_TRUE(p.h.texts("pick-bad-x").filter(QString::fromUtf8("\u2717 ")).size() == 1)
        << p.h.texts("pick-bad-x").join("|").toStdString();

    p.h.jobs().finish("pick-test:good-y");
    p.h.jobs().finish("pick-test:off-z");
    p.h.settle();
    // The model off the plan was tested and counts, but its row shows no result.
    EXPECT_EQ(p.h.text("picker-summary"), "\u00b7 tested: 2 work, 1 failed");
    EXPECT_TRUE(p.h.texts("pick-good-y").contains("\u2713 Works: OK"));
    // The comparison is with the whole list of texts, so a result beside the plan note would fail
    // here.
    EXPECT_EQ(p.h.texts("pick-off-z"), QStringList{"Not on your plan"});
    EXPECT_EQ(p.h.text("pick-drop"), "Untick failed (1)");
    EXPECT_EQ(p.h.text("pick-test"), "Test selected (3)");

    p.h.click("pick-drop");
    // Unticking takes bad-x out of the picks but leaves the test results alone, which is why the
    // summary still counts one failure and the button stays.
    EXPECT_EQ(p.h.app().picker.picks, (std::set<std::string>{"good-y", "off-z"}));
    EXPECT_EQ(p.h.text("picker-summary"), "\u00b7 tested: 2 work, 1 failed");
    EXPECT_TRUE(p.h.has("pick-drop"));
}

TEST(PickerPage, CancelGoesToProvidersAndReloadReads) {
    Picker p(listing({"a"}));
    // The reload from opening has to end first, as its button is off while one is running. The
    // count of 1 below is then the reload started by the click.
    p.h.jobs().finish_all(std::string("models:") + kId);
    p.h.settle();
    p.h.click("pick-reload");
    EXPECT_EQ(p.h.jobs().count(std::string("models:") + kId), 1u);
    EXPECT_FALSE(p.h.enabled("pick-reload"));
    p.h.click("pick-cancel");
    EXPECT_EQ(p.h.app().nav.page, Page::providers());
}

TEST(PickerPage, ModelNamedLikeAToolKeepsBothApart) {
    Picker p(listing({"save", "test"}));
    // A model called "save" gives its row the id "pick-save", which the save button has as well.
    // Naming the role picks out the row.
    p.h.click_role("pick-row", "pick-save");
    EXPECT_EQ(p.h.app().picker.picks, std::set<std::string>{"save"});
    EXPECT_EQ(p.h.app().nav.page, Page::picker(kId));
    p.h.click("pick-save");  // the button, not the row
    EXPECT_EQ(p.h.app().nav.page, Page::models());
}

TEST(PickerPage, EndToEndWithTheFakeProvider) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(provider(kId, "Brennock")).keys(kId, {"k-1"});
    o.fake_provider = true;
    // In pool mode jobs run on their own, so this test waits for what the page shows instead of
    // finishing jobs by name.
    o.jobs = JobMode::pool;
    AppHarness h(std::move(o));
    h.app().open_picker(kId);
    // The provider starts without models, so this row can only come from the list the fake
    // provider sent.
    ASSERT_TRUE(h.wait_until([&] { return h.has("pick-fake-small"); }));
    EXPECT_EQ(h.text("picker-status"), "2 of 2 shown \u00b7 0 selected");

    h.click("pick-fake-large");
    h.click("pick-fake-small");
    h.click("pick-test");
    // The summary is already there while tests run, so the wait is for its final text and not just
    // for its presence.
    ASSERT_TRUE(h.wait_until([&] { return h.has("picker-summary") && h.text("picker-summary") == "\u00b7 tested: 2 work, 0 failed"; }))
        << h.text("picker-summary").toStdString();
    EXPECT_EQ(h.text("pick-save"), "Use 2 models");
    h.click("pick-save");

    EXPECT_EQ(h.app().nav.page, Page::models());
    EXPECT_EQ(h.toasts(), QStringList{"Added 2 models. They're in Claude's and Codex's model lists."});
    const korv::Config saved = h.saved_config();
    ASSERT_EQ(saved.routes.size(), 2u);
    EXPECT_EQ(saved.routes[0].model, "fake-large");
    EXPECT_EQ(saved.routes[0].label, "Fake Large");
    // The tiers are those the family guess gives for "large" and "small" in an id.
    EXPECT_EQ(saved.routes[0].tier, korv::Tier::opus);
    EXPECT_EQ(saved.routes[1].model, "fake-small");
    EXPECT_EQ(saved.routes[1].tier, korv::Tier::haiku);
    // The config began without routes, so each new route is alone in its tier and becomes the
    // default there.
    EXPECT_TRUE(saved.routes[0].family_default);
    EXPECT_TRUE(saved.routes[1].family_default);
    // The live config and the saved one must agree, or the next start would show other routes than
    // this session.
    EXPECT_EQ(h.app().config()->routes, saved.routes);
    EXPECT_EQ(saved.providers.at(0).models, (std::vector<std::string>{"fake-large", "fake-small"}));
}

}  // namespace
}  // namespace korvane::test
