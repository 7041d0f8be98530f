#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/capture/cursor_image.h"
#include "platform/capture/screen_capture.h"
#include "platform/codec/bgra_converter.h"
#include "platform/x11/xcb_util.h"

namespace kv::capture {

namespace {

using x11::Reply;
constexpr int kBand = codec::Picture::kBandRows;
// A tick this close to the consumer's moment goes ahead rather than waking twice.
constexpr Duration kPaceSlack = std::chrono::milliseconds(1);
// How often a still screen is looked at: the X server's damage events wake the capture for a
// change, so these looks only keep the consumer hearing that nothing changed.
constexpr Duration kStillLook = std::chrono::milliseconds(250);

std::atomic<std::uint64_t> nextSourceId{1};

bool validSize(int width, int height) {
    return width >= 2 && height >= 2 && width % 2 == 0 && height % 2 == 0 &&
           width <= CaptureConfig::kMaxSide && height <= CaptureConfig::kMaxSide;
}

struct Rows {
    int begin;
    int end;
};

class Engine {
  public:
    Engine(std::shared_ptr<Queue> queue, const Clock& clock, CaptureConfig config)
        : queue_(std::move(queue)),
          clock_(clock),
          config_(config),
          pool_(config_.pool ? config_.pool : std::make_shared<codec::PicturePool>()) {}
    ~Engine() { close(); }

