// The appearance card: which swatch is selected, what a click does, and the
// miniatures' own colours.

#include <QApplication>
#include <QPalette>

#include <gtest/gtest.h>

#include "harness.h"
#include "screens/gateway/appearance.h"
#include "theme/palettes.h"
#include "theme/theme.h"
#include "ui/widgets/frames.h"

namespace korvane::test {
namespace {

// The shell applies the stored theme at start; these tests do the same.
class Appearance : public ::testing::Test {
protected:
    // The applied theme belongs to the whole process, not to one harness. Without this reset a
    // test that ends on "light" or "midnight" would hand that palette to whichever test runs next.
    void TearDown() override { theme::apply("slate"); }
};

// Collects the ids of the swatches whose "selected" property is set. The prefix also matches the
// parts of a swatch, such as "theme-slate-name" and "theme-slate-mini", so the cast drops whatever
// is not a swatch itself. Returning a list lets a test notice none or two selected, not just the
// wrong one.
QStringList selected_swatches(AppHarness& h) {
    QStringList out;
    for (const QString& id : h.ids("theme-")) {
        QWidget* w = h.widget(id);
        if (qobject_cast<app::ThemeSwatch*>(w) && w->property("selected").toBool()) out << id;
    }
    return out;
}

TEST_F(Appearance, FiveSwatchesInPaletteOrder) {
    theme::apply("");
    AppHarness h;
    QStringList swatches;
    for (const QString& id : h.ids("theme-")) {
        if (qobject_cast<app::ThemeSwatch*>(h.widget(id))) swatches << id;
    }
    EXPECT_EQ(swatches, (QStringList{"theme-slate", "theme-midnight", "theme-graphite", "theme-ocean", "theme-light"}));
    EXPECT_EQ(h.text("theme-ocean-name"), "Ocean");
    EXPECT_EQ(h.widget("theme-slate")->width(), 124);
}

TEST_F(Appearance, EmptyOrUnknownThemeShowsSlateSelected) {
    for (const char* stored : {"", "neon"}) {
        AppHarness h({.config = ConfigBuilder().theme(stored)});
        // The harness has already built its window here, so the theme is applied from the stored
        // value as at start-up, and notify and settle then redraw the card with it.
        theme::apply(h.app().config()->theme);
        h.app().notify();
        h.settle();
        EXPECT_EQ(selected_swatches(h), QStringList{"theme-slate"}) << stored;
        EXPECT_TRUE(h.has("theme-slate-check")) << stored;
        EXPECT_FALSE(h.has("theme-midnight-check")) << stored;
        // The selected name takes the stronger "text" tint. Checking one selected and one
        // unselected name shows that the tint follows the selection.
        EXPECT_EQ(h.widget("theme-slate-name")->property("tint").toString(), "text");
        EXPECT_EQ(h.widget("theme-midnight-name")->property("tint").toString(), "text_secondary");
        // Clicking "Slate" stores "slate".
        h.click("theme-slate");
        EXPECT_EQ(h.saved_config().theme, "slate") << stored;
    }
}

TEST_F(Appearance, ClickingTheSelectedSwatchStillSaves) {
    theme::apply("ocean");
    AppHarness h({.config = ConfigBuilder().theme("ocean")});
    // Scan jobs already under way are finished before the counters are read, so the rise by one
    // further down belongs to the click.
    h.jobs().finish_all("scan");
    ASSERT_EQ(selected_swatches(h), QStringList{"theme-ocean"});
    const std::size_t scans = h.app().scans();
    const std::size_t renders = h.app().renders();
    // Make the file differ from what the save writes, so the save shows.
    h.app().gateway.shared->set_config([&] {
        // This changes the shared configuration in memory and not the file. If the click skipped
        // saving because "ocean" is already selected, the file would still lack autostart and the
        // check after the click would fail.
        korv::Config c = *h.app().config();
        c.autostart = true;
        return c;
    }());
    h.click("theme-ocean");
    EXPECT_EQ(h.saved_config().theme, "ocean");
    EXPECT_TRUE(h.saved_config().autostart);
    EXPECT_EQ(h.app().scans(), scans + 1);
    EXPECT_GT(h.app().renders(), renders);
    EXPECT_EQ(selected_swatches(h), QStringList{"theme-ocean"});
}

TEST_F(Appearance, LightSwitchesTheWholeWindowToLightColours) {
    theme::apply("slate");
    AppHarness h;
    ASSERT_TRUE(theme::current().dark);
    h.click("theme-light");
    EXPECT_EQ(theme::current().id, "light");
    EXPECT_FALSE(theme::current().dark);
    EXPECT_FALSE(theme::widget_theme().dark);
    EXPECT_EQ(h.saved_config().theme, "light");
    EXPECT_EQ(selected_swatches(h), QStringList{"theme-light"});
    // "light" is the fifth palette, so its index is 4; a new palette placed before it would shift
    // this number.
    const theme::Palette& light = theme::PALETTES[4];
    // Widgets are looked up after the click, because a pointer taken earlier could belong to a
    // card that the rebuild replaced.
    auto* swatch = h.find<app::ThemeSwatch>("theme-light");
    ASSERT_NE(swatch, nullptr);
    EXPECT_EQ(swatch->border(), theme::rgb(light.accent));
    // Even the slate swatch takes its outer border from the active palette. Just the miniature
    // inside a swatch keeps that swatch's own colours.
    EXPECT_EQ(h.find<app::ThemeSwatch>("theme-slate")->border(), theme::rgb(light.border));
    // The rebuilt cards are drawn in the light palette too.
    auto* card = h.find<ui::CardFrame>("appearance-card");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->style().background, theme::rgb(light.surface));
    // Lightness runs from 0 to 255, so above 128 means the light half. This reads the
    // application-wide Qt palette, which plain Qt widgets draw with, apart from the app's own
    // theme values.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).lightness() > 128, true);
}

TEST_F(Appearance, ThemeStaysAppliedWhenTheSaveFails) {
    theme::apply("slate");
    AppHarness h;
    h.break_config_file();
    h.click("theme-midnight");
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts().front().startsWith("Couldn't save settings: "));
    // A failed save does not undo the switch: the palette stays at midnight while the
    // configuration in memory keeps its empty theme. The selected swatch therefore has to follow
    // the applied palette, since the stored value would select slate.
    EXPECT_EQ(theme::current().id, "midnight");
    EXPECT_EQ(h.app().config()->theme, "");
    EXPECT_EQ(selected_swatches(h), QStringList{"theme-midnight"});
}

