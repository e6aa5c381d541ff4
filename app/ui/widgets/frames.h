#pragma once

#include <QColor>
#include <QWidget>

namespace korvane::ui {

// A rounded, bordered surface; radius >= height/2 draws a pill.
struct FrameStyle {
  QColor background;
  QColor border;  // invalid: no border
  double radius = 0;
};

// Painted container of ui::card (its children go in its layout).
class CardFrame : public QWidget {
  Q_OBJECT
 public:
  explicit CardFrame(const FrameStyle& style, QWidget* parent = nullptr);
  const FrameStyle& style() const { return style_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  FrameStyle style_;
};

// The pill of ui::chip: a faint tint behind text (and icon) in the tint.
class ChipWidget : public QWidget {
  Q_OBJECT
 public:
  struct Style {
    QColor background;  // the tint at 0.14 of its alpha
    QColor text;        // the tint itself
  };
  explicit ChipWidget(const Style& style, QWidget* parent = nullptr);
  const Style& style() const { return style_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Style style_;
};

// The 22 px number circle of ui::step.
class StepCircle : public QWidget {
  Q_OBJECT
 public:
  struct Style {
    QColor background;
    QColor text;
    double diameter = 22;
    double font_size = 10.5;
    int weight = 700;
  };
  StepCircle(const QString& number, const Style& style, QWidget* parent = nullptr);
  const Style& style() const { return style_; }
  const QString& number() const { return number_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString number_;
  Style style_;
};

// The gradient square of ui::icon_tile, holding one white icon.
class IconTile : public QWidget {
  Q_OBJECT
 public:
  struct Style {
    double size = 0;
    double radius = 0;  // 0.28 x size
    double icon_size = 0;  // 0.52 x size
    QColor from;  // accent, top left
    QColor to;    // accent_active, bottom right
    QColor icon;  // white
  };
  IconTile(const QString& icon, const Style& style, QWidget* parent = nullptr);
  const Style& style() const { return style_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Style style_;
};

}  // namespace korvane::ui
