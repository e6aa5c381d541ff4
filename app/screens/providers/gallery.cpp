// The provider gallery: the search filter, the grid and applying a preset.
#include "screens/providers/gallery.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

#include "screens/providers/catalog.h"
#include "screens/providers/provider_form.h"
#include "screens/providers/tiles.h"
#include "ui/controls.h"
#include "ui/kit.h"
#include "ui/logos.h"
#include "ui/units.h"
#include "ui/widgets/icon_widget.h"
#include "window/grid.h"
#include "window/korv_app.h"

namespace korvane::app {

QStringList gallery_terms(const QString& search) {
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
    QStringList terms = gallery_terms(search);
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < PRESETS.size(); ++i) {
        bool custom = i + 1 == PRESETS.size();
        if (custom || preset_matches(terms, PRESETS[i].name, PRESETS[i].base_url)) rows.push_back(i);
    }
    return rows;
}

// ---- The screen and applying a preset

namespace {

// One catalog row as a gallery tile.
QWidget* gallery_tile(KorvApp& app, std::size_t index) {
    const Preset& row = PRESETS[index];
    QWidget* tile = click_tile(QString("gal-%1").arg(index),
                               TileLook{.radius = 14,
                                        .fill = "surface",
                                        .hover_fill = "hover",
                                        .border = "border",
                                        .hover_border = "accent"},
                               [&app, index] { app.apply_preset(index); });
    tile->setFixedHeight(132);
    tile->setMinimumWidth(0);
    tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(tile);
    const int pad = ui::px(ui::rem(1));
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(ui::px(ui::rem(0.5)));

    const QString name = qs(row.name);

    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    top->addWidget(provider_logo(44, logo_for(row.name, row.base_url, std::nullopt), row.name,
                                 QString("gal-logo-%1").arg(index)),
                   0, Qt::AlignTop);
    top->addStretch(1);
    if (row.auth == korv::Auth::none)
        top->addWidget(ui::chip(std::nullopt, "Local", slot_color("success")), 0, Qt::AlignTop);
    column->addLayout(top);

    column->addWidget(elided_text(name, 0.875 * 14, 600, "text"));
    column->addWidget(elided_text(row.base_url.empty() ? QString("Any URL, Anthropic or OpenAI format")
                                                       : QString::fromStdString(host_of(row.base_url)),
                                  0.75 * 14, 400, "text_muted"));
    column->addStretch(1);
    return tile;
}

}  // namespace

PageParts KorvApp::gallery_page() {
    // Header: back, title, and the search row.
    auto* header = new QWidget;
    auto* head = new QVBoxLayout(header);
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(ui::px(ui::rem(0.75)));
    auto* top = new QHBoxLayout;
    top->setSpacing(ui::px(ui::rem(0.75)));
    top->addWidget(icon_button("gal-back", "arrow-left", [this] { go(Page::providers()); }));
    top->addWidget(page_title("Add a provider", "Pick one. The next page asks only for its API key."), 1);
    head->addLayout(top);
    auto* search = new QHBoxLayout;
    search->setSpacing(ui::px(ui::rem(0.5)));
    search->addWidget(new ui::IconWidget("search", 16, slot_color("text_muted")));
    search->addWidget(input_box(form.catalog_search), 1);
    head->addLayout(search);

    // Body: the section title and the grid of shown rows.
    const std::vector<std::size_t> rows = gallery_rows(form.catalog_search->text());
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ui::px(ui::rem(1.25)));
    auto* section = new QVBoxLayout;
    section->setSpacing(ui::px(ui::rem(0.75)));
    QWidget* title = ui::card_title("key-round", QString("API key providers (%1)").arg(rows.size()));
    title->setObjectName("gal-section");
    section->addWidget(title);
    std::vector<QWidget*> tiles;
    tiles.reserve(rows.size());
    for (std::size_t i : rows) tiles.push_back(gallery_tile(*this, i));
    section->addWidget(
        equal_grid("gal-grid", gallery_columns(nav.viewport_width), ui::px(ui::rem(0.75)), tiles));
    column->addLayout(section);
    column->addStretch(1);
    return {header, body};
}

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
}

}  // namespace korvane::app
