/*
 * Callbacks and received bytes are stored under a mutex as they arrive, and tests read them back
 * as copies from their own thread. PeerRecorder does this for a real connection through the
 * handlers that attach() installs. RawPeer does it for a bare transport, decoding chunks into a
 * frame list that next() walks with a cursor. Its handshake steps each take one frame from that
 * list, so they must run in protocol order: sendClientHello then finishClient for a client,
 * answerClientHello then acceptFinish for a server. Either path ends by filling keys, which sealed
 * traffic needs.
 */
#pragma once

// Helpers shared by the connection tests: device identities made once, a recorder of a
// connection's callbacks, and a scripted peer that speaks raw frames (and, after driving the
// handshake by hand, sealed records) so tests can send what a well-behaved connection never would.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/peer_connection.h"

namespace kv::test {

// Three separate identities, shared read-only by every test in the process. A slot stays null if
// its generation failed.
struct Identities {
    std::shared_ptr<const DeviceIdentity> client, server, stranger;

    static const Identities& shared() {
        // A function-local static is initialised once, even when several threads make the first
        // call, so the pointers stay the same for the whole run.
        static const Identities identities = [] {
            Identities ids;
            // Iterating over the addresses of the members lets the loop assign the fields of ids
            // themselves rather than copies of the pointers.
            for (auto* slot : {&ids.client, &ids.server, &ids.stranger}) {
                auto generated = DeviceIdentity::generate();
                if (generated) *slot = generated->first;
            }
            return ids;
        }();
        return identities;
    }
};

// The client name goes into the hello built by sendClientHello; the Mac name is what
// answerClientHello gives the server handshake.
inline constexpr const char* kDeviceName = "iPad di Anna";
inline constexpr const char* kMacName = "Mac di Marco";

// Everything a connection reported, gathered from whatever thread its queue runs on.
class PeerRecorder {
  public:
    // The arguments of one authorize call. The callback only stores decide and returns, so the
    // test chooses when to answer and can look at the name, identity and code first.
    struct Authorization {
        std::string deviceName;
        IdentityPublic identity;
        std::string pairingCode;
        PeerConnection::ServerSecurity::Decision decide;
    };

    // Installs the connection's callbacks; call before start().
    void attach(PeerConnection& peer, bool withVideoFrames = true) {
        // The handlers capture this, so the recorder must stay at the same address and outlive
        // every callback the connection may still make.
        peer.onTransportReady = [this] { bump(transportReady_); };
        peer.onReady = [this] { bump(ready_); };
        peer.onClose = [this](std::optional<PeerError> e) {
            std::lock_guard lock(mutex_);
            closes_.push_back(std::move(e));
        };
        peer.onControl = [this](ControlMessage m) {
            std::lock_guard lock(mutex_);
            controls_.push_back(std::move(m));
        };
        peer.onVideoFormat = [this](VideoFormat f) {
            std::lock_guard lock(mutex_);
            formats_.push_back(std::move(f));
        };
        // With withVideoFrames false the handler is left untouched, which lets a test run a
        // connection that has no frame consumer.
        if (withVideoFrames) {
            peer.onVideoFrame = [this](VideoFrame f) {
                std::lock_guard lock(mutex_);
                frames_.push_back(std::move(f));
            };
        }
    }
    // Records the role's callbacks (authorize, onPairingCode) into this recorder.
    void attach(PeerConnection::ServerSecurity& security) {
        security.authorize = [this](const std::string& name, const IdentityPublic& id,
                                    const std::string& code,
                                    PeerConnection::ServerSecurity::Decision decide) {
            std::lock_guard lock(mutex_);
            authorizations_.push_back({name, id, code, std::move(decide)});
        };
    }
    void attach(PeerConnection::ClientSecurity& security) {
        security.onPairingCode = [this](const std::string& code) {
            std::lock_guard lock(mutex_);
            pairingCodes_.push_back(code);
        };
    }

    void reset() {
        // One lock covers the whole wipe, so a callback is recorded entirely before or entirely
        // after it. The handlers stay installed and later events are still recorded.
        std::lock_guard lock(mutex_);
        transportReady_ = ready_ = 0;
        closes_.clear();
        controls_.clear();
        formats_.clear();
        frames_.clear();
        pairingCodes_.clear();
        authorizations_.clear();
    }

    int transportReady() const { return read(transportReady_); }
    int ready() const { return read(ready_); }
    std::vector<std::optional<PeerError>> closes() const { return copy(closes_); }
    // Goes through closes(), which takes the lock itself. The mutex is not recursive, so accessors
    // must not be called with it held.
    std::size_t closeCount() const { return closes().size(); }
    std::vector<ControlMessage> controls() const { return copy(controls_); }
    std::vector<VideoFormat> formats() const { return copy(formats_); }
    std::vector<VideoFrame> frames() const { return copy(frames_); }
    std::vector<std::string> pairingCodes() const { return copy(pairingCodes_); }
    std::vector<Authorization> authorizations() const { return copy(authorizations_); }

