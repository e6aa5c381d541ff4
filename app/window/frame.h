#pragma once
// MainFrame: the window's content around KorvApp. The sidebar column, the
// header bar and the "content" scroll area live as long as the window; a
// render swaps in fresh sidebar contents and the page's header and body,
// keeping the persistent inputs, the scroll position and the focus.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "window/korv_app.h"

class QFrame;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace korvane::app {

class MainFrame final : public QWidget {
    Q_OBJECT

public:
    explicit MainFrame(KorvApp& app, QWidget* parent = nullptr);
    ~MainFrame() override;

    // Rebuilds the sidebar contents and the page (KorvApp::flush calls it).
    void render();
    // KorvApp is going away: stop rendering it.
    void detach();

    // The window's toast and dialog layers.
    void toast(const QString& text);
    void confirm(DialogText dialog);

    KorvApp* app() const { return app_; }
    QScrollArea* content() const { return content_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply_palette();

    QPointer<KorvApp> app_;
    QFrame* sidebar_;
    QVBoxLayout* sidebar_layout_;
    QWidget* sidebar_body_ = nullptr;
    QFrame* header_bar_;
    QWidget* header_inner_;
    QVBoxLayout* header_layout_;
    QWidget* header_ = nullptr;
    QScrollArea* content_;
    QWidget* content_inner_;
    QVBoxLayout* content_layout_;
    QWidget* body_ = nullptr;
    std::optional<Page> rendered_page_;
    int columns_key_ = -1;
    int pending_scroll_ = -1;  // a scroll value to restore once the page is that tall
    QString palette_sheet_;
};

// Widest the header and body of a page grow: 1800 px on Providers and the
// Gallery, 900 px elsewhere.
int max_content_width(const Page& page);

}  // namespace korvane::app
