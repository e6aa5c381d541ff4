#pragma once
// Clickable pieces of the Models screen and the route form that the widget
// kit has no function for: the provider chip, the suggestion row, the pick
// button and the route row's box. Each carries its palette slots in
// properties ("selected", "tint"), so tests read slots, never pixels.

#include <QString>
#include <QWidget>

#include <functional>

namespace korvane::app {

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
