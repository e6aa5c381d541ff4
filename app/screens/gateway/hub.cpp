#include "screens/gateway/hub.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "theme/palettes.h"
#include "ui/controls.h"
#include "ui/logos.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icon_widget.h"

namespace korvane::app {

namespace {

constexpr float kCx = 360.0f;
constexpr float kCy = 170.0f;
constexpr float kRadiusX = 270.0f;
constexpr float kRadiusY = 125.0f;
constexpr int kCardWidth = 140;
constexpr int kCardHeight = 48;
constexpr int kDot = 8;
constexpr int kDotShadow = 3;  // how far a dot's small shadow reaches past it
constexpr int kFrameMs = 33;  // about 30 frames a second

double fraction(double x) { return x - std::floor(x); }

// A soft shadow under a rounded box: a few widening translucent layers.
void paint_shadow(QPainter& p, const QRectF& box, double radius, int layers, double offset_y) {
    p.setPen(Qt::NoPen);
    for (int k = layers; k >= 1; --k) {
        p.setBrush(QColor(0, 0, 0, 14));
        p.drawRoundedRect(box.adjusted(-k, -k + offset_y, k, k + offset_y), radius + k, radius + k);
    }
}

// A rounded box in a palette colour with an optional border.
class Panel final : public QWidget {
public:
    Panel(QColor fill, QColor border, double border_width, double radius)
        : fill_(fill), border_(border), border_width_(border_width), radius_(radius) {}

    const QColor& border() const { return border_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double half = border_width_ / 2;
        QRectF box = QRectF(rect()).adjusted(half, half, -half, -half);
        p.setBrush(fill_);
        if (border_width_ > 0) {
            p.setPen(QPen(border_, border_width_));
        } else {
            p.setPen(Qt::NoPen);
        }
        p.drawRoundedRect(box, radius_, radius_);
    }

private:
    QColor fill_;
    QColor border_;
    double border_width_;
    double radius_;
};

// A filled shape whose opacity the animation sets on every frame; the
// current value is the property "opacity".
class Fader final : public QWidget {
public:
    Fader(QColor colour, double radius) : colour_(colour), radius_(radius) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setProperty("opacity", 0.0);
    }

    void set_opacity(double opacity) {
        setProperty("opacity", opacity);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const double opacity = property("opacity").toDouble();
        if (opacity <= 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(opacity);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        const double r = std::min(radius_, std::min(width(), height()) / 2.0);
        p.drawRoundedRect(QRectF(rect()), r, r);
    }

private:
    QColor colour_;
    double radius_;
};

}  // namespace

// ---- Geometry

QPointF hub_centre() { return {kCx, kCy}; }

std::vector<QPointF> card_positions(std::size_t k) { return card_positions(k, kStageWidth); }

int stage_offset(int width) { return (std::clamp(width, kStageMinWidth, kStageWidth) - kStageWidth) / 2; }

std::vector<QPointF> card_positions(std::size_t k, int width) {
    k = std::min(k, kHubMaxCards);
    const float radius_x = kRadiusX + static_cast<float>(stage_offset(width));
    const float n = static_cast<float>(std::max<std::size_t>(k, 1));
    const float two_pi = 6.2831855f;
    const float half_pi = 1.5707964f;
    std::vector<QPointF> out;
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        const float theta = static_cast<float>(i) * two_pi / n - half_pi;
        out.emplace_back(kCx + radius_x * std::cos(theta), kCy + kRadiusY * std::sin(theta));
    }
    return out;
}

HubCurve link_curve(QPointF card) {
    const double m = (kCx + card.x()) / 2;
    return {hub_centre(), QPointF(m, kCy), QPointF(m, card.y()), card};
}

double pulse_phase(std::size_t i, int j) { return fraction(0.21 * static_cast<double>(i) + (j == 1 ? 0.5 : 0.0)); }

PulsePoint pulse_point(std::size_t i, int j, double p, QPointF card) {
    double t = fraction(pulse_phase(i, j) + p);
    if (j == 1) t = 1 - t;  // the inward dot runs from the provider to the hub
    const HubCurve c = link_curve(card);
    const double e = 1 - t;
    const double a = e * e * e, b = 3 * e * e * t, d = 3 * e * t * t, f = t * t * t;
    const QPointF point = a * c.from + b * c.c1 + d * c.c2 + f * c.to;
    return {t, point, std::min(1.0, 6 * std::min(t, 1 - t))};
}

double glow_opacity(double p) {
    const double two_pi = 6.283185307179586;
    return 0.1 + 0.18 * (0.5 + 0.5 * std::sin(two_pi * p));
}

QString model_count_text(std::size_t n) {
    if (n == 0) return "no models yet";
    if (n == 1) return "1 model";
    return QString("%1 models").arg(n);
}

// ---- The stage

