#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QRectF>
#include <functional>

namespace korvane::ui {

// The painted pill of ui::ghost_button and ui::cta. The whole button (icon and
// label included) is drawn here, so its opacity applies to all of it.
class PillButton : public QAbstractButton {
  Q_OBJECT
 public:
  struct Style {
    // Layout.
    int pad_v = 0, pad_h = 0, gap = 0;
    double font_size = 14;
    int weight = 500;
    double icon_size = 14;
    QColor border;  // invalid: no border
    // Enabled looks; a disabled button uses background/label as given and
    // never changes under the mouse.
    QColor background, hover_background, label;
    double pressed_opacity = 1, opacity = 1;
  };
  // What the button draws right now (tests read this instead of pixels).
  struct VisualState {
    QColor background;
    QColor label;
    QColor border;
    double opacity = 1;
  };

  PillButton(const QString& id, const QString& icon, const QString& label, const Style& style,
             bool enabled, std::function<void()> on_click, QWidget* parent = nullptr);

  const Style& style() const { return style_; }
  VisualState visual_state() const;
  bool hovered() const { return hovered_; }
  // "" when the button has no icon.
  const QString& icon() const { return icon_; }

  // The rounded shape drawn: the border's centre line, or the whole
  // widget for a button without a border.
  QRectF outline() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString icon_;
  Style style_;
  bool hovered_ = false;
};

}  // namespace korvane::ui
