/*
 * Draws an animated splash over the program's content and uncovers that content when it may.
 * SplashView derives each frame from the time since its creation and a sprung progress value, and
 * caches the images that are costly to draw. SplashGate stacks the splash on the content, counts
 * through a minimum time in steps, and starts the reveal once that time is over and the content is
 * ready. One spring then fades the splash out and the content in, after which the splash is
 * deleted.
 */
#include "app/splash.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/brand.h"

namespace kv {

namespace {

constexpr Duration kFrameInterval = std::chrono::milliseconds(16);
// In seconds. After 0.5 s the bar has covered about 98.6 % of a change, and after about 0.73 s it
// counts as settled.
constexpr double kProgressResponse = 0.5;
// Below this distance a spring is indistinguishable from its end.
constexpr double kSettled = 0.999;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

double seconds(Duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// Sized in device pixels but painted in logical units: 100 by 50 at ratio 2 makes 200 by 100
// pixels. At least one pixel each way is kept, because a painter cannot open on a null image.
QImage blankImage(QSizeF logical, qreal ratio) {
    QImage image((logical * ratio).toSize().expandedTo(QSize(1, 1)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised pixels.
    image.fill(Qt::transparent);
    return image;
}

// Redraws the layers that depend on the size, and only when the rounded size or the pixel ratio
// has changed, so an ordinary frame costs no gradients here.
void prepare(SplashFrameCache& cache, QSizeF size, qreal ratio) {
    const QSize whole = size.toSize();
    if (cache.size == whole && cache.ratio == ratio) return;
    cache.size = whole;
    cache.ratio = ratio;
    // Capsules are keyed by their width in pixels alone: 100 units at ratio 2 and 200 at ratio 1
    // would share the key 200.
    cache.capsules.clear();
    cache.backdrop = BrandBackdrop::render(whole, ratio);
    const double longer = std::max(size.width(), size.height());
    const QPointF centre(size.width() / 2, size.height() / 2);

    cache.vignette = blankImage(size, ratio);
    {
        QPainter p(&cache.vignette);
        // On a 1000 by 600 window the radius is 700 and the corners lie 583 from the centre, so
        // even they stay a little short of the full 60 % black.
        QRadialGradient shade(centre, 0.7 * longer);
        shade.setColorAt(0, QColor(0, 0, 0, qRound(0.25 * 255)));
        shade.setColorAt(1, QColor(0, 0, 0, qRound(0.6 * 255)));
        p.fillRect(QRectF(QPointF(0, 0), size), shade);
    }
    // Drawn at full strength; each frame lays it on at the pulse's opacity.
    cache.glow = blankImage(size, ratio);
    {
        QPainter p(&cache.glow);
        QRadialGradient glow(centre, 0.5 * longer);
        glow.setColorAt(0, brandBlue());
        glow.setColorAt(1, withAlpha(brandBlue(), 0));
        p.fillRect(QRectF(QPointF(0, 0), size), glow);
    }
}

enum CapsuleKind { kUnderline, kBarFill };

// A capsule filled with a gradient along it, over a blurred shadow of its own shape in
// `shadowColor`. The image's top-left is `margin` left of and above the capsule's.
const QImage& glowingCapsule(SplashFrameCache& cache, CapsuleKind kind, QSizeF capsule,
                             double shadowRadius, double& margin) {
    // Three deviations of the blur applied below: a radius of 8 gives a deviation of 4 and a
    // margin of 12. It is set before the lookup because the caller needs it for a cached image
    // too.
    margin = std::ceil(1.5 * shadowRadius);
    // Widths that round to the same pixel share one image, so a capsule that has stopped growing
    // is not blurred again.
    const int key = qRound(capsule.width() * cache.ratio);
    auto it = cache.capsules.find({kind, key});
    if (it != cache.capsules.end()) return it->second;
    // A growing capsule leaves an image per width, so the cache is emptied past 256. That ends the
    // references returned earlier: a caller must draw its image before asking for the next.
    if (cache.capsules.size() > 256) cache.capsules.clear();

    const qreal ratio = cache.ratio;
    const QSizeF outer = capsule + QSizeF(2 * margin, 2 * margin);
    QImage shape = blankImage(outer, ratio);
    const QRectF body(QPointF(margin, margin), capsule);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(body.topLeft(), body.topRight());
        if (kind == kUnderline) {
            fill.setColorAt(0, withAlpha(brandSky(), 0));
            fill.setColorAt(0.25, brandSky());
            fill.setColorAt(0.5, Qt::white);
            fill.setColorAt(0.75, brandSky());
            fill.setColorAt(1, withAlpha(brandSky(), 0));
        } else {
            fill.setColorAt(0, brandBlue());
            fill.setColorAt(1, brandSky());
        }
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        const double radius = capsule.height() / 2;
        p.drawRoundedRect(body, radius, radius);
    }
    // The shadow starts as a copy of the shape; SourceIn keeps the copy's coverage and replaces
    // its colours. Once it is blurred, the sharp shape is drawn over it.
    QImage result = shape.copy();
    {
        QPainter p(&result);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(result.rect(), brandSky());
    }
    // A shadow's radius spans about two of the Gaussian's deviations.
    gaussianBlur(result, shadowRadius / 2 * ratio);
    // Set again so that the shape below is placed in logical units, without relying on the blur to
    // keep the ratio.
    result.setDevicePixelRatio(ratio);
    {
        QPainter p(&result);
        p.drawImage(QPointF(0, 0), shape);
    }
    return cache.capsules.emplace(std::make_pair(static_cast<int>(kind), key), result)
        .first->second;
}

// The letter symbol with the sheen crossing it, blurred, in an image that leaves room for the
// blur; `origin` is where the symbol's layout box starts in it.
QImage symbolLayer(double width, qreal ratio, double sweep, double blur, double m,
                   QPointF& origin) {
    const QRectF art = BrandSymbol::imageRect(width);
    const QSizeF box = BrandSymbol::layoutSize(width);
    // Three deviations of room on each side, so a blur of 16 gets 48. Below half a unit there is
    // no padding, and the blur at the end is skipped with it.
    const double pad = blur >= 0.5 ? std::ceil(3 * blur) : 0;
    const bool sheening = sweep > 0 && sweep < 1;
    // With neither blur nor sheen no layer is needed, which is the case for every frame once the
    // entrance is over.
    if (pad == 0 && !sheening) {
        origin = -art.topLeft();
        return BrandSymbol::render(width, ratio);
    }
    // A strong blur leaves nothing fine to keep: it is worked at a half or a quarter of the
    // pixels, which costs a fraction and looks the same once scaled up.
    const double deviation = blur * ratio;
    // At ratio 2 a blur of 16 spans 32 pixels and is worked at ratio 0.5; a blur of 2 spans 4 and
    // is worked at ratio 1.
    const qreal layerRatio = deviation >= 8 ? ratio / 4 : deviation >= 3 ? ratio / 2 : ratio;
    QImage layer = blankImage(art.size() + QSizeF(2 * pad, 2 * pad), layerRatio);
    origin = QPointF(pad, pad) - art.topLeft();
    const QImage symbol = BrandSymbol::render(width, layerRatio);
    QPainter p(&layer);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(QPointF(pad, pad), art.size()), symbol);
    if (sheening) {
        QImage sheen = blankImage(art.size(), layerRatio);
        {
            QPainter s(&sheen);
            s.setRenderHint(QPainter::Antialiasing);
            // The sweep carries the band from m left of the box's centre to m right of it: 0.25
            // puts it half of m to the left, 0.5 on the centre.
            s.translate(box.width() / 2 - art.left() + (2 * sweep - 1) * m,
                        box.height() / 2 - art.top());
            s.rotate(25);
            const QRectF band(-0.2 * m, -box.height() / 2, 0.4 * m, box.height());
            QLinearGradient light(band.topLeft(), band.topRight());
            light.setColorAt(0, QColor(255, 255, 255, 0));
            light.setColorAt(0.5, QColor(255, 255, 255, qRound(0.7 * 255)));
            light.setColorAt(1, QColor(255, 255, 255, 0));
            s.fillRect(band, light);
            // The mask is drawn in the image's own coordinates, so the band's shift and rotation
            // must be gone first.
            s.resetTransform();
            // Only where the symbol is.
            s.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            s.drawImage(QRectF(QPointF(0, 0), art.size()), symbol);
        }
        // Adding the sheen brightens the symbol's colours instead of covering them.
        p.setCompositionMode(QPainter::CompositionMode_Plus);
        p.drawImage(QPointF(pad, pad), sheen);
    }
    // The painter has to let go of the image before the blur works on its pixels.
    p.end();
    if (pad > 0) {
        // The blur counts in the layer's pixels, hence the layer's ratio and not the screen's: 16
        // at ratio 0.5 is 8.
        gaussianBlur(layer, blur * layerRatio);
        layer.setDevicePixelRatio(layerRatio);
    }
    return layer;
}

}  // namespace

// A cubic ease-out: 0.5 already gives 0.875. Input outside 0 to 1 is clamped, so callers can pass
// a bare offset such as t - 0.9 and get 0 until their moment comes.
double splashEase(double x) {
    const double c = clamp01(x);
    return 1 - std::pow(1 - c, 3);
}

// The path of a critically damped spring released at rest: it nears 1 without overshooting, so
// callers need a threshold to call it done. When the time equals the response it stands at about
// 0.986. The response must be above zero.
double criticalSpring(double secondsSince, double response) {
    if (secondsSince <= 0) return 0;
    const double omega = 2 * std::numbers::pi / response;
    return 1 - (1 + omega * secondsSince) * std::exp(-omega * secondsSince);
}

// ---- SplashView ----

const QString SplashView::kSubtitle = QStringLiteral("Il tuo computer, ovunque.");

// Both ends of the progress spring start at the given value, so the bar does not move until
// setProgress. The change time is copied from start_, which therefore has to be declared before
// it.
SplashView::SplashView(Scheduler& scheduler, double progress, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      start_(scheduler.clock().continuousNow()),
      progress_(progress),
      from_(progress),
      changed_(start_) {
    // Each frame begins with a black fill of the whole widget, so Qt need not paint a background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    frames_.start(scheduler_.mainQueue(), kFrameInterval, [this] { update(); });
}

SplashView::~SplashView() = default;

double SplashView::elapsed() const { return seconds(scheduler_.clock().continuousNow() - start_); }

double SplashView::shownProgress() const {
    const double since = seconds(scheduler_.clock().continuousNow() - changed_);
    const double along = criticalSpring(since, kProgressResponse);
    // Halfway along, a change from 0.2 to 0.6 shows 0.4. Once settled, the exact target is
    // returned.
    return along >= kSettled ? progress_ : from_ + (progress_ - from_) * along;
}

void SplashView::setProgress(double progress) {
    if (progress == progress_) return;
    // Read before the target and the time are replaced, since it is computed from the old ones:
    // the bar then goes on from where it is drawn instead of jumping.
    from_ = shownProgress();
    progress_ = progress;
    changed_ = scheduler_.clock().continuousNow();
}

void SplashView::setLeaving(double leaving) {
    leaving_ = clamp01(leaving);
    // A splash that lets the content through no longer covers its area, so what lies below must be
    // painted again.
    setAttribute(Qt::WA_OpaquePaintEvent, leaving_ == 0);
    update();
}

// The unit the layout is measured in: 216 for a 1000 by 600 window, and never more than 300.
double SplashView::markSize(QSizeF size) {
    return std::min(std::min(size.width(), size.height()) * 0.36, 300.0);
}

// Draws the frame for time t in seconds from its arguments alone; the cache saves work but does
// not alter the picture. An opacity or transform already set on the painter applies to the whole
// frame, which is how paintEvent fades and enlarges it.
void SplashView::paintFrame(QPainter& p, QSizeF size, double t, double bar,
                            SplashFrameCache& cache) {
    const double w = size.width();
    const double h = size.height();
    const double m = markSize(size);
    // setOpacity replaces the current value, so each layer multiplies its own opacity by the one
    // the painter came with.
    const double base = p.opacity();
    const qreal ratio = p.device() != nullptr ? p.device()->devicePixelRatioF() : 1.0;
    prepare(cache, size, ratio);
    const double reveal = splashEase(t / 1.2);
    // Swings between 0 and 1 about every 4.5 s and starts in the middle.
    const double pulse = 0.5 + 0.5 * std::sin(1.4 * t);
    const QPointF centre(w / 2, h / 2);

    p.save();
    p.setClipRect(QRectF(QPointF(0, 0), size));
    p.fillRect(QRectF(QPointF(0, 0), size), Qt::black);
    {
        p.save();
        p.setOpacity(base * (0.35 + 0.65 * reveal));
        // Shrinks from about 1.08 to between 1.03 and 1.04. It must stay above 1, or the backdrop
        // would leave a black edge.
        const double k = 1.08 - 0.05 * reveal + 0.01 * pulse;
        p.translate(centre);
        p.scale(k, k);
        p.translate(-centre);
        p.drawImage(QPointF(0, 0), cache.backdrop);
        p.restore();
    }
    p.drawImage(QPointF(0, 0), cache.vignette);
    {
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Plus);
        p.setOpacity(base * (0.18 + 0.1 * pulse));
        p.drawImage(QPointF(0, 0), cache.glow);
        p.restore();
    }

    // The column: symbol, wordmark block, bar, centred as a whole.
    const double symbolWidth = 1.15 * m;
    const double symbolHeight = BrandSymbol::layoutSize(symbolWidth).height();
    const double wordHeight = 0.3 * m;
    QFont subtitleFont;
    subtitleFont.setPixelSize(std::max(1, qRound(0.075 * m)));
    const double textHeight = QFontMetricsF(subtitleFont).height();
    const double blockHeight = wordHeight + 0.07 * m + textHeight;
    constexpr double kBarHeight = 3;
    // Measured with all the parts, including those not visible yet, so nothing shifts as they
    // appear.
    const double columnHeight = symbolHeight + 0.24 * m + blockHeight + 0.24 * m + kBarHeight;
    const double top = (h - columnHeight) / 2;

    // The symbol enters from 0.1 to 1.1 s while its blur falls from 16 to 0; the sheen crosses it
    // from 1 to 2 s.
    const double symbolIn = splashEase(t - 0.1);
    if (symbolIn > 0) {
        QPointF origin;
        const QImage layer =
            symbolLayer(symbolWidth, ratio, clamp01(t - 1.0), 16 * (1 - symbolIn), m, origin);
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setOpacity(base * symbolIn);
        const double k = 0.82 + 0.18 * symbolIn;
        p.translate(w / 2, top + symbolHeight / 2);
        p.scale(k, k);
        // The painter's origin is the symbol's centre, so it grows from its middle; the layer's
        // own origin takes off the room left for the blur.
        p.drawImage(-QPointF(symbolWidth / 2, symbolHeight / 2) - origin, layer);
        p.restore();
    }

    const double wordTop = top + symbolHeight + 0.24 * m;
    // The entrances overlap: wordmark from 0.9 to 1.9 s, underline from 1.3 to 2.2 s, subtitle
    // from 1.8 to 2.5 s.
    const double wordIn = splashEase(t - 0.9);
    const double lineIn = splashEase((t - 1.3) / 0.9);
    const double textIn = splashEase((t - 1.8) / 0.7);
    if (wordIn > 0) {
        const double wordWidth = BrandWordmark::layoutSize(wordHeight).width();
        const QRectF art = BrandWordmark::imageRect(wordHeight);
        const QPointF at(w / 2 - wordWidth / 2 + art.left(), wordTop + art.top());
        QImage word = brandImage(QStringLiteral("BrandWordmark"), (art.size() * ratio).toSize());
        word.setDevicePixelRatio(ratio);
        const double maskWidth = 8 * wordHeight * wordIn;
        // The mask is opaque for 85 % of its width, so once that part passes the artwork's right
        // edge it would change nothing and is skipped.
        if (0.85 * maskWidth < art.right()) {
            // Wiped in from the leading edge, with a soft end.
            word = word.copy();
            word.setDevicePixelRatio(ratio);
            QPainter mask(&word);
            mask.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            // The image begins at the artwork's edge but the mask at the layout box's, hence the
            // shift.
            QLinearGradient wipe(QPointF(-art.left(), 0), QPointF(-art.left() + maskWidth, 0));
            wipe.setColorAt(0, Qt::black);
            wipe.setColorAt(0.85, Qt::black);
            wipe.setColorAt(1, Qt::transparent);
            mask.fillRect(QRectF(QPointF(0, 0), art.size()), wipe);
        }
        p.drawImage(at, word);
    }
    if (lineIn > 0) {
        // The width grows with the entrance and the place below is centred on it, so the line
        // opens from its middle.
        const QSizeF capsule(wordHeight * 6.6 * lineIn, 2);
        double margin = 0;
        const QImage& line = glowingCapsule(cache, kUnderline, capsule, 8, margin);
        p.save();
        p.setOpacity(base * lineIn);
        const QPointF at(w / 2 - capsule.width() / 2 - margin,
                         wordTop + wordHeight - capsule.height() + 0.04 * m - margin);
        p.drawImage(at, line);
        p.restore();
    }
    const double textTop = wordTop + wordHeight + 0.07 * m;
    if (textIn > 0) {
        p.save();
        p.setOpacity(base * textIn);
        p.setFont(subtitleFont);
        p.setPen(withAlpha(brandIce(), 0.85));
        // Rises into place as it fades in: at half strength it is still 4 units low.
        p.drawText(QRectF(0, textTop + 8 * (1 - textIn), w, textHeight), Qt::AlignCenter,
                   kSubtitle);
        p.restore();
    }

    const double barIn = splashEase((t - 1.5) / 0.6);
    if (barIn > 0) {
        const double barTop = textTop + textHeight + 0.24 * m;
        const double trackWidth = 0.8 * m;
        const double left = w / 2 - trackWidth / 2;
        p.save();
        p.setOpacity(base * barIn);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, qRound(0.1 * 255)));
        p.drawRoundedRect(QRectF(left, barTop, trackWidth, kBarHeight), kBarHeight / 2,
                          kBarHeight / 2);
        // The minimum keeps a piece of the bar visible at zero progress.
        const QSizeF fill(trackWidth * std::max(bar, kMinimumFill), kBarHeight);
        double margin = 0;
        const QImage& filled = glowingCapsule(cache, kBarFill, fill, 6, margin);
        p.drawImage(QPointF(left - margin, barTop - margin), filled);
        p.restore();
    }
    p.restore();
}

