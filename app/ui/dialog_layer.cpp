/*
 * Shows one modal question at a time over its parent. open() builds a fresh panel from the current
 * palette, and the buttons and the Esc, Return and Enter keys end in confirm() or cancel(). Both
 * leave through close_dialog(), which clears open_, so a second answer finds the flag false and
 * does nothing. The layer outlives its panels and is hidden between dialogs.
 */
#include "ui/dialog_layer.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "theme/palettes.h"
#include "ui/kit.h"
#include "ui/units.h"

namespace korvane::ui {

DialogLayer::DialogLayer(QWidget* parent) : QWidget(parent) {
  setObjectName("dialog-layer");
  setFocusPolicy(Qt::StrongFocus);
  hide();
}

void DialogLayer::open(DialogText dialog) {
  // Drops a panel still on screen before dialog_ is overwritten; the replaced question's
  // on_confirm is discarded without running.
  close_dialog();
  dialog_ = std::move(dialog);
  open_ = true;

  const auto& p = theme::current();
  auto* panel = new CardFrame({theme::rgb(p.surface), theme::rgb(p.border), 12}, this);
  panel->setObjectName("dialog");
  auto* column = new QVBoxLayout(panel);
  const int pad = px(rem(1.5));
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(px(rem(0.75)));
  auto* title = new TextLabel(dialog_.title, {rem(1.0), 600, theme::rgb(p.text)});
  title->setObjectName("dialog-title");
  auto* body = secondary(dialog_.body);
  body->setObjectName("dialog-body");
  column->addWidget(title);
  column->addWidget(body);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(px(rem(0.5)));
  buttons->addStretch(1);
  buttons->addWidget(ghost_button("dialog-cancel", std::nullopt, dialog_.cancel_label, true, [this] { cancel(); }));
  buttons->addWidget(cta("dialog-confirm", "check", dialog_.confirm_label, true, false, [this] { confirm(); }));
  column->addSpacing(px(rem(0.5)));
  column->addLayout(buttons);
  panel->setFixedWidth(420);
  panel_ = panel;

  if (parentWidget()) setGeometry(parentWidget()->rect());
  show();
  raise();
  // As high as its texts need at its width (adjustSize would measure them
  // at their preferred width and cut a long title short).
  panel->resize(panel->width(), panel->heightForWidth(panel->width()));
  // Needs the final sizes of layer and panel, so it comes after both are set: a 1000 px wide layer
  // puts the 420 px panel at x = 290.
  panel->move((width() - panel->width()) / 2, (height() - panel->height()) / 2);
  // Without the focus, keyPressEvent would not see Esc or Enter.
  setFocus(Qt::OtherFocusReason);
}

void DialogLayer::close_dialog() {
  open_ = false;
  hide();
  if (panel_) {
    // The clicked button may be on the stack: delete later.
    panel_->hide();
    panel_->deleteLater();
    panel_ = nullptr;
  }
}

void DialogLayer::confirm() {
  if (!open_) return;
  // Taken out before closing and run last from this local, so the action may itself call open(),
  // which overwrites dialog_, without destroying the function being run.
  auto action = std::move(dialog_.on_confirm);
  dialog_.on_confirm = nullptr;
  close_dialog();
  if (action) action();
}

void DialogLayer::cancel() {
  if (!open_) return;
  dialog_.on_confirm = nullptr;
  close_dialog();
}

void DialogLayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, theme::current().dark ? 150 : 90));
  if (panel_) {
    // Keep the panel centred as the window resizes.
    const QPoint at((width() - panel_->width()) / 2, (height() - panel_->height()) / 2);
    // Moving a child schedules another paint, so it is moved just when the position differs.
    if (panel_->pos() != at) panel_->move(at);
  }
}

void DialogLayer::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Escape: cancel(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter: confirm(); return;
    default: e->accept();  // nothing leaks to the window below
  }
}

void DialogLayer::mousePressEvent(QMouseEvent* e) { e->accept(); }

}  // namespace korvane::ui
