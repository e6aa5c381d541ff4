// The model picker.

#include <QWidget>

#include "app/korv_app.h"

namespace korvane::app {

// Titles the picker page with the provider's configured name, or with the raw id when the config
// has no such provider, and adds a plain widget.
PageParts KorvApp::picker_page(std::string provider_id) {
    QString name = QString::fromStdString(provider_id);
    if (const korv::Provider* p = config()->provider(provider_id)) name = QString::fromStdString(p->name);
    return {page_title(QString("%1: choose models").arg(name),
                       "Tick the models you want. Each one shows up in Claude's model picker and in Codex's /model "
                       "list."),
            new QWidget};
}

}  // namespace korvane::app
