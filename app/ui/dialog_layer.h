#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace korvane::ui {

// What a confirmation dialog asks. on_confirm holds its own copies of
// whatever it acts on: it may run after the screen that asked was rebuilt.
struct DialogText {
  QString title;
  QString body;
  QString confirm_label;
  QString cancel_label;
  std::function<void()> on_confirm;
};

// An in-window modal layer: a scrim over the whole window that blocks clicks
// below, and a centred panel with "dialog-title", "dialog-body" (secondary
// text), "dialog-cancel" (ghost) and "dialog-confirm" (cta). Esc cancels,
// Enter confirms; a new dialog replaces an open one. on_confirm runs at most
// once, after the dialog has closed.
class DialogLayer : public QWidget {
  Q_OBJECT
 public:
  explicit DialogLayer(QWidget* parent = nullptr);

  void open(DialogText dialog);
  bool is_open() const { return isVisible() || open_; }
  const DialogText& dialog() const { return dialog_; }
  // The same as the two buttons.
  void confirm();
  void cancel();

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  // Tab stays on the dialog: the window below is out of reach while it is open.
  bool focusNextPrevChild(bool) override { return true; }

 private:
  void close_dialog();

  DialogText dialog_;
  bool open_ = false;
  QPointer<QWidget> panel_;
};

}  // namespace korvane::ui
