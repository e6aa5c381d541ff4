#pragma once
// Small pieces the screens share beside the widget kit: styled and elided
// text, the status dot, the box of a persistent input, the small icon button,
// the segmented row's widget and the clickable base they build on.
// Coloured pieces carry their palette slot in the property "tint", so tests
// check the slot, never pixels.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>
#include <string_view>
#include <vector>

#include "ui/widgets/elided_label.h"

class QEnterEvent;
class QLabel;
class QVBoxLayout;
class QMouseEvent;

namespace korvane::app {

// UTF-8 text (palette slots, ids, table strings) as a QString.
QString qs(std::string_view text);
// A length in rem as whole pixels (layout margins and gaps are ints).
int rem_px(double rem);
// A colour of the active palette by slot name ("text", "success", ...).
QColor slot_color(std::string_view slot);
// A font of `px` logical pixels and a CSS weight (400, 500, 600, 700).
QFont font_px(double px, int weight = 400);
// Text at a size, weight and palette slot; wraps unless `one_line`.
QLabel* text_label(const QString& text, double px, int weight, std::string_view slot, bool one_line = true);
// One line of text cut with "…", at a size in px, a weight and a palette
// slot; its property "text" holds the whole text.
ui::ElidedLabel* elided_text(const QString& text, double px, int weight, std::string_view slot,
                             const QString& id = {});
// A container painted as a rounded rectangle of a palette slot, with a 1 px
// line of `border` round it when that names a slot.
QWidget* rounded_box(std::string_view slot, int radius, std::string_view border = {});
// A box holding a persistent input (placed, shown), `width` px wide (0: the
// width its layout gives). The render parks the input before the box goes.
QWidget* input_box(QWidget* input, int width = 0);
// A column of lines beside a logo or tile that takes the width its row
// gives it, down to nothing (its lines elide or wrap); the column widget is
// the returned layout's parentWidget().
QVBoxLayout* shrinking_column(int spacing);
// A filled circle of a palette slot that never shrinks.
QWidget* dot(int size, std::string_view slot);
// The small square icon button: 6 px padding, 14 px icon in text_secondary
// (text under the pointer), hover background, always enabled.
QWidget* icon_button(const QString& id, const QString& icon, std::function<void()> on_click);
// The segmented control's row: options prefix-0, prefix-1, ...; `selected`
// is the index shown as chosen (-1: none).
QWidget* segmented_widget(const QString& prefix, const std::vector<QString>& labels, int selected,
                          std::function<void(int)> choose);

// A widget that runs `on_click` on a left click pressed and released inside
// it, with hover and pressed states for the subclass's paintEvent; a
// pointing-hand cursor unless `pointer` is false.
class Clickable : public QWidget {
public:
    explicit Clickable(std::function<void()> on_click, bool pointer = true, QWidget* parent = nullptr);

protected:
    bool hovered() const { return hovered_; }
    bool pressed() const { return pressed_; }
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    virtual void hover_changed() { update(); }

private:
    std::function<void()> on_click_;
    bool hovered_ = false;
    bool pressed_ = false;
};

}  // namespace korvane::app
