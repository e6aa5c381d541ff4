/*
 * Drives a real RootView with simulated clicks and keys, to check its title bar, dialogs and
 * toasts. Each test builds a Window, whose content is one button that counts its clicks, acts on
 * the view, calls settle() so that queued work and deletions are done, and then looks widgets up
 * by object name. Dialogs and toasts are layers over the content, so the tests also check what
 * they cover.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "theme/theme.h"
#include "ui/root_view.h"
#include "ui/title_bar.h"
#include "ui/toast_layer.h"
#include "ui/widgets/pill_button.h"

using namespace korvane;

namespace {

// The click handler holds this, so a Window must stay where it was built. view is declared last
// and so destroyed first, while the counter the button writes to still exists.
struct Window {
  QPushButton* below;
  int below_clicks = 0;
  std::unique_ptr<ui::RootView> view;

  Window() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    // The content fills the whole window, under the 44 px title bar; the 60 px margin keeps the
    // button clear of it.
    column->setContentsMargins(0, 60, 0, 0);
    below = new QPushButton("Below");
    below->setObjectName("below");
    column->addWidget(below);
    column->addStretch(1);
    QObject::connect(below, &QPushButton::clicked, [this] { ++below_clicks; });
    view = std::make_unique<ui::RootView>(content);
    view->resize(1100, 740);
    view->show();
    view->activateWindow();
    // EXPECT and not ASSERT, because GoogleTest's fatal checks return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }

  template <class T = QWidget>
  T* find(const char* id) {
    // Hidden widgets are passed over, so one that is closed but not yet deleted counts as gone.
    // Returns null if none is visible.
    for (T* w : view->findChildren<T*>(id)) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  }
};

// processEvents() does not carry out deleteLater(), so the deferred deletions are sent by hand,
// after the events that may have asked for them.
void settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

TEST(RootView, FramelessWithTitleBarAndWindowButtons) {
  theme::apply("slate");
  Window w;
  EXPECT_TRUE(w.view->windowFlags() & Qt::FramelessWindowHint);
  ui::TitleBar* bar = w.view->title_bar();
  EXPECT_EQ(bar->height(), 44);
  EXPECT_EQ(bar->width(), 1100);
  EXPECT_EQ(w.view->content()->geometry(), w.view->rect());
  for (const char* id : {"win-min", "win-max", "win-close"}) EXPECT_NE(w.find(id), nullptr) << id;

  auto* menus = new QMenuBar;
  menus->addMenu("Korvane");
  bar->set_menu_bar(menus);
  EXPECT_EQ(bar->menu_bar(), menus);
  EXPECT_EQ(menus->parentWidget(), bar);
  // A native menu bar would leave the window on macOS, and the bar would stay empty.
  EXPECT_FALSE(menus->isNativeMenuBar());
  EXPECT_LT(menus->x(), bar->width() / 2);  // at the left
  EXPECT_GT(w.find("win-close")->x(), bar->width() / 2);

  QTest::mouseClick(w.find("win-close"), Qt::LeftButton);
  EXPECT_FALSE(w.view->isVisible());
}

TEST(RootView, DialogBlocksClicksBelowAndConfirmsOnce) {
  theme::apply("slate");
  Window w;
  // Shows first that the button can be clicked, so the unchanged count under the dialog means
  // something.
  QTest::mouseClick(w.below, Qt::LeftButton);
  ASSERT_EQ(w.below_clicks, 1);

  int confirmed = 0;
  w.view->confirm({"Remove OpenRouter?", "Its 3 routes go too.", "Remove", "Cancel", [&] { ++confirmed; }});
  settle();
  auto* title = w.find<QLabel>("dialog-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Remove OpenRouter?");
  EXPECT_EQ(w.find<QLabel>("dialog-body")->text(), "Its 3 routes go too.");
  EXPECT_EQ(w.find<ui::PillButton>("dialog-cancel")->text(), "Cancel");
  EXPECT_EQ(w.find<ui::PillButton>("dialog-confirm")->text(), "Remove");

  // The scrim takes the click meant for the button below.
  const QPoint at = w.below->mapTo(w.view.get(), w.below->rect().center());
  // QTest sends a click straight to the widget it is given, whatever lies on top. The test
  // therefore asks childAt() which widget a real click would hit and clicks that one, with the
  // point mapped into its coordinates.
  QWidget* hit = w.view->childAt(at);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit, w.view->dialogs());
  QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(w.view.get(), at));
  EXPECT_EQ(w.below_clicks, 1);

  QWidget* confirm = w.find("dialog-confirm");
  ASSERT_NE(confirm, nullptr);
  QTest::mouseClick(confirm, Qt::LeftButton);
  settle();
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(w.find("dialog-title"), nullptr);
  // Enter on a closed dialog does nothing more.
  w.view->dialogs()->confirm();
  EXPECT_EQ(confirmed, 1);

  QTest::mouseClick(w.below, Qt::LeftButton);
  EXPECT_EQ(w.below_clicks, 2);
}

TEST(RootView, EscCancelsEnterConfirmsAndANewDialogReplacesTheOld) {
  theme::apply("light");
  Window w;
  int first = 0, second = 0;
  w.view->confirm({"First", "", "OK", "Cancel", [&] { ++first; }});
  settle();
  QTest::keyClick(w.view->dialogs(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(first, 0);
  EXPECT_FALSE(w.view->dialogs()->is_open());

  // Two dialogs are opened with no settle() between them: the second must take over at once, and
  // the callback of the first must never run.
  w.view->confirm({"First", "", "OK", "Cancel", [&] { ++first; }});
  w.view->confirm({"Second", "", "OK", "Cancel", [&] { ++second; }});
  settle();
  EXPECT_EQ(w.find<QLabel>("dialog-title")->text(), "Second");
  // findChildren() counts hidden labels too, so this proves that the old dialog was deleted and
  // not just hidden.
  EXPECT_EQ(w.view->findChildren<QLabel*>("dialog-title").size(), 1);
  QTest::keyClick(w.view->dialogs(), Qt::Key_Return);
  settle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // The dialog is already closed, so a second Enter must not run the callback again.
  QTest::keyClick(w.view->dialogs(), Qt::Key_Return);
  EXPECT_EQ(second, 1);
}

TEST(RootView, ToastsStackAtMostFourAndHide) {
  theme::apply("slate");
  Window w;
  ui::ToastLayer* layer = w.view->toasts();
  // Short, so the final wait ends quickly; the steps before that wait have to finish before the
  // toasts time out.
  layer->set_timeout_ms(150);
  for (int i = 1; i <= 5; ++i) w.view->toast(QString("Toast %1.").arg(i));
  settle();
  // The fifth toast pushes out the oldest, and the rest keep their order.
  EXPECT_EQ(layer->texts(), (QStringList{"Toast 2.", "Toast 3.", "Toast 4.", "Toast 5."}));
  // Bottom right, and only as large as its toasts.
  EXPECT_LE(layer->geometry().right(), w.view->width());
  EXPECT_GT(layer->geometry().left(), w.view->width() / 2);
  EXPECT_GT(layer->geometry().top(), w.view->height() / 2);

  // A click hides one.
  QLabel* third = nullptr;
  for (auto* t : layer->findChildren<QLabel*>("toast")) {
    if (t->text() == "Toast 3.") third = t;
  }
  ASSERT_NE(third, nullptr);
  QTest::mouseClick(third, Qt::LeftButton);
  settle();
  EXPECT_EQ(layer->texts(), (QStringList{"Toast 2.", "Toast 4.", "Toast 5."}));

  // The rest hide by themselves.
  EXPECT_TRUE(QTest::qWaitFor([&] { return layer->texts().isEmpty(); }, 5000));
  EXPECT_FALSE(layer->isVisible());
}
