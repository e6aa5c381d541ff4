// The small icon button and the segmented control.

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "harness.h"
#include "ui/controls.h"

namespace korvane::test {
namespace {

// Shows a widget in a window of its own and lets layout settle.
struct Stage {
    // The window is a plain member, and adding the child to its layout makes the window the
    // child's parent. The control is destroyed together with the Stage, so a test must not delete
    // it itself.
    QWidget window;
    explicit Stage(QWidget* child) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(child);
        window.resize(400, 100);
        window.show();
        // Showing and laying out rely on posted events. Handling them here lets a test read sizes
        // and send clicks as soon as the Stage exists.
        QApplication::processEvents();
    }
};

// Options are named by their place in the list, not by their value: "tier-0" to "tier-2" follow
// the order of `options`. The callback only writes the local `tier`; the redraw is seen through
// the app's render counter.
TEST(Segmented, ClickStoresTheValueAndRedraws) {
    AppHarness h;
    korv::Tier tier = korv::Tier::sonnet;
    const std::vector<std::pair<korv::Tier, QString>> options{
        {korv::Tier::opus, "Opus"}, {korv::Tier::sonnet, "Sonnet"}, {korv::Tier::haiku, "Haiku"}};
    // Declared after `h` and `tier`, the stage is destroyed before both. That order matters
    // because the callback holds `tier` by reference and a click makes the app redraw.
    Stage stage(h.app().segmented<korv::Tier>("tier", options, tier, [&](korv::Tier t) { tier = t; }));
    QWidget* opus = stage.window.findChild<QWidget*>("tier-0");
    QWidget* sonnet = stage.window.findChild<QWidget*>("tier-1");
    QWidget* haiku = stage.window.findChild<QWidget*>("tier-2");
    ASSERT_TRUE(opus && sonnet && haiku);
    EXPECT_FALSE(opus->property("selected").toBool());
    EXPECT_TRUE(sonnet->property("selected").toBool());
    EXPECT_EQ(sonnet->property("text").toString(), "Sonnet");

    const std::size_t renders = h.app().renders();
    QTest::mouseClick(haiku, Qt::LeftButton);
    h.settle();
    EXPECT_EQ(tier, korv::Tier::haiku);
    EXPECT_EQ(h.app().renders(), renders + 1);

    // The chosen option again: stored again, redrawn, nothing else.
    tier = korv::Tier::sonnet;
    // The control was built with sonnet chosen, so this click lands on the option it started with.
    // The count goes from renders + 1 to renders + 2: picking the chosen value is not skipped.
    QTest::mouseClick(sonnet, Qt::LeftButton);
    h.settle();
    EXPECT_EQ(tier, korv::Tier::sonnet);
    EXPECT_EQ(h.app().renders(), renders + 2);
}

TEST(Segmented, SelectedOptionLooksChosen) {
    AppHarness h;
    const std::vector<std::pair<int, QString>> options{{10, "A"}, {20, "B"}};
    // The value 20 sits at index 1, so "kind-1" is the chosen option and "kind-0" is not.
    Stage stage(h.app().segmented<int>("kind", options, 20, [](int) {}));
    auto label_tint = [&](const char* id) {
        QWidget* option = stage.window.findChild<QWidget*>(id);
        auto labels = option->findChildren<QLabel*>();
        // An option without a label gives an empty string, which matches neither expected tint, so
        // the comparison fails instead of front() being called on an empty list.
        return labels.isEmpty() ? QString() : labels.front()->property("tint").toString();
    };
    EXPECT_EQ(label_tint("kind-0"), "text_secondary");
    EXPECT_EQ(label_tint("kind-1"), "accent");
    // No option matches: none is chosen.
    Stage none(h.app().segmented<int>("none", options, 99, [](int) {}));
    EXPECT_FALSE(none.window.findChild<QWidget*>("none-0")->property("selected").toBool());
    EXPECT_FALSE(none.window.findChild<QWidget*>("none-1")->property("selected").toBool());
}

TEST(IconButton, AlwaysActiveAndTurnsTextUnderThePointer) {
    int clicks = 0;
    Stage stage(app::icon_button("rm-key-0", "trash", [&] { ++clicks; }));
    QWidget* button = stage.window.findChild<QWidget*>("rm-key-0");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(button->property("tint").toString(), "text_secondary");
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
    // Hovering is played by hand with an enter and a leave event. sendEvent returns only after the
    // button has handled the event, so the tint can be read on the next line.
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(button->property("tint").toString(), "text");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(button->property("tint").toString(), "text_secondary");
    // 6 px padding around a 14 px icon.
    EXPECT_EQ(button->sizeHint(), QSize(26, 26));
}

// Every clickable of the kit and the screens (icon buttons, tiles, chips,
// swatches) counts a click only for a press and a release inside it.
TEST(Clickable, ClicksOnlyForAPressAndAReleaseInside) {
    enum class Step { press, release, release_outside, leave };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int clicks;
    };
    const std::vector<Case> cases{
        {"press and release", {Step::press, Step::release}, 1},
        {"a release alone", {Step::release}, 0},
        {"released outside", {Step::press, Step::release_outside}, 0},
        {"left before the release", {Step::press, Step::leave, Step::release}, 0},
        {"two clicks", {Step::press, Step::release, Step::press, Step::release}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own counter and button, so a press left open by one case, as in
        // "released outside", can't complete a click in the next.
        int clicks = 0;
        Stage stage(app::icon_button("rm-key-0", "trash", [&] { ++clicks; }));
        QWidget* button = stage.window.findChild<QWidget*>("rm-key-0");
        ASSERT_NE(button, nullptr);
        const QPoint inside = button->rect().center();
        for (Step step : c.steps) {
            switch (step) {
            case Step::press: QTest::mousePress(button, Qt::LeftButton, {}, inside); break;
            case Step::release: QTest::mouseRelease(button, Qt::LeftButton, {}, inside); break;
            case Step::release_outside:
                // The release is still delivered to the button, but at an x beyond its right edge
                // and at the same height, so only the position tells it from a release inside.
                QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(button->width() + 5, inside.y()));
                break;
            case Step::leave: {
                // Leaving drops the pending press: the release that follows in this case is inside
                // the button and still counts 0 clicks.
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(button, &leave);
                break;
            }
            }
        }
        EXPECT_EQ(clicks, c.clicks);
    }
}

}  // namespace
}  // namespace korvane::test
