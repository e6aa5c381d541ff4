/*
 * Checks the buttons made by ui::ghost_button and ui::cta: their colours, cursor and clicks in
 * each state, their style numbers, and the size and edge they paint. Expected colours are stored
 * as pointers to Palette members and looked up in the current theme when compared, so one table
 * serves both palettes. Each test therefore applies a theme before it builds a button. Expected
 * sizes are computed from the button's own font, which keeps them independent of the fonts
 * installed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QTest>
#include <QFontMetricsF>
#include <QImage>
#include <cmath>
#include <memory>
#include <optional>

#include "theme/palettes.h"
#include "theme/theme.h"
#include "ui/kit.h"

using namespace korvane;

namespace {

enum class Kind { ghost, cta, danger };
enum class Mouse { idle, hover, pressed };

// The look expected from visual_state(). Alpha belongs to the background colour alone, while
// opacity is compared as a separate value.
struct Expect {
  std::uint32_t theme::Palette::*background;
  double background_alpha;
  std::uint32_t theme::Palette::*label;  // null: white
  double opacity;
};

// A null field gives opaque white and ignores alpha.
QColor colour(std::uint32_t theme::Palette::*field, double alpha = 1) {
  if (!field) return QColor(Qt::white);
  return theme::with_opacity(theme::rgb(theme::current().*field), alpha);
}

struct Case {
  Kind kind;
  bool enabled;
  Mouse mouse;
  Expect expect;
};

using P = theme::Palette;

// Three kinds, enabled or not, and three mouse states make 18 rows. The disabled rows of a kind
// are equal, as the pointer must not change a disabled button. Pressed keeps the hover background
// and lowers the opacity. Ghost and cta switch to a hover colour, whereas danger keeps its colour
// at alpha 0.85.
const Case cases[] = {
    {Kind::ghost, true, Mouse::idle, {&P::control, 1, &P::text, 1}},
    {Kind::ghost, true, Mouse::hover, {&P::control_hover, 1, &P::text, 1}},
    {Kind::ghost, true, Mouse::pressed, {&P::control_hover, 1, &P::text, 0.7}},
    {Kind::ghost, false, Mouse::idle, {&P::control, 1, &P::text_muted, 0.7}},
    {Kind::ghost, false, Mouse::hover, {&P::control, 1, &P::text_muted, 0.7}},
    {Kind::ghost, false, Mouse::pressed, {&P::control, 1, &P::text_muted, 0.7}},
    {Kind::cta, true, Mouse::idle, {&P::primary, 1, &P::on_primary, 1}},
    {Kind::cta, true, Mouse::hover, {&P::primary_hover, 1, &P::on_primary, 1}},
    {Kind::cta, true, Mouse::pressed, {&P::primary_hover, 1, &P::on_primary, 0.75}},
    {Kind::cta, false, Mouse::idle, {&P::control, 1, &P::text_muted, 1}},
    {Kind::cta, false, Mouse::hover, {&P::control, 1, &P::text_muted, 1}},
    {Kind::cta, false, Mouse::pressed, {&P::control, 1, &P::text_muted, 1}},
    {Kind::danger, true, Mouse::idle, {&P::danger, 1, nullptr, 1}},
    {Kind::danger, true, Mouse::hover, {&P::danger, 0.85, nullptr, 1}},
    {Kind::danger, true, Mouse::pressed, {&P::danger, 0.85, nullptr, 0.75}},
    {Kind::danger, false, Mouse::idle, {&P::control, 1, &P::text_muted, 1}},
    {Kind::danger, false, Mouse::hover, {&P::control, 1, &P::text_muted, 1}},
    {Kind::danger, false, Mouse::pressed, {&P::control, 1, &P::text_muted, 1}},
};

// The danger kind is ui::cta with its danger flag set, which the trace name shows.
const char* name(Kind k) { return k == Kind::ghost ? "ghost" : k == Kind::cta ? "cta" : "cta+danger"; }
const char* name(Mouse m) { return m == Mouse::idle ? "idle" : m == Mouse::hover ? "hover" : "pressed"; }

}  // namespace

TEST(Buttons, LooksAndClicksInEveryState) {
  for (const char* palette : {"slate", "light"}) {
    theme::apply(palette);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(palette) + " " + name(c.kind) + (c.enabled ? " enabled " : " disabled ") +
                   name(c.mouse));
      // A new host for each case, so no hover or press carries over in the widget. The layout
      // gives the button to the host, which deletes it.
      QWidget host;
      auto* layout = new QHBoxLayout(&host);
      int clicks = 0;
      auto on_click = [&clicks] { ++clicks; };
      ui::PillButton* b = c.kind == Kind::ghost
                              ? ui::ghost_button("btn", QString("zap"), "Test", c.enabled, on_click)
                              : ui::cta("btn", "check", "Save", c.enabled, c.kind == Kind::danger, on_click);
      layout->addWidget(b);
      host.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
      // The pointer may still rest where the last button was: idle means not over it.
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(b, &leave);
      const QPoint centre = b->rect().center();
      if (c.mouse != Mouse::idle) {
        // Moving to the corner first makes the second move a real change of position, even when
        // the pointer already rests on the button's centre.
        QTest::mouseMove(&host, QPoint(1, 1));
        QTest::mouseMove(b, centre);
      }
      // The pointer is over the button by now, so pressed means hovered and held down.
      if (c.mouse == Mouse::pressed) QTest::mousePress(b, Qt::LeftButton, {}, centre);

      // Read while the mouse button is still down; the release below would end the pressed look.
      const auto v = b->visual_state();
      EXPECT_EQ(v.background, colour(c.expect.background, c.expect.background_alpha));
      EXPECT_EQ(v.label, colour(c.expect.label));
      EXPECT_DOUBLE_EQ(v.opacity, c.expect.opacity);
      // The hand cursor must be set on the button itself, hence the attribute test. A disabled
      // button must not have it.
      EXPECT_EQ(b->testAttribute(Qt::WA_SetCursor) && b->cursor().shape() == Qt::PointingHandCursor,
                c.enabled);
      // An invalid QColor stands for no border.
      if (c.kind == Kind::ghost) EXPECT_EQ(v.border, colour(&P::border_strong));
      else EXPECT_FALSE(v.border.isValid());

      // A press is already under way in the pressed case, so a release completes the click; the
      // other cases need a whole one. Either way an enabled button must call back exactly once and
      // a disabled one not at all.
      if (c.mouse == Mouse::pressed) QTest::mouseRelease(b, Qt::LeftButton, {}, centre);
      else QTest::mouseClick(b, Qt::LeftButton, {}, centre);
      EXPECT_EQ(clicks, c.enabled ? 1 : 0);
      EXPECT_EQ(b->objectName(), "btn");
    }
  }
}

TEST(Buttons, SizesAndContent) {
  theme::apply("slate");
  // These buttons get no parent, so the test owns them. They are never shown, since the style can
  // be read without a window.
  std::unique_ptr<ui::PillButton> ghost(ui::ghost_button("def-abc", std::nullopt, "Make Default", true, {}));
  EXPECT_TRUE(ghost->icon().isEmpty());
  EXPECT_EQ(ghost->text(), "Make Default");
  EXPECT_EQ(ghost->style().pad_v, 6);
  EXPECT_EQ(ghost->style().pad_h, 11);  // 0.75 rem = 10.5 px
  EXPECT_EQ(ghost->style().gap, 6);
  EXPECT_EQ(ghost->style().font_size, 12.25);
  EXPECT_EQ(ghost->style().weight, 500);
  EXPECT_EQ(ghost->style().icon_size, 14);

  std::unique_ptr<ui::PillButton> cta(ui::cta("save-route", "check", "Save", true, false, {}));
  EXPECT_EQ(cta->icon(), "check");
  EXPECT_EQ(cta->style().pad_v, 11);
  EXPECT_EQ(cta->style().pad_h, 21);
  EXPECT_EQ(cta->style().gap, 7);
  EXPECT_EQ(cta->style().font_size, 14);
  EXPECT_EQ(cta->style().weight, 600);
  EXPECT_EQ(cta->style().icon_size, 16);
}

TEST(Buttons, LongLabelsNeverShrinkOrWrap) {
  theme::apply("slate");
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  const QString label = "Advanced settings (output limit, thinking, 1M context)";
  auto* b = ui::ghost_button("r-advanced", QString("chevron-down"), label, true, {});
  layout->addWidget(b);
  host.show();
  host.resize(80, 40);  // the layout keeps the window at least as wide as the button
  layout->activate();
  const QFontMetricsF fm(b->font());
  // The label needs its full advance plus 42 px: 11 px of padding on each side, a 14 px icon and a
  // 6 px gap.
  EXPECT_GE(b->width(), fm.horizontalAdvance(label) + 2 * 11 + 14 + 6);
  EXPECT_EQ(b->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  // Two lines of text with 6 px of padding above and below would reach this height, so staying
  // under it proves a single line.
  EXPECT_LT(b->height(), 2 * fm.height() + 12);
}

// Each button is exactly its content plus its padding, plus the outlined
// button's 1 px border around that; the filled one has no border to count
// and its fill reaches its edge.
TEST(Buttons, SizeIsContentPaddingAndOnlyARealBorder) {
  theme::apply("slate");
  struct Row {
    const char* name;
    bool ghost;
    std::optional<QString> icon;
    QString label;
  } rows[] = {
      {"ghost with icon", true, QString("zap"), "Test"},
      {"ghost without icon", true, std::nullopt, "Make Default"},
      {"cta", false, QString("check"), "Save"},
      {"cta, long label", false, QString("plus"), "Add Provider"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<ui::PillButton> b(r.ghost ? ui::ghost_button("b", r.icon, r.label, true, {})
                                              : ui::cta("b", *r.icon, r.label, true, false, {}));
    const auto& s = b->style();
    const QFontMetricsF fm(b->font());
    const int border = r.ghost ? 1 : 0;
    // The gap counts only together with an icon; a button without one has neither.
    const double icon = r.icon ? s.icon_size + s.gap : 0;
    // For a ghost button with an icon and a label 24.3 px wide: 24.3 + (14 + 6) + 2 * 11 + 2 * 1 =
    // 68.3, rounded up to 69. Rounding down would cut into the label.
    const int w = int(std::ceil(fm.horizontalAdvance(r.label) + icon + 2 * s.pad_h + 2 * border));
    // The taller of text and icon sets the height. With a font 15 px high, a ghost button with a
    // 14 px icon is 15 + 2 * 6 + 2 = 29 px high.
    const int h = int(std::ceil(std::max(fm.height(), r.icon ? s.icon_size : 0.0) + 2 * s.pad_v + 2 * border));
    EXPECT_EQ(b->sizeHint().width(), w);
    EXPECT_EQ(b->sizeHint().height(), h);

    b->resize(b->sizeHint());
    const QRectF whole(b->rect());
    // A 1 px line is centred on its path, so the ghost outline runs half a pixel inside the edge
    // to cover whole pixels. A fill has no line and uses the full rectangle.
    EXPECT_TRUE(b->outline() == (r.ghost ? whole.adjusted(0.5, 0.5, -0.5, -0.5) : whole));
    // The top edge's middle pixel: the border (ghost) or the fill (cta), at
    // full coverage either way.
    QImage image(b->size(), QImage::Format_ARGB32_Premultiplied);
    // The image starts transparent and DrawChildren leaves out the window background, so an opaque
    // pixel can only come from the button's own painting.
    image.fill(Qt::transparent);
    b->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor top = image.pixelColor(b->width() / 2, 0);
    EXPECT_EQ(top.alpha(), 255);
    const QColor wanted = colour(r.ghost ? &P::border_strong : &P::primary);
    EXPECT_NEAR(top.red(), wanted.red(), 2);
    EXPECT_NEAR(top.green(), wanted.green(), 2);
    EXPECT_NEAR(top.blue(), wanted.blue(), 2);
  }
}
