#pragma once
// Pieces of the model picker screen that tests look into.

#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>

namespace korvane::app {

// The picker draws at most this many rows; a search narrows the rest.
inline constexpr std::size_t kPickerRows = 400;

// One model row: a rounded line that shows whether the model is ticked,
// takes clicks only when allowed, and fades while pressed.
class PickRow final : public QWidget {
    Q_OBJECT

public:
    // Palette slots by name, so tests check slots, never pixels.
    struct Style {
        QString background;        // empty: none
        QString hover_background;  // empty: no hover look
        double opacity = 1;
        double pressed_opacity = 1;
        bool clickable = true;  // pointing-hand cursor and clicks
    };

    PickRow(const Style& style, std::function<void()> on_click, QWidget* parent = nullptr);

    const Style& style() const { return style_; }
    bool pressed() const { return pressed_; }
    // The background slot drawn now (hover included); empty for none.
    QString shown_background() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void set_opacity(double opacity);

    Style style_;
    std::function<void()> on_click_;
    bool pressed_ = false;
};

}  // namespace korvane::app
