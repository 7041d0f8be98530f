#pragma once

// One framed, encrypted connection between a client and a server, in either role. It owns the
// transport and a serial queue, drives the handshake, settles access (the server asks its owner,
// the client waits for the answer), and then carries sealed records: control messages, video
// formats and video frames, with the frame acknowledgements and the video back-pressure that pace
// a stream.
//
// Threads: the transport runs on `queue()`, and so do receiving, the handshake and every callback
// below. Records may be sent from any thread; one send lock covers sealing and handing the record
// to the transport, so records leave in the order of their cipher counters. Lock order: the send
// lock before the counter lock, never the other way round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/net/transport.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/identity.h"
#include "protocol/messages/control_message.h"
#include "protocol/messages/video_records.h"
#include "protocol/record_cipher.h"
#include "protocol/secure_channel_error.h"

namespace kv {

// Why a connection closed. network: the transport failed or waited (error absent when it gave
// none); security: the handshake, a record or a protocol rule failed.
struct PeerError {
    enum class Kind { network, security };

    Kind kind = Kind::network;
    std::optional<net::NetError> networkError;
    SecureChannelError securityError = SecureChannelError::protocolViolation;

    static PeerError network(std::optional<net::NetError> error = std::nullopt) {
        return {Kind::network, std::move(error), SecureChannelError::protocolViolation};
    }
    static PeerError security(SecureChannelError error) {
        return {Kind::security, std::nullopt, error};
    }
    bool isNetwork() const { return kind == Kind::network; }
    bool isSecurity() const { return kind == Kind::security; }
    // For logs.
    std::string description() const;
};

// Runs the task on the main thread, later and in posting order. Owners use it to move the
// connection's callbacks off its queue.
inline void runOnMain(Scheduler& scheduler, Task task) {
    scheduler.mainQueue().post(std::move(task));
}

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
  public:
    using Completion = net::StreamTransport::Completion;

    struct ClientSecurity {
        std::shared_ptr<const DeviceIdentity> identity;
        std::string deviceName;
        // The Mac's expected fingerprint (32 bytes). Absent: the hello asks for pairing.
        std::optional<Bytes> pinnedServer;
        // Called with the pairing code when the server answers that approval is required.
        std::function<void(const std::string& pairingCode)> onPairingCode;
        // Called once when the handshake starts; data it returns goes out as a knock before the
        // hello. Empty: no knock.
        std::function<std::optional<Bytes>()> knock;
    };

    struct ServerSecurity {
        // Approve (true) or refuse (false); callable later and from any thread. Only the first
        // call counts.
        using Decision = std::function<void(bool approve)>;

        std::shared_ptr<const DeviceIdentity> identity;
        std::string macName;
        // Asked once, after the client proved its identity. Empty: not trusted.
        std::function<bool(const IdentityPublic&)> isTrusted;
        // Asked when the device is not trusted or asks to pair.
        std::function<void(const std::string& deviceName, const IdentityPublic& identity,
                           const std::string& pairingCode, Decision decision)>
            authorize;
        // When true a valid knock must arrive before the client hello.
        bool requireKnock = false;
        // Empty: every knock is refused.
        std::function<bool(ByteView knock)> verifyKnock;
    };

    using Role = std::variant<ClientSecurity, ServerSecurity>;

    static constexpr const char* kQueueLabel = "korvaline.peer";
    // After a refusal the denial has this long to reach the client before the server closes.
    static constexpr Duration kDenialCloseDelay = std::chrono::milliseconds(500);
    // A goodbye whose send never completes still ends the connection after this.
    static constexpr Duration kGoodbyeFallback = std::chrono::seconds(1);
    // Unacknowledged video frames older than this no longer hold the stream back.
    static constexpr double kUnacknowledgedLifetime = 1.5;
    static constexpr std::int64_t kDefaultMaxUnacknowledged = 3;
    // Without acknowledgements: this many incomplete video sends hold the stream back.
    static constexpr std::int64_t kMaxIncompleteVideoSends = 3;

    // Creates the queue and the initial state; starts nothing. `scheduler` must outlive the
    // connection: it gives the queue, the delays and the uptime clock.
    static std::shared_ptr<PeerConnection> create(std::unique_ptr<net::StreamTransport> connection,
                                                  Role role, Scheduler& scheduler);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // ---- callbacks, all called on queue(); set them before start() ----
    std::function<void()> onTransportReady;  // client role: the transport became ready
    std::function<void()> onReady;           // access granted; at most once
    // Exactly once when the connection ends; no error for a cancel or the peer's orderly end.
    std::function<void(std::optional<PeerError>)> onClose;
    std::function<void(ControlMessage)> onControl;
    std::function<void(VideoFormat)> onVideoFormat;
    std::function<void(VideoFrame)> onVideoFrame;

    // Installs the transport's handlers (holding this connection weakly) and starts the transport
    // on queue().
    void start();
    // The transport's state report; runs on queue().
    void handleState(net::TransportState state, std::optional<net::NetError> error);
    // Client role, any thread: sends the knock and the hello if nothing was sent yet. A client on
    // which it is never called sends nothing.
    void beginHandshake();
    // Any thread. The transport reports the cancel, and the connection closes with no error.
    void cancel();
    // Any thread: a close that has not begun yet is no longer reported.
    void clearOnClose();

