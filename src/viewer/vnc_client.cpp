/*
 * Runs one VNC attempt: it dials all candidates at once, lets the first ready transport win and
 * feeds that one's bytes to a protocol session, whose callbacks fill pictures and put them into
 * the frame store. The connection's steps run on one serial queue. send works on the caller's
 * thread under lock_, turns events into RFB messages and posts them to that queue. closeLock_
 * orders stop against storing a picture. The pool recycles pictures by stamping each tile with the
 * fill that last painted it and copying just the tiles newer than the picture.
 */
#include "viewer/vnc_client.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/net/network_path.h"
#include "platform/net/tcp_transport.h"
#include "protocol/messages/key_codes.h"
#include "viewer/vnc_keys.h"

namespace kv {

namespace {
constexpr double kScrollStep = 24;  // remote pixels per wheel click
}

// Held by the pool, and weakly by the deleters of the pictures it handed out, so a picture let go
// after the pool is gone finds no state and is not kept. The mutex guards every field, because
// pictures come back on any thread.
struct VNCPicturePool::State {
    struct Kept {
        viewer::PicturePtr picture;
        std::uint64_t filledAt = 0;  // the fill whose framebuffer it holds
    };
    std::mutex mutex;
    int width = 0, height = 0;
    std::vector<Kept> free;
    std::size_t live = 0;
};

VNCPicturePool::VNCPicturePool() : state_(std::make_shared<State>()) {}

viewer::PicturePtr VNCPicturePool::filled(const std::uint32_t* pixels, int width, int height) {
    const viewer::PictureArea whole{0, 0, width, height};
    return filled(pixels, width, height, std::span(&whole, 1));
}

viewer::PicturePtr VNCPicturePool::filled(const std::uint32_t* pixels, int width, int height,
                                          std::span<const viewer::PictureArea> painted) {
    if (width <= 0 || height <= 0) return nullptr;
    // Rounded up, so a partial tile at the edge is tracked too: a width of 1000 gives 63 columns,
    // the last one 8 pixels wide.
    const int columns = (width + kTile - 1) / kTile;
    const int rows = (height + kTile - 1) / kTile;
    State::Kept kept;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->width != width || state_->height != height) {
            // Kept pictures of the old size go, and are counted out.
            state_->live -= state_->free.size();
            // Pictures of the old size that are still handed out stay in the count until their
            // deleter finds that the size has changed.
            state_->free.clear();
            state_->width = width;
            state_->height = height;
            // All of it painted now: a picture of this size from an earlier time at it, let go
            // later, is then copied whole.
            tilePainted_.assign(static_cast<std::size_t>(columns) * rows, fills_ + 1);
        }
        if (!state_->free.empty()) {
            kept = std::move(state_->free.back());
            state_->free.pop_back();
        }
    }
    // Counting up first makes the first fill number 1, which leaves 0 free to mean a new picture
    // below. The stamps stay even if no picture can be made, so a later fill still copies these
    // areas.
    ++fills_;
    for (const viewer::PictureArea& a : painted) {
        const int left = std::max(a.left, 0), right = std::min(a.right, width);
        const int top = std::max(a.top, 0), bottom = std::min(a.bottom, height);
        // An empty area, or one wholly outside, must not reach the division below, where right - 1
        // or bottom - 1 could name a tile it does not touch.
        if (left >= right || top >= bottom) continue;
        // Right and bottom are exclusive, hence the - 1: an area from 10 to 32 touches tiles 0 and
        // 1, one from 10 to 33 also touches tile 2.
        for (int ty = top / kTile; ty <= (bottom - 1) / kTile; ++ty) {
            std::uint64_t* row = tilePainted_.data() + static_cast<std::ptrdiff_t>(ty) * columns;
            std::fill(row + left / kTile, row + (right - 1) / kTile + 1, fills_);
        }
    }
    viewer::PicturePtr picture = std::move(kept.picture);
    // Of a recycled picture only the tiles painted since its fill; a new one whole.
    const std::uint64_t since = picture ? kept.filledAt : 0;
    if (!picture) {
        // Copied whole below: rows zeroed first would be written twice.
        picture = viewer::Picture::bgraForOverwrite(width, height);
        if (!picture) return nullptr;
        // Under the lock: the renderer's thread counts down as it lets pictures go.
        std::lock_guard lock(state_->mutex);
        ++state_->live;
    }
    // Nobody else holds a recycled picture: its rows are ours to write until it is handed out
    // again.
    auto* out = reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(picture->plane(0)));
    std::uint64_t copied = 0;
    for (int ty = 0; ty < rows; ++ty) {
        const std::uint64_t* row = tilePainted_.data() + static_cast<std::ptrdiff_t>(ty) * columns;
        // Neighbouring stale tiles are joined into one run, so each pixel row of the run takes a
        // single memcpy. The loop has no step of its own; both paths below advance c.
        for (int c = 0; c < columns;) {
            // For a picture filled by fill 5, a tile stamped 5 is already in it, while one stamped
            // 6 was painted afterwards and must be copied.
            if (since != 0 && row[c] <= since) {
                ++c;
                continue;
            }
            const int first = c;
            while (c < columns && (since == 0 || row[c] > since)) ++c;
            const int left = first * kTile;
            // c is now one past the run, whose end is cut at the picture's edge: at a width of
            // 1000, tiles 61 and 62 start at 976 and span 24 pixels, not 32.
            const auto span = static_cast<std::size_t>(std::min(width, c * kTile) - left);
            for (int y = ty * kTile; y < std::min(height, (ty + 1) * kTile); ++y) {
                // One index serves both buffers, which holds only while the rows of each are
                // exactly width pixels long, without padding.
                const auto at = static_cast<std::size_t>(y) * width + left;
                std::memcpy(out + at, pixels + at, span * 4);
                copied += span;
            }
        }
    }
    copied_ += copied;
    std::weak_ptr<State> weak = state_;
    const viewer::Picture* raw = picture.get();
    // The caller gets a pointer whose deleter owns the real picture. When the last holder lets go,
    // the picture goes back to the free list with the number of this fill, which tells the next
    // use which tiles it lacks.
    return {raw, [weak, picture = std::move(picture),
                  filledAt = fills_](const viewer::Picture*) mutable {
                auto state = weak.lock();
                if (!state) return;
                std::lock_guard lock(state->mutex);
                // A picture of a former size, or one beyond the kKeep spares, is counted out here
                // and released with the deleter.
                if (picture->width() == state->width && picture->height() == state->height &&
                    state->free.size() < kKeep) {
                    state->free.push_back({std::move(picture), filledAt});
                } else {
                    --state->live;
                }
            }};
}

