// The Providers screen: card texts, chips and buttons, the grid and the
// add card.
#include <gtest/gtest.h>

#include "providers_fixture.h"
#include "window/grid.h"

namespace korvane::test {
namespace {

TEST(ProviderCards, StatusChipsAndSwitchTable) {
    korv::Provider none =
        provider("nonenn", "Local", "http://localhost:11434/v1", korv::Kind::open_ai, korv::Auth::none);
    // Bearer access with no key stored is the case for the warning. The local provider above needs
    // no key, so the same lack would be no problem there.
    korv::Provider missing =
        provider("missin", "Missing", "https://m.example", korv::Kind::open_ai, korv::Auth::bearer);
    korv::Provider one = provider("oneone", "One", "https://one.example", korv::Kind::responses);
    korv::Provider three = provider("threee", "Three", "https://three.example");
    // An index past the last key wraps around: 4 modulo 3 keys is 1, so the card shows the second
    // key, "2/3".
    three.active = 4;
    korv::Provider chat = account_provider("chatgp", "Work", korv::OAuth::chat_gpt);
    // Index 1 is the second of the two accounts. It has no e-mail address, so the card shows
    // "acct-b".
    chat.active = 1;
    korv::Provider copilot = account_provider("copilo", "Copilot", korv::OAuth::copilot);
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(none)
                   .provider(missing)
                   .provider(one)
                   .provider(three)
                   .provider(chat)
                   .provider(copilot)
                   .keys("nonenn", {"stray-key-1", "stray-key-2"})
                   .keys("oneone", {"sk-one-0000000001"})
                   .keys("threee", {"sk-aaa-0000000001", "sk-bbb-0000000002", "sk-ccc-0000000003"});
    AppHarness h(o);
    store_accounts(h, "chatgp", {account("a@x.example", "acct-a", "plus"), account(std::nullopt, "acct-b")});
    h.click("nav-providers");

    struct Row {
        QString id;
        QString status;
        QString format;
        bool warning;
        QString warning_text;
        QString count;  // empty: no count chip
        bool switch_button;
    };
    // Keys are shown by their first five and last four characters, so "sk-one-0000000001" becomes
    // "sk-on…0001". The count chip and the switch button depend on the number of keys or accounts
    // and need at least two; "nonenn" has them although its status says that no key is needed.
    const std::vector<Row> rows = {
        {"nonenn", "No key needed", "OpenAI format", false, "", "2 keys", true},
        {"missin", "Key missing", "OpenAI format", true, "No key", "", false},
        {"oneone", QString::fromUtf8("Key sk-on\u20260001"), "Responses format", false, "", "", false},
        {"threee", QString::fromUtf8("Key 2/3 · sk-bb\u20260002"), "Anthropic format", false, "", "3 keys",
         true},
        {"chatgp", QString::fromUtf8("acct-b · 2/2"), "OAuth", false, "", "2 accounts", true},
        {"copilo", "Not signed in", "OAuth", true, "Sign in", "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id.toStdString());
        EXPECT_EQ(h.text("p-status-" + r.id), r.status);
        EXPECT_TRUE(h.text("p-chip-format-" + r.id).contains(r.format));
        // Presence is compared with the flag in both directions, so a warning on a card that
        // should have none fails as well.
        EXPECT_EQ(h.has("p-chip-warn-" + r.id), r.warning);
        if (r.warning) {
            EXPECT_TRUE(h.text("p-chip-warn-" + r.id).contains(r.warning_text));
        }
        EXPECT_EQ(h.has("p-chip-count-" + r.id), !r.count.isEmpty());
        if (!r.count.isEmpty()) {
            EXPECT_TRUE(h.text("p-chip-count-" + r.id).contains(r.count));
        }
        EXPECT_EQ(h.has("p-sw-" + r.id), r.switch_button);
        EXPECT_TRUE(h.enabled("p-edit-" + r.id));
        EXPECT_TRUE(h.enabled("p-models-" + r.id));
        EXPECT_EQ(h.text("p-models-" + r.id), "Models");
        EXPECT_TRUE(h.has("p-rm-" + r.id));
    }
    // Switch on the three-key card makes the one after the current first.
    h.click("p-sw-threee");
    // The start index counts from 0. The stored 4 stood for 1, the switch moves on to 2, and the
    // card shows that as "3/3".
    EXPECT_EQ(h.app().gateway.shared->key_start("threee"), 2u);
    EXPECT_EQ(h.text("p-status-threee"), QString::fromUtf8("Key 3/3 · sk-cc\u20260003"));
    h.click("p-sw-chatgp");
    // From the last of two accounts the switch goes round to the first, index 0.
    EXPECT_EQ(h.app().gateway.shared->key_start("chatgp"), 0u);
    EXPECT_EQ(h.text("p-status-chatgp"), QString::fromUtf8("a@x.example · 1/2"));
    // Cards in configuration order, then the add card.
    EXPECT_EQ(ids_matching(h, "p-card-", "p-card-.*"),
              (QStringList{"p-card-nonenn", "p-card-missin", "p-card-oneone", "p-card-threee",
                           "p-card-chatgp", "p-card-copilo"}));
    EXPECT_TRUE(h.has("add-provider-card"));
}

TEST(ProviderCards, NameHostLogoAndUsage) {
    korv::Provider p = provider("ab3x9q", "DeepSeek", "https://api.deepseek.example/anthropic");
    p.models = {"deepseek-chat"};
    korv::Provider q =
        provider("cd4y2r", "Mine", "http://localhost:8080/v1", korv::Kind::open_ai, korv::Auth::none);
    q.models = {"a", "b", "c"};
    // Both routes point to the second provider and at different models. The usage text counts
    // routes per provider, so one card says 2 and the other 0.
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(p)
                   .provider(q)
                   .route(route("r11111", "R1", "cd4y2r", "a"))
                   .route(route("r22222", "R2", "cd4y2r", "b"));
    AppHarness h(o);
    h.click("nav-providers");
    EXPECT_EQ(h.text("p-usage-ab3x9q"), QString::fromUtf8("1 model · used by 0"));
    EXPECT_EQ(h.text("p-usage-cd4y2r"), QString::fromUtf8("3 models · used by 2"));
    EXPECT_EQ(h.text("p-name-ab3x9q"), "DeepSeek");
    // The card drops the scheme and the path of the address but keeps a port, as "localhost:8080"
    // shows.
    EXPECT_EQ(h.text("p-host-ab3x9q"), "api.deepseek.example");
    EXPECT_EQ(h.text("p-host-cd4y2r"), "localhost:8080");
    EXPECT_EQ(logo_in(h.widget("p-card-ab3x9q")), "deepseek-color");
}

TEST(ProviderCards, LoadingShowsOnThatCardOnlyAndErrorStaysUntilAReadSucceeds) {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(provider("ab3x9q", "A", "https://a.example"))
                   .provider(provider("cd4y2r", "B", "https://b.example"));
    AppHarness h(o);
    h.click("nav-providers");
    auto& app = h.app();
    // No job runs here: the test writes the busy entry itself and calls notify to have it drawn.
    // The entry carries the provider id, which is how a single card can show the loading text.
    app.bg.busy.insert("models:ab3x9q");
    app.notify();
    h.settle();
    EXPECT_EQ(h.text("p-models-ab3x9q"), QString::fromUtf8("Loading\u2026"));
    // The button stays usable while the list loads, because it opens the picker and does not start
    // a read of its own.
    EXPECT_TRUE(h.enabled("p-models-ab3x9q"));
    EXPECT_EQ(h.text("p-models-cd4y2r"), "Models");

    app.bg.busy.clear();
    // The flag decides what is shown: the text of a failed read appears on its card, the text of a
    // good one does not.
    app.bg.results["models:ab3x9q"] = {false, "A said 500: boom"};
    app.bg.results["models:cd4y2r"] = {true, "fine"};
    app.notify();
    h.settle();
    EXPECT_EQ(h.text("p-error-ab3x9q"), "A said 500: boom");
    EXPECT_FALSE(h.has("p-error-cd4y2r"));
    // Passing ticks must not wear the error away, so it is checked again after three of them.
    h.tick(3);
    EXPECT_EQ(h.text("p-error-ab3x9q"), "A said 500: boom");

    // The card draws straight from the results, so taking the entry out and redrawing is enough to
    // clear the error.
    app.bg.results.erase("models:ab3x9q");
    app.notify();
    h.settle();
    EXPECT_FALSE(h.has("p-error-ab3x9q"));
}

// The -1 marks a missing grid. It differs from the 0 that toInt gives when the grid is there but
// has no such property.
int grid_columns(const AppHarness& h) {
    QWidget* grid = h.widget("providers-grid");
    return grid ? grid->property("columns").toInt() : -1;
}

TEST(ProviderCards, ColumnsFollowTheWindowWidth) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(provider("ab3x9q", "A", "https://a.example"));
    AppHarness h(o);
    h.click("nav-providers");
    EXPECT_EQ(grid_columns(h), 2);
    h.window()->resize(1700, 740);
    h.settle();
    // The expected value comes from the width the app itself recorded, so this checks that the
    // resize reached both the app and the grid. The plain 5 below pins the result, in case both
    // sides were off in the same way.
    EXPECT_EQ(grid_columns(h),
              app::providers_columns(h.app().nav.viewport_width));
    EXPECT_EQ(grid_columns(h), 5);
}

// Each click leaves the Providers screen, so the test goes back there before it tries the next
// button.
TEST(ProviderCards, ButtonsLeadToTheirScreens) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(provider("ab3x9q", "A", "https://a.example"));
    AppHarness h(o);
    h.click("nav-providers");
    EXPECT_EQ(h.text("add-provider"), "Add Provider");
    h.click("add-provider-card");
    EXPECT_EQ(h.app().nav.page, app::Page::gallery());
    h.click("nav-providers");
    h.click("p-edit-ab3x9q");
    EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::string("ab3x9q")));
    h.click("nav-providers");
    h.click("p-models-ab3x9q");
    EXPECT_EQ(h.app().nav.page, app::Page::picker("ab3x9q"));
}

TEST(ProviderCards, NoProviderShowsOnlyTheAddCard) {
    // The default harness has no provider in its config, which is the state of a first start.
    AppHarness h;
    h.click("nav-providers");
    EXPECT_TRUE(h.has("add-provider-card"));
    EXPECT_TRUE(h.texts("add-provider-card").contains("Add provider"));
    EXPECT_TRUE(h.texts("add-provider-card").contains("Paste an API key"));
    // The widgets of a provider card have ids that begin with "p-", while the add card's id does
    // not, so an empty list means that no card was drawn.
    EXPECT_TRUE(h.ids("p-").isEmpty());
}

}  // namespace
}  // namespace korvane::test
