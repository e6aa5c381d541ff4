#pragma once

#include <QAbstractButton>
#include <QColor>

namespace korvane::ui {

// An on/off toggle painted as a track with a round thumb.
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  struct Style {
    QColor track;  // accent when on, border_strong when off
    QColor thumb;
    double opacity = 1;  // 0.5 when disabled
  };
  explicit Switch(bool on, QWidget* parent = nullptr);
  Style style() const;
  QSize sizeHint() const override { return {36, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace korvane::ui