std::size_t VNCPicturePool::live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

// The protocol machine of the winning connection and what it asks of the client.
struct VNCClient::Session final : VNCProtocol::Delegate {
    VNCClient& client;
    net::StreamTransport& connection;
    VNCProtocol protocol;

    Session(VNCClient& c, net::StreamTransport& t)
        : client(c), connection(t), protocol(c.credentials_, *this, c.clock_) {}

    void sendBytes(Bytes message) override { connection.send(std::move(message)); }

    void framebufferResized(int width, int height) override {
        // Input threads read the size under the same lock, so they see a width and height that
        // belong together.
        std::lock_guard lock(client.lock_);
        client.width_ = width;
        client.height_ = height;
    }

    void ready(const std::string& name, int width, int height) override {
        bool viaOther = routeUsesTunnel(connection.remoteHost());
        if (client.onReady) client.onReady(name, width, height, viaOther);
    }

    void desktopResized(int width, int height) override {
        if (client.onResize) client.onResize(width, height);
    }

    void rectangleApplied(std::int32_t encoding) override {
        if (encoding == 1) ++client.copied_;
    }

    void updateComplete(const std::uint32_t* pixels, int width, int height, bool changed) override {
        // An update that changed nothing shows the last picture again: a server repeating empty
        // updates must not cost a full-screen copy each, nor a redraw while the store still
        // holds that picture.
        if (changed || !published) {
            // The painted areas must be those since the last fill. An update that skips this
            // branch reported no change, so it leaves nothing uncopied.
            published = client.pictures_->filled(pixels, width, height, protocol.painted());
        } else if (client.frames_->picture() == published) {
            return;
        }
        // Not once stopped: the session's store is cleared after stop(), and a picture put
        // meanwhile would show over what says the session ended.
        std::lock_guard lock(client.closeLock_);
        // An unchanged update also comes here when the store no longer holds the last picture,
        // which is then put back without a copy. The pointer is null when the pool could make no
        // picture.
        if (published && !client.stopped_) client.frames_->put(published);
    }