HubView::HubView(const korv::Config& config, bool running, std::size_t requests, std::function<qint64()> clock,
                 QWidget* parent)
    : QWidget(parent), running_(running), clock_(std::move(clock)) {
    setObjectName("hub-view");
    setMinimumSize(kStageMinWidth, kStageHeight);
    setMaximumSize(kStageWidth, kStageHeight);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    resize(kStageWidth, kStageHeight);
    setProperty("running", running);
    const theme::Palette& pal = theme::current();
    const QColor accent = theme::rgb(pal.accent);

    const std::size_t k = std::min(config.providers.size(), kHubMaxCards);
    for (std::size_t i = 0; i < k; ++i) {
        const korv::Provider& provider = config.providers[i];
        HubProvider hp{provider.name, provider.base_url, provider.oauth, 0};
        for (const korv::Route& r : config.routes) {
            if (r.provider == provider.id) ++hp.models;
        }
        providers_.push_back(std::move(hp));
    }
    positions_ = card_positions(k);

    for (std::size_t i = 0; i < k; ++i) {
        const bool lit = running_ && providers_[i].models > 0;
        Link link{link_curve(positions_[i]), lit ? 2.5 : 1.5, !lit,
                  lit ? theme::with_opacity(accent, 0.55) : theme::rgb(pal.border)};
        links_.push_back(link);
    }

    // Children in painting order: dots, cards, glow, hub, empty text.
    if (running_) {
        for (std::size_t i = 0; i < k; ++i) {
            if (providers_[i].models == 0) continue;
            for (int j = 0; j < 2; ++j) {
                const char* slot = j == 0 ? "accent" : "success";
                auto* dot = new Fader(slot_color(slot), 9999);
                dot->setParent(this);
                dot->setObjectName(QString("pulse-%1-%2").arg(i).arg(j));
                dot->setProperty("tint", slot);
                dot->resize(kDot, kDot);
                pulses_.push_back({dot, i, j});
            }
        }
    }

    for (std::size_t i = 0; i < k; ++i) {
        const HubProvider& hp = providers_[i];
        const bool lit = running_ && hp.models > 0;
        auto* card = new Panel(theme::rgb(pal.surface), lit ? theme::with_opacity(accent, 0.6) : theme::rgb(pal.border),
                               1, 12);
        card->setParent(this);
        const QString id = QString("hub-card-%1").arg(i);
        card->setObjectName(id);
        card->setProperty("highlighted", lit);
        card->setProperty("tint", lit ? "accent" : "border");
        cards_.push_back(card);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(rem_px(0.5), 0, rem_px(0.5), 0);
        row->setSpacing(rem_px(0.5));
        QWidget* logo = provider_logo(30, logo_for(hp.name, hp.base_url, hp.oauth), hp.name, id + "-logo");
        row->addWidget(logo, 0, Qt::AlignVCenter);
        QVBoxLayout* lines = shrinking_column(0);
        ui::ElidedLabel* name = elided_text(QString::fromStdString(hp.name), 0.75 * 14, 600, "text", id + "-name");
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        lines->addWidget(name);
        ui::ElidedLabel* count = elided_text(model_count_text(hp.models), 10, 400, "text_muted", id + "-models");
        count->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        lines->addWidget(count);
        row->addWidget(lines->parentWidget(), 1, Qt::AlignVCenter);
    }

    if (running_) {
        auto* glow = new Fader(accent, 26);
        glow->setParent(this);
        glow->setObjectName("hub-glow");
        glow->resize(160, 104);
        glow_ = glow;
    }

    const char* state_slot = running_ ? "accent" : "border";
    auto* hub = new Panel(theme::rgb(pal.surface), running_ ? accent : theme::rgb(pal.border), 2, 20);
    hub->setParent(this);
    hub->setObjectName("hub");
    hub->setProperty("tint", state_slot);
    hub->resize(140, 84);
    hub_ = hub;
    auto* column = new QVBoxLayout(hub);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rem_px(0.25));
    column->addStretch(1);
    const char* icon_slot = running_ ? "accent" : "text_muted";
    auto* icon = new ui::IconWidget("network", 22, slot_color(icon_slot));
    icon->setObjectName("hub-icon");
    icon->setProperty("tint", icon_slot);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = text_label("Korvane", 0.875 * 14, 700, "text");
    title->setObjectName("hub-title");
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* status = new QWidget;
    auto* status_row = new QHBoxLayout(status);
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->setSpacing(rem_px(0.25));
    const char* dot_slot = running_ ? "success" : "text_muted";
    QWidget* light = dot(6, dot_slot);
    light->setObjectName("hub-dot");
    status_row->addWidget(light, 0, Qt::AlignVCenter);
    // The hub counts every kept request; the wording stays as it is at 1.
    QLabel* line = text_label(running_ ? QString("on \u00b7 %1 requests").arg(requests) : QString("off"), 10, 400,
                              "text_muted");
    line->setObjectName("hub-status");
    status_row->addWidget(line, 0, Qt::AlignVCenter);
    column->addWidget(status, 0, Qt::AlignHCenter);
    column->addStretch(1);

    if (config.providers.empty()) {
        QLabel* empty = text_label("Add a provider and it shows up here, wired to Korvane.", 0.875 * 14, 400,
                                   "text_muted");
        empty->setParent(this);
        empty->setObjectName("hub-empty");
        empty->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
        empty_ = empty;
    }

    if (running_) {
        timer_ = new QTimer(this);
        timer_->setInterval(kFrameMs);
        connect(timer_, &QTimer::timeout, this, [this] { advance(clock_ ? clock_() : 0); });
    }
    place();
    advance(clock_ && running_ ? clock_() : 0);
}

