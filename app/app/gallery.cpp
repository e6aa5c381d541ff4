// The provider gallery.

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "app/controls.h"
#include "app/korv_app.h"
#include "ui/kit.h"
#include "ui/widgets/icon_widget.h"

namespace korvane::app {

// Builds the page as a header and a plain body widget, the header being a title above a search row
// with an icon.
PageParts KorvApp::gallery_page() {
    auto* header = new QWidget;
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rem_px(0.75));
    column->addWidget(page_title("Add a provider", "Pick one. The next page asks only for its API key."));
    auto* search = new QHBoxLayout;
    search->setSpacing(rem_px(0.5));
    search->addWidget(new ui::IconWidget("search", 16, slot_color("text_muted")));
    // The input is the form's own, placed in the new row rather than created with it.
    ui::place(form.catalog_search, search);
    column->addLayout(search);
    return {header, new QWidget};
}

}  // namespace korvane::app
