#pragma once

// A VNC (RFB 3.8) session with a computer's screen-sharing service: the connection race, the
// handshake and update loop of VNCProtocol on the "korvaline.vnc" queue, and input from the
// viewer. One object makes one attempt; it never reconnects by itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/transport.h"
#include "platform/runtime/queue.h"
#include "protocol/messages/input_event.h"
#include "viewer/frame_store.h"
#include "viewer/vnc_error.h"
#include "viewer/vnc_protocol.h"

namespace kv {

struct VNCEndpoint {
    std::string host;
    std::uint16_t port = 5900;
};

struct NormalizedPoint {
    double x = 0.5, y = 0.5;  // 0…1 across the remote framebuffer, origin top left
    bool operator==(const NormalizedPoint&) const = default;
};

// BGRA pictures of one size for the frame store. A picture comes back for reuse when the store
// and every reader have let go of it, and is then brought up to date by copying only the tiles
// painted since it was last filled, so an update costs what it painted, not a whole screen; the
// renderer may still be drawing older ones, so a few are kept. Filled on one thread (the client's
// queue); pictures may be let go on any thread.
class VNCPicturePool {
  public:
    static constexpr std::size_t kKeep = 3;
    // Sides of the squares whose changes are tracked.
    static constexpr int kTile = 16;

    VNCPicturePool();
    // A picture holding the framebuffer `pixels` (rows packed); `painted` are the areas painted
    // since the last call, everything when not given. Null when none can be made.
    viewer::PicturePtr filled(const std::uint32_t* pixels, int width, int height,
                              std::span<const viewer::PictureArea> painted);
    viewer::PicturePtr filled(const std::uint32_t* pixels, int width, int height);
    // Pictures of this pool that exist, handed out or kept for reuse.
    std::size_t live() const;
    // Pixels copied into pictures so far.
    std::uint64_t copiedPixels() const { return copied_.load(); }

  private:
    struct State;
    std::shared_ptr<State> state_;
    // The filling thread's own: the fill each tile was last painted before, and the number of
    // fills so far, of any size.
    std::vector<std::uint64_t> tilePainted_;
    std::uint64_t fills_ = 0;
    std::atomic<std::uint64_t> copied_{0};
};

class VNCClient : public std::enable_shared_from_this<VNCClient> {
  public:
    // Dials one candidate; the default is TCP over IPv4 with no delay and an 8 s connect limit.
    using Dialer = std::function<std::unique_ptr<net::StreamTransport>(const VNCEndpoint&)>;

    // Called on the "korvaline.vnc" queue: the owner moves what it needs to its own thread.
    std::function<void(const std::string& name, int width, int height, bool viaOtherInterface)>
        onReady;
    std::function<void(int width, int height)> onResize;
    // Once, when the session fails; not after stop(). No error: cancelled on the way.
    std::function<void(std::optional<VNCError>)> onClose;
    // On the thread of send(), with the input lock held: it must not call send().
    std::function<void(NormalizedPoint)> onCursor;

    // Install the callbacks before start(). `candidates` must not be empty.
    static std::shared_ptr<VNCClient> make(Scheduler& scheduler,
                                           std::vector<VNCEndpoint> candidates,
                                           VNCCredentials credentials,
                                           std::shared_ptr<viewer::FrameStore> frames,
                                           Dialer dialer = {});
    ~VNCClient();
    VNCClient(const VNCClient&) = delete;
    VNCClient& operator=(const VNCClient&) = delete;

    void start();
    // Ends the session without a report: onClose is cleared first.
    void stop();
    // One input event from the viewer, from any thread; dropped until the server's size is known.
    void send(const InputEvent& event);
    // The server's framebuffer size, 0 × 0 until it is known; any thread.
    std::pair<int, int> framebufferSize();

    // Pictures of this client that exist, handed out or kept for reuse.
    std::size_t livePictures() const;
    // Rectangles applied so far that moved pixels on screen (CopyRect): how much the server
    // spared us by copying instead of sending.
    std::uint64_t copiedRectangles() const { return copied_.load(); }
    // Framebuffer pixels copied into pictures so far.
    std::uint64_t copiedPixels() const { return pictures_->copiedPixels(); }

  private:
    struct Session;
    VNCClient(Scheduler& scheduler, std::vector<VNCEndpoint> candidates, VNCCredentials credentials,
              std::shared_ptr<viewer::FrameStore> frames, Dialer dialer);

    // On the queue.
    void connectFirst();
    void onState(std::size_t index, net::TransportState state);
    void onReceive(std::size_t index, ByteView chunk, bool end);
    void fail(std::optional<VNCError> error);
    void cancelAll();

    // Input, under lock_.
    void post(Bytes message);
    void sendPointer();
    void sendKey(std::uint32_t keysym, bool down);
    void sendKeyWithModifiers(std::uint32_t keysym, const std::vector<KeyModifier>& modifiers);
    void pressAndRelease(std::uint8_t bit);

    const Clock& clock_;
    std::shared_ptr<Queue> queue_;
    std::vector<VNCEndpoint> candidates_;
    VNCCredentials credentials_;
    std::shared_ptr<viewer::FrameStore> frames_;
    Dialer dialer_;

    // The queue's side.
    std::unique_ptr<Session> session_;
    std::vector<std::unique_ptr<net::StreamTransport>> transports_;
    std::optional<std::size_t> winner_;
    std::size_t failures_ = 0;
    bool raceFinished_ = false;
    bool ended_ = false;
    std::unique_ptr<VNCPicturePool> pictures_;
    std::atomic<std::uint64_t> copied_{0};

    mutable std::mutex closeLock_;  // guards onClose and the store against stop()
    // Read by the queue between the steps of a chunk, so a stop ends even a long one at once.
    std::atomic<bool> stopped_{false};

    // The input side; width and height are written by the queue under it.
    std::mutex lock_;
    int width_ = 0, height_ = 0;
    NormalizedPoint cursor_;
    std::uint8_t buttonMask_ = 0;
    double scrollX_ = 0, scrollY_ = 0;
};

}  // namespace kv
