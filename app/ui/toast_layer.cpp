/*
 * Stacks short messages in the bottom right corner of the parent. toasts_ lists the live ones:
 * toast() appends to it, while expiry, a click or overflow go through remove(), whose lookup makes
 * a second removal do nothing. reposition() refits the layer to its contents, and the layer is
 * hidden once the list is empty.
 */
#include "ui/toast_layer.h"

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "theme/palettes.h"
#include "ui/units.h"
#include "ui/widgets/text_label.h"

namespace korvane::ui {

ToastLayer::ToastLayer(QWidget* parent) : QWidget(parent) {
  setObjectName("toast-layer");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  hide();
}

void ToastLayer::toast(const QString& text) {
  while (toasts_.size() >= max_shown) remove(toasts_.front());
  const auto& p = theme::current();
  // The kit's wrapping text: a long path or model id breaks rather than
  // running out of the toast.
  auto* label = new TextLabel(text, {rem(0.875), 500, theme::rgb(p.text)}, this);
  label->setObjectName("toast");
  label->setFixedWidth(320);
  label->setCursor(Qt::PointingHandCursor);
  label->setStyleSheet(QString("QLabel{background:%1;color:%2;border:1px solid %3;border-radius:10px;"
                               "padding:10px 14px;}")
                           .arg(theme::rgb(p.surface).name(), theme::rgb(p.text).name(),
                                theme::rgb(p.border_strong).name()));
  label->installEventFilter(this);
  layout()->addWidget(label);
  toasts_.append(label);
  QPointer<QLabel> guard(label);
  // guard turns null if a click or overflow has already deleted the label. With this as context,
  // the call is dropped if the layer is destroyed first.
  QTimer::singleShot(timeout_ms_, this, [this, guard] {
    if (guard) remove(guard);
  });
  show();
  reposition();
  raise();
}

QStringList ToastLayer::texts() const {
  QStringList out;
  for (QLabel* t : toasts_) {
    if (t->isVisible()) out << t->text();
  }
  return out;
}

void ToastLayer::remove(QLabel* toast) {
  if (!toasts_.removeOne(toast)) return;
  // Hidden before reposition() runs: the label still exists until its deferred deletion, and a
  // layout gives room to visible widgets but not to hidden ones.
  toast->hide();
  // Deferred because the call may come from eventFilter() while the label's own mouse event is
  // being delivered.
  toast->deleteLater();
  reposition();
  if (toasts_.isEmpty()) hide();
}

void ToastLayer::reposition() {
  QWidget* parent = parentWidget();
  if (!parent) return;
  layout()->activate();
  // As high as its toasts need at their width, every line of them.
  QSize s = toasts_.isEmpty() ? QSize(0, 0) : layout()->sizeHint();
  if (!toasts_.isEmpty()) s.setHeight(layout()->totalHeightForWidth(s.width()));
  const int margin = 16;
  // A parent of 1000 x 700 and a layer of 320 x 50 give the position (664, 634).
  setGeometry(parent->width() - s.width() - margin, parent->height() - s.height() - margin, s.width(),
              s.height());
}

bool ToastLayer::event(QEvent* event) {
  const bool done = QWidget::event(event);
  // A toast that grew (its style sheet applied once shown) needs a taller layer.
  if (event->type() == QEvent::LayoutRequest && !toasts_.isEmpty()) {
    const int need = layout()->totalHeightForWidth(width());
    // Acting just on a real difference keeps a layout request that changes nothing from setting
    // the geometry again.
    if (need != height()) reposition();
  }
  return done;
}

bool ToastLayer::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    if (auto* label = qobject_cast<QLabel*>(watched)) {
      remove(label);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace korvane::ui
