// The provider gallery: tiles, search while typing, and filling the form
// from a catalog row.
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "providers_fixture.h"
#include "screens/providers/catalog.h"

namespace korvane::test {
namespace {

// Drives the gallery in a harness window: opens it, types into the search, clicks tiles and reads
// back ids, texts and form fields. A tile's id is "gal-" plus its index in PRESETS, so the ids
// left after a search name catalog rows, not screen positions. The digits-only pattern keeps
// "gal-section" and "gal-back" out of the tile list. The preset tests reach the form by a tile
// click or a direct apply_preset call, then compare the form's state with the chosen row.
QStringList tiles(const AppHarness& h) { return ids_matching(h, "gal-", "gal-\\d+"); }

TEST(GalleryScreen, AllTilesThenSearchKeepsFocusWhileTyping) {
    AppHarness h;
    h.app().open_gallery();
    h.settle();
    EXPECT_EQ(tiles(h).size(), 58);
    EXPECT_EQ(h.text("gal-section"), "API key providers (58)");
    EXPECT_TRUE(h.has("gal-back"));

    h.type("catalog-search", "de");
    ASSERT_EQ(focused_name(), "catalog-search");
    // Each key rebuilds the page; the search field keeps focus and cursor.
    QTest::keyClicks(QApplication::focusWidget(), "EP");
    h.settle();
    EXPECT_EQ(focused_name(), "catalog-search");
    auto* search = h.find<QLineEdit>("catalog-search");
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->text(), "deEP");
    EXPECT_EQ(search->cursorPosition(), 4);
    // Upper and lower case are treated alike, and Custom (row 57) stays although "deep" is not in
    // its name.
    EXPECT_EQ(tiles(h), (QStringList{"gal-3", "gal-14", "gal-57"}));
    EXPECT_EQ(h.text("gal-section"), "API key providers (3)");

    h.type("catalog-search", "zzz");
    // With no real match Custom is still offered, and the section title counts it.
    EXPECT_EQ(tiles(h), QStringList{"gal-57"});
    EXPECT_EQ(h.text("gal-section"), "API key providers (1)");
}

TEST(GalleryScreen, TilesShowLogoHostAndLocalChip) {
    AppHarness h;
    h.app().open_gallery();
    h.settle();
    EXPECT_EQ(logo_in(h.widget("gal-3")), "deepseek-color");
    EXPECT_EQ(logo_in(h.widget("gal-54")), "ollama");
    EXPECT_TRUE(h.texts("gal-54").contains("Local"));
    EXPECT_TRUE(h.texts("gal-54").contains("localhost:11434"));
    // A hosted row is the counter-check: the chip must depend on the row.
    EXPECT_FALSE(h.texts("gal-1").contains("Local"));
    EXPECT_TRUE(h.texts("gal-57").contains("Any URL, Anthropic or OpenAI format"));
    EXPECT_TRUE(h.texts("gal-57").contains("Custom"));
}

TEST(GalleryScreen, EveryEntryStartsWithAnEmptySearchAndBackGoesToProviders) {
    AppHarness h;
    h.app().open_gallery();
    h.settle();
    h.type("catalog-search", "groq");
    h.click("gal-back");
    EXPECT_EQ(h.app().nav.page, app::Page::providers());
    h.click("add-provider");
    EXPECT_EQ(h.app().nav.page, app::Page::gallery());
    // The field and the filter must both be reset. An empty field above a list still filtered by
    // "groq" would fail the tile count below.
    EXPECT_EQ(h.text("catalog-search"), "");
    EXPECT_EQ(tiles(h).size(), 58);
}

struct PresetCase {
    const char* what;
    std::size_t index;
    QString name;
    QString base_url;
    bool custom_url;
    korv::Kind kind;
    korv::Auth auth;
    bool keys_row;
};

TEST(ApplyPreset, Table) {
    const auto& presets = app::PRESETS;
    // The hinted row reads its name and URL from the catalog, so editing that entry does not break
    // the test. Index 58 is the first one past the end.
    const std::vector<PresetCase> rows = {
        {"custom", 57, "", "", true, korv::Kind::open_ai, korv::Auth::bearer, true},
        {"hinted", 1, QString::fromUtf8(std::string(std::string_view(presets[1].name))),
         QString::fromUtf8(std::string(std::string_view(presets[1].base_url))), false, korv::Kind::open_ai,
         korv::Auth::bearer, true},
        {"ollama", 54, "Ollama", "http://localhost:11434/v1", false, korv::Kind::open_ai, korv::Auth::none,
         false},
        {"past the end", 58, "", "", false, korv::Kind::anthropic, korv::Auth::x_api_key, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        AppHarness h;
        // Leftovers of an earlier form must not survive.
        h.app().form.name_input->setText("old");
        h.app().form.custom_url = true;
        // No tile exists past the end, so that row calls apply_preset itself.
        if (r.index < presets.size()) {
            h.app().open_gallery();
            h.settle();
            h.click(QString("gal-%1").arg(r.index));
        } else {
            h.app().apply_preset(r.index);
            h.settle();
        }
        const auto& f = h.app().form;
        EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::nullopt));
        EXPECT_EQ(f.name_input->text(), r.name);
        EXPECT_EQ(f.base_url_input->text(), r.base_url);
        EXPECT_EQ(f.custom_url, r.custom_url);
        EXPECT_EQ(f.kind, r.kind);
        EXPECT_EQ(f.auth, r.auth);
        // With Auth none the keys row is hidden, yet the form still holds one key input, as the
        // size check below shows.
        EXPECT_EQ(h.has("add-key"), r.keys_row);
        EXPECT_EQ(h.has("key-input-0"), r.keys_row);
        ASSERT_EQ(f.key_inputs.size(), 1u);
        // The bounds check keeps index 58 from reading past the catalog.
        const std::string hint =
            r.index < presets.size() ? std::string(std::string_view(presets[r.index].key_hint)) : "";
        const QString placeholder =
            hint.empty() ? QString("API key") : QString("API key (%1)").arg(QString::fromStdString(hint));
        EXPECT_EQ(f.key_inputs[0]->placeholderText(), placeholder);
        // A key field added later must carry the same placeholder as the first. f is a reference,
        // so it sees the new input.
        if (r.keys_row) {
            h.click("add-key");
            ASSERT_EQ(f.key_inputs.size(), 2u);
            EXPECT_EQ(f.key_inputs[1]->placeholderText(), placeholder);
        }
        // Rows 0 to 56 offer the link, Ollama included although it needs no key; Custom and the
        // blank form do not.
        EXPECT_EQ(h.has("get-key"), r.index < 57);
    }
}

TEST(ApplyPreset, HintedRowsNameTheirHintInTheKeysRow) {
    AppHarness h;
    // Searching for the first row with a hint keeps the test independent of the catalog's order.
    std::size_t hinted = 0;
    while (std::string_view(app::PRESETS[hinted].key_hint).empty()) ++hinted;
    h.app().apply_preset(hinted);
    h.settle();
    const QString hint = QString::fromUtf8(std::string(std::string_view(app::PRESETS[hinted].key_hint)));
    EXPECT_TRUE(hint.endsWith(QString::fromUtf8("\u2026")));
    EXPECT_TRUE(h.shows("Saved in the Keychain. Looks like " + hint));
}

}  // namespace
}  // namespace korvane::test
