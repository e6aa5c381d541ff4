#pragma once
// The appearance card's swatches: one per palette, each a miniature window
// drawn in that palette's own colours, the active one marked.

#include <QColor>
#include <QWidget>

#include <functional>

#include "theme/palettes.h"
#include "ui/controls.h"

namespace korvane::app {

// The colours of a swatch's miniature, all from the swatch's own palette.
struct SwatchColours {
    QColor frame;          // border: the miniature's outline and the bar's
    QColor sidebar;        // the strip on the left
    QColor backdrop;       // backdrop_top: the content area
    QColor bar;            // surface
    QColor primary_pill;   // primary
    QColor control_pill;   // control
    QColor control_edge;   // border_strong
    bool operator==(const SwatchColours&) const = default;
};
SwatchColours swatch_colours(const theme::Palette& palette);

// The miniature window of a swatch.
class SwatchMiniature final : public QWidget {
    Q_OBJECT

public:
    explicit SwatchMiniature(const SwatchColours& colours, QWidget* parent = nullptr);
    const SwatchColours& colours() const { return colours_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    SwatchColours colours_;
};

// A clickable swatch: 124 px wide, a 2 px border (accent of the active
// palette when selected, its border otherwise), hover background.
class ThemeSwatch final : public Clickable {
    Q_OBJECT

public:
    ThemeSwatch(const theme::Palette& palette, bool selected, std::function<void()> on_click,
                QWidget* parent = nullptr);
    bool selected() const { return selected_; }
    const QColor& border() const { return border_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool selected_;
    QColor border_;
    QColor hover_;
};

}  // namespace korvane::app