void SplashView::paintEvent(QPaintEvent* /*e*/) {
    QPainter p(this);
    if (leaving_ > 0) {
        // Half gone, the splash is at half opacity and 3 % larger.
        p.setOpacity(1 - leaving_);
        const QPointF centre = QRectF(rect()).center();
        const double k = 1 + 0.06 * leaving_;
        p.translate(centre);
        p.scale(k, k);
        p.translate(-centre);
    }
    paintFrame(p, QSizeF(size()), elapsed(), shownProgress(), cache_);
}

// ---- SplashGate ----

SplashGate::SplashGate(QWidget* content, Scheduler& scheduler, IntroSound& sound, bool isReady,
                       double minimum, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      sound_(sound),
      content_(content),
      isReady_(isReady),
      step_(std::chrono::duration_cast<Duration>(Seconds(minimum / kSteps))) {
    // Content and splash share one grid cell, so they overlap at the same size, and the splash is
    // raised to the top. The content is laid out from the start, only at zero opacity.
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_, 0, 0);
    fade_ = new QGraphicsOpacityEffect(content_);
    fade_->setOpacity(0);
    content_->setGraphicsEffect(fade_);
    splash_ = new SplashView(scheduler_, progress_, this);
    layout->addWidget(splash_, 0, 0);
    splash_->raise();
}

