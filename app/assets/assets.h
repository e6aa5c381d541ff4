#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "korv/base/result.hpp"

namespace korvane {

// The 32 embedded provider logos, in table order; each is served at
// "logos/<name>.svg". A "-color" logo keeps its colours, the others are
// one-colour silhouettes drawn tinted.
extern const std::array<std::string_view, 32> LOGOS;

// Whether name is one of LOGOS (exact comparison).
bool is_logo(std::string_view name);

// Answer of an asset source's load: the bytes, or nothing for an unknown
// asset, or a failure sentence.
using AssetBytes = korv::Result<std::optional<QByteArray>>;
using AssetList = korv::Result<std::vector<QString>>;

// A source of assets by path ("icons/<name>.svg").
class IconSource {
 public:
  virtual ~IconSource() = default;
  virtual AssetBytes load(const QString& path) const = 0;
  virtual AssetList list(const QString& prefix) const = 0;
};

// The embedded icon set: "icons/<name>.svg" for every name in icons.txt,
// listed by name.
class EmbeddedIcons final : public IconSource {
 public:
  AssetBytes load(const QString& path) const override;
  AssetList list(const QString& prefix) const override;
};

// The app's asset source: logos from LOGOS, every other path from the icon
// source, whose answers pass through unchanged.
class Assets {
 public:
  explicit Assets(const IconSource& icons) : icons_(icons) {}

  AssetBytes load(const QString& path) const;
  AssetList list(const QString& prefix) const;

  // The process-wide source over the embedded icons.
  static const Assets& instance();

 private:
  const IconSource& icons_;
};

// Bytes of an embedded resource (":/icons/x.svg"), not copied; empty when
// there is none.
QByteArray resource_bytes(const QString& resource_path);

// The ISC notice of the icon set, as embedded beside the icons.
QByteArray icon_licence();

}  // namespace korvane
