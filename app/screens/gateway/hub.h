#pragma once
// The hub diagram at the top of the Gateway screen: the gateway in the middle
// of a fixed 720 x 340 stage, up to twelve provider cards on an ellipse
// around it, a curved link to each, and while the gateway runs a soft glow
// and two dots travelling along the link of every provider with routes.
//
// The geometry is pure functions (tested as tables); HubView places its
// parts from them. The dots and the glow move by KorvApp's clock, so a
// rebuild of the screen never restarts them.

#include <QColor>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korv/config/config.hpp"

class QTimer;

namespace korvane::app {

// ---- Geometry (stage pixels, origin top left, y downwards)

inline constexpr int kStageWidth = 720;
inline constexpr int kStageHeight = 340;
// Narrowest the stage gets in a narrow window: the ellipse narrows with it,
// so every card stays whole and nothing is cut off at the side.
inline constexpr int kStageMinWidth = 440;
inline constexpr std::size_t kHubMaxCards = 12;
inline constexpr int kPulsePeriodMs = 2400;
inline constexpr int kGlowPeriodMs = 2000;

// The hub's centre.
QPointF hub_centre();

// Centres of k provider cards (k <= 12): the first at the top centre, the
// others clockwise at equal angles on the 270 x 125 ellipse, in 32-bit
// floats.
std::vector<QPointF> card_positions(std::size_t k);
// The same on a stage `width` wide (kStageMinWidth to kStageWidth), in the
// 720 px stage's coordinates (hub at 360): the ellipse's horizontal radius is
// 270 less half of what the stage lacks of 720 px.
std::vector<QPointF> card_positions(std::size_t k, int width);
// How far the drawing of a stage `width` wide is shifted from 720 px stage
// coordinates: the hub stays in the middle.
int stage_offset(int width);

// The cubic link from the hub's centre to a card centre: it leaves the hub
// and enters the card horizontally.
struct HubCurve {
    QPointF from, c1, c2, to;
};
HubCurve link_curve(QPointF card);

// Where dot j (0 outwards, 1 inwards) of provider i is at progress p of its
// 2.4 s loop: t along the curve, its centre, and its opacity (fading in and
// out over the first and last sixth of the way).
struct PulsePoint {
    double t = 0;
    QPointF centre;
    double opacity = 0;
};
double pulse_phase(std::size_t i, int j);
PulsePoint pulse_point(std::size_t i, int j, double p, QPointF card);

// The glow's opacity at progress p of its 2 s loop: 0.10 to 0.28.
double glow_opacity(double p);

// The line under a provider's name: "no models yet", "1 model", "{n} models".
QString model_count_text(std::size_t n);

// ---- The stage

// What the diagram shows of one provider.
struct HubProvider {
    std::string name;
    std::string base_url;
    std::optional<korv::OAuth> oauth;
    std::size_t models = 0;  // routes to it
};

class HubView final : public QWidget {
    Q_OBJECT

public:
    // One stroked link as painted (tests read these instead of pixels).
    struct Link {
        HubCurve curve;
        double width = 0;
        bool dashed = false;
        QColor colour;
    };

    // `clock` gives the animation time in ms; read on each frame while the
    // gateway runs and the view is shown.
    HubView(const korv::Config& config, bool running, std::size_t requests, std::function<qint64()> clock,
            QWidget* parent = nullptr);

    // Places the dots and the glow for the clock reading `now_ms`.
    void advance(qint64 now_ms);

    // A soft shadow as painted under a child (tests read these instead of
    // pixels): small under each travelling dot, fading with it; medium under
    // the cards; large under the hub.
    struct Shadow {
        QRectF box;  // view coordinates
        double radius = 0;
        int layers = 0;  // 2 small, 4 medium, 8 large
        double offset_y = 0;
        double opacity = 1;
    };

    const std::vector<Link>& links() const { return links_; }
    std::vector<Shadow> shadows() const;
    const std::vector<HubProvider>& providers() const { return providers_; }
    bool running() const { return running_; }
    // Whether the frame timer runs (only while running, shown, with something to move).
    bool animating() const;

    QSize sizeHint() const override { return {kStageWidth, kStageHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    struct Pulse {
        QWidget* dot;
        std::size_t i;
        int j;
    };

    // Places the cards, links, glow and hub for the current width.
    void place();

    std::vector<HubProvider> providers_;
    std::vector<QPointF> positions_;
    std::vector<Link> links_;
    std::vector<Pulse> pulses_;
    std::vector<QWidget*> cards_;
    QWidget* hub_ = nullptr;
    QWidget* empty_ = nullptr;
    int offset_ = 0;  // stage_offset of the current width
    QWidget* glow_ = nullptr;
    bool running_;
    std::function<qint64()> clock_;
    QTimer* timer_ = nullptr;
};

// The diagram for a configuration copy, the running flag and the number of
// logged requests.
HubView* hub_view(const korv::Config& config, bool running, std::size_t requests, std::function<qint64()> clock);

}  // namespace korvane::app