SplashGate::~SplashGate() {
    // Both callbacks hold this object, so neither may run after it.
    stepTimer_.cancel();
    revealTimer_.cancel();
}

void SplashGate::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // A widget gets a show event each time it is shown again; the sound and the countdown belong
    // to the first.
    if (appeared_) return;
    appeared_ = true;
    // Readiness reported before the first show was only noted, and takes effect here.
    ready_ = isReady_;
    if (visible_) sound_.play();
    stepTimer_ = scheduler_.mainQueue().postAfterContinuous(step_, [this] { step(1); });
}

void SplashGate::step(int i) {
    // Held at 0.9 however many steps have passed; only the reveal fills the bar.
    progress_ = std::min(i / static_cast<double>(kSteps), 0.9);
    if (splash_ != nullptr) splash_->setProgress(progress_);
    if (i < kSteps) {
        stepTimer_ = scheduler_.mainQueue().postAfterContinuous(step_, [this, i] { step(i + 1); });
        return;
    }
    elapsed_ = true;
    revealCheck();
}

void SplashGate::setReady(bool ready) {
    if (ready == isReady_) return;
    isReady_ = ready;
    if (!appeared_) return;
    // Readiness can be withdrawn again until the reveal has begun.
    ready_ = ready;
    revealCheck();
}