    Result<void, CaptureError> open(const std::string& displayName) {
        conn_ = x11::connect(displayName, &screen_);
        if (!conn_) return fail(CaptureError::unavailable);
        c_ = conn_.get();
        root_ = screen_->root;
        queryExtensions();
        auto r = config_.source.kind == CaptureSource::Kind::window ? openWindow() : openArea();
        if (!r) return r;
        if (damageBase_ && xfixes_) {
            damage_ = xcb_generate_id(c_);
            region_ = xcb_generate_id(c_);
            xcb_damage_create(c_, damage_, target_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            xcb_xfixes_create_region(c_, region_, 0, nullptr);
            watchDamage();
        }
        if (randrBase_ && config_.source.kind == CaptureSource::Kind::area) {
            xcb_randr_select_input(
                c_, root_, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
        }
        if (!allocateMirror()) return fail(CaptureError::failed);
        xcb_flush(c_);
        return {};
    }

    void close() {
        running_ = false;
        timer_.cancel();
        damageWatch_.reset();
        if (!c_) return;
        if (damage_) xcb_damage_destroy(c_, damage_);
        if (region_) xcb_xfixes_destroy_region(c_, region_);
        if (pixmap_) xcb_free_pixmap(c_, pixmap_);
        if (redirected_) {
            xcb_composite_unredirect_window(c_, config_.source.window,
                                            XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
        releaseMirror();
        xcb_flush(c_);
        conn_.reset();
        c_ = nullptr;
        ended_ = true;
    }

    void start(ScreenCapture::SampleHandler onSample, ScreenCapture::StopHandler onStop) {
        onSample_ = std::move(onSample);
        onStop_ = std::move(onStop);
        running_ = true;
        forceComplete_ = true;
        deadline_ = clock_.monotonicNow();
        arm(Duration::zero());
    }

    void stop() {
        running_ = false;
        timer_.cancel();
    }

    Result<void, CaptureError> setOutputSize(int width, int height) {
        if (!validSize(width, height)) return fail(CaptureError::badSettings);
        config_.width = width;
        config_.height = height;
        forceComplete_ = true;
        lookBy(clock_.monotonicNow() + frameInterval());
        return {};
    }

    bool ended() const { return ended_; }

    // One sample; nothing once the capture has ended.
    std::optional<CaptureSample> tick() {
        if (ended_ || !c_) return std::nullopt;
        CaptureSample sample;
        sample.captureTime = clock_.monotonicNow();
        processEvents();
        if (xcb_connection_has_error(c_)) return end(CaptureError::failed);
        if (windowGone_) return end(CaptureError::noWindow);
        if (layoutChanged_) return end(CaptureError::layoutChanged);
        if (sourceChanged_ && !reopenWindowSource()) return end(CaptureError::noWindow);
        sample.sourceFrame = sourceFrame_;
        if (hidden_) return sample;  // an unmapped window has nothing new to show

        // Windows to paint out are looked up before and after the read, so one that appeared or
        // moved meanwhile is covered at both places. A window's own pixmap holds nothing of
        // other windows.
        const bool masking = config_.excludedWindows && !pixmap_;
        auto listed = [&] {
            return masking ? config_.excludedWindows() : std::vector<std::uint32_t>{};
        };
        std::vector<std::uint32_t> excluded = listed();
        // Without a damage event since the last read nothing was drawn, and an excluded window
        // cannot have appeared or moved either, as both damage what it covers.
        const bool look =
            needFull_ || !damage_ || damaged_ || forceComplete_ || excluded != excluded_;
        std::vector<Rows> rows;
        bool masksChanged = false;
        if (look) {
            damaged_ = false;
            auto before = askAreas(excluded);
            if (needFull_ || !damage_) {
                // Everything is read now: what was damaged before is no longer news.
                if (damage_) xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
                rows.push_back({0, srcH_});
                needFull_ = false;
            } else {
                rows = damagedRows();
            }
            if (!rows.empty() && !grab(rows)) return end(grabError());
            std::vector<Rect> masks = collectAreas(before);
            // Listed again: a window made while the pixels were read is listed before it is shown.
            excluded_ = listed();
            auto after = askAreas(excluded_);
            for (const Rect& r : collectAreas(after)) masks.push_back(r);
            masksChanged = masks != masks_;
            if (masksChanged) {
                // What the old masks hid is read again, and the new ones painted over whole.
                std::vector<Rows> uncovered;
                for (const Rect& m : masks_) uncovered.push_back({m.y, m.y + m.height});
                if (!uncovered.empty() && !grab(uncovered)) return end(grabError());
                for (const Rows& r : uncovered) touch(r.begin, r.end);
                for (const Rect& m : masks) touch(m.y, m.y + m.height);
                masks_ = masks;
                for (const Rect& m : masks_) paintOut(m);
            } else {
                // Elsewhere the mirror still holds the masks painted before.
                for (const Rect& m : masks_) {
                    for (const Rows& r : rows) {
                        const int y0 = std::max(m.y, r.begin);
                        const int y1 = std::min(m.y + m.height, r.end);
                        if (y0 < y1) paintOut({m.x, y0, m.width, y1 - y0});
                    }
                }
            }
            for (const Rows& r : rows) touch(r.begin, r.end);
        }

        std::optional<CursorImage> cursor;
        Point cursorAt;
        bool cursorChanged = false;
        if (config_.showsCursor && xfixes_) {
            cursor = readCursorImage(c_);
            if (cursor) {
                cursorAt = cursorInSource(*cursor);
                cursorChanged = !drawnCursor_ || drawnCursor_->serial != cursor->serial ||
                                drawnCursor_->pixels != cursor->pixels || !(drawnAt_ == cursorAt);
            }
        } else if (drawnCursor_) {
            cursorChanged = true;  // the pointer was switched off: a frame without it
        }
        const MonoTime grabbed = clock_.monotonicNow();
        sample.grabTime = grabbed - sample.captureTime;
        if (rows.empty() && !cursorChanged && !forceComplete_ && !masksChanged) return sample;

        auto picture = pool_->acquire(config_.width, config_.height);
        std::vector<std::uint32_t> saved;
        Rect under;
        if (cursor && !cursor->isEmpty()) under = drawCursor(*cursor, cursorAt, saved);
        const codec::BgraView view{mirror_, srcW_, srcH_, stride_};
        const bool converted = converter_.convert(view, sourceId_, bandVersions_, *picture);
        if (!under.isEmpty()) restore(under, saved);
        if (!converted) return end(CaptureError::badSettings);
        drawnCursor_ = (cursor && !cursor->isEmpty()) ? cursor : std::optional<CursorImage>{};
        drawnAt_ = cursorAt;
        forceComplete_ = false;
        sample.status = FrameStatus::complete;
        sample.picture = std::move(picture);
        sample.convertTime = clock_.monotonicNow() - grabbed;
        return sample;
    }

    void setPacer(ScreenCapture::Pacer pacer) { pacer_ = std::move(pacer); }

    void resume() {
        if (!running_) return;
        timer_.cancel();
        onTimer();
    }

    void onTimer() {
        if (!running_) return;
        const Duration interval = frameInterval();
        const MonoTime now = clock_.monotonicNow();
        // The frame rate is a ceiling: woken before the next frame's moment, wait for it.
        if (deadline_ > now + kPaceSlack) return arm(deadline_ - now);
        if (pacer_) {
            const MonoTime ready = pacer_();
            if (ready == MonoTime::max()) return arm(interval);
            if (ready > now + captureCost_ + kPaceSlack) return arm(ready - captureCost_ - now);
        }
        auto sample = tick();
        if (!running_ || ended_) return;
        const bool complete = sample && sample->status == FrameStatus::complete;
        if (complete) {
            lastPicture_ = now;
            const Duration cost = sample->grabTime + sample->convertTime;
            captureCost_ = (captureCost_ * 3 + cost) / 4;
        }
        // Fixed deadlines keep the rate steady; a tick that came late (held back by the pacer, or
        // a stall) starts the schedule again from itself, so the rate stays a ceiling.
        deadline_ = std::max(deadline_ + interval, now + interval - kPaceSlack);
        // Events that came while replies were awaited wait in xcb's queue, unseen by the watch.
        processEvents();
        if (!complete && !damaged_ && !sourceChanged_ && sleepsWhenStill())
            deadline_ = std::max(deadline_, now + kStillLook);
        const MonoTime after = clock_.monotonicNow();
        arm(deadline_ > after ? deadline_ - after : Duration::zero());
        if (sample && onSample_) onSample_(*sample);
    }

    std::weak_ptr<Engine> weakSelf;

  private:
    void arm(Duration delay) {
        timer_.cancel();  // one timer at a time, whoever woke the tick
        timer_ = queue_->postAfter(delay, [weak = weakSelf] {
            if (auto self = weak.lock()) self->onTimer();
        });
    }

    std::optional<CaptureSample> end(CaptureError error) {
        if (ended_) return std::nullopt;
        const bool wasRunning = running_;
        close();
        if (wasRunning && onStop_) {
            // Told from a fresh task so that the handler may destroy the capture.
            queue_->post([handler = onStop_, error] { handler(error); });
        }
        return std::nullopt;
    }

    // A read of an area fails when the screen shrank under it; the change's notice is queued
    // before the failed read's answer, so it is known by now.
    CaptureError grabError() {
        if (config_.source.kind == CaptureSource::Kind::window) return CaptureError::noWindow;
        processEvents();
        return layoutChanged_ ? CaptureError::layoutChanged : CaptureError::failed;
    }

    void queryExtensions() {
        if (xcb_get_extension_data(c_, &xcb_shm_id)->present) {
            Reply<xcb_shm_query_version_reply_t> v(
                xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
            shm_ = v != nullptr;
        }
        if (xcb_get_extension_data(c_, &xcb_xfixes_id)->present) {
            Reply<xcb_xfixes_query_version_reply_t> v(
                xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
            xfixes_ = v != nullptr;
        }
        if (const auto* d = xcb_get_extension_data(c_, &xcb_damage_id); d->present) {
            Reply<xcb_damage_query_version_reply_t> v(
                xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
            if (v) damageBase_ = d->first_event;
        }
        if (const auto* r = xcb_get_extension_data(c_, &xcb_randr_id); r->present) {
            Reply<xcb_randr_query_version_reply_t> v(
                xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 2), nullptr));
            if (v) randrBase_ = r->first_event;
        }
        if (xcb_get_extension_data(c_, &xcb_composite_id)->present) {
            Reply<xcb_composite_query_version_reply_t> v(xcb_composite_query_version_reply(
                c_, xcb_composite_query_version(c_, 0, 4), nullptr));
            composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
        }
    }

    // Only depths stored as 32 bits per pixel can be read as BGRA.
    bool thirtyTwoBitsPerPixel(std::uint8_t depth) {
        for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c_)); it.rem;
             xcb_format_next(&it)) {
            if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
        }
        return false;
    }

    Result<void, CaptureError> openArea() {
        const Rect& a = config_.source.area;
        if (a.isEmpty() || a.x < 0 || a.y < 0 || a.x + a.width > screen_->width_in_pixels ||
            a.y + a.height > screen_->height_in_pixels) {
            return fail(CaptureError::badSettings);
        }
        if (!thirtyTwoBitsPerPixel(screen_->root_depth)) return fail(CaptureError::unavailable);
        target_ = root_;
        drawable_ = root_;
        srcX_ = a.x;
        srcY_ = a.y;
        srcW_ = a.width;
        srcH_ = a.height;
        sourceFrame_ = a;
        return {};
    }

    Result<void, CaptureError> openWindow() {
        const xcb_window_t w = config_.source.window;
        target_ = w;
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        if (!x11::accepted(c_,
                           xcb_change_window_attributes_checked(c_, w, XCB_CW_EVENT_MASK, &mask))) {
            return fail(CaptureError::noWindow);
        }
        if (composite_) {
            redirected_ = x11::accepted(
                c_, xcb_composite_redirect_window_checked(c_, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        }
        if (!reopenWindowSource()) return fail(CaptureError::noWindow);
        return {};
    }

    // Reads the window's size and place again and names its current pixmap (a resize gives the
    // window a new one).
    bool reopenWindowSource() {
        sourceChanged_ = false;
        const xcb_window_t w = config_.source.window;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
        Reply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
        if (!attributes || !g || !thirtyTwoBitsPerPixel(g->depth)) return false;
        hidden_ = attributes->map_state != XCB_MAP_STATE_VIEWABLE;
        if (pixmap_) {
            xcb_free_pixmap(c_, pixmap_);
            pixmap_ = 0;
        }
        drawable_ = w;
        if (redirected_ && !hidden_) {
            const xcb_pixmap_t p = xcb_generate_id(c_);
            if (x11::accepted(c_, xcb_composite_name_window_pixmap_checked(c_, w, p))) {
                pixmap_ = p;
                drawable_ = p;
            }
        }
        Reply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr));
        if (!o) return false;
        srcX_ = 0;
        srcY_ = 0;
        sourceFrame_ = Rect{o->dst_x, o->dst_y, g->width, g->height};
        if (g->width < 2 || g->height < 2) return false;
        if (g->width != srcW_ || g->height != srcH_) {
            srcW_ = g->width;
            srcH_ = g->height;
            if (mirror_ && !allocateMirror()) return false;
        }
        needFull_ = true;
        forceComplete_ = true;
        return true;
    }

    bool allocateMirror() {
        releaseMirror();
        stride_ = static_cast<std::ptrdiff_t>(srcW_) * 4;
        const std::size_t size = static_cast<std::size_t>(stride_) * srcH_;
        if (shm_) {
            const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
            if (id >= 0) {
                void* addr = shmat(id, nullptr, 0);
                if (addr != reinterpret_cast<void*>(-1)) {
                    const xcb_shm_seg_t seg = xcb_generate_id(c_);
                    if (x11::accepted(c_, xcb_shm_attach_checked(
                                              c_, seg, static_cast<std::uint32_t>(id), 0))) {
                        seg_ = seg;
                        shmAddr_ = static_cast<std::uint8_t*>(addr);
                    } else {
                        shmdt(addr);
                    }
                }
                // Marked for removal now: it disappears once both sides have detached.
                shmctl(id, IPC_RMID, nullptr);
            }
            // A server in another IPC namespace cannot attach: fall back to plain reads.
            if (!seg_) shm_ = false;
        }
        if (seg_) {
            mirror_ = shmAddr_;
        } else {
            plain_.assign(size, 0);
            mirror_ = plain_.data();
        }
        sourceId_ = nextSourceId++;
        bandVersions_.assign((srcH_ + kBand - 1) / kBand, 0);
        masks_.clear();  // measured on the old mirror
        needFull_ = true;
        return true;
    }

    void releaseMirror() {
        if (seg_ && c_) xcb_shm_detach(c_, seg_);
        if (shmAddr_) shmdt(shmAddr_);
        seg_ = 0;
        shmAddr_ = nullptr;
        plain_.clear();
        mirror_ = nullptr;
    }

    // Takes the events that came; true when there were any: this connection asks only for
    // those that are news for the next look.
    bool processEvents() {
        bool any = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            any = true;
            const std::uint8_t type = e->response_type & 0x7f;
            const xcb_window_t w = config_.source.window;
            if (damageBase_ && type == damageBase_ + XCB_DAMAGE_NOTIFY) {
                damaged_ = true;
            } else if (randrBase_ && (type == randrBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                      type == randrBase_ + XCB_RANDR_NOTIFY)) {
                // Only area captures ask for these: the displays' size or place changed.
                layoutChanged_ = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                const auto* ce = reinterpret_cast<xcb_configure_notify_event_t*>(e);
                if (ce->window == w) sourceChanged_ = true;
            } else if (type == XCB_DESTROY_NOTIFY) {
                if (reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window == w)
                    windowGone_ = true;
            } else if (type == XCB_UNMAP_NOTIFY) {
                if (reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == w) hidden_ = true;
            } else if (type == XCB_MAP_NOTIFY) {
                if (reinterpret_cast<xcb_map_notify_event_t*>(e)->window == w)
                    sourceChanged_ = true;
            }
            std::free(e);
        }
        return any;
    }

    // Still looks may be rare only while the server's events can wake a look: a pointer drawn in
    // moves without any, and without an event loop nothing reads them.
    bool sleepsWhenStill() const {
        return damage_ && damageWatch_ && !(config_.showsCursor && xfixes_);
    }

    // A still screen is looked at rarely; the first change after it is read as soon as the X
    // server announces it rather than at the next look. Needs the queue's thread to run an event
    // loop, as the program's queues do; where none runs (virtual time without one), the looks
    // alone find the change, once a frame.
    void watchDamage() {
        if (QCoreApplication::instance() == nullptr) return;
        damageWatch_ =
            std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c_), QSocketNotifier::Read);
        // The notifier lives and dies with this engine, on its queue.
        QObject::connect(damageWatch_.get(), &QSocketNotifier::activated, [this] {
            if (c_ && processEvents()) wake();
        });
    }