    bool stopRequested() const override { return client.stopped_.load(); }

    // The last picture filled. Holding it here keeps it out of the pool's free list, so the next
    // fill cannot write into it while the store may still show it.
    viewer::PicturePtr published;
};

std::shared_ptr<VNCClient> VNCClient::make(Scheduler& scheduler,
                                           std::vector<VNCEndpoint> candidates,
                                           VNCCredentials credentials,
                                           std::shared_ptr<viewer::FrameStore> frames,
                                           Dialer dialer) {
    // The constructor is private, out of reach of make_shared. The client must live in a
    // shared_ptr, because start, stop and post use weak_from_this.
    return std::shared_ptr<VNCClient>(new VNCClient(scheduler, std::move(candidates),
                                                    std::move(credentials), std::move(frames),
                                                    std::move(dialer)));
}

VNCClient::VNCClient(Scheduler& scheduler, std::vector<VNCEndpoint> candidates,
                     VNCCredentials credentials, std::shared_ptr<viewer::FrameStore> frames,
                     Dialer dialer)
    : clock_(scheduler.clock()),
      queue_(scheduler.makeSerialQueue("korvaline.vnc")),
      candidates_(std::move(candidates)),
      credentials_(std::move(credentials)),
      frames_(std::move(frames)),
      dialer_(std::move(dialer)),
      pictures_(std::make_unique<VNCPicturePool>()) {
    if (!dialer_) {
        dialer_ = [](const VNCEndpoint& e) {
            return net::TcpTransport::connect(e.host, e.port, /*ipv4Only=*/true);
        };
    }
}

VNCClient::~VNCClient() {
    // The session refers to a transport: it goes first. Transports may be let go on any thread.
    session_.reset();
    for (auto& t : transports_) t->cancel();
}

std::size_t VNCClient::livePictures() const { return pictures_->live(); }

void VNCClient::start() {
    // Queued work and transport handlers hold only a weak pointer: they do not keep the client
    // alive, and do nothing once it is gone.
    std::weak_ptr<VNCClient> weak = weak_from_this();
    queue_->post([weak] {
        if (auto self = weak.lock()) self->connectFirst();
    });
}

void VNCClient::stop() {
    {
        // Waits for a put in progress. With stopped_ set under this lock, no later update reaches
        // the store once stop has returned.
        std::lock_guard lock(closeLock_);
        onClose = nullptr;
        stopped_ = true;
    }
    std::weak_ptr<VNCClient> weak = weak_from_this();
    // ended_ and the transports are the queue's, so the rest is done there. If connectFirst is
    // still queued, it finds stopped_ set and dials nothing.
    queue_->post([weak] {
        if (auto self = weak.lock()) {
            self->ended_ = true;
            self->cancelAll();
        }
    });
}

void VNCClient::connectFirst() {
    if (stopped_) return;
    std::weak_ptr<VNCClient> weak = weak_from_this();
    // The list is completed before any transport starts, because onState finds transports by index
    // and takes the list's size as the number of candidates in the race.
    for (const VNCEndpoint& endpoint : candidates_) transports_.push_back(dialer_(endpoint));
    if (transports_.empty()) {
        fail(VNCError::closed());
        return;
    }
    // Both handlers are installed before start, so no early state or byte goes unheard. The index
    // they carry is what tells the winner from the losers later.
    for (std::size_t i = 0; i < transports_.size(); ++i) {
        transports_[i]->setStateHandler(
            [weak, i](net::TransportState state, const std::optional<net::NetError>&) {
                if (auto self = weak.lock()) self->onState(i, state);
            });
        transports_[i]->setReceiveHandler([weak, i](ByteView chunk, bool end) {
            if (auto self = weak.lock()) self->onReceive(i, chunk, end);
        });
    }
    // All at once: the first to be ready wins, whatever its place in the list.
    for (auto& t : transports_) t->start(queue_);
}

