#pragma once
// Clickable pieces of the Models screen and the route form that the widget
// kit has no function for: the provider chip, the suggestion row, the pick
// button and the route row's box. Each carries its palette slots in
// properties ("selected", "tint"), so tests read slots, never pixels.

#include <QString>
#include <QWidget>

#include <functional>

namespace korvane::app {

// A widget that runs an action when clicked (press and release inside it),
// with hover and pressed states its subclasses paint.
class Pressable : public QWidget {
public:
    explicit Pressable(std::function<void()> on_click);

    bool hovered() const { return hovered_; }
    bool pressed() const { return pressed_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    virtual void hover_changed() {}

private:
    std::function<void()> on_click_;
    bool hovered_ = false;
    bool pressed_ = false;
};

// The route form's provider chip "rp-{id}": a pill, accent when selected.
QWidget* provider_chip(const QString& id, const QString& name, bool selected, std::function<void()> on_click);
// A suggestion row "sugg-{model}" in the fixed-width font.
QWidget* suggestion_row(const QString& model, std::function<void()> on_click);
// The pick card's button "pick-from-{id}": logo tile, name, route count.
QWidget* pick_button(const QString& id, QWidget* logo, const QString& name, int routes,
                     std::function<void()> on_click);
// The box of one route row: muted_bg, a border, radius 8.
QWidget* route_box();

}  // namespace korvane::app
