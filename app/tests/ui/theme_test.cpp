/*
 * Checks how a palette id becomes the colours that widgets read. theme::apply() stores the
 * palette's index in CURRENT, fills the slots of widget_theme() and sets the QApplication palette;
 * current() and backdrop() then read from the chosen palette. CURRENT is shared by the whole
 * process, so a test either applies the palette it needs or states the index it expects.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include "theme/palettes.h"
#include "theme/theme.h"
#include "ui/kit.h"

using namespace korvane;

namespace {

// What one id must lead to. The colours are plain 0xRRGGBB values with no alpha byte.
struct ApplyCase {
  const char* id;
  std::size_t index;
  bool dark;
  QRgb background;
  QRgb danger;
};

}  // namespace

TEST(Theme, ApplyMapsIdsExactlyAndSetsSlots) {
  const ApplyCase cases[] = {
      {"slate", 0, true, 0x16181e, 0xef6b63},  {"light", 4, false, 0xeef0f4, 0xd64541},
      {"Light", 0, true, 0x16181e, 0xef6b63},  {"light ", 0, true, 0x16181e, 0xef6b63},
      {"", 0, true, 0x16181e, 0xef6b63},       {"ocean", 3, true, 0x0a161b, 0xf07a72},
      {"midnight", 1, true, 0x07070a, 0xef6b63}, {"graphite", 2, true, 0x1b1b1b, 0xef6b63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("id \"") + c.id + "\"");
    theme::apply("light");  // start from another palette each time
    theme::apply(c.id);
    // Ids are matched exactly, case and spaces included, and an unknown one selects slate. If
    // apply() ignored "Light" instead, the 4 set just before would still be here, not 0.
    EXPECT_EQ(theme::CURRENT.load(), c.index);
    const auto& t = theme::widget_theme();
    EXPECT_EQ(t.dark, c.dark);
    // rgb() fills the alpha byte with 0xff, so it is masked off to compare with the table; opacity
    // is checked on its own below.
    EXPECT_EQ(t.color("background").rgb() & 0xffffff, c.background);
    EXPECT_EQ(t.color("danger.background").rgb() & 0xffffff, c.danger);
    EXPECT_EQ(t.color("background").alphaF(), 1.0);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), t.color("background"));
  }
}

TEST(Theme, FontAndRadiiAreTheSameForEveryPalette) {
  for (const auto& p : theme::PALETTES) {
    SCOPED_TRACE(std::string(p.id));
    theme::apply(p.id);
    const auto& t = theme::widget_theme();
    // 14 px is also the rem that the widget sizes are worked out from.
    EXPECT_EQ(t.font_size, 14);
    EXPECT_EQ(t.radius, 7);
    EXPECT_EQ(t.radius_lg, 10);
    EXPECT_TRUE(t.shadow);
    EXPECT_EQ(t.dark, p.dark);
  }
}

TEST(Theme, SlotsThatTakeDifferentFieldsStayApart) {
  theme::apply("graphite");
  const auto& t = theme::widget_theme();
  const auto& p = theme::current();
  // primary.background is the accent, button.primary.background the primary.
  EXPECT_EQ(t.color("primary.background"), theme::rgb(p.accent));
  EXPECT_EQ(t.color("button.primary.background"), theme::rgb(p.primary));
  EXPECT_EQ(t.color("selection.background"), theme::rgb(p.accent_soft));
  EXPECT_EQ(t.color("muted.foreground"), theme::rgb(p.text_secondary));
  EXPECT_EQ(t.color("switch.background"), theme::rgb(p.border_strong));
  // A slot the palette does not fill keeps the mode's default.
  EXPECT_EQ(t.color("overlay"), theme::default_theme(true).color("overlay"));
}

TEST(Theme, BackdropBeforeAnyApplyIsSlate) {
  // Needs a process in which no other palette has been left applied, since nothing here resets the
  // index.
  ASSERT_EQ(theme::CURRENT.load(), 0u);
  const QLinearGradient g = theme::backdrop();
  ASSERT_EQ(g.stops().size(), 2);
  EXPECT_EQ(g.stops()[0].first, 0.0);
  EXPECT_EQ(g.stops()[0].second, QColor(0x1d, 0x20, 0x29));
  EXPECT_EQ(g.stops()[1].first, 1.0);
  // The same colour as slate's window background, 0x16181e.
  EXPECT_EQ(g.stops()[1].second, QColor(0x16, 0x18, 0x1e));
  // Top to bottom.
  EXPECT_EQ(g.start(), QPointF(0, 0));
  EXPECT_EQ(g.finalStop(), QPointF(0, 1));
}

TEST(Theme, OutOfRangeIndexReadsAsTheLastPalette) {
  // Written directly, since apply() only stores valid indexes. With five palettes 9 is past the
  // end and must read as index 4. The check is an EXPECT, so the reset to 0 runs even if it fails.
  theme::CURRENT = 9;
  EXPECT_EQ(theme::current().id, "light");
  theme::CURRENT = 0;
}

// Switching the palette does not reach cards that already exist, so a live window has to build
// them again.
TEST(Theme, CardRebuiltAfterPaletteSwitchShowsTheNewSurface) {
  theme::apply("light");
  std::unique_ptr<ui::CardFrame> before(ui::card());
  EXPECT_EQ(before->style().background, QColor(0xff, 0xff, 0xff));
  theme::apply("midnight");
  // The built card keeps its colours; the next build takes the new palette.
  EXPECT_EQ(before->style().background, QColor(0xff, 0xff, 0xff));
  std::unique_ptr<ui::CardFrame> after(ui::card());
  EXPECT_EQ(after->style().background, QColor(0x14, 0x14, 0x1b));
  EXPECT_EQ(after->style().border, QColor(0x26, 0x26, 0x33));
}

TEST(Theme, OpacityMultipliesAlphaAndClamps) {
  QColor half(10, 20, 30);
  half.setAlphaF(0.5);
  EXPECT_NEAR(theme::with_opacity(half, 0.14).alphaF(), 0.07, 0.005);
  // The factor itself is limited to 0..1. Limiting only the product would give 0.5 * 2.0 = 1.0
  // here, not the unchanged 0.5.
  EXPECT_EQ(theme::with_opacity(half, 2.0).alphaF(), half.alphaF());
  EXPECT_EQ(theme::with_opacity(half, -1.0).alpha(), 0);
  EXPECT_EQ(theme::with_opacity(half, 0.5).red(), 10);
}
