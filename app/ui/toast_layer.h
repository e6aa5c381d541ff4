#pragma once

#include <QStringList>
#include <QWidget>

class QLabel;

namespace korvane::ui {

// Notifications at the bottom right of the window: one QLabel "toast" per
// sentence, newest at the bottom, at most four shown (the oldest goes first).
// Each hides after timeout_ms or when clicked. The layer covers only its
// toasts, so the rest of the window stays clickable.
class ToastLayer : public QWidget {
  Q_OBJECT
 public:
  static constexpr int max_shown = 4;
  static constexpr int default_timeout_ms = 4000;

  explicit ToastLayer(QWidget* parent = nullptr);

  void toast(const QString& text);
  // Visible toast texts, oldest first.
  QStringList texts() const;
  void set_timeout_ms(int ms) { timeout_ms_ = ms; }

  // Re-places the layer at the parent's bottom right.
  void reposition();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void remove(QLabel* toast);

  QList<QLabel*> toasts_;
  int timeout_ms_ = default_timeout_ms;
};

}  // namespace korvane::ui
