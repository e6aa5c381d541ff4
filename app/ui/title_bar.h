#pragma once

#include <QWidget>

class QHBoxLayout;
class QMenuBar;

namespace korvane::ui {

// The window's own 44 px title bar, transparent over the content's top
// padding. Left: a place for the menu bar (set_menu_bar). Right: the window
// buttons "win-min", "win-max" and "win-close". Dragging the empty bar moves
// the window; a double click maximises or restores it.
class TitleBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int height_px = 44;

  explicit TitleBar(QWidget* parent = nullptr);

  // Puts the menu bar at the left of the bar (the bar takes ownership).
  void set_menu_bar(QMenuBar* menu_bar);
  QMenuBar* menu_bar() const { return menu_bar_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  void toggle_maximised();

  QHBoxLayout* layout_;
  QMenuBar* menu_bar_ = nullptr;
};

}  // namespace korvane::ui