void VNCClient::onState(std::size_t index, net::TransportState state) {
    using net::TransportState;
    if (ended_) return;
    if (raceFinished_) {
        // A failure of the winner is the session's end; the losers were cancelled.
        if (winner_ == index && state == TransportState::failed) fail(VNCError::closed());
        return;
    }
    // A transport that merely waits counts as lost too. With two candidates, the first loss leaves
    // the race running and the second ends the attempt.
    if (state == TransportState::waiting || state == TransportState::failed) {
        transports_[index]->cancel();
        if (++failures_ == transports_.size()) {
            raceFinished_ = true;
            fail(VNCError::closed());
        }
    } else if (state == TransportState::ready) {
        // Set before the losers are cancelled, so that whatever state they report from then on is
        // ignored above.
        raceFinished_ = true;
        winner_ = index;
        for (std::size_t i = 0; i < transports_.size(); ++i) {
            if (i != index) transports_[i]->cancel();
        }
        // The session keeps a reference to this transport, which therefore stays in transports_
        // for as long as the session exists.
        session_ = std::make_unique<Session>(*this, *transports_[index]);
    }
}

void VNCClient::onReceive(std::size_t index, ByteView chunk, bool end) {
    if (ended_ || stopped_ || !session_ || winner_ != index) return;
    std::optional<VNCError> error;
    // The last bytes may arrive together with the end, so they are handled first. An error they
    // cause is kept, and ended() is then not asked.
    if (!chunk.empty()) error = session_->protocol.receive(chunk);
    if (!error && end) error = session_->protocol.ended();
    if (error) fail(std::move(error));
}

void VNCClient::fail(std::optional<VNCError> error) {
    if (ended_) return;
    // Set before the report and the cancelling, so that states or bytes these bring about cannot
    // report a second failure.
    ended_ = true;
    std::function<void(std::optional<VNCError>)> report;
    {
        std::lock_guard lock(closeLock_);
        // Copied under the lock but called without it, so the handler may call stop(), which takes
        // the same lock.
        report = onClose;
    }
    if (report) report(std::move(error));
    cancelAll();
}

void VNCClient::cancelAll() {
    // Losers of the race may already be cancelled, so cancel has to bear being called again.
    for (auto& t : transports_) t->cancel();
}

// ---- input ----

void VNCClient::post(Bytes message) {
    // Posted under lock_, so messages leave in the order their events were handled.
    std::weak_ptr<VNCClient> weak = weak_from_this();
    queue_->post([weak, message = std::move(message)]() mutable {
        auto self = weak.lock();
        if (self && self->session_ && !self->ended_) self->session_->sendBytes(std::move(message));
    });
}

void VNCClient::sendPointer() {
    auto position = [](double v, int side) {
        // The last pixel is side - 1: at a width of 1920, 0.5 gives 959 and 1 gives 1919. The
        // clamp takes care of absolute positions outside 0…1, which are stored as they come.
        double p = std::trunc((side - 1) * v);
        return static_cast<std::uint16_t>(std::clamp(p, 0.0, static_cast<double>(side - 1)));
    };
    post(rfb::pointerEvent(buttonMask_, position(cursor_.x, width_), position(cursor_.y, height_)));
}

void VNCClient::sendKey(std::uint32_t keysym, bool down) { post(rfb::keyEvent(down, keysym)); }

void VNCClient::sendKeyWithModifiers(std::uint32_t keysym,
                                     const std::vector<KeyModifier>& modifiers) {
    for (KeyModifier m : modifiers) sendKey(vnc::keysymForModifier(m), true);
    sendKey(keysym, true);
    sendKey(keysym, false);
    // Let go in reverse order, as fingers would: with control and then shift pressed, shift goes
    // up first.
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
        sendKey(vnc::keysymForModifier(*m), false);
    }
}

void VNCClient::pressAndRelease(std::uint8_t bit) {
    // An RFB pointer event carries the state of all buttons, so others stay held: with left down,
    // a wheel click of 8 sends 9 and then 1.
    buttonMask_ |= bit;
    sendPointer();
    buttonMask_ &= static_cast<std::uint8_t>(~bit);
    sendPointer();
}

