#pragma once

#include <QColor>
#include <QWidget>

namespace korvane::ui {

// One line of text cut with "…" when it does not fit.
class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  void set_text(const QString& text);
  void set_colour(const QColor& colour);
  const QColor& colour() const { return colour_; }
  // The text as drawn at the current width.
  QString shown_text() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor colour_;
};

}  // namespace korvane::ui
