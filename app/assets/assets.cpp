/*
 * Serves embedded SVG files by path. A request is tried against the logo table first and otherwise
 * goes to the icon source; both end in resource_bytes, which registers the resources before it
 * reads. An unknown path is answered with no bytes rather than a failure, so callers check the
 * result and then the optional inside it.
 */
#include "assets/assets.h"

#include <QDirIterator>
#include <QResource>
#include <algorithm>

#include "assets/resources.h"

namespace korvane {

const std::array<std::string_view, 32> LOGOS = {
    "alibabacloud-color", "anthropic",      "azure-color",        "bedrock-color",
    "cerebras-color",     "cloudflare-color", "cohere-color",     "deepinfra-color",
    "deepseek-color",     "fireworks-color", "gemini-color",      "githubcopilot",
    "groq",               "huggingface-color", "kimi-color",      "lmstudio",
    "minimax-color",      "mistral-color",  "nebius",             "novita-color",
    "nvidia-color",       "ollama",         "openai",             "openrouter",
    "qwen-color",         "sambanova-color", "siliconcloud-color", "together-color",
    "vercel",             "vertexai-color", "xai",                "zai",
};

bool is_logo(std::string_view name) {
  return std::find(LOGOS.begin(), LOGOS.end(), name) != LOGOS.end();
}

QByteArray resource_bytes(const QString& resource_path) {
  assets::ensure_resources();
  QResource r(resource_path);
  if (!r.isValid() || r.data() == nullptr) return {};
  if (r.compressionAlgorithm() == QResource::NoCompression) {
    // Wraps the embedded data in place, so the array is valid only while the resource stays
    // registered; the compressed case below returns bytes of its own.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(r.data()), qsizetype(r.size()));
  }
  return r.uncompressedData();
}

QByteArray icon_licence() { return resource_bytes(":/icons/LICENSE"); }

AssetBytes EmbeddedIcons::load(const QString& path) const {
  if (!path.startsWith("icons/") || !path.endsWith(".svg")) return std::optional<QByteArray>{};
  QByteArray bytes = resource_bytes(":/" + path);
  if (bytes.isEmpty()) return std::optional<QByteArray>{};
  return std::optional<QByteArray>{bytes};
}

AssetList EmbeddedIcons::list(const QString& prefix) const {
  assets::ensure_resources();
  std::vector<QString> out;
  QDirIterator it(":/icons", {"*.svg"}, QDir::Files);
  while (it.hasNext()) {
    QString path = "icons/" + QFileInfo(it.next()).fileName();
    if (path.startsWith(prefix)) out.push_back(path);
  }
  // The directory iterator promises no order, so the paths are sorted here.
  std::sort(out.begin(), out.end());
  return out;
}

AssetBytes Assets::load(const QString& path) const {
  // At least 10 bytes, so "logos/" and ".svg" never overlap.
  const QByteArray utf8 = path.toUtf8();
  if (utf8.size() >= 10 && utf8.startsWith("logos/") && utf8.endsWith(".svg")) {
    // Cuts 6 bytes in front and 4 behind: "logos/groq.svg" has 14 bytes, which leaves the 4 of
    // "groq".
    const std::string_view name(utf8.constData() + 6, std::size_t(utf8.size() - 10));
    // A name outside the table ends here and is not tried as an icon.
    if (!is_logo(name)) return std::optional<QByteArray>{};
    return std::optional<QByteArray>{resource_bytes(":/" + path)};
  }
  return icons_.load(path);
}

AssetList Assets::list(const QString& prefix) const {
  AssetList listed = icons_.list(prefix);
  if (!listed) return listed;
  std::vector<QString> out = std::move(*listed);
  // Logos follow the icons in table order; the joined list is not sorted again.
  for (std::string_view name : LOGOS) {
    QString path = "logos/" + QString::fromUtf8(name.data(), qsizetype(name.size())) + ".svg";
    if (path.startsWith(prefix)) out.push_back(std::move(path));
  }
  return out;
}

const Assets& Assets::instance() {
  // Assets keeps only a reference, so the icon source is made first and, as a static, destroyed
  // last.
  static const EmbeddedIcons icons;
  static const Assets assets(icons);
  return assets;
}

}  // namespace korvane
