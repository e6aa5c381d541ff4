// The provider gallery: the search filter, the grid and applying a preset.
#include "app/gallery.h"

#include <QLineEdit>
#include <QRegularExpression>

#include <algorithm>

#include "app/catalog.h"
#include "app/korv_app.h"
#include "app/provider_form.h"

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

// ---- Applying a preset

namespace korvane::app {

void KorvApp::apply_preset(std::size_t index) {
    open_provider_form(std::nullopt);
    if (index >= PRESETS.size()) return;
    const Preset& row = PRESETS[index];
    const std::string_view name = row.name;
    form.custom_url = name == "Custom";
    if (!form.custom_url) form.name_input->setText(qs(name));
    form.base_url_input->setText(qs(row.base_url));
    form.kind = row.kind;
    form.auth = row.auth;
    form.key_hint = std::string(std::string_view(row.key_hint));
    form.key_url = std::string(std::string_view(row.key_url));
    const QString placeholder = key_placeholder(QString::fromStdString(form.key_hint));
    for (QLineEdit* input : form.key_inputs) input->setPlaceholderText(placeholder);
    notify();

// Placeholder screen until the builder lands.
#include <QWidget>
namespace korvane::app {

PageParts KorvApp::gallery_page() {
    return {page_title("Add a provider", "Pick one. The next page asks only for its API key."), new QWidget};