std::pair<int, int> VNCClient::framebufferSize() {
    std::lock_guard lock(lock_);
    return {width_, height_};
}

void VNCClient::send(const InputEvent& event) {
    std::lock_guard lock(lock_);
    if (width_ <= 0) return;
    auto bitOf = [](MouseButton b) -> std::uint8_t {
        switch (b) {
            case MouseButton::left:
                return 1;
            case MouseButton::middle:
                return 2;
            case MouseButton::right:
                return 4;
        }
        // Reached only by a value outside the enumeration; it counts as the left button.
        return 1;
    };
    bool handled = std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, input::MoveTo>) {
                // A position that is not a number has no pixel; the event is dropped whole.
                if (!std::isfinite(e.x) || !std::isfinite(e.y)) return false;
                cursor_ = {e.x, e.y};
                sendPointer();
            } else if constexpr (std::is_same_v<E, input::MoveBy>) {
                if (!std::isfinite(e.dx) || !std::isfinite(e.dy)) return false;
                // Movement is a fraction of the framebuffer, not pixels. Clamping the stored
                // position keeps moves past an edge from piling up, so the first move back shows
                // at once.
                cursor_ = {std::clamp(cursor_.x + e.dx, 0.0, 1.0),
                           std::clamp(cursor_.y + e.dy, 0.0, 1.0)};
                sendPointer();
            } else if constexpr (std::is_same_v<E, input::Click>) {
                pressAndRelease(bitOf(e.button));
            } else if constexpr (std::is_same_v<E, input::Button>) {
                if (e.down) {
                    buttonMask_ |= bitOf(e.button);
                } else {
                    buttonMask_ &= static_cast<std::uint8_t>(~bitOf(e.button));
                }
                sendPointer();
            } else if constexpr (std::is_same_v<E, input::Scroll>) {
                if (!std::isfinite(e.dx) || !std::isfinite(e.dy)) return false;
                // At most a screen per event: a huge delta would send clicks for ever under
                // the lock.
                scrollX_ += std::clamp(e.dx, -1.0, 1.0) * width_;
                scrollY_ += std::clamp(e.dy, -1.0, 1.0) * height_;
                // What does not fill a click stays for the next event: at a height of 1080, a
                // delta of 0.05 adds 54 pixels, which makes two clicks and leaves 6. copysign
                // makes a negative sum shrink towards zero as well.
                for (; std::abs(scrollY_) >= kScrollStep;
                     scrollY_ -= std::copysign(kScrollStep, scrollY_)) {
                    // RFB has no scroll message; the wheel is sent as presses of further buttons,
                    // here the fourth and fifth bits of the mask.
                    pressAndRelease(scrollY_ > 0 ? 8 : 16);
                }
                for (; std::abs(scrollX_) >= kScrollStep;
                     scrollX_ -= std::copysign(kScrollStep, scrollX_)) {
                    pressAndRelease(scrollX_ > 0 ? 32 : 64);
                }
            } else if constexpr (std::is_same_v<E, input::Text>) {
                QString text = QString::fromStdString(e.text);
                // Whole code points, so a character that QString stores as a surrogate pair
                // becomes one key and not two. The modifiers are pressed and released anew around
                // each character.
                for (char32_t c : text.toUcs4()) {
                    sendKeyWithModifiers(vnc::keysymForCharacter(c), e.modifiers);
                }
            } else if constexpr (std::is_same_v<E, input::Key>) {
                sendKeyWithModifiers(key_codes::forSpecialKey(e.key), e.modifiers);
            } else if constexpr (std::is_same_v<E, input::RawKey>) {
                // A code without a keysym sends nothing, yet the event still counts as handled and
                // the cursor is reported.
                if (auto sym = vnc::keysymByKeyCode(e.code)) sendKey(*sym, e.down);
            }
            return true;  // magnify and resetClickCount send nothing but still report the cursor
        },
        event);
    // Called before lock_ is released, so positions are reported in the order in which their
    // events were handled.
    if (handled && onCursor) onCursor(cursor_);
}

}  // namespace kv