  private:
    void bump(int& n) {
        std::lock_guard lock(mutex_);
        ++n;
    }
    // The counter comes in by reference so that it is read after the lock is taken; passing it by
    // value would read it in the caller, unprotected.
    int read(const int& n) const {
        std::lock_guard lock(mutex_);
        return n;
    }
    template <class T>
    T copy(const T& v) const {
        std::lock_guard lock(mutex_);
        // The returned copy is constructed before the guard is destroyed, so the caller gets a
        // consistent snapshot that later callbacks cannot change.
        return v;
    }

    mutable std::mutex mutex_;
    int transportReady_ = 0, ready_ = 0;
    std::vector<std::optional<PeerError>> closes_;
    std::vector<ControlMessage> controls_;
    std::vector<VideoFormat> formats_;
    std::vector<VideoFrame> frames_;
    std::vector<std::string> pairingCodes_;
    std::vector<Authorization> authorizations_;
};

// A peer that speaks raw frames over a transport it owns. The handshake helpers play either role
// by hand; afterwards sealed() and open() use the derived keys.
class RawPeer {
  public:
    struct Frame {
        std::uint8_t kind;
        Bytes payload;
    };

    explicit RawPeer(std::unique_ptr<net::StreamTransport> transport)
        : transport_(std::move(transport)) {
        // Both handlers are set before start() can run, so the first state change or chunk is not
        // missed. They capture this, which ties the peer to its address.
        transport_->setStateHandler([this](net::TransportState s, std::optional<net::NetError>) {
            std::lock_guard lock(mutex_);
            states_.push_back(s);
        });
        transport_->setReceiveHandler([this](ByteView chunk, bool end) {
            std::lock_guard lock(mutex_);
            (void)decoder_.feed(chunk, [this](std::uint8_t kind, ByteView payload) {
                // Runs inside feed with mutex_ already held, so it must not lock again. The
                // payload is only a view, hence the copy into an owned Bytes.
                frames_.push_back({kind, Bytes(payload.begin(), payload.end())});
            });
            // Set after decoding and under the same lock, so a test that sees ended() true also
            // sees the frames completed by the last chunk.
            if (end) ended_ = true;
        });
    }
    // The transport goes first, while the mutex, decoder and lists its handlers write to still
    // exist.
    ~RawPeer() { transport_.reset(); }

    void start(std::shared_ptr<Queue> queue) { transport_->start(std::move(queue)); }
    net::StreamTransport& transport() { return *transport_; }

    // Sends the bytes exactly as given, with no framing, so this is the way to send truncated or
    // malformed input.
    void sendBytes(Bytes bytes) { transport_->send(std::move(bytes)); }
    void send(std::uint8_t kind, ByteView payload) {
        // The encoder's result is dereferenced unchecked, so the payload must be one it accepts.
        // The numeric kind allows values that FrameKind does not name.
        sendBytes(*FrameEncoder::encode(payload, kind));
    }
    void send(FrameKind kind, ByteView payload) { send(static_cast<std::uint8_t>(kind), payload); }
    // A sealed record (kind 11) with this plaintext.
    void sendSealed(ByteView plaintext) { sendBytes(*keys->send.sealFrame(plaintext)); }