    void wake() {
        if (!running_ || ended_) return;
        const MonoTime now = clock_.monotonicNow();
        // Within a frame of the last picture the rate's ceiling holds: the look a frame after it
        // takes the change.
        if (lastPicture_ && now < *lastPicture_ + frameInterval() - kPaceSlack)
            return lookBy(*lastPicture_ + frameInterval());
        deadline_ = std::min(deadline_, now);
        timer_.cancel();
        onTimer();
    }

    // Brings a still screen's later look forward.
    void lookBy(MonoTime at) {
        if (!running_ || deadline_ <= at) return;
        deadline_ = at;
        arm(std::max(Duration::zero(), at - clock_.monotonicNow()));
    }

    Duration frameInterval() const {
        return std::chrono::duration_cast<Duration>(Seconds(1.0 / config_.fps));
    }

    // The rows that changed since the last look, merged into few runs.
    std::vector<Rows> damagedRows() {
        xcb_damage_subtract(c_, damage_, XCB_NONE, region_);
        Reply<xcb_xfixes_fetch_region_reply_t> r(
            xcb_xfixes_fetch_region_reply(c_, xcb_xfixes_fetch_region(c_, region_), nullptr));
        std::vector<Rows> rows;
        if (!r) {
            rows.push_back({0, srcH_});
            return rows;
        }
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
        const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
        for (int i = 0; i < n; ++i) {
            const int x0 = rects[i].x - srcX_;
            const int y0 = rects[i].y - srcY_;
            const int x1 = x0 + rects[i].width;
            const int y1 = y0 + rects[i].height;
            if (x1 <= 0 || x0 >= srcW_ || y1 <= 0 || y0 >= srcH_) continue;
            // Drawn inside a painted-out window: nothing to send. Should that window have moved,
            // what it covered is read again anyway.
            const bool masked = std::any_of(masks_.begin(), masks_.end(), [&](const Rect& m) {
                return x0 >= m.x && y0 >= m.y && x1 <= m.x + m.width && y1 <= m.y + m.height;
            });
            if (masked) continue;
            rows.push_back({std::max(0, y0), std::min(srcH_, y1)});
        }
        std::sort(rows.begin(), rows.end(), [](Rows a, Rows b) { return a.begin < b.begin; });
        std::vector<Rows> merged;
        for (const Rows& r0 : rows) {
            // Reading a few unchanged rows costs less than another request.
            if (!merged.empty() && r0.begin <= merged.back().end + kBand) {
                merged.back().end = std::max(merged.back().end, r0.end);
            } else {
                merged.push_back(r0);
            }
        }
        return merged;
    }

