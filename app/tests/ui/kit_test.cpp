/*
 * Checks the small building blocks of the interface by creating them and reading back their
 * style(), geometry and child widgets. The fixture makes the slate palette current before a test
 * builds anything, and expected colours are looked up in theme::current() instead of being
 * repeated as numbers. Many expected sizes are literal pixels worked out from a rem of 14 px. The
 * factories' widgets have no parent here, so a unique_ptr owns them and their children go with
 * them. ASSERT checks come before the pointers and indexes that depend on them.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "theme/palettes.h"
#include "theme/theme.h"
#include "ui/kit.h"
#include "ui/units.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icon_widget.h"
#include "ui/widgets/switch.h"
#include "ui/widgets/text_input.h"
#include "ui/widgets/wrap_row_layout.h"

using namespace korvane;

namespace {

class Kit : public ::testing::Test {
 protected:
  // The palette is process-wide state, so it is set before each test instead of relying on what an
  // earlier one left current.
  void SetUp() override { theme::apply("slate"); }
  // The widgets laid out directly in w, in order.
  static std::vector<QWidget*> laid_out(QWidget* w) {
    std::vector<QWidget*> out;
    // A widget without a layout gives an empty list: the condition tests layout() before asking it
    // for a count.
    for (int i = 0; w->layout() && i < w->layout()->count(); ++i) {
      // Spacers and nested layouts have no widget and are skipped, so positions in the result
      // count widgets, not layout items.
      if (QWidget* c = w->layout()->itemAt(i)->widget()) out.push_back(c);
    }
    return out;
  }
};

}  // namespace

TEST_F(Kit, CardHasRoundedPaddingGapAndPaletteColours) {
  std::unique_ptr<ui::CardFrame> card(ui::card());
  const auto& p = theme::current();
  EXPECT_EQ(card->style().background, theme::rgb(p.surface));
  EXPECT_EQ(card->style().border, theme::rgb(p.border));
  EXPECT_EQ(card->style().radius, 10);
  // 1.25 rem = 17.5 px and 0.75 rem = 10.5 px, rounded to whole pixels.
  EXPECT_EQ(card->layout()->contentsMargins(), QMargins(18, 18, 18, 18));
  EXPECT_EQ(card->layout()->spacing(), 11);
  EXPECT_TRUE(laid_out(card.get()).empty());
}

TEST_F(Kit, ChipChildrenAndTint) {
  // A half-transparent colour shows whether the chip multiplies the alpha it is given or replaces
  // it; an opaque one could not tell the two apart.
  QColor half = theme::rgb(theme::current().success);
  half.setAlphaF(0.5);
  std::unique_ptr<ui::ChipWidget> plain(ui::chip(std::nullopt, "Local", half));
  auto kids = laid_out(plain.get());
  // Without an icon name the label is the sole child; no empty slot is kept in front of it.
  ASSERT_EQ(kids.size(), 1u);
  auto* label = qobject_cast<ui::TextLabel*>(kids[0]);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Local");
  // 0.07 is 0.14 of the given 0.5. A tint that replaced the alpha would read 0.14 here.
  EXPECT_NEAR(plain->style().background.alphaF(), 0.07, 0.005);
  EXPECT_NEAR(plain->style().text.alphaF(), 0.5, 0.005);
  EXPECT_NEAR(label->style().colour.alphaF(), 0.5, 0.005);
  EXPECT_EQ(label->style().size, 10.5);
  EXPECT_EQ(label->style().weight, 500);

  std::unique_ptr<ui::ChipWidget> with_icon(ui::chip(QString("check"), "Done", half));
  kids = laid_out(with_icon.get());
  ASSERT_EQ(kids.size(), 2u);
  auto* icon = qobject_cast<ui::IconWidget*>(kids[0]);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->path(), "icons/check.svg");
  EXPECT_EQ(icon->icon_size(), 11);
  EXPECT_EQ(icon->colour(), half);  // the chip's text colour
  EXPECT_EQ(with_icon->layout()->spacing(), 4);  // 0.25 rem = 3.5 px
  EXPECT_EQ(with_icon->layout()->contentsMargins(), QMargins(7, 2, 7, 2));
}

TEST_F(Kit, IconTileSizes) {
  struct Case {
    double size, radius, icon;
  };
  // The radius is 0.28 and the icon 0.52 of the size: for 28 that is 7.84 and 14.56. Such products
  // are rounded doubles, hence the near comparisons below.
  for (const Case& c : {Case{28, 7.84, 14.56}, Case{32, 8.96, 16.64}, Case{36, 10.08, 18.72}}) {
    SCOPED_TRACE(c.size);
    std::unique_ptr<ui::IconTile> tile(ui::icon_tile("waypoints", c.size));
    EXPECT_EQ(tile->width(), int(c.size));
    EXPECT_EQ(tile->height(), int(c.size));
    EXPECT_NEAR(tile->style().radius, c.radius, 1e-9);
    EXPECT_NEAR(tile->style().icon_size, c.icon, 1e-9);
    EXPECT_EQ(tile->style().from, theme::rgb(theme::current().accent));
    EXPECT_EQ(tile->style().to, theme::rgb(theme::current().accent_active));
    auto* icon = tile->findChild<ui::IconWidget*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->colour(), QColor(Qt::white));
    EXPECT_NEAR(icon->icon_size(), c.icon, 1e-9);
  }
}

TEST_F(Kit, StepShowsThePlainNumberInA22PxCircle) {
  // 1234 would expose digit grouping such as "1,234", and its four digits must not stretch the
  // circle. 0 must appear as a digit, not as a blank.
  for (unsigned n : {0u, 10u, 1234u}) {
    std::unique_ptr<QWidget> step(ui::step(n, "Add a provider", "Pick one from the gallery."));
    auto* circle = step->findChild<ui::StepCircle*>();
    ASSERT_NE(circle, nullptr);
    EXPECT_EQ(circle->number(), QString::number(n));
    EXPECT_EQ(circle->size(), QSize(22, 22));
    EXPECT_EQ(circle->style().background, theme::rgb(theme::current().accent_soft));
    EXPECT_EQ(circle->style().text, theme::rgb(theme::current().accent));
    EXPECT_EQ(circle->style().weight, 700);
    EXPECT_EQ(step->layout()->spacing(), 11);
  }
}

TEST_F(Kit, TextStyles) {
  std::unique_ptr<ui::TextLabel> m(ui::muted("hint"));
  EXPECT_EQ(m->style().size, 10.5);
  EXPECT_EQ(m->style().colour, theme::rgb(theme::current().text_muted));
  EXPECT_TRUE(m->wordWrap());
  std::unique_ptr<ui::TextLabel> s(ui::secondary(""));
  // 0.875 rem = 12.25 px, which a double holds exactly, so plain equality works.
  EXPECT_EQ(s->style().size, 12.25);
  EXPECT_EQ(s->style().colour, theme::rgb(theme::current().text_secondary));
  EXPECT_EQ(s->text(), "");

  std::unique_ptr<QWidget> title(ui::card_title("activity", "Gateway"));
  auto kids = laid_out(title.get());
  ASSERT_EQ(kids.size(), 2u);
  auto* icon = qobject_cast<ui::IconWidget*>(kids[0]);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->icon_size(), 15);
  EXPECT_EQ(icon->colour(), theme::rgb(theme::current().accent));
  auto* text = qobject_cast<ui::TextLabel*>(kids[1]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->style().weight, 600);
  EXPECT_EQ(text->style().size, 12.25);
}

TEST_F(Kit, SettingRowWrapsWhenTheControlDoesNotFit) {
  // The control wraps when wider than the row's width minus 234 px (220 px
  // text column plus the 14 px gap).
  const int row_width = 500;
  // 500 - 234 = 266, so 266 is the widest control that still shares the line and 267 the first
  // that wraps.
  for (int control_width : {200, 266, 267, 400}) {
    SCOPED_TRACE(control_width);
    // A raw pointer, because the row's layout makes the control a child of the row, which then
    // deletes it.
    auto* control = new QWidget;
    control->setFixedSize(control_width, 30);
    std::unique_ptr<QWidget> row(ui::setting_row("Start at login", "Opens the gateway.", control));
    auto* layout = qobject_cast<ui::WrapRowLayout*>(row->layout());
    ASSERT_NE(layout, nullptr);
    // The height depends on whether the control wraps, so it has to be asked for at this width.
    // The row is not shown, so the layout is then run by hand instead of waiting for events.
    row->resize(row_width, layout->heightForWidth(row_width));
    layout->activate();
    layout->setGeometry(row->rect());
    const bool wraps = control_width > row_width - 234;
    EXPECT_EQ(layout->wraps_at(row_width), wraps);
    auto kids = laid_out(row.get());
    ASSERT_EQ(kids.size(), 2u);
    QWidget* text = kids[0];
    if (wraps) {
      EXPECT_EQ(control->x(), 0);
      EXPECT_EQ(control->y(), 6 + text->height() + 7);  // 0.5 rem below the text
      EXPECT_EQ(text->width(), row_width);
    } else {
      // QRect::right() is x + width - 1, so a control flush with the row's edge ends at 499.
      EXPECT_EQ(control->geometry().right(), row_width - 1);
      EXPECT_LT(control->y(), 6 + text->height());
      // The text column takes what is left: 286 px beside a control of 200, and exactly its
      // minimum of 220 beside one of 266.
      EXPECT_EQ(text->width(), row_width - 14 - control_width);
    }
    EXPECT_GE(text->minimumWidth(), 220);
  }
}

TEST_F(Kit, SwitchTogglesAndFollowsThePalette) {
  ui::Switch sw(false);
  EXPECT_EQ(sw.style().track, theme::rgb(theme::current().border_strong));
  // Toggling comes before disabling, since click() has no effect on a disabled Qt button.
  sw.click();
  EXPECT_TRUE(sw.isChecked());
  EXPECT_EQ(sw.style().track, theme::rgb(theme::current().accent));
  sw.setEnabled(false);
  EXPECT_EQ(sw.style().opacity, 0.5);
}

TEST_F(Kit, MaskedTextInputTogglesWithItsEye) {
  ui::TextInput input("Key", true);
  input.setText("sk-secret");
  EXPECT_EQ(input.echoMode(), QLineEdit::Password);
  // text() would still return the key; displayText() is what is painted, so this is where the mask
  // shows.
  EXPECT_NE(input.displayText(), "sk-secret");
  ASSERT_NE(input.eye(), nullptr);
  input.eye()->trigger();
  EXPECT_TRUE(input.revealed());
  EXPECT_EQ(input.displayText(), "sk-secret");
  input.eye()->trigger();
  EXPECT_FALSE(input.revealed());

  ui::TextInput plain("Name");
  // An input made without the mask flag has no eye, so eye() may be null and must be checked
  // before use.
  EXPECT_EQ(plain.eye(), nullptr);
  EXPECT_EQ(plain.placeholderText(), "Name");
  EXPECT_EQ(plain.echoMode(), QLineEdit::Normal);
}

TEST_F(Kit, ElidedLabelCutsWithAnEllipsis) {
  ui::ElidedLabel label("a rather long provider name that cannot fit");
  label.resize(60, 20);
  // The cut is marked by the single character U+2026, not by three dots.
  EXPECT_TRUE(label.shown_text().endsWith(QChar(0x2026)));
  EXPECT_EQ(label.text(), "a rather long provider name that cannot fit");
  // sizeHint() has to measure the full text even while a cut one is shown; otherwise a layout
  // would never give the label the room to show it whole again.
  label.resize(label.sizeHint().width() + 10, 20);
  EXPECT_EQ(label.shown_text(), label.text());
}

TEST_F(Kit, WrappingTextBreaksAWordTooLongForItsLine) {
  // A model id without a place to break: it takes lines, not width.
  const QString id = "qwen2.5_coder_32b_instruct_preview_0905_with_a_very_long_unbroken_suffix_xxxxxxxxxxxxxxxxxxxxxxxxx";
  std::unique_ptr<ui::TextLabel> label(ui::muted("asked for " + id));
  const QFontMetricsF fm(label->font());
  // A label that demanded the width of its longest word would push its container wider. Ten
  // average characters is the most it may ask for.
  EXPECT_LE(label->minimumSizeHint().width(), std::ceil(10 * fm.averageCharWidth()));
  const int one_line = label->heightForWidth(4000);
  const int narrow = label->heightForWidth(200);
  // Breaking at spaces alone could put "asked for" on one line and the id on a second. Three lines
  // or more show that the id itself is broken.
  EXPECT_GE(narrow, 3 * one_line);
  label->resize(200, narrow);
  // resize() is held to a widget's minimum size, so keeping 200 shows that no wider minimum is
  // set.
  EXPECT_EQ(label->width(), 200);
}
