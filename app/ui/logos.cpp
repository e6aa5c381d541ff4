/*
 * Picks a provider's logo and draws its tile, with a letter in place of the logo when none is
 * known. logo_for() turns an account type, or the name and base URL, into a logo name;
 * provider_logo() turns that name into an SVG path, or falls back to initial_of() when given none.
 * host_of() stands apart and cuts text without validating the URL.
 */
#include "ui/logos.h"

#include <QHBoxLayout>
#include <QPainter>
#include <cmath>

#include "assets/assets.h"
#include "theme/palettes.h"
#include "ui/controls.h"
#include "ui/widgets/frames.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/text_label.h"

namespace korvane::app {

// Order matters because the search stops at the first hit: a provider named "Groq" with the path
// "/openai/v1" matches "groq" before "openai" is tried. Needles must be lower case, as the text is
// lower-cased and the search is case-sensitive. The size 42 is repeated in the header's
// declaration and has to change with it.
const std::array<std::pair<std::string_view, std::string_view>, 42> LOGO_RULES = {{
    {"openrouter", "openrouter"},
    {"deepseek", "deepseek-color"},
    {"groq", "groq"},
    {"nvidia", "nvidia-color"},
    {"ollama", "ollama"},
    {":11434", "ollama"},
    {"lmstudio", "lmstudio"},
    {"lm studio", "lmstudio"},
    {":1234", "lmstudio"},
    {"gemini", "gemini-color"},
    {"generativelanguage", "gemini-color"},
    {"vertex", "vertexai-color"},
    {"mistral", "mistral-color"},
    {"together", "together-color"},
    {"fireworks", "fireworks-color"},
    // A bare "x.ai" would also match "zenmux.ai".
    {"api.x.ai", "xai"},
    {"grok", "xai"},
    {"githubcopilot", "githubcopilot"},
    {"copilot", "githubcopilot"},
    {"dashscope", "qwen-color"},
    {"qwen", "qwen-color"},
    {"aliyun", "alibabacloud-color"},
    {"moonshot", "kimi-color"},
    {"kimi", "kimi-color"},
    {"minimax", "minimax-color"},
    {"cerebras", "cerebras-color"},
    {"huggingface", "huggingface-color"},
    {"deepinfra", "deepinfra-color"},
    {"siliconflow", "siliconcloud-color"},
    {"novita", "novita-color"},
    {"api.z.ai", "zai"},
    {"bigmodel", "zai"},
    {"azure", "azure-color"},
    {"bedrock", "bedrock-color"},
    {"cloudflare", "cloudflare-color"},
    {"cohere", "cohere-color"},
    {"sambanova", "sambanova-color"},
    {"nebius", "nebius"},
    {"vercel", "vercel"},
    {"anthropic", "anthropic"},
    {"openai", "openai"},
    {"chatgpt", "openai"},
}};

std::optional<std::string_view> logo_for(std::string_view name, std::string_view base_url,
                                         std::optional<korv::OAuth> account) {
  if (account == korv::OAuth::chat_gpt) return "openai";
  if (account == korv::OAuth::copilot) return "githubcopilot";
  // The space stops the end of the name and the start of the URL from running together: "gr" and
  // "oq" do not match "groq".
  const QString text = (qs(name) + ' ' +
                        qs(base_url))
                           .toLower();
  for (const auto& [needle, logo] : LOGO_RULES) {
    if (text.contains(QLatin1String(needle.data(), qsizetype(needle.size())))) {
      // A matching rule whose logo is not available ends the search with none; later rules are not
      // tried.
      if (!is_logo(logo)) return std::nullopt;
      return logo;
    }
  }
  return std::nullopt;
}

QString initial_of(std::string_view name) {
  const QString trimmed = qs(name).trimmed();
  if (trimmed.isEmpty()) return "?";
  // One character, surrogate pairs kept whole.
  const int len = trimmed.front().isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
  return trimmed.left(len).toUpper();
}

QWidget* provider_logo(float size, std::optional<std::string_view> logo, std::string_view name, const QString& id) {
  const auto& p = theme::current();
  auto* tile = new ui::CardFrame({theme::rgb(p.inset), theme::rgb(p.border), 0.26 * size});
  tile->setObjectName(id);
  // The tile takes whole pixels, while the icon and letter scale from the unrounded size: 22.5
  // gives a 23 px tile and a 13.5 px icon.
  const int side = int(std::lround(size));
  tile->setFixedSize(side, side);
  auto* layout = new QHBoxLayout(tile);
  layout->setContentsMargins(0, 0, 0, 0);
  const QString chosen = logo ? qs(*logo) : QString();
  tile->setProperty("logo", chosen);
  if (logo) {
    const QString path = "logos/" + chosen + ".svg";
    const bool colour = chosen.endsWith("-color");
    layout->addWidget(new ui::IconWidget(path, 0.6 * size, colour ? QColor() : theme::rgb(p.text)), 0,
                      Qt::AlignCenter);
  } else {
    auto* letter = new ui::TextLabel(initial_of(name), {0.44 * size, 700, theme::rgb(p.accent), false});
    letter->setObjectName(id + "-initial");
    letter->setAlignment(Qt::AlignCenter);
    layout->addWidget(letter, 0, Qt::AlignCenter);
  }
  return tile;
}

std::string host_of(std::string_view url) {
  std::string_view rest = url;
  if (auto at = url.find("://"); at != std::string_view::npos) {
    rest = url.substr(at + 3);
    if (auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return std::string(rest);
}

}  // namespace korvane::app