    bool grab(const std::vector<Rows>& rows) {
        if (seg_) {
            std::vector<xcb_shm_get_image_cookie_t> cookies;
            cookies.reserve(rows.size());
            for (const Rows& r : rows) {
                cookies.push_back(xcb_shm_get_image(
                    c_, drawable_, static_cast<std::int16_t>(srcX_),
                    static_cast<std::int16_t>(srcY_ + r.begin), static_cast<std::uint16_t>(srcW_),
                    static_cast<std::uint16_t>(r.end - r.begin), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                    seg_, static_cast<std::uint32_t>(stride_ * r.begin)));
            }
            bool ok = true;
            for (auto cookie : cookies) {
                Reply<xcb_shm_get_image_reply_t> reply(
                    xcb_shm_get_image_reply(c_, cookie, nullptr));
                ok = ok && reply != nullptr;
            }
            return ok;
        }
        for (const Rows& r : rows) {
            Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
                c_,
                xcb_get_image(
                    c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, static_cast<std::int16_t>(srcX_),
                    static_cast<std::int16_t>(srcY_ + r.begin), static_cast<std::uint16_t>(srcW_),
                    static_cast<std::uint16_t>(r.end - r.begin), ~0u),
                nullptr));
            if (!reply) return false;
            const std::size_t want = static_cast<std::size_t>(stride_) * (r.end - r.begin);
            if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < want)
                return false;
            std::memcpy(mirror_ + stride_ * r.begin, xcb_get_image_data(reply.get()), want);
        }
        return true;
    }

    struct AreaQuery {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t extents;
    };

    std::vector<AreaQuery> askAreas(const std::vector<std::uint32_t>& windows) {
        std::vector<AreaQuery> queries;
        if (windows.empty()) return queries;
        if (!frameExtentsAtom_) frameExtentsAtom_ = x11::internAtom(c_, "_NET_FRAME_EXTENTS");
        for (std::uint32_t w : windows) {
            queries.push_back(
                {xcb_get_window_attributes(c_, w), xcb_get_geometry(c_, w),
                 xcb_translate_coordinates(c_, w, root_, 0, 0),
                 xcb_get_property(c_, 0, w, frameExtentsAtom_, XCB_ATOM_CARDINAL, 0, 4)});
        }
        return queries;
    }

    // The shown windows' outer frames on the mirror, clipped to it.
    std::vector<Rect> collectAreas(std::vector<AreaQuery>& queries) {
        std::vector<Rect> areas;
        for (const AreaQuery& q : queries) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c_, q.attributes, nullptr));
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, q.geometry, nullptr));
            Reply<xcb_translate_coordinates_reply_t> o(
                xcb_translate_coordinates_reply(c_, q.origin, nullptr));
            Reply<xcb_get_property_reply_t> e(xcb_get_property_reply(c_, q.extents, nullptr));
            if (!a || !g || !o || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            int left = 0, right = 0, top = 0, bottom = 0;
            if (e && e->format == 32 && xcb_get_property_value_length(e.get()) >= 16) {
                const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(e.get()));
                auto side = [](std::uint32_t x) { return int(std::min<std::uint32_t>(x, 4096)); };
                left = side(v[0]);
                right = side(v[1]);
                top = side(v[2]);
                bottom = side(v[3]);
            }
            const int border = g->border_width;
            const int x0 = o->dst_x - border - left - sourceFrame_.x;
            const int y0 = o->dst_y - border - top - sourceFrame_.y;
            const int x1 = x0 + g->width + 2 * border + left + right;
            const int y1 = y0 + g->height + 2 * border + top + bottom;
            const Rect r{std::max(0, x0), std::max(0, y0), std::min(srcW_, x1) - std::max(0, x0),
                         std::min(srcH_, y1) - std::max(0, y0)};
            if (!r.isEmpty()) areas.push_back(r);
        }
        queries.clear();
        return areas;
    }

    void paintOut(const Rect& r) {
        constexpr std::uint32_t kBlack = 0xff000000;
        for (int row = r.y; row < r.y + r.height; ++row) {
            auto* p = reinterpret_cast<std::uint32_t*>(mirror_ + stride_ * row) + r.x;
            std::fill(p, p + r.width, kBlack);
        }
    }

    // Gives the bands holding rows [begin, end) a content version no picture has seen.
    void touch(int begin, int end) {
        if (end <= begin) return;
        const std::uint64_t v = ++version_;
        const int last =
            std::min<int>((end - 1) / kBand, static_cast<int>(bandVersions_.size()) - 1);
        for (int b = std::max(0, begin / kBand); b <= last; ++b) bandVersions_[b] = v;
    }

    Point cursorInSource(const CursorImage& cursor) {
        if (config_.source.kind == CaptureSource::Kind::window) {
            // The window may have moved without telling this connection.
            Reply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(
                c_, xcb_translate_coordinates(c_, config_.source.window, root_, 0, 0), nullptr));
            if (o) {
                sourceFrame_.x = o->dst_x;
                sourceFrame_.y = o->dst_y;
            }
        }
        return Point{cursor.position.x - sourceFrame_.x, cursor.position.y - sourceFrame_.y};
    }

    // Draws the pointer into the mirror and returns the area it covered, whose old pixels are in
    // saved.
    Rect drawCursor(const CursorImage& cursor, Point at, std::vector<std::uint32_t>& saved) {
        const int x = static_cast<int>(at.x);
        const int y = static_cast<int>(at.y);
        const int x0 = std::max(0, x - cursor.hotX);
        const int y0 = std::max(0, y - cursor.hotY);
        const int x1 = std::min(srcW_, x - cursor.hotX + cursor.width);
        const int y1 = std::min(srcH_, y - cursor.hotY + cursor.height);
        if (x1 <= x0 || y1 <= y0) return {};
        const Rect under{x0, y0, x1 - x0, y1 - y0};
        saved.resize(static_cast<std::size_t>(under.width) * under.height);
        for (int row = 0; row < under.height; ++row) {
            std::memcpy(saved.data() + static_cast<std::size_t>(row) * under.width,
                        mirror_ + stride_ * (y0 + row) + x0 * 4,
                        static_cast<std::size_t>(under.width) * 4);
        }
        touch(y0, y1);
        blendCursor(mirror_, srcW_, srcH_, stride_, cursor, x, y);
        return under;
    }

    void restore(const Rect& under, const std::vector<std::uint32_t>& saved) {
        for (int row = 0; row < under.height; ++row) {
            std::memcpy(mirror_ + stride_ * (under.y + row) + under.x * 4,
                        saved.data() + static_cast<std::size_t>(row) * under.width,
                        static_cast<std::size_t>(under.width) * 4);
        }
        touch(under.y, under.y + under.height);
    }

    std::shared_ptr<Queue> queue_;
    const Clock& clock_;
    CaptureConfig config_;

    x11::Connection conn_;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t root_ = 0;
    bool shm_ = false;
    bool xfixes_ = false;
    bool composite_ = false;
    std::uint8_t damageBase_ = 0;
    std::uint8_t randrBase_ = 0;

    xcb_drawable_t target_ = 0;    // what damage is tracked on
    xcb_drawable_t drawable_ = 0;  // what is read
    xcb_pixmap_t pixmap_ = 0;
    bool redirected_ = false;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    int srcX_ = 0, srcY_ = 0, srcW_ = 0, srcH_ = 0;
    Rect sourceFrame_;

    xcb_shm_seg_t seg_ = 0;
    std::uint8_t* shmAddr_ = nullptr;
    std::vector<std::uint8_t> plain_;
    std::uint8_t* mirror_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    std::uint64_t sourceId_ = 0;
    std::vector<std::uint64_t> bandVersions_;
    std::uint64_t version_ = 0;

    bool needFull_ = true;
    bool damaged_ = false;  // a damage event came since the last read
    bool forceComplete_ = true;
    bool sourceChanged_ = false;
    bool windowGone_ = false;
    bool layoutChanged_ = false;
    bool hidden_ = false;
    bool ended_ = false;
    std::optional<CursorImage> drawnCursor_;
    Point drawnAt_;
    std::vector<Rect> masks_;              // painted out of the mirror, in mirror coordinates
    std::vector<std::uint32_t> excluded_;  // the excluded windows listed at the last read
    xcb_atom_t frameExtentsAtom_ = 0;

    codec::BgraConverter converter_;
    std::shared_ptr<codec::PicturePool> pool_;

    bool running_ = false;
    ScreenCapture::Pacer pacer_;
    Duration captureCost_{};  // moving average of a complete frame's grab and conversion
    TimerHandle timer_;
    MonoTime deadline_{};
    std::optional<MonoTime> lastPicture_;
    std::unique_ptr<QSocketNotifier> damageWatch_;
    ScreenCapture::SampleHandler onSample_;
    ScreenCapture::StopHandler onStop_;
};