void HubView::place() {
    const int w = std::clamp(width(), kStageMinWidth, kStageWidth);
    offset_ = stage_offset(w);
    positions_ = card_positions(positions_.size(), w);
    for (std::size_t i = 0; i < links_.size(); ++i) links_[i].curve = link_curve(positions_[i]);
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        cards_[i]->setGeometry(static_cast<int>(std::lround(positions_[i].x() - kCardWidth / 2.0)) + offset_,
                               static_cast<int>(std::lround(positions_[i].y() - kCardHeight / 2.0)), kCardWidth,
                               kCardHeight);
    }
    if (glow_) glow_->move(280 + offset_, 118);
    if (hub_) hub_->move(290 + offset_, 128);
    if (empty_) {
        const int h = empty_->sizeHint().height();
        empty_->setGeometry(0, kStageHeight - 24 - h, width(), h);
    }
}

void HubView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
    advance(clock_ && running_ ? clock_() : 0);
    update();
}

void HubView::advance(qint64 now_ms) {
    if (!running_) return;
    const double pulse_p = static_cast<double>(now_ms % kPulsePeriodMs) / kPulsePeriodMs;
    // The stage paints each dot's shadow: repaint it where the dot was and is.
    const auto halo = [](const QRect& dot) {
        return dot.adjusted(-kDotShadow, -kDotShadow, kDotShadow, kDotShadow + 1);
    };
    for (const Pulse& pulse : pulses_) {
        const PulsePoint at = pulse_point(pulse.i, pulse.j, pulse_p, positions_[pulse.i]);
        const QRect before = pulse.dot->geometry();
        pulse.dot->move(static_cast<int>(std::lround(at.centre.x() - kDot / 2.0)) + offset_,
                        static_cast<int>(std::lround(at.centre.y() - kDot / 2.0)));
        static_cast<Fader*>(pulse.dot)->set_opacity(at.opacity);
        update(halo(before));
        update(halo(pulse.dot->geometry()));
    }
    if (glow_) {
        const double glow_p = static_cast<double>(now_ms % kGlowPeriodMs) / kGlowPeriodMs;
        static_cast<Fader*>(glow_)->set_opacity(glow_opacity(glow_p));
    }
}

bool HubView::animating() const { return timer_ && timer_->isActive(); }

void HubView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (timer_) {
        advance(clock_ ? clock_() : 0);
        timer_->start();
    }
}

void HubView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (timer_) timer_->stop();
}

void HubView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(offset_, 0);
    for (const Link& link : links_) {
        QPainterPath path(link.curve.from);
        path.cubicTo(link.curve.c1, link.curve.c2, link.curve.to);
        QPen pen(link.colour, link.width);
        pen.setCapStyle(Qt::FlatCap);
        // Qt counts dash lengths in pen widths: 5 px dash, 5 px gap.
        if (link.dashed) pen.setDashPattern({5 / link.width, 5 / link.width});
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    // The shadows, under the children.
    p.resetTransform();
    for (const Shadow& s : shadows()) {
        p.setOpacity(s.opacity);
        paint_shadow(p, s.box, s.radius, s.layers, s.offset_y);
    }
}

std::vector<HubView::Shadow> HubView::shadows() const {
    std::vector<Shadow> out;
    for (const Pulse& pulse : pulses_) {
        const double opacity = pulse.dot->property("opacity").toDouble();
        if (opacity > 0) out.push_back({QRectF(pulse.dot->geometry()), kDot / 2.0, 2, 1, opacity});
    }
    for (const QPointF& at : positions_) {
        out.push_back({QRectF(at.x() - kCardWidth / 2.0 + offset_, at.y() - kCardHeight / 2.0, kCardWidth, kCardHeight),
                       12, 4, 2, 1});
    }
    out.push_back({QRectF(290 + offset_, 128, 140, 84), 20, 8, 4, 1});
    return out;
}

HubView* hub_view(const korv::Config& config, bool running, std::size_t requests, std::function<qint64()> clock) {
    return new HubView(config, running, requests, std::move(clock));
}

}  // namespace korvane::app
