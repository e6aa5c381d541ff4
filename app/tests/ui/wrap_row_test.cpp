// The app's one wrapping row: where its items go at a width, the height it
// asks for there, and that the containers around it (a settings row, a card,
// a scroll area) give it that height.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "ui/kit.h"
#include "ui/widgets/wrap_row_layout.h"

using namespace korvane;

namespace {

// A box that prefers its size and may be narrowed.
class Box final : public QWidget {
 public:
  Box(int w, int h) : hint_(w, h) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumHeight(h);
  }
  QSize sizeHint() const override { return hint_; }

 private:
  QSize hint_;
};

QWidget* box(int w, int h) { return new Box(w, h); }

enum class Kind { plain, growing, spacer };

struct Item {
  Kind kind = Kind::plain;
  int w = 0, h = 0;  // plain: a fixed box; growing: its minimum width
};

struct Case {
  const char* name;
  std::vector<Item> items;
  int width;
  Qt::Alignment line = Qt::AlignVCenter;
  std::vector<QRect> want;  // each widget's geometry (spacers have none)
  int height;
};

TEST(WrapRow, PlacesItemsLineByLine) {
  // Gaps: 10 between items, 5 between lines.
  const Case cases[] = {
      {"all on one line", {{Kind::plain, 100, 20}, {Kind::plain, 100, 20}, {Kind::plain, 100, 20}}, 320,
       Qt::AlignVCenter, {{0, 0, 100, 20}, {110, 0, 100, 20}, {220, 0, 100, 20}}, 20},
      {"the third moves down", {{Kind::plain, 100, 20}, {Kind::plain, 100, 20}, {Kind::plain, 100, 20}}, 319,
       Qt::AlignVCenter, {{0, 0, 100, 20}, {110, 0, 100, 20}, {0, 25, 100, 20}}, 45},
      {"wider than a line: one a line at the line's width",
       {{Kind::plain, 100, 20}, {Kind::plain, 100, 30}}, 80, Qt::AlignVCenter, {{0, 0, 80, 20}, {0, 25, 80, 30}}, 55},
      {"lines centred", {{Kind::plain, 50, 10}, {Kind::plain, 50, 30}}, 200, Qt::AlignVCenter,
       {{0, 10, 50, 10}, {60, 0, 50, 30}}, 30},
      {"lines aligned to the bottom", {{Kind::plain, 50, 10}, {Kind::plain, 50, 30}}, 200, Qt::AlignBottom,
       {{0, 20, 50, 10}, {60, 0, 50, 30}}, 30},
      {"a spacer pushes the rest to the end", {{Kind::plain, 50, 20}, {Kind::spacer}, {Kind::plain, 60, 20}}, 300,
       Qt::AlignVCenter, {{0, 0, 50, 20}, {240, 0, 60, 20}}, 20},
      {"a growing item takes the free width", {{Kind::growing, 100, 20}, {Kind::plain, 60, 20}}, 300,
       Qt::AlignVCenter, {{0, 0, 230, 20}, {240, 0, 60, 20}}, 20},
      {"a growing item breaks lines at its minimum", {{Kind::growing, 100, 20}, {Kind::plain, 60, 20}}, 169,
       Qt::AlignVCenter, {{0, 0, 169, 20}, {0, 25, 60, 20}}, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget row;
    auto* layout = new ui::WrapRowLayout(10, 5, &row);
    layout->set_line_alignment(c.line);
    std::vector<QWidget*> widgets;
    for (const Item& item : c.items) {
      if (item.kind == Kind::spacer) {
        layout->add_spacer();
        continue;
      }
      QWidget* w = box(item.w, item.h);
      if (item.kind == Kind::growing) {
        w->setMinimumSize(item.w, item.h);
        w->setMaximumSize(QWIDGETSIZE_MAX, item.h);
        layout->add_growing(w);
      } else {
        layout->addWidget(w);
      }
      widgets.push_back(w);
    }
    EXPECT_EQ(layout->heightForWidth(c.width), c.height);
    layout->setGeometry(QRect(0, 0, c.width, c.height));
    ASSERT_EQ(widgets.size(), c.want.size());
    for (std::size_t i = 0; i < widgets.size(); ++i) EXPECT_EQ(widgets[i]->geometry(), c.want[i]) << i;
  }
}

TEST(WrapRow, ShrinksToItsWidestItem) {
  QWidget row;
  auto* layout = new ui::WrapRowLayout(10, 5, &row);
  for (int w : {40, 90, 60}) {
    QWidget* b = box(w, 20);
    b->setMinimumWidth(w);
    layout->addWidget(b);
  }
  EXPECT_EQ(layout->minimumSize(), QSize(90, 20));
  EXPECT_EQ(layout->sizeHint(), QSize(40 + 90 + 60 + 20, 20));
}

TEST(WrapRow, ContainersGiveEveryLineItsRoom) {
  // Six chips as a settings row's control, in a card, in a scroll area at
  // 400 px: the chips take three lines and all of them stay inside.
  QScrollArea area;
  area.setWidgetResizable(true);
  area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  ui::CardFrame* card = ui::card();
  auto* chips = new QWidget;
  auto* flow = new ui::WrapRowLayout(7, 7, chips);
  std::vector<QWidget*> boxes;
  for (int i = 0; i < 6; ++i) {
    boxes.push_back(box(120, 26));
    flow->addWidget(boxes.back());
  }
  card->layout()->addWidget(ui::setting_row("Provider", "Where this model's requests go.", chips));
  column->addWidget(card);
  column->addStretch(1);
  area.setWidget(content);
  area.resize(400, 300);
  area.show();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();

  EXPECT_TRUE(flow->wraps_at(chips->width()));
  EXPECT_EQ(chips->height(), flow->heightForWidth(chips->width()));
  for (QWidget* b : boxes) {
    const QRect in_chips = b->geometry();
    EXPECT_TRUE(chips->rect().contains(in_chips)) << in_chips.x() << "," << in_chips.y();
    const QRect in_card(b->mapTo(card, QPoint(0, 0)), b->size());
    EXPECT_TRUE(card->rect().contains(in_card)) << in_card.x() << "," << in_card.y();
  }
}

}  // namespace
