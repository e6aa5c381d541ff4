#pragma once

#include <QWidget>

#include "ui/dialog_layer.h"

namespace korvane::ui {

class TitleBar;
class ToastLayer;

// The top-level widget of a window: paints the backdrop, holds the content
// (filling the whole view; its top 44 px lie under the title bar), the
// transparent TitleBar on top, then the DialogLayer and ToastLayer, and
// 6 px edge grips that resize a frameless window. It sets
// Qt::FramelessWindowHint; the content is rebuilt freely, the title bar and
// the two layers live as long as the view.
//
//   auto* view = new RootView(content);
//   view->title_bar()->set_menu_bar(menus);   // the app's menus, left
//   view->toast("Copied.");
//   view->confirm({title, body, "Remove", "Cancel", [=] { ... }});
class RootView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int edge_band = 6;

  explicit RootView(QWidget* content, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  TitleBar* title_bar() const { return title_bar_; }
  DialogLayer* dialogs() const { return dialogs_; }
  ToastLayer* toasts() const { return toasts_; }

  // A notification at the bottom right.
  void toast(const QString& text);
  // A confirmation dialog over the window (replaces an open one).
  void confirm(DialogText dialog);

  // The RootView a widget belongs to, or null.
  static RootView* of(QWidget* widget);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  void layout_children();

  QWidget* content_;
  TitleBar* title_bar_;
  DialogLayer* dialogs_;
  ToastLayer* toasts_;
  QList<QWidget*> grips_;
};

}  // namespace korvane::ui
