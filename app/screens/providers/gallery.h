#pragma once
// The gallery's rules that need no window: the search filter over the
// catalog. The screen and `apply_preset` are KorvApp members (gallery.cpp).

#include <QString>
#include <QStringList>

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvane::app {

// The search text as terms: trimmed, lower-cased, split at runs of blanks.
QStringList gallery_terms(const QString& search);

// True when every term occurs in the lower-cased name or in the base URL as
// stored (no terms: always).
bool preset_matches(const QStringList& terms, std::string_view name, std::string_view base_url);

// Catalog indexes the gallery shows for a search, in catalog order; the last
// row ("Custom") always.
std::vector<std::size_t> gallery_rows(const QString& search);

}  // namespace korvane::app
