// The hub diagram: its geometry as tables, and the stage built from a
// configuration, running or stopped.

#include <QLabel>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <memory>

#include "screens/gateway/hub.h"
#include "theme/palettes.h"
#include "theme/theme.h"
#include "ui/widgets/elided_label.h"

namespace korvane::app {
namespace {

// Tolerance per coordinate, in stage pixels, for positions written below as round numbers while
// the geometry returns doubles.
constexpr double kTol = 1e-3;

// Compares the axes one by one, so a failure shows which of them is off. The failing line reported
// lies in this helper, so `what` has to say which point was being compared.
void expect_near(QPointF got, QPointF want, const std::string& what) {
    EXPECT_NEAR(got.x(), want.x(), kTol) << what;
    EXPECT_NEAR(got.y(), want.y(), kTol) << what;
}

TEST(HubGeometry, CardPositions) {
    // The hub's centre is (360, 170) and the cards sit on an ellipse with radii 270 and 125, the
    // first at the top. Four cards are a quarter turn apart: top 170 - 125 = 45, right 360 + 270 =
    // 630, bottom 170 + 125 = 295, left 360 - 270 = 90. No cards give an empty list.
    struct Row {
        std::size_t k;
        std::vector<QPointF> want;
    } rows[] = {
        {0, {}},
        {1, {{360, 45}}},
        {2, {{360, 45}, {360, 295}}},
        {4, {{360, 45}, {630, 170}, {360, 295}, {90, 170}}},
    };
    for (const Row& row : rows) {
        const std::vector<QPointF> got = card_positions(row.k);
        // Must stop the test on a mismatch, because the loop runs to got.size() and would index
        // past the end of a shorter `want`.
        ASSERT_EQ(got.size(), row.want.size()) << row.k;
        for (std::size_t i = 0; i < got.size(); ++i) {
            expect_near(got[i], row.want[i], "k=" + std::to_string(row.k) + " i=" + std::to_string(i));
        }
    }
}

TEST(HubGeometry, TwelveAtMostAndAllOnTheEllipse) {
    // One more than the limit is asked for; the surplus is dropped without an error.
    const std::vector<QPointF> got = card_positions(13);
    ASSERT_EQ(got.size(), 12u);
    for (const QPointF& p : got) {
        // Scaling each axis by its radius turns the ellipse into a unit circle, so the squares
        // must add up to 1. The top card (360, 45) gives dx = 0 and dy = -1.
        const double dx = (p.x() - 360) / 270, dy = (p.y() - 170) / 125;
        EXPECT_NEAR(dx * dx + dy * dy, 1.0, 1e-5);
    }
    // Clockwise on screen: the second card is right of the first and lower.
    EXPECT_GT(got[1].x(), got[0].x());
    EXPECT_GT(got[1].y(), got[0].y());
}

TEST(HubGeometry, LinkLeavesAndEntersHorizontally) {
    // Both control points lie halfway across in x: 360 + 270 / 2 = 495. Hub and card share y = 170
    // here, so the curve is a flat line.
    const HubCurve c = link_curve(QPointF(630, 170));
    expect_near(c.from, {360, 170}, "from");
    expect_near(c.c1, {495, 170}, "c1");
    expect_near(c.c2, {495, 170}, "c2");
    expect_near(c.to, {630, 170}, "to");
    const HubCurve up = link_curve(QPointF(360, 45));
    // Straight above the hub: a vertical line.
    for (QPointF p : {up.from, up.c1, up.c2, up.to}) EXPECT_NEAR(p.x(), 360, kTol);
}

TEST(HubGeometry, PulsePhasesAtTheStart) {
    // Phases are fractions of one loop, and each provider in the table is shifted by 0.21 per
    // index: provider 5 has 5 * 0.21 = 1.05, which wraps to 0.05. The inward dot (j = 1) is half a
    // loop further and runs backwards, so provider 1 is at 0.21 + 0.5 = 0.71 and t = 1 - 0.71 =
    // 0.29.
    const std::vector<QPointF> at = card_positions(6);
    struct Row {
        const char* name;
        std::size_t i;
        int j;
        double t;
        double opacity;
    } rows[] = {
        {"provider 0 outward", 0, 0, 0.0, 0.0},
        {"provider 1 outward", 1, 0, 0.21, 1.0},
        {"provider 5 outward", 5, 0, 0.05, 0.3},
        {"provider 0 inward", 0, 1, 0.5, 1.0},
        {"provider 1 inward", 1, 1, 0.29, 1.0},
    };
    for (const Row& row : rows) {
        const PulsePoint p = pulse_point(row.i, row.j, 0.0, at[row.i]);
        EXPECT_NEAR(p.t, row.t, 1e-6) << row.name;
        EXPECT_NEAR(p.opacity, row.opacity, 1e-6) << row.name;
    }
    // At t = 0 the outward dot sits on the hub's centre.
    expect_near(pulse_point(0, 0, 0.0, at[0]).centre, {360, 170}, "provider 0 at the hub");
    // Half way round its loop the outward dot of provider 0 is half way along.
    const PulsePoint half = pulse_point(0, 0, 0.5, at[0]);
    // The phase of provider 0 has no shift, so t equals the loop progress passed in.
    EXPECT_NEAR(half.t, 0.5, 1e-9);
    // The middle of a cubic curve is (from + 3 c1 + 3 c2 + to) / 8. Between y = 170 at the hub and
    // y = 45 at the card that comes to 107.5.
    expect_near(half.centre, {360, 107.5}, "half way to the top card");
    // The inward dot travels from the provider to the hub.
    EXPECT_NEAR(pulse_point(0, 1, 0.49, at[0]).t, 0.01, 1e-9);
    // At 0.49 the inward phase is 0.99 and t = 0.01, almost at the hub. At 0.5 the phase wraps to
    // 0 and t jumps back to 1, at the provider. Opacity is zero at both ends of the way, so the
    // jump does not show.
    EXPECT_NEAR(pulse_point(0, 1, 0.5, at[0]).t, 1.0, 1e-9);
}

TEST(HubGeometry, PulseFollowsTheCurve) {
    const QPointF card(630, 170);
    // Just short of a whole loop, since a progress of 1 would wrap round and put the dot back on
    // the hub.
    const PulsePoint end = pulse_point(0, 0, 0.999999999, card);
    expect_near(end.centre, card, "end of the way");
    // Opacity rises from 0 to 1 over the first sixth of the way and falls again over the last
    // sixth. So t = 1/12 gives 0.5, and the 0.05 of provider 5 above gives 0.05 * 6 = 0.3.
    EXPECT_NEAR(end.opacity, 0.0, 1e-6);
    // Fading: full only in the middle two thirds.
    EXPECT_NEAR(pulse_point(0, 0, 1.0 / 12, card).opacity, 0.5, 1e-9);
    EXPECT_NEAR(pulse_point(0, 0, 0.5, card).opacity, 1.0, 1e-9);
}

TEST(HubGeometry, GlowRange) {
    // One loop swings 0.09 either way around 0.19: up to 0.28 after a quarter, through the middle
    // at a half, down to 0.10 after three quarters.
    EXPECT_NEAR(glow_opacity(0.0), 0.19, 1e-9);
    EXPECT_NEAR(glow_opacity(0.25), 0.28, 1e-9);
    EXPECT_NEAR(glow_opacity(0.5), 0.19, 1e-9);
    EXPECT_NEAR(glow_opacity(0.75), 0.10, 1e-9);
    // Samples the whole loop, both ends included. The tiny slack absorbs rounding at the peak and
    // the trough, where the value touches its bound.
    for (int s = 0; s <= 100; ++s) {
        const double o = glow_opacity(s / 100.0);
        EXPECT_GE(o, 0.10 - 1e-12);
        EXPECT_LE(o, 0.28 + 1e-12);
    }
}

TEST(HubGeometry, ModelCountText) {
    // Zero has its own wording instead of a number, and one takes the singular.
    EXPECT_EQ(model_count_text(0), "no models yet");
    EXPECT_EQ(model_count_text(1), "1 model");
    EXPECT_EQ(model_count_text(3), "3 models");
}

// ---- The stage

korv::Provider provider(std::string id, std::string name) {
    korv::Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    // Reads p.id and not `id`, which has been moved from. The .invalid domain is reserved and does
    // not resolve, so these providers point at no real host.
    p.base_url = "https://" + p.id + ".invalid";
    return p;
}

korv::Route route(std::string id, std::string provider_id) {
    korv::Route r;
    r.id = std::move(id);
    r.label = r.id;
    r.provider = std::move(provider_id);
    // The same model name for every route: a card reading "3 models" therefore counts routes, not
    // distinct model names.
    r.model = "m";
    return r;
}

// Providers p0..p{n-1}; p0 has three routes, p1 one, the rest none.
korv::Config config_with(std::size_t n) {
    korv::Config c = korv::Config::make_default();
    for (std::size_t i = 0; i < n; ++i) c.providers.push_back(provider("p" + std::to_string(i), "Provider " + std::to_string(i)));
    // Routes are added only once their provider exists, so no route here points at a missing
    // provider. With n = 1 there are three routes, from n = 2 on there are four.
    if (n > 0) {
        for (const char* id : {"r0", "r1", "r2"}) c.routes.push_back(route(id, "p0"));
    }
    if (n > 1) c.routes.push_back(route("r3", "p1"));
    return c;
}

// Searches all descendants by object name. The result is null when the name is absent or belongs
// to a widget of another type, so tests that expect absence compare with nullptr.
template <class W>
W* child(const QWidget& parent, const QString& name) {
    return parent.findChild<W*>(name);
}

// Matches every widget under the prefix, parts of cards included: "hub-card-" also finds
// "hub-card-0-name". Sorting makes the result independent of the order in which the widgets were
// created.
QStringList names_with(const QWidget& parent, const QString& prefix) {
    QStringList out;
    for (QWidget* w : parent.findChildren<QWidget*>()) {
        if (w->objectName().startsWith(prefix)) out << w->objectName();
    }
    out.sort();
    return out;
}

// The theme is shared by the whole process and the expected colours are read from it, so each test
// starts with slate applied and leaves it that way for the next.
class HubStage : public ::testing::Test {
protected:
    void SetUp() override { theme::apply("slate"); }
    void TearDown() override { theme::apply("slate"); }
};

TEST_F(HubStage, ThirteenProvidersGiveTwelveCards) {
    // The arguments are the configuration, whether the gateway runs, the request count for the
    // hub's text, and a clock in milliseconds. Stopped stages in these tests get an empty clock.
    const HubView view(config_with(13), false, 0, {});
    EXPECT_EQ(view.size(), QSize(720, 340));
    QStringList cards;
    // Goes one index beyond the limit, so a thirteenth card would be counted too.
    for (std::size_t i = 0; i < 13; ++i) {
        if (child<QWidget>(view, QString("hub-card-%1").arg(i))) cards << QString::number(i);
    }
    EXPECT_EQ(cards.size(), 12);
    EXPECT_EQ(child<QWidget>(view, "hub-card-12"), nullptr);
    EXPECT_EQ(view.links().size(), 12u);
    EXPECT_EQ(child<QWidget>(view, "hub-empty"), nullptr);
    // The twelfth card is the twelfth provider of the configuration.
    EXPECT_EQ(child<ui::ElidedLabel>(view, "hub-card-11-name")->text(), "Provider 11");
}

TEST_F(HubStage, ANarrowStageKeepsEveryCardWhole) {
    // 588 px (the diagram card at the smallest window): the ellipse is 132 px
    // narrower, the hub stays in the middle, the side cards 20 px from the edges.
    HubView view(config_with(4), true, 0, [] { return qint64(0); });
    view.resize(588, 340);
    view.show();  // a hidden widget gets its resize event when shown
    ASSERT_EQ(view.width(), 588);
    // The middle is now x = 588 / 2 = 294 and the horizontal radius 270 - 132 / 2 = 204. The right
    // card is centred on 294 + 204 = 498 and starts half a card further left, at 428; the left one
    // starts at 294 - 204 - 70 = 20. Heights are those of the full stage.
    const QRect want[] = {{224, 21, 140, 48}, {428, 146, 140, 48}, {224, 271, 140, 48}, {20, 146, 140, 48}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(child<QWidget>(view, QString("hub-card-%1").arg(i))->geometry(), want[i]) << i;
    }
    EXPECT_EQ(child<QWidget>(view, "hub")->geometry(), QRect(224, 128, 140, 84));
    EXPECT_EQ(child<QWidget>(view, "hub-glow")->geometry(), QRect(214, 118, 160, 104));
    // Links end on the cards' centres (drawn 66 px to the left).
    ASSERT_EQ(view.links().size(), 4u);
    // Links are kept in the coordinates of the 720 px stage, with only the radius reduced: 360 +
    // 204 = 564. Shifted by 66 px when drawn, the end falls on 498, the centre of the right card.
    EXPECT_EQ(view.links()[1].curve.to, QPointF(564, 170));
    // Child widgets are clipped to their parent, so a dot outside the stage would be cut off.
    for (const QWidget* dot : view.findChildren<QWidget*>(QRegularExpression("^pulse-"))) {
        EXPECT_TRUE(view.rect().contains(dot->geometry())) << dot->objectName().toStdString();
    }
}

TEST_F(HubStage, CardsAreCentredOnTheirPositions) {
    const HubView view(config_with(4), true, 0, [] { return qint64(0); });
    // Top left corners are the table positions minus half a card, 70 by 24: (360, 45) gives (290,
    // 21) and (630, 170) gives (560, 146).
    const QRect want[] = {{290, 21, 140, 48}, {560, 146, 140, 48}, {290, 271, 140, 48}, {20, 146, 140, 48}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(child<QWidget>(view, QString("hub-card-%1").arg(i))->geometry(), want[i]) << i;
    }
    EXPECT_EQ(child<QWidget>(view, "hub")->geometry(), QRect(290, 128, 140, 84));
    // The glow reaches 10 px beyond the hub on every side.
    EXPECT_EQ(child<QWidget>(view, "hub-glow")->geometry(), QRect(280, 118, 160, 104));
}

TEST_F(HubStage, StoppedNothingMovesAndEveryLinkIsDashed) {
    // p0 and p1 do have routes, so the plain look checked below comes from the stage being
    // stopped. The count of 7 must not show up either: the status reads just "off".
    const HubView view(config_with(3), false, 7, {});
    EXPECT_TRUE(names_with(view, "pulse-").isEmpty());
    EXPECT_EQ(child<QWidget>(view, "hub-glow"), nullptr);
    EXPECT_FALSE(view.animating());
    const QColor border = theme::rgb(theme::current().border);
    for (const HubView::Link& link : view.links()) {
        EXPECT_TRUE(link.dashed);
        EXPECT_DOUBLE_EQ(link.width, 1.5);
        EXPECT_EQ(link.colour, border);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(child<QWidget>(view, QString("hub-card-%1").arg(i))->property("highlighted").toBool());
    }
    EXPECT_EQ(child<QLabel>(view, "hub-status")->text(), "off");
    // The tint property holds the name of a theme colour, which lets the state be checked without
    // looking at pixels.
    EXPECT_EQ(child<QWidget>(view, "hub")->property("tint").toString(), "border");
    EXPECT_EQ(child<QWidget>(view, "hub-icon")->property("tint").toString(), "text_muted");
    EXPECT_EQ(child<QWidget>(view, "hub-dot")->property("tint").toString(), "text_muted");
}

TEST_F(HubStage, RunningLightsOnlyProvidersWithRoutes) {
    // p0: three routes, p1: one, p2: none.
    const HubView view(config_with(3), true, 42, [] { return qint64(0); });
    // Names are pulse-provider-direction, with 0 outward and 1 inward. p2 has no route and gets no
    // dots, though it keeps its card and a dashed link.
    EXPECT_EQ(names_with(view, "pulse-"), (QStringList{"pulse-0-0", "pulse-0-1", "pulse-1-0", "pulse-1-1"}));
    ASSERT_NE(child<QWidget>(view, "hub-glow"), nullptr);
    const QColor accent = theme::rgb(theme::current().accent);
    // The links are indexed below, in the order of the providers.
    ASSERT_EQ(view.links().size(), 3u);
    for (int i : {0, 1}) {
        const HubView::Link& lit = view.links()[static_cast<std::size_t>(i)];
        EXPECT_FALSE(lit.dashed) << i;
        EXPECT_DOUBLE_EQ(lit.width, 2.5) << i;
        EXPECT_EQ(lit.colour, theme::with_opacity(accent, 0.55)) << i;
        EXPECT_TRUE(child<QWidget>(view, QString("hub-card-%1").arg(i))->property("highlighted").toBool());
    }
    EXPECT_TRUE(view.links()[2].dashed);
    EXPECT_DOUBLE_EQ(view.links()[2].width, 1.5);
    EXPECT_FALSE(child<QWidget>(view, "hub-card-2")->property("highlighted").toBool());
    EXPECT_EQ(child<ui::ElidedLabel>(view, "hub-card-0-models")->text(), "3 models");
    EXPECT_EQ(child<ui::ElidedLabel>(view, "hub-card-1-models")->text(), "1 model");
    EXPECT_EQ(child<ui::ElidedLabel>(view, "hub-card-2-models")->text(), "no models yet");
    EXPECT_EQ(child<QLabel>(view, "hub-status")->text(), "on \u00b7 42 requests");
    EXPECT_EQ(child<QWidget>(view, "hub")->property("tint").toString(), "accent");
    EXPECT_EQ(child<QWidget>(view, "pulse-0-0")->property("tint").toString(), "accent");
    EXPECT_EQ(child<QWidget>(view, "pulse-0-1")->property("tint").toString(), "success");
}

TEST_F(HubStage, AdvancePlacesTheDotsAndTheGlow) {
    HubView view(config_with(2), true, 0, [] { return qint64(0); });
    const std::vector<QPointF> at = card_positions(2);
    // Dots loop every 2400 ms and the glow every 2000 ms. The last value is 8400 ms: three whole
    // dot loops plus half of one (p = 0.5), while the glow stands at 400 / 2000 = 0.2. A shared
    // period would fail there.
    for (qint64 ms : {qint64(0), qint64(600), qint64(1900), qint64(2400 * 3 + 1200)}) {
        view.advance(ms);
        const double p = static_cast<double>(ms % 2400) / 2400;
        for (std::size_t i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                const PulsePoint want = pulse_point(i, j, p, at[i]);
                const QWidget* dot = child<QWidget>(view, QString("pulse-%1-%2").arg(i).arg(j));
                EXPECT_EQ(dot->size(), QSize(8, 8));
                // The dot is 8 px wide, so its corner is the curve point minus 4, rounded to whole
                // pixels. At 0 ms provider 0's outward dot is centred on (360, 170) and placed at
                // (356, 166).
                EXPECT_EQ(dot->pos(), QPoint(static_cast<int>(std::lround(want.centre.x() - 4)),
                                             static_cast<int>(std::lround(want.centre.y() - 4))))
                    << ms << " " << i << " " << j;
                EXPECT_NEAR(dot->property("opacity").toDouble(), want.opacity, 1e-9);
            }
        }
        EXPECT_NEAR(child<QWidget>(view, "hub-glow")->property("opacity").toDouble(),
                    glow_opacity(static_cast<double>(ms % 2000) / 2000), 1e-9);
    }
}

TEST_F(HubStage, EveryShownDotHasASmallShadowUnderIt) {
    HubView view(config_with(2), true, 0, [] { return qint64(0); });
    // At 600 ms the loop progress is 0.25 and all four dots are visible. The faintest is provider
    // 1 inward: phase 0.21 + 0.5 + 0.25 = 0.96, so t = 0.04 and opacity 0.24.
    view.advance(600);
    // Small shadows: the dots' own boxes, as opaque as their dots; the
    // cards' and the hub's shadows are larger.
    std::vector<HubView::Shadow> small;
    for (const HubView::Shadow& s : view.shadows()) {
        // The layer count is what tells the two kinds of shadow apart: dots have 2, cards and hub
        // at least 4.
        if (s.layers < 4) small.push_back(s);
    }
    std::size_t shown = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const QWidget* dot = child<QWidget>(view, QString("pulse-%1-%2").arg(i).arg(j));
            const double opacity = dot->property("opacity").toDouble();
            if (opacity <= 0) continue;
            ++shown;
            // Looks the shadow up by the dot's geometry, so the order of shadows() does not
            // matter.
            const auto under = std::find_if(small.begin(), small.end(),
                                            [&](const HubView::Shadow& s) { return s.box == QRectF(dot->geometry()); });
            ASSERT_NE(under, small.end()) << i << " " << j;
            EXPECT_EQ(under->layers, 2);
            EXPECT_EQ(under->radius, 4);
            EXPECT_NEAR(under->opacity, opacity, 1e-9);
        }
    }
    // Without this the loop could pass by skipping every dot.
    EXPECT_GT(shown, 0u);
    // The other direction: no small shadow is left over without a visible dot.
    EXPECT_EQ(small.size(), shown);

    // Stopped: no dots, no small shadows.
    const HubView stopped(config_with(2), false, 0, {});
    for (const HubView::Shadow& s : stopped.shadows()) EXPECT_GE(s.layers, 4);
}