    // Counts every frame received, including those already taken: with three received and one
    // taken it still returns 3.
    std::size_t frameCount() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The next frame not taken yet.
    std::optional<Frame> next() {
        std::lock_guard lock(mutex_);
        // Does not wait. Nothing new means nullopt, so a test must first let the frame arrive, for
        // example by watching frameCount().
        if (cursor_ >= frames_.size()) return std::nullopt;
        return frames_[cursor_++];
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    bool reached(net::TransportState s) const {
        std::lock_guard lock(mutex_);
        // Searches the whole history, so a state that was entered and since left still counts as
        // reached.
        return std::find(states_.begin(), states_.end(), s) != states_.end();
    }
    // Opens the next frame as a record; absent unless it is one that opens.
    std::optional<Bytes> nextRecord() {
        auto frame = next();
        // The frame is consumed before these checks, so one of another kind, or one arriving
        // before the keys exist, is skipped and not offered again.
        if (!frame || frame->kind != 11 || !keys) return std::nullopt;
        auto plain = keys->receive.open(frame->payload);
        if (!plain) return std::nullopt;
        return *plain;
    }

    // ---- the client's side of the handshake ----
    void sendClientHello(bool requestsPairing, std::shared_ptr<const DeviceIdentity> identity =
                                                   Identities::shared().client) {
        // Each call starts a new handshake and discards the previous one. finishClient needs this
        // object, so the hello must be sent first.
        client_.emplace(std::move(*ClientHandshake::create(std::move(identity))));
        send(FrameKind::handshake, *client_->makeHello(kDeviceName, requestsPairing));
    }
    // Takes the server hello from the next frame and sends the finish (tampered when asked).
    Result<void, SecureChannelError> finishClient(const std::optional<Bytes>& pinned = std::nullopt,
                                                  const std::function<void(Bytes&)>& tamper = {}) {
        auto frame = next();
        // Handshake messages are expected as kind 10. A missing frame gives the same
        // protocolViolation as a wrong kind, so call this only once the reply has arrived.
        if (!frame || frame->kind != 10) return fail(SecureChannelError::protocolViolation);
        auto outcome = client_->handleServerHello(frame->payload, pinned);
        if (!outcome) return fail(outcome.error());
        // Only the outgoing bytes change. The code and keys were derived already, so this side
        // still succeeds and it is the remote end that has to notice.
        if (tamper) tamper(outcome->finish);
        send(FrameKind::handshake, outcome->finish);
        pairingCode = outcome->pairingCode;
        keys.emplace(std::move(outcome->keys));
        return {};
    }

    // ---- the server's side ----
    // Answers the next frame (the client hello) with a server hello (tampered when asked).
    Result<void, SecureChannelError> answerClientHello(
        const std::function<void(Bytes&)>& tamper = {},
        std::shared_ptr<const DeviceIdentity> identity = Identities::shared().server) {
        auto frame = next();
        if (!frame || frame->kind != 10) return fail(SecureChannelError::protocolViolation);
        // Kept as a member because acceptFinish must continue with the same handshake state.
        server_ = std::make_unique<ServerHandshake>(std::move(identity));
        auto envelope = server_->handleClientHello(frame->payload, kMacName);
        if (!envelope) return fail(envelope.error());
        // The handshake has already produced its answer, so a change here reaches the client but
        // not the state held in server_.
        if (tamper) tamper(*envelope);
        send(FrameKind::handshake, *envelope);
        return {};
    }
    // Checks the next frame (the client finish) and takes the keys.
    Result<void, SecureChannelError> acceptFinish() {
        auto frame = next();
        if (!frame || frame->kind != 10) return fail(SecureChannelError::protocolViolation);
        // Uses the handshake made by answerClientHello, which must have succeeded first. On
        // failure pairingCode and keys keep their earlier values.
        auto code = server_->handleClientFinish(frame->payload);
        if (!code) return fail(code.error());
        pairingCode = *code;
        keys.emplace(std::move(*server_->keys()));
        return {};
    }

    // Empty until finishClient or acceptFinish succeeds. sendSealed dereferences it unchecked,
    // while nextRecord treats its absence as no record. It is not covered by the mutex, so use it
    // from the test's thread only.
    std::optional<SessionKeys> keys;
    std::string pairingCode;

  private:
    // Guards what the transport's handlers share with the test: the frames, cursor, states,
    // decoder and end flag.
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
    // Index of the next frame to hand out. Frames are never erased, so it only grows, up to
    // frames_.size().
    std::size_t cursor_ = 0;
    std::vector<net::TransportState> states_;
    FrameDecoder decoder_;
    bool ended_ = false;
    std::optional<ClientHandshake> client_;
    std::unique_ptr<ServerHandshake> server_;
    std::unique_ptr<net::StreamTransport> transport_;
};

// The frames in a byte stream, for checking what a connection sent.
inline std::vector<RawPeer::Frame> framesIn(ByteView bytes) {
    std::vector<RawPeer::Frame> out;
    // A fresh decoder has no earlier bytes to build on, so the input must begin at a frame
    // boundary.
    FrameDecoder decoder;
    (void)decoder.feed(bytes, [&](std::uint8_t kind, ByteView payload) {
        out.push_back({kind, Bytes(payload.begin(), payload.end())});
    });
    return out;
}

inline bool closedWith(const std::optional<PeerError>& e, SecureChannelError expected) {
    // A clean close holds no error and gives false. The kind of error is tested before
    // securityError is compared, so other errors do not match by accident.
    return e && e->isSecurity() && e->securityError == expected;
}

// Exactly one close, without an error.
inline bool closedCleanly(const std::vector<std::optional<PeerError>>& closes) {
    // The size test comes first and protects closes[0]. No close yet gives false, and so do two
    // clean ones.
    return closes.size() == 1 && !closes[0];
}

// Text for assertion messages. An empty list reads "open", a single clean close reads "no error;
// ", and further closes are appended in order, which makes a double close visible.
inline std::string describe(const std::vector<std::optional<PeerError>>& closes) {
    std::string out;
    for (auto& c : closes) out += (c ? c->description() : std::string("no error")) + "; ";
    return out.empty() ? "open" : out;
}

}  // namespace kv::test
