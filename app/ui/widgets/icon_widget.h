#pragma once

#include <QColor>
#include <QWidget>

namespace korvane::ui {

// A square SVG asset: an icon of the set by name ("pencil" means
// "icons/pencil.svg") or any asset path ("logos/groq.svg"). With a valid
// colour it is drawn as a mask filled with that colour; without one, in the
// asset's own colours.
class IconWidget : public QWidget {
  Q_OBJECT
 public:
  IconWidget(const QString& name, double size, const QColor& colour, QWidget* parent = nullptr);

  const QString& path() const { return path_; }
  double icon_size() const { return size_; }
  const QColor& colour() const { return colour_; }
  void set_colour(const QColor& colour);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString path_;
  double size_;
  QColor colour_;
};

// The asset path of an icon name: names without a '/' are icons of the set.
QString icon_path(const QString& name);

}  // namespace korvane::ui
