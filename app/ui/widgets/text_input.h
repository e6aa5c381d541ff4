#pragma once

#include <QLineEdit>

class QAction;

namespace korvane::ui {

// A one-line text input. Masked inputs hide their text and carry an eye
// button at the end that shows or hides it again.
class TextInput : public QLineEdit {
  Q_OBJECT
 public:
  explicit TextInput(const QString& placeholder = {}, bool masked = false, QWidget* parent = nullptr);

  bool masked() const { return masked_; }
  // Whether a masked input currently shows its text.
  bool revealed() const { return echoMode() == QLineEdit::Normal; }
  void set_revealed(bool shown);
  // The eye action of a masked input (null otherwise).
  QAction* eye() const { return eye_; }

 private:
  void refresh_eye();

  bool masked_;
  QAction* eye_ = nullptr;
};

}  // namespace korvane::ui
