/*
 * Stands in for the system's title bar: it holds the minimise, maximise and close buttons, moves
 * the window on a drag and toggles maximised on a double click. All of these act on window(), the
 * top-level widget, so the bar can sit at any depth inside it. An optional menu bar goes to the
 * left of the stretch that pushes the buttons to the right.
 */
#include "ui/title_bar.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "assets/svg.h"
#include "theme/palettes.h"
#include "ui/widgets/icon_widget.h"

namespace korvane::ui {
namespace {

// A small square window button, painted with an icon of the set.
class WindowButton : public QAbstractButton {
 public:
  WindowButton(const QString& id, const QString& icon, bool danger, QWidget* parent)
      : QAbstractButton(parent), icon_(icon), danger_(danger) {
    setObjectName(id);
    setFixedSize(30, 26);
    // A click on the button leaves the keyboard focus where it was, for example in a text field.
    setFocusPolicy(Qt::NoFocus);
    // Makes Qt repaint the button when the pointer enters or leaves; paintEvent relies on that, as
    // it reads underMouse.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::ArrowCursor);
  }
  void set_icon(const QString& icon) {
    icon_ = icon;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& pal = theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool hot = underMouse() || isDown();
    QColor fg = theme::rgb(pal.text_secondary);
    if (hot) {
      p.setPen(Qt::NoPen);
      p.setBrush(danger_ ? theme::rgb(pal.danger) : theme::rgb(pal.hover));
      p.drawRoundedRect(QRectF(rect()), 6, 6);
      fg = danger_ ? QColor(Qt::white) : theme::rgb(pal.text);
    }
    // The pixel ratio is passed so the icon is made for the screen's density, while the position
    // stays in logical pixels: in a 30 x 26 button the 14 px icon starts at (8, 6).
    const QPixmap pm = svg::tinted(icon_path(icon_), 14, fg, devicePixelRatioF());
    p.drawPixmap(QPointF((width() - 14) / 2.0, (height() - 14) / 2.0), pm);
  }

 private:
  QString icon_;
  bool danger_;
};

}  // namespace

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
  setObjectName("title-bar");
  setFixedHeight(height_px);
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(10, 0, 8, 0);
  layout_->setSpacing(2);
  layout_->addStretch(1);
  auto* min = new WindowButton("win-min", "minus", false, this);
  auto* max = new WindowButton("win-max", "maximize-2", false, this);
  auto* close = new WindowButton("win-close", "x", true, this);
  layout_->addWidget(min);
  layout_->addWidget(max);
  layout_->addWidget(close);
  connect(min, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
  connect(max, &QAbstractButton::clicked, this, [this] { toggle_maximised(); });
  connect(close, &QAbstractButton::clicked, this, [this] { window()->close(); });
}

// Takes ownership of the menu bar and deletes the one it replaces at once, so callers must not
// keep using the old pointer. Null just removes the current one.
void TitleBar::set_menu_bar(QMenuBar* menu_bar) {
  if (menu_bar_) {
    layout_->removeWidget(menu_bar_);
    delete menu_bar_;
  }
  menu_bar_ = menu_bar;
  if (!menu_bar_) return;
  // Keeps the menus inside this window on platforms that would move them to a global menu bar.
  menu_bar_->setNativeMenuBar(false);
  menu_bar_->setParent(this);
  layout_->insertWidget(0, menu_bar_, 0, Qt::AlignVCenter);
  menu_bar_->show();
}

void TitleBar::toggle_maximised() {
  QWidget* w = window();
  if (w->isMaximized()) w->showNormal();
  else w->showMaximized();
  if (auto* max = findChild<WindowButton*>("win-max")) {
    // The state is read again after the switch, and the icon shows what the next click will do.
    max->set_icon(w->isMaximized() ? "minimize-2" : "maximize-2");
  }
}

void TitleBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && window()->isWindow()) {
    // Without a native window there is nothing to move, and the press goes on to the base class.
    if (QWindow* handle = window()->windowHandle()) {
      handle->startSystemMove();
      e->accept();
      return;
    }
  }
  QWidget::mousePressEvent(e);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    toggle_maximised();
    e->accept();
    return;
  }
  QWidget::mouseDoubleClickEvent(e);
}

}  // namespace korvane::ui