TEST_F(Appearance, MiniaturesKeepTheirOwnPalettes) {
    // The pure rule: every slot from the swatch's own palette.
    for (const theme::Palette& p : theme::PALETTES) {
        // swatch_colours takes nothing but the palette, so this half needs no window and no
        // applied theme.
        const app::SwatchColours c = app::swatch_colours(p);
        EXPECT_EQ(c.frame, theme::rgb(p.border)) << p.id;
        EXPECT_EQ(c.sidebar, theme::rgb(p.sidebar)) << p.id;
        EXPECT_EQ(c.backdrop, theme::rgb(p.backdrop_top)) << p.id;
        EXPECT_EQ(c.bar, theme::rgb(p.surface)) << p.id;
        EXPECT_EQ(c.primary_pill, theme::rgb(p.primary)) << p.id;
        EXPECT_EQ(c.control_pill, theme::rgb(p.control)) << p.id;
        EXPECT_EQ(c.control_edge, theme::rgb(p.border_strong)) << p.id;
    }
    // In the window, whichever palette is active.
    for (const char* active : {"slate", "light"}) {
        theme::apply(active);
        // A new harness for each active palette makes the miniatures get built while that palette
        // is applied, which is when its colours could leak into them.
        AppHarness h;
        for (const theme::Palette& p : theme::PALETTES) {
            // The palette's id is passed with its length, so the conversion does not rely on a
            // terminating zero.
            const QString id = QString("theme-%1-mini").arg(QString::fromUtf8(p.id.data(), int(p.id.size())));
            auto* mini = h.find<app::SwatchMiniature>(id);
            ASSERT_NE(mini, nullptr) << id.toStdString();
            EXPECT_EQ(mini->colours(), app::swatch_colours(p)) << active << " " << p.id;
        }
    }
}

}  // namespace
}  // namespace korvane::test
