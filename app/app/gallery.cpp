// The provider gallery: the search filter, the grid and applying a preset.
#include "app/gallery.h"

#include <QRegularExpression>

#include <algorithm>

#include "app/catalog.h"

namespace korvane::app {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

QStringList search_terms(const QString& search) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    return search.trimmed().toLower().split(blanks, Qt::SkipEmptyParts);
}

bool preset_matches(const QStringList& terms, std::string_view name, std::string_view base_url) {
    if (terms.isEmpty()) return true;
    QString lower_name = qs(name).toLower();
    QString url = qs(base_url);
    return std::all_of(terms.begin(), terms.end(),
                       [&](const QString& t) { return lower_name.contains(t) || url.contains(t); });
}

std::vector<std::size_t> gallery_rows(const QString& search) {
    QStringList terms = search_terms(search);
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < PRESETS.size(); ++i) {
        bool custom = i + 1 == PRESETS.size();
        if (custom || preset_matches(terms, PRESETS[i].name, PRESETS[i].base_url)) rows.push_back(i);
    }
    return rows;
}

}  // namespace korvane::app
