/*
 * Extends a line edit with an optional masked mode and a trailing eye action. The echo mode itself
 * is the revealed state, so the text display and the eye cannot disagree as long as changes go
 * through set_revealed().
 */
#include "ui/widgets/text_input.h"

#include <QAction>
#include <QIcon>

#include "assets/svg.h"
#include "theme/palettes.h"

namespace korvane::ui {

TextInput::TextInput(const QString& placeholder, bool masked, QWidget* parent)
    : QLineEdit(parent), masked_(masked) {
  setPlaceholderText(placeholder);
  if (!masked) return;
  setEchoMode(QLineEdit::Password);
  eye_ = addAction(QIcon(), QLineEdit::TrailingPosition);
  eye_->setObjectName("eye");
  connect(eye_, &QAction::triggered, this, [this] { set_revealed(!revealed()); });
  refresh_eye();
}

void TextInput::set_revealed(bool shown) {
  // An unmasked input has no eye_, and refresh_eye() would dereference null.
  if (!masked_) return;
  setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  // Must follow the echo mode change, which revealed() reads.
  refresh_eye();
}

void TextInput::refresh_eye() {
  const QString icon = revealed() ? "icons/eye-off.svg" : "icons/eye.svg";
  eye_->setIcon(QIcon(svg::tinted(icon, 16, theme::rgb(theme::current().text_muted), devicePixelRatioF())));
  eye_->setToolTip(revealed() ? "Hide" : "Show");
}

}  // namespace korvane::ui