class X11ScreenCapture final : public ScreenCapture {
  public:
    X11ScreenCapture(std::shared_ptr<Queue> queue, std::shared_ptr<Engine> engine)
        : queue_(std::move(queue)), engine_(std::move(engine)) {}

    ~X11ScreenCapture() override {
        queue_->runSync([engine = std::move(engine_)]() mutable { engine.reset(); });
    }

    Result<void, CaptureError> start(SampleHandler onSample, StopHandler onStop) override {
        Result<void, CaptureError> result;
        queue_->runSync([&] {
            if (engine_->ended()) {
                result = fail(CaptureError::failed);
                return;
            }
            engine_->start(std::move(onSample), std::move(onStop));
        });
        return result;
    }

    void stop() override {
        queue_->runSync([&] { engine_->stop(); });
    }

    Result<void, CaptureError> setOutputSize(int width, int height) override {
        Result<void, CaptureError> result;
        queue_->runSync([&] { result = engine_->setOutputSize(width, height); });
        return result;
    }

    void setPacer(Pacer pacer) override {
        queue_->runSync([&] { engine_->setPacer(std::move(pacer)); });
    }

    // Always a task of its own: a handler may call it from inside a tick.
    void resume() override {
        queue_->post([weak = std::weak_ptr<Engine>(engine_)] {
            if (auto engine = weak.lock()) engine->resume();
        });
    }

    std::optional<CaptureSample> captureNow() override {
        std::optional<CaptureSample> sample;
        queue_->runSync([&] { sample = engine_->tick(); });
        return sample;
    }

  private:
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace

Result<std::unique_ptr<ScreenCapture>, CaptureError> makeX11ScreenCapture(
    std::shared_ptr<Queue> queue, const Clock& clock, const CaptureConfig& config,
    const std::string& displayName) {
    if (!queue || !validSize(config.width, config.height) || !std::isfinite(config.fps) ||
        config.fps < 1 || config.fps > CaptureConfig::kMaxFps) {
        return fail(CaptureError::badSettings);
    }
    std::shared_ptr<Engine> engine;
    Result<void, CaptureError> opened;
    queue->runSync([&] {
        engine = std::make_shared<Engine>(queue, clock, config);
        engine->weakSelf = engine;
        opened = engine->open(displayName);
        if (!opened) engine.reset();
    });
    if (!opened) return fail(opened.error());
    return std::unique_ptr<ScreenCapture>(new X11ScreenCapture(queue, std::move(engine)));
}

}  // namespace kv::capture
