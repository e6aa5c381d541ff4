#pragma once
// Pieces of the model picker screen that tests look into.

#include <QString>
#include <QWidget>

#include <QPointer>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korvane::app {

// The picker draws at most this many rows; a search narrows the rest.
inline constexpr std::size_t kPickerRows = 400;

// One model row: a rounded line with the tick and the model id (drawn by
// the row itself: 400 rows of child widgets are slow to build and show),
// then its marks as child widgets. It takes clicks only when allowed and
// fades while pressed.
class PickRow final : public QWidget {
    Q_OBJECT

public:
    // Palette slots by name, so tests check slots, never pixels.
    struct Style {
        QString tick_icon;         // "square-check" or "square"
        QString tick_colour;       // "accent" or "text_muted"
        QString background;        // empty: none
        QString hover_background;  // empty: no hover look
        double opacity = 1;
        double pressed_opacity = 1;
        bool clickable = true;  // takes clicks
        bool pointer = true;    // pointing-hand cursor
    };

    PickRow(const QString& model, const Style& style, std::function<void()> on_click, QWidget* parent = nullptr);

    const QString& model() const { return model_; }
    const Style& style() const { return style_; }
    bool pressed() const { return pressed_; }
    // The background slot drawn now (hover included); empty for none.
    QString shown_background() const;
    // The model id as drawn at the current width ("…" when cut).
    QString shown_model() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void set_opacity(double opacity);
    // Where the model id goes: between the tick and the first mark.
    QRect text_rect() const;

    QString model_;
    Style style_;
    std::function<void()> on_click_;
    bool pressed_ = false;
};

// The list of the last picker render with its rows by model id. A
// keystroke in the search rebuilds the screen; the list widget moves into
// the new screen whole, rows that look as before stay in it, and only the
// others are built or deleted. Moving rows one by one between windows, or
// building 400 rows of widgets, is too slow for typing.
class PickRowCache {
public:
    // Everything a row shows besides its model id.
    struct Look {
        bool ticked = false;
        bool usable = true;
        bool tested = false;                              // has a test entry
        std::optional<std::pair<bool, std::string>> test;  // nothing while running
        std::size_t palette = 0;
        bool operator==(const Look&) const = default;
    };

    // Starts a render: the last list (or a new one) with its layout emptied;
    // its rows become candidates for take().
    QWidget* begin();
    // The last render's row for this model when it looked the same.
    PickRow* take(const std::string& model, const Look& look);
    // Records a row of this render.
    void keep(const std::string& model, const Look& look, PickRow* row);
    // Ends a render: deletes the candidates nobody took.
    void end();
    // Rows kept from the last render (tests).
    std::size_t reused() const { return reused_; }

private:
    struct Entry {
        Look look;
        QPointer<PickRow> row;
    };
    QPointer<QWidget> list_;
    std::map<std::string, Entry> previous_;
    std::map<std::string, Entry> current_;
    std::size_t reused_ = 0;
};

}  // namespace korvane::app
