/*
 * Stacks the layers of a frameless window and keeps them in place. The constructor creates the
 * title bar, grips, toast layer and dialog layer once; layout_children then sets their geometry
 * and raises them again on each resize or window state change. The order of those raises decides
 * what gets the mouse: content lies lowest, then title bar, grips, toasts and, on top, the dialog
 * layer.
 */
#include "ui/root_view.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "theme/theme.h"
#include "ui/title_bar.h"
#include "ui/toast_layer.h"

namespace korvane::ui {
namespace {

// An invisible strip at a window edge or corner that starts a system resize.
class EdgeGrip : public QWidget {
 public:
  EdgeGrip(Qt::Edges edges, QWidget* parent) : QWidget(parent), edges_(edges) {
    setObjectName("edge-grip");
    setAttribute(Qt::WA_NoSystemBackground);
    // Of the eight edge sets RootView passes in, only the top right and bottom left corners reach
    // the last branch.
    if (edges == Qt::LeftEdge || edges == Qt::RightEdge) setCursor(Qt::SizeHorCursor);
    else if (edges == Qt::TopEdge || edges == Qt::BottomEdge) setCursor(Qt::SizeVerCursor);
    else if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge))
      setCursor(Qt::SizeFDiagCursor);
    else setCursor(Qt::SizeBDiagCursor);
  }
  Qt::Edges edges() const { return edges_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) {
      // The window system takes over the drag from here. The handle is null until the native
      // window exists, and then the press does nothing.
      if (QWindow* handle = window()->windowHandle()) handle->startSystemResize(edges_);
    }
    e->accept();
  }

 private:
  Qt::Edges edges_;
};

}  // namespace

RootView::RootView(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setObjectName("root-view");
  setWindowFlag(Qt::FramelessWindowHint);
  // Qt no longer clears the background before painting, so paintEvent must fill the whole
  // rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // The view owns the content from here on and deletes it with itself; it must not be null.
  content_->setParent(this);
  title_bar_ = new TitleBar(this);
  for (Qt::Edges e : {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
                      Qt::Edges(Qt::BottomEdge), Qt::TopEdge | Qt::LeftEdge, Qt::TopEdge | Qt::RightEdge,
                      Qt::BottomEdge | Qt::LeftEdge, Qt::BottomEdge | Qt::RightEdge}) {
    grips_.append(new EdgeGrip(e, this));
  }
  toasts_ = new ToastLayer(this);
  dialogs_ = new DialogLayer(this);
  // Has to come last, because it uses every child created above.
  layout_children();
}

void RootView::toast(const QString& text) { toasts_->toast(text); }

void RootView::confirm(DialogText dialog) { dialogs_->open(std::move(dialog)); }

RootView* RootView::of(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* root = qobject_cast<RootView*>(w)) return root;
  }
  return nullptr;
}

void RootView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), theme::backdrop());
}

void RootView::resizeEvent(QResizeEvent*) { layout_children(); }

void RootView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::WindowStateChange) layout_children();
  QWidget::changeEvent(e);
}

void RootView::layout_children() {
  const int w = width(), h = height(), b = edge_band;
  content_->setGeometry(rect());
  title_bar_->setGeometry(0, 0, w, TitleBar::height_px);
  title_bar_->raise();
  // A maximised or full-screen window has no free edge to drag, so the grips are hidden.
  const bool resizable = !isMaximized() && !isFullScreen();
  for (QWidget* g : grips_) {
    const Qt::Edges e = static_cast<EdgeGrip*>(g)->edges();
    // Edges stop short of the corners so that grips do not overlap. At 1100 x 740 with b = 6 the
    // right edge sits at (1094, 6) and is 6 x 728, the top edge at (6, 0) is 1088 x 6, and the
    // bottom right corner at (1094, 734) is 6 x 6.
    const int x = e & Qt::RightEdge ? w - b : 0;
    const int y = e & Qt::BottomEdge ? h - b : 0;
    const bool horizontal_only = e == Qt::TopEdge || e == Qt::BottomEdge;
    const bool vertical_only = e == Qt::LeftEdge || e == Qt::RightEdge;
    g->setGeometry(horizontal_only ? b : x, vertical_only ? b : y, horizontal_only ? w - 2 * b : b,
                   vertical_only ? h - 2 * b : b);
    g->setVisible(resizable);
    g->raise();
  }
  toasts_->reposition();
  toasts_->raise();
  dialogs_->setGeometry(rect());
  dialogs_->raise();
}

}  // namespace korvane::ui
