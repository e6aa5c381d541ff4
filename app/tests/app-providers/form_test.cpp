// The API-key provider form: header texts, the rows shown, key inputs and
// the back, cancel and key-page buttons.
#include <QLineEdit>

#include <gtest/gtest.h>

#include "providers_fixture.h"
#include "screens/providers/catalog.h"

namespace korvane::test {
namespace {

// Opens the form with apply_preset for a new provider or open_provider_form for a stored one, then
// compares the form's fields with the rows the window shows. After such a direct call the tests
// run settle() before looking up widgets. The form's state, such as custom_url, kind, auth and the
// key inputs, lives in app().form and outlasts a redraw, so hidden rows keep their values.
const char* kPid = "ab3x9q";

// Stores the provider and its key under the same id, so opening kPid takes the edit path and not
// the one for an unknown id.
HarnessOptions one_provider(std::string base_url = "https://acme.example/v1") {
    HarnessOptions o;
    o.config =
        ConfigBuilder().provider(provider(kPid, "Acme", std::move(base_url))).keys(kPid, {"sk-acme-0001"});
    return o;
}

TEST(ProviderForm, HeaderAndCardTitleTable) {
    struct Row {
        const char* what;
        std::function<void(AppHarness&)> open;
        QString heading;
        QString card_title;
        bool get_key;
    };
    const QString or_host = QString::fromUtf8(std::string(std::string_view(app::PRESETS[1].base_url)))
                                .section("://", 1)
                                .section('/', 0, 0);
    const std::vector<Row> rows = {
        {"new from a preset", [](AppHarness& h) { h.app().apply_preset(1); },
         "Add OpenRouter | " + or_host + " · paste your API key below.", "Your key", true},
        {"editing", [](AppHarness& h) { h.app().open_provider_form(kPid); },
         "Edit Acme | acme.example · paste your API key below.", "Settings", false},
        {"blank name",
         [](AppHarness& h) {
             // Spaces count as no name, so the title falls back to Custom provider, while the host
             // and the key button still come from preset 1.
             h.app().apply_preset(1);
             h.app().form.name_input->setText("   ");
         },
         "Add Custom provider | " + or_host + " · paste your API key below.", "Your key", true},
        {"custom", [](AppHarness& h) { h.app().apply_preset(57); },
         "Add Custom provider | Paste the provider's URL and key.", "Your key", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new window for each row, since the form would otherwise carry the name and address of
        // the row before.
        AppHarness h(one_provider());
        r.open(h);
        h.settle();
        EXPECT_EQ(heading(h), r.heading);
        EXPECT_EQ(h.text("form-card-title"), r.card_title);
        EXPECT_EQ(h.has("get-key"), r.get_key);
        EXPECT_TRUE(h.has("form-back"));
    }
}

TEST(ProviderForm, NameTypedShowsAtTheNextRedrawOnly) {
    AppHarness h;
    h.app().apply_preset(57);
    h.settle();
    h.type("name-input", "Acme");
    // Typing changes the input but does not redraw the page, so the heading is still the one built
    // from the empty name.
    EXPECT_EQ(heading(h), "Add Custom provider | Paste the provider's URL and key.");
    h.click("p-advanced");  // any redraw
    EXPECT_TRUE(heading(h).startsWith("Add Acme | "));
}

TEST(ProviderForm, RowsByAdvancedAndKeyStyle) {
    struct Row {
        bool custom_url;
        korv::Auth auth;
        QStringList rows;
    };
    // The name row is in each case and the keys row follows auth alone. The other four rows appear
    // together with custom_url, so None under advanced settings drops just row-keys from the full
    // list.
    const std::vector<Row> table = {
        {false, korv::Auth::none, {"row-name"}},
        {false, korv::Auth::bearer, {"row-name", "row-keys"}},
        {true,
         korv::Auth::bearer,
         {"row-name", "row-format", "row-base-url", "row-auth", "row-keys", "row-headers"}},
        {true, korv::Auth::none, {"row-name", "row-format", "row-base-url", "row-auth", "row-headers"}},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(QString("%1 %2").arg(r.custom_url).arg(static_cast<int>(r.auth)).toStdString());
        AppHarness h;
        // Preset 54 comes with Auth none and preset 1 with bearer, so the preset supplies the auth
        // of the row. custom_url is then set by hand, and notify() asks for the redraw that shows
        // it.
        h.app().apply_preset(r.auth == korv::Auth::none ? 54 : 1);
        h.app().form.custom_url = r.custom_url;
        h.app().notify();
        h.settle();
        // Comparing whole lists checks the order of the rows from top to bottom as well as their
        // presence.
        EXPECT_EQ(h.ids("row-"), r.rows);
        EXPECT_EQ(h.has("kind-0"), r.custom_url);
        EXPECT_EQ(h.has("auth-2"), r.custom_url);
        EXPECT_EQ(h.has("add-key"), r.auth != korv::Auth::none);
        EXPECT_EQ(h.text("p-advanced"),
                  r.custom_url ? "Hide advanced settings" : "Advanced settings (URL, format, headers)");
        EXPECT_TRUE(h.has("save-provider"));
        EXPECT_TRUE(h.has("cancel-provider"));
    }
}

TEST(ProviderForm, SegmentedOptionsSetTheFormOnly) {
    AppHarness h;
    h.app().apply_preset(57);
    h.settle();
    // The Custom preset starts as open_ai, so this click is a real change, and the help text under
    // the URL has to follow the new format.
    h.click("kind-2");
    EXPECT_EQ(h.app().form.kind, korv::Kind::responses);
    EXPECT_TRUE(h.shows("Up to the version: Korvane adds /responses. Example: https://api.openai.com/v1"));
    // Counted after the first click has been handled, so a higher number later can only come from
    // clicking the same option again.
    const auto renders = h.app().renders();
    h.click("kind-2");  // already chosen: redraws, changes nothing
    EXPECT_EQ(h.app().form.kind, korv::Kind::responses);
    EXPECT_GT(h.app().renders(), renders);
    h.click("kind-0");
    EXPECT_EQ(h.app().form.kind, korv::Kind::anthropic);

    // Hiding the advanced rows keeps what they hold.
    h.click("p-advanced");
    EXPECT_FALSE(h.has("kind-0"));
    EXPECT_EQ(h.app().form.kind, korv::Kind::anthropic);
    EXPECT_TRUE(h.app().config()->providers.empty()) << "nothing is saved before Save";
}

TEST(ProviderForm, KeyStyleNoneHidesTheKeysAndBringsThemBack) {
    AppHarness h;
    h.app().apply_preset(57);
    h.settle();
    h.type("key-input-0", "sk-typed");
    // auth-2 is None here. The key inputs leave the window but their text stays in the form, which
    // is why auth-1 brings sk-typed back without any typing.
    h.click("auth-2");
    EXPECT_FALSE(h.has("key-input-0"));
    EXPECT_FALSE(h.has("add-key"));
    h.click("auth-1");
    EXPECT_EQ(h.text("key-input-0"), "sk-typed");
}

TEST(ProviderForm, KeyInputsAreMaskedWithTheirOwnToggle) {
    AppHarness h;
    h.app().apply_preset(57);
    h.settle();
    h.click("add-key");
    auto* first = h.find<QLineEdit>("key-input-0");
    auto* second = h.find<QLineEdit>("key-input-1");
    // Both pointers are used right below, so a missing input has to end the test here.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->echoMode(), QLineEdit::Password);
    EXPECT_EQ(second->echoMode(), QLineEdit::Password);
    h.click("key-reveal-0");
    EXPECT_EQ(first->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(second->echoMode(), QLineEdit::Password);
    h.click("p-advanced");  // a rebuild keeps each input's own state
    // Looked up by name again instead of through first and second, so the check covers the inputs
    // the window shows after the rebuild.
    EXPECT_EQ(h.find<QLineEdit>("key-input-0")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(h.find<QLineEdit>("key-input-1")->echoMode(), QLineEdit::Password);
}

TEST(ProviderForm, RemovingTheFirstOfThreeKeysRenumbers) {
    AppHarness h;
    h.app().apply_preset(57);
    h.settle();
    // A single key has neither a remove button nor the text about moving to the next key; both
    // need at least two inputs.
    EXPECT_FALSE(h.has("rm-key-0"));
    EXPECT_FALSE(h.shows("If one key hits its limit, Korvane moves to the next one."));
    h.click("add-key");
    h.click("add-key");
    h.type("key-input-0", "k0");
    h.type("key-input-1", "k1");
    h.type("key-input-2", "k2");
    EXPECT_EQ(h.ids("rm-key-"), (QStringList{"rm-key-0", "rm-key-1", "rm-key-2"}));
    EXPECT_TRUE(h.shows("If one key hits its limit, Korvane moves to the next one."));

    // The number in an id is a position, not a lasting name. Taking out k0 moves k1 to 0 and k2 to
    // 1, and key-input-2 is gone.
    h.click("rm-key-0");
    EXPECT_EQ(h.ids("rm-key-"), (QStringList{"rm-key-0", "rm-key-1"}));
    EXPECT_EQ(h.text("key-input-0"), "k1");
    EXPECT_EQ(h.text("key-input-1"), "k2");
    EXPECT_FALSE(h.has("key-input-2"));

    // Position 1 now holds k2, so k1 is left alone and the remove button and the text about
    // several keys disappear again.
    h.click("rm-key-1");
    EXPECT_EQ(h.text("key-input-0"), "k1");
    EXPECT_FALSE(h.has("rm-key-0"));
    EXPECT_FALSE(h.shows("If one key hits its limit, Korvane moves to the next one."));
    // The last input stays, whatever asks.
    h.app().remove_key_field(0);
    EXPECT_EQ(h.app().form.key_inputs.size(), 1u);
}

TEST(ProviderForm, BackAndCancelTargets) {
    // Both buttons must lead to the same places: a new form returns to the gallery, an edited
    // provider to the list of providers.
    for (const char* button : {"form-back", "cancel-provider"}) {
        SCOPED_TRACE(button);
        AppHarness h(one_provider());
        h.app().open_gallery();
        h.settle();
        // The search text still matches OpenRouter, so its tile gal-1 stays there to be clicked,
        // and there is something for the return to clear.
        h.type("catalog-search", "open");
        h.click("gal-1");
        h.click(button);
        EXPECT_EQ(h.app().nav.page, app::Page::gallery());
        EXPECT_EQ(h.text("catalog-search"), "");

        // The same window is used again on purpose of the check: the gallery as the earlier return
        // target must not carry over to an edited provider.
        h.app().open_provider_form(kPid);
        h.settle();
        h.click(button);
        EXPECT_EQ(h.app().nav.page, app::Page::providers());
    }
}

TEST(ProviderForm, GetKeyOpensThePresetsKeyPage) {
    AppHarness h;
    h.app().apply_preset(1);
    h.settle();
    h.click("get-key");
    // Comparing the whole list shows that one click opens exactly one address, the preset's own
    // key page.
    EXPECT_EQ(h.platform().urls(),
              std::vector<std::string>{std::string(std::string_view(app::PRESETS[1].key_url))});
}

TEST(ProviderForm, OpeningAStoredProvider) {
    struct Row {
        const char* what;
        std::string base_url;
        bool custom_url;
    };
    // An address equal to a catalog one opens with the advanced rows closed. The comparison is
    // exact, so preset 1's address with one more slash already counts as the user's own and opens
    // them.
    const std::vector<Row> rows = {
        {"catalog address", std::string(std::string_view(app::PRESETS[1].base_url)), false},
        {"trailing slash", std::string(std::string_view(app::PRESETS[1].base_url)) + "/", true},
        {"own address", "https://acme.example/v1", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        korv::Provider p = provider(kPid, "Acme", r.base_url, korv::Kind::responses, korv::Auth::bearer);
        // The second header has an empty value. It must appear as "b=" in the text, since a bare
        // "b" would be dropped when the text is parsed again.
        p.headers = {{"a", "1"}, {"b", ""}};
        HarnessOptions o;
        o.config = ConfigBuilder().provider(p).keys(kPid, {"k1", "k2", "k3"});
        AppHarness h(o);
        h.app().open_provider_form(kPid);
        h.settle();
        const auto& f = h.app().form;
        EXPECT_EQ(f.custom_url, r.custom_url);
        EXPECT_EQ(f.name_input->text(), "Acme");
        EXPECT_EQ(f.headers_input->text(), "a=1; b=");
        EXPECT_EQ(f.kind, korv::Kind::responses);
        EXPECT_EQ(f.auth, korv::Auth::bearer);
        // Ends the row here when keys are missing, because key_inputs[2] below needs all three.
        // The stored order is kept, so k3 is last.
        ASSERT_EQ(f.key_inputs.size(), 3u);
        EXPECT_EQ(f.key_inputs[2]->text(), "k3");
        // A stored provider gets the plain placeholder in all three rows, the catalog address
        // included.
        EXPECT_EQ(f.key_inputs[0]->placeholderText(), "API key");
        EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::string(kPid)));
    }
}

TEST(ProviderForm, UnknownIdOpensAnEmptyFormThatKeepsTheId) {
    // Preset 1 and the added key leave a name, a key page and two inputs in the form, so the call
    // for the unknown id has something to clear.
    AppHarness h(one_provider());
    h.app().apply_preset(1);
    h.settle();
    h.click("add-key");
    h.app().open_provider_form(std::string("gone42"));
    h.settle();
    // The id stays in the page although no provider has it, so the form counts as editing and its
    // card is titled Settings, not Your key.
    EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::string("gone42")));
    EXPECT_EQ(h.app().form.name_input->text(), "");
    EXPECT_EQ(h.app().form.key_inputs.size(), 1u);
    EXPECT_EQ(h.app().form.key_inputs[0]->text(), "");
    EXPECT_EQ(h.app().form.key_url, "");
    EXPECT_EQ(h.text("form-card-title"), "Settings");
}

}  // namespace
}  // namespace korvane::test
