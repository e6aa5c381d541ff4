/*
 * Checks how a provider gets its picture: logo_for chooses a logo from the name, the address and
 * an optional account, and provider_logo draws that logo or, without one, the initial of the name.
 * The choice is tested first as plain data, over the built-in presets and then over hand-picked
 * cases, and after that the finished tiles are searched for their icon or letter. The tests have
 * no fixture, so those that build tiles apply a palette themselves before creating a widget.
 * host_of, which cuts the host out of an address, is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <memory>

#include "assets/assets.h"
#include "screens/providers/catalog.h"
#include "theme/palettes.h"
#include "theme/theme.h"
#include "ui/logos.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/text_label.h"

using namespace korvane;
using app::logo_for;
using app::PRESETS;

namespace {

// Gives a missing logo a printable name, so the tables can list it like any other result.
// Returning std::string also makes EXPECT_EQ compare text with the tables' const char*, not two
// pointers.
std::string chosen(std::optional<std::string_view> logo) { return logo ? std::string(*logo) : "(none)"; }

}  // namespace

TEST(Logos, OnePerPreset) {
  // Vendor needles are tried before "anthropic", "openai" and "chatgpt".
  const char* expected[58] = {
      "(none)",            "openrouter",        "anthropic",       "deepseek-color",   "openai",
      "groq",              "nvidia-color",      "gemini-color",    "xai",              "mistral-color",
      "mistral-color",     "cerebras-color",    "together-color",  "fireworks-color",  "deepinfra-color",
      "siliconcloud-color", "novita-color",     "huggingface-color", "kimi-color",     "kimi-color",
      "minimax-color",     "zai",               "zai",             "qwen-color",       "qwen-color",
      "qwen-color",        "cohere-color",      "sambanova-color", "nebius",           "vercel",
      "bedrock-color",     "ollama",            "(none)",          "(none)",           "(none)",
      "(none)",            "(none)",            "(none)",          "(none)",           "(none)",
      "(none)",            "(none)",            "(none)",          "(none)",           "(none)",
      "(none)",            "(none)",            "(none)",          "(none)",           "(none)",
      "(none)",            "(none)",            "(none)",          "(none)",           "ollama",
      "lmstudio",          "(none)",            "(none)",
  };
  // expected is read by preset position, so a preset added, removed or moved needs the same change
  // in that table.
  for (std::size_t i = 0; i < PRESETS.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + " " + std::string(PRESETS[i].name));
    // No account is passed, so the name and address alone decide.
    EXPECT_EQ(chosen(logo_for(PRESETS[i].name, PRESETS[i].base_url, std::nullopt)), expected[i]);
  }
}

TEST(Logos, RulesTable) {
  struct Case {
    const char* name;
    const char* url;
    // An account outranks both name and address: the Groq row with a Copilot account gets the
    // Copilot logo.
    std::optional<korv::OAuth> account;
    const char* logo;
  };
  // The two "My box" rows differ in their port alone, so 11434 is what selects ollama. The Azure
  // row also contains "openai" and must still get the Azure logo, and "DEEPSEEK" shows that letter
  // case does not matter.
  const Case cases[] = {
      {"Azure OpenAI", "https://my.openai.azure.com/openai", std::nullopt, "azure-color"},
      {"OpenRouter", "https://openrouter.ai/api/v1", std::nullopt, "openrouter"},
      {"My box", "http://10.0.0.2:11434/v1", std::nullopt, "ollama"},
      {"My box", "http://10.0.0.2:8080/v1", std::nullopt, "(none)"},
      {"GitHub Copilot", "", std::nullopt, "githubcopilot"},
      {"LM Studio", "http://127.0.0.1:9999/v1", std::nullopt, "lmstudio"},
      {"Anything", "https://example.test", korv::OAuth::chat_gpt, "openai"},
      {"Groq", "https://api.groq.com/openai/v1", korv::OAuth::copilot, "githubcopilot"},
      // A custom Kimi at an Anthropic-style path keeps the Kimi logo.
      {"Kimi", "https://api.moonshot.ai/anthropic", std::nullopt, "kimi-color"},
      {"My proxy", "https://proxy.test/anthropic", std::nullopt, "anthropic"},
      {"ZenMux", "https://zenmux.ai/api/v1", std::nullopt, "(none)"},
      {"", "", std::nullopt, "(none)"},
      {"DEEPSEEK", "", std::nullopt, "deepseek-color"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.url);
    EXPECT_EQ(chosen(logo_for(c.name, c.url, c.account)), c.logo);
  }
  for (const auto& [needle, logo] : app::LOGO_RULES) {
    // An empty needle is found in any text, so such a rule would match every provider that reached
    // it.
    EXPECT_FALSE(needle.empty());
    // Each rule must name a logo that is_logo knows; a misspelt one would otherwise surface as a
    // tile without its picture.
    EXPECT_TRUE(is_logo(logo)) << logo;
  }
}

TEST(Logos, Initials) {
  struct Case {
    const char* name;
    const char* initial;
  };
  // A blank name gives "?", leading spaces are skipped, and uppercasing may lengthen the result,
  // as "ß" becomes "SS". The last name starts with a character that takes two UTF-16 units in a
  // QString, so taking one unit would cut it in half. Its literal is split because "bc" would
  // otherwise be read as more hex digits of the escape.
  for (const Case& c : {Case{"", "?"}, Case{"   ", "?"}, Case{"ßeta", "SS"}, Case{" x", "X"},
                        Case{"openrouter", "O"}, Case{"\xF0\x9D\x90\x80" "bc", "\xF0\x9D\x90\x80"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::initial_of(c.name), QString::fromUtf8(c.initial));
  }
}

TEST(Logos, TileShowsTheChosenLogoOrTheInitial) {
  theme::apply("slate");
  std::unique_ptr<QWidget> colour(app::provider_logo(40, "deepseek-color", "DeepSeek"));
  EXPECT_EQ(colour->property("logo").toString(), "deepseek-color");
  EXPECT_EQ(colour->size(), QSize(40, 40));
  auto* icon = colour->findChild<ui::IconWidget*>();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->path(), "logos/deepseek-color.svg");
  // An invalid colour stands for "do not tint". The one-colour groq logo below gets the palette's
  // text colour instead.
  EXPECT_FALSE(icon->colour().isValid());  // its own colours
  // The icon takes 0.6 of the tile: 0.6 * 40 = 24.
  EXPECT_DOUBLE_EQ(icon->icon_size(), 24);

  std::unique_ptr<QWidget> mono(app::provider_logo(40, "groq", "Groq"));
  icon = mono->findChild<ui::IconWidget*>();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->colour(), theme::rgb(theme::current().text));
  // The palette changes before the next tile is built, and the expected colour is looked up again,
  // so a colour fixed to the dark palette would fail.
  theme::apply("light");
  std::unique_ptr<QWidget> mono_light(app::provider_logo(40, "groq", "Groq"));
  EXPECT_EQ(mono_light->findChild<ui::IconWidget*>()->colour(), theme::rgb(theme::current().text));

  std::unique_ptr<QWidget> none(app::provider_logo(44, std::nullopt, " straße"));
  EXPECT_EQ(none->property("logo").toString(), "");
  EXPECT_EQ(none->findChild<ui::IconWidget*>(), nullptr);
  EXPECT_EQ(none->objectName(), "provider-logo");
  // The letter's name is the tile's own name plus "-initial"; with no id given, the tile is called
  // "provider-logo".
  auto* letter = none->findChild<ui::TextLabel*>("provider-logo-initial");
  ASSERT_NE(letter, nullptr);
  EXPECT_EQ(letter->text(), "S");
  // The letter scales with the tile: 0.44 * 44 = 19.36 px.
  EXPECT_DOUBLE_EQ(letter->style().size, 0.44 * 44);
  EXPECT_EQ(letter->style().weight, 700);
  EXPECT_EQ(letter->style().colour, theme::rgb(theme::current().accent));
}

TEST(Logos, ATileNamesItsPartsAfterItsOwnId) {
  theme::apply("slate");
  // Two tiles with different ids stand for cards on one page. If their letters shared a name, a
  // search by name from the page could not tell them apart.
  std::unique_ptr<QWidget> a(app::provider_logo(30, std::nullopt, "Quillon", "hub-card-0-logo"));
  std::unique_ptr<QWidget> b(app::provider_logo(30, std::nullopt, "Brennock", "hub-card-1-logo"));
  EXPECT_EQ(a->objectName(), "hub-card-0-logo");
  EXPECT_EQ(b->objectName(), "hub-card-1-logo");
  ASSERT_NE(a->findChild<ui::TextLabel*>("hub-card-0-logo-initial"), nullptr);
  ASSERT_NE(b->findChild<ui::TextLabel*>("hub-card-1-logo-initial"), nullptr);
  EXPECT_EQ(a->findChild<ui::TextLabel*>("hub-card-0-logo-initial")->text(), "Q");
  std::unique_ptr<QWidget> logo(app::provider_logo(30, "groq", "Groq", "p-logo-x"));
  // findChildren goes through all levels, so a nested part still carrying the default name would
  // be caught too. Parts without a name are allowed.
  for (QObject* part : logo->findChildren<QObject*>()) {
    EXPECT_TRUE(part->objectName().isEmpty() || part->objectName().startsWith("p-logo-x"))
        << part->objectName().toStdString();
  }
}

TEST(Logos, HostOf) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c : {Case{"https://h:1/p", "h:1"}, Case{"https://api.x.ai/v1", "api.x.ai"},
                        Case{"h/p", "h"}, Case{"h", "h"}, Case{"", ""},
                        Case{"http://localhost:11434/v1", "localhost:11434"},
                        Case{"a://b://c/d", "b"}, Case{"https://", ""}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(app::host_of(c.url), c.host);
  }
}