// Called after the last step and on each change of readiness, so whichever comes last starts the
// reveal. Clearing visible_ makes later calls return: the reveal is scheduled once, and the splash
// is not touched after its deletion.
void SplashGate::revealCheck() {
    if (!elapsed_ || !ready_ || !visible_) return;
    progress_ = 1.0;
    splash_->setProgress(progress_);
    visible_ = false;
    revealTimer_ = scheduler_.mainQueue().postAfter(kRevealDelay, [this] { startLeaving(); });
}

void SplashGate::startLeaving() {
    leaveStart_ = scheduler_.clock().continuousNow();
    leaveFrames_.start(scheduler_.mainQueue(), kFrameInterval, [this] { leaveFrame(); });
    // Run once directly, so the transition does not wait for the first interval.
    leaveFrame();
}

void SplashGate::leaveFrame() {
    // One value drives both widgets, so their opacities add up to 1 until the end.
    const double x =
        criticalSpring(seconds(scheduler_.clock().continuousNow() - leaveStart_), kRevealResponse);
    if (x >= kSettled) {
        finishLeaving();
        return;
    }
    splash_->setLeaving(x);
    fade_->setOpacity(x);
}

void SplashGate::finishLeaving() {
    // Stopped first, because another frame would use the splash and the effect removed below.
    leaveFrames_.stop();
    delete splash_;
    splash_ = nullptr;
    // Without the effect the content paints straight to the window again.
    content_->setGraphicsEffect(nullptr);
    // Removing the effect has deleted it, so the pointer must not be kept.
    fade_ = nullptr;
}

}  // namespace kv