    // ---- sending, from any thread ----
    // Nothing is sent, and the completion is never called, before the keys exist or when sealing
    // fails. The completion gets the transport's send error.
    void sendRecord(RecordType type, ByteView payload, Completion completion = {});
    // Handshake messages and knocks.
    void sendFramed(FrameKind kind, ByteView payload, Completion completion = {});
    // Encodes and sends a control record; false (nothing sent) when the message cannot be
    // encoded.
    bool sendControl(const ControlMessage& message, Completion completion = {});
    // The format record first when given, then the frame record.
    void sendVideo(const std::optional<VideoFormat>& format, const VideoFrame& frame);
    // The same for an encoder's output buffer, without building a VideoFrame.
    void sendVideo(const std::optional<VideoFormat>& format, bool isKeyframe,
                   std::uint64_t timestamp, ByteView data);
    // True when the next video frame should be held back.
    bool isVideoBackpressured();
    // The timestamp of a received frameAck; updates the round-trip estimate.
    void frameAcknowledged(std::uint64_t timestamp);
    // Client role: sends goodbye and ends the connection once it is sent (at the latest after
    // kGoodbyeFallback).
    void sendFinal();

    // ---- shared state, each read or written under the counter lock ----
    void setAcknowledgesFrames(bool value);
    bool acknowledgesFrames() const;
    void setMaxUnacknowledged(std::int64_t value);
    std::int64_t maxUnacknowledged() const;
    std::optional<double> frameRTT() const;
    std::int64_t bytesSent() const;
    std::int64_t bytesReceived() const;
    struct ByteCounts {
        std::int64_t sent = 0;
        std::int64_t received = 0;
    };
    ByteCounts byteCounts() const;  // both counters in one read

    // Facts of the handshake; they keep their values after the close.
    std::optional<IdentityPublic> peerIdentity() const;
    std::optional<std::string> peerName() const;
    std::optional<std::string> pendingPairingCode() const;  // client role
    bool sawApprovalRequired() const;                       // client role

    bool isClient() const { return std::holds_alternative<ClientSecurity>(role_); }
    const std::shared_ptr<Queue>& queue() const { return queue_; }
    net::StreamTransport& connection() { return *connection_; }

  private:
    enum class State {
        clientAwaitingServerHello,
        serverAwaitingFinish,
        connecting,
        serverAwaitingKnock,
        clientAwaitingResult,
        serverAwaitingClientHello,
        serverAwaitingApproval,
        established,
        closed,
    };
    using Outcome = Result<void, SecureChannelError>;

    PeerConnection(std::unique_ptr<net::StreamTransport> connection, Role role,
                   Scheduler& scheduler);

    // Queue only.
    void handleReceive(ByteView chunk, bool end);
    Outcome dispatchFrame(std::uint8_t kind, ByteView payload);
    Outcome handleHandshakeMessage(ByteView payload);
    Outcome handleKnock(ByteView payload);
    Outcome handleRecord(ByteView payload);
    Outcome deliverRecord(RecordType type, ByteView payload);
    Outcome handleAccessResult(ByteView payload);
    void transportReady();
    // Access is settled: records flow, and frames of every kind are taken at their full size.
    void establish();
    void grantAccess();
    void denyAccess();
    void applyApproval(bool approve);
    void sendAccessResult(AccessResult result);
    void close(std::optional<PeerError> error);

    // A frame buffer holding the header's room and the type byte, with capacity for the payload
    // and the tag.
    static Bytes startRecord(RecordType type, std::size_t payloadSize);
    // Seals the record built by startRecord in place and hands it over; false when it was not
    // handed to the transport.
    bool sealAndSend(Bytes frame, Completion completion);
    // Needs sendLock_.
    void handOver(Bytes frame, std::size_t payloadSize, Completion completion);
    void pruneUnacknowledged(double now);
    double uptime() const;

    ClientSecurity& client() { return std::get<ClientSecurity>(role_); }
    ServerSecurity& server() { return std::get<ServerSecurity>(role_); }

    Scheduler& scheduler_;
    std::shared_ptr<Queue> queue_;
    std::unique_ptr<net::StreamTransport> connection_;
    Role role_;

    // Queue only.
    State state_ = State::connecting;
    std::optional<ClientHandshake> clientHandshake_;
    std::unique_ptr<ServerHandshake> serverHandshake_;
    std::optional<RecordCipher> receiveCipher_;
    FrameDecoder decoder_;
    Bytes openBuffer_;  // opened plaintexts, reused from record to record
    bool receiving_ = true;
    bool decided_ = false;

    std::mutex sendLock_;
    std::optional<RecordCipher> sendCipher_;  // under sendLock_

    mutable std::mutex lock_;  // everything below
    bool closed_ = false;
    bool closeReportCleared_ = false;
    std::int64_t bytesSent_ = 0;
    std::int64_t bytesReceived_ = 0;
    std::int64_t inFlightVideo_ = 0;
    bool acknowledgesFrames_ = false;
    std::unordered_map<std::uint64_t, double> unacknowledged_;
    std::int64_t maxUnacknowledged_ = kDefaultMaxUnacknowledged;
    std::optional<double> frameRTT_;
    std::optional<IdentityPublic> peerIdentity_;
    std::optional<std::string> peerName_;
    std::optional<std::string> pendingPairingCode_;
    bool sawApprovalRequired_ = false;
};

}  // namespace kv