TEST_F(HubStage, TheClockDecidesWhereARebuiltStageStarts) {
    // Two builds at the same clock reading show the dots at the same place.
    qint64 now = 1700;
    // Captures `now` by reference, so `now` has to outlive both views.
    auto clock = [&now] { return now; };
    const HubView first(config_with(1), true, 0, clock);
    const HubView second(config_with(1), true, 0, clock);
    EXPECT_EQ(child<QWidget>(first, "pulse-0-0")->pos(), child<QWidget>(second, "pulse-0-0")->pos());
    // advance() is not called here, so construction alone must read the clock and place the dots:
    // 1700 / 2400 is about 0.708 of the loop.
    const PulsePoint want = pulse_point(0, 0, 1700.0 / 2400, card_positions(1)[0]);
    EXPECT_EQ(child<QWidget>(first, "pulse-0-0")->pos(),
              QPoint(static_cast<int>(std::lround(want.centre.x() - 4)), static_cast<int>(std::lround(want.centre.y() - 4))));
}

TEST_F(HubStage, AnimatesOnlyWhileShownAndRunning) {
    HubView running(config_with(1), true, 0, [] { return qint64(0); });
    // Running but not shown yet: no timer work for a stage that nobody sees.
    EXPECT_FALSE(running.animating());
    running.show();
    EXPECT_TRUE(running.animating());
    running.hide();
    EXPECT_FALSE(running.animating());
    HubView stopped(config_with(1), false, 0, {});
    stopped.show();
    EXPECT_FALSE(stopped.animating());
}

TEST_F(HubStage, NoProviderShowsOnlyTheHubAndTheEmptyText) {
    // The default configuration has no providers, and even a running stage then has nothing to
    // link or animate.
    const HubView view(korv::Config::make_default(), true, 0, [] { return qint64(0); });
    EXPECT_TRUE(view.links().empty());
    EXPECT_TRUE(names_with(view, "hub-card-").isEmpty());
    EXPECT_TRUE(names_with(view, "pulse-").isEmpty());
    const QLabel* empty = child<QLabel>(view, "hub-empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "Add a provider and it shows up here, wired to Korvane.");
    // QRect::bottom() is the last row inside the rectangle, so one is added to get the edge. The
    // text ends 24 px above the bottom of the 340 px stage.
    EXPECT_EQ(empty->geometry().bottom() + 1, 340 - 24);
    EXPECT_EQ(empty->geometry().left(), 0);
    EXPECT_EQ(empty->geometry().width(), 720);
}

TEST_F(HubStage, LongNamesAreCutInsideTheCard) {
    korv::Config c = config_with(1);
    c.providers[0].name = "A provider with a name far too long for its little card";
    HubView view(c, false, 0, {});
    // Shown first, so that the label has its final width before the cut text is read.
    view.show();
    auto* name = child<ui::ElidedLabel>(view, "hub-card-0-name");
    EXPECT_LE(name->width(), 140);
    // 0x2026 is the ellipsis character that marks a cut name.
    EXPECT_TRUE(name->shown_text().endsWith(QChar(0x2026))) << name->shown_text().toStdString();
}

TEST_F(HubStage, LogosFollowTheProvider) {
    korv::Config c = korv::Config::make_default();
    // The id gives no hint of the provider, so the logo has to be found from the name or the
    // address. The address is set by hand because provider() would build an .invalid one from the
    // id.
    korv::Provider p = provider("gq9t3n", "Groq");
    p.base_url = "https://api.groq.com/openai/v1";
    c.providers.push_back(p);
    const HubView view(c, false, 0, {});
    EXPECT_EQ(child<QWidget>(view, "hub-card-0-logo")->property("logo").toString(), "groq");
}

}  // namespace
}  // namespace korvane::app
