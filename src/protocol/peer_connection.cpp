/*
 * Runs one encrypted connection to a peer: an optional knock, the handshake, the access decision,
 * then control and video records until a single close. Received bytes pass through the decoder to
 * dispatchFrame, and state_ decides whether a message is allowed at that moment; a failed Outcome
 * closes the connection. Outgoing records are built, sealed in place and handed to the transport
 * under sendLock_, while lock_ guards counters, peer details and the close flags. state_ has no
 * lock, so decisions and requests from elsewhere are posted to queue_. After start, a client waits
 * for onTransportReady and then needs beginHandshake.
 */
#include "protocol/peer_connection.h"

#include <cerrno>
#include <cstring>
#include <span>

namespace kv {

namespace {

constexpr auto kViolation = SecureChannelError::protocolViolation;

// Payloads this large are released after use rather than kept for the next record.
constexpr std::size_t kRetainedOpenBuffer = 1 << 20;

}  // namespace

std::string PeerError::description() const {
    // A security error takes precedence over network details. A network error with message "frame
    // too long" and code 5 reads "network: frame too long (5)".
    if (isSecurity()) return "security: " + std::string(secureChannelErrorName(securityError));
    if (!networkError) return "network";
    return "network: " + networkError->message + " (" + std::to_string(networkError->code) + ")";
}

PeerConnection::PeerConnection(std::unique_ptr<net::StreamTransport> connection, Role role,
                               Scheduler& scheduler)
    : scheduler_(scheduler),
      queue_(scheduler.makeSerialQueue(kQueueLabel)),
      connection_(std::move(connection)),
      role_(std::move(role)) {
    // The tighter handshake limits apply from the first byte, so a peer without access cannot
    // announce a full-sized frame. establish() replaces them.
    decoder_.setLimits(isClient() ? &maxClientHandshakeFrameLength
                                  : &maxServerHandshakeFrameLength);
}

PeerConnection::~PeerConnection() = default;

std::shared_ptr<PeerConnection> PeerConnection::create(
    std::unique_ptr<net::StreamTransport> connection, Role role, Scheduler& scheduler) {
    // The object has to be owned by a shared_ptr: the handlers and posted tasks use
    // weak_from_this, which would be empty otherwise, and they would then do nothing.
    return std::shared_ptr<PeerConnection>(
        new PeerConnection(std::move(connection), std::move(role), scheduler));
}

void PeerConnection::start() {
    // The handlers hold weak pointers because this object owns the transport, and strong ones
    // would form a cycle that keeps both alive. They are set before the transport starts so that
    // no early event is missed.
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    connection_->setStateHandler(
        [weak](net::TransportState state, std::optional<net::NetError> error) {
            if (auto self = weak.lock()) self->handleState(state, std::move(error));
        });
    connection_->setReceiveHandler([weak](ByteView chunk, bool end) {
        if (auto self = weak.lock()) self->handleReceive(chunk, end);
    });
    connection_->start(queue_);
}

void PeerConnection::handleState(net::TransportState state, std::optional<net::NetError> error) {
    // Events after the close are ignored, among them a cancelled state brought about by close()
    // itself.
    if (state_ == State::closed) return;
    switch (state) {
        case net::TransportState::waiting:
        case net::TransportState::failed:
            // A connection never waits for a better path: the owner decides whether to retry.
            close(PeerError::network(std::move(error)));
            return;
        case net::TransportState::ready:
            // Chunks that come before this are dropped by handleReceive.
            receiving_ = true;
            if (isClient()) {
                // The client only reports here; its handshake waits for beginHandshake. The server
                // moves on at once, but only from connecting, so a repeated ready does not set it
                // back.
                if (onTransportReady) onTransportReady();
            } else if (state_ == State::connecting) {
                transportReady();
            }
            return;
        case net::TransportState::cancelled:
            // A cancelled transport closes without an error, unlike a waiting or failed one.
            close(std::nullopt);
            return;
        case net::TransportState::setup:
        case net::TransportState::preparing:
            return;
    }
}

void PeerConnection::beginHandshake() {
    // Posted so that state_ is touched on the queue. transportReady moves the state on, so a
    // second call finds it changed and does nothing.
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->isClient() && self->state_ == State::connecting) self->transportReady();
    });
}

// Only asks the transport to stop. The state changes and onClose runs when the transport reports
// cancelled to handleState.
void PeerConnection::cancel() { connection_->cancel(); }

void PeerConnection::clearOnClose() {
    // A flag is set and onClose itself left alone, since close() may be using it on another
    // thread. A close that has already read the flag still reports.
    std::lock_guard guard(lock_);
    closeReportCleared_ = true;
}

// ---- handshake driving ----

void PeerConnection::transportReady() {
    // The server sends nothing first; it only picks which message it will accept next.
    if (!isClient()) {
        state_ =
            server().requireKnock ? State::serverAwaitingKnock : State::serverAwaitingClientHello;
        return;
    }
    auto& security = client();
    auto handshake = ClientHandshake::create(security.identity);
    if (!handshake) {
        close(PeerError::security(kViolation));
        return;
    }
    // The last argument is true exactly when no server is pinned.
    auto hello = handshake->makeHello(security.deviceName, !security.pinnedServer.has_value());
    if (!hello) {
        close(PeerError::security(kViolation));
        return;
    }
    clientHandshake_.emplace(std::move(*handshake));
    state_ = State::clientAwaitingServerHello;
    // The knock has to go before the hello: a server that demands one refuses a handshake frame
    // while it waits for it. A server that does not demand one accepts the knock without effect.
    if (security.knock) {
        if (auto knock = security.knock()) sendFramed(FrameKind::knock, *knock);
    }
    sendFramed(FrameKind::handshake, *hello);
}

// Handles the three handshake messages: client hello, server hello and client finish. Each branch
// takes its message in one state and moves the state on, so a repeated or misplaced message falls
// through to the violation at the end.
PeerConnection::Outcome PeerConnection::handleHandshakeMessage(ByteView payload) {
    if (payload.size() > kMaxHandshakeFrameLength) return fail(kViolation);
    if (state_ == State::serverAwaitingClientHello && !isClient()) {
        auto handshake = std::make_unique<ServerHandshake>(server().identity);
        auto envelope = handshake->handleClientHello(payload, server().macName);
        if (!envelope) return fail(envelope.error());
        serverHandshake_ = std::move(handshake);
        state_ = State::serverAwaitingFinish;
        sendFramed(FrameKind::handshake, *envelope);
        return {};
    }
    if (state_ == State::serverAwaitingFinish && !isClient()) {
        // Moved into a local so that the handshake is gone whatever the result, and a finish can
        // be tried only once.
        auto handshake = std::move(serverHandshake_);
        auto code = handshake->handleClientFinish(payload);
        if (!code) return fail(code.error());
        const auto& hello = handshake->clientHello();
        auto& keys = handshake->keys();
        if (!hello || !keys) return fail(kViolation);
        {
            std::lock_guard guard(lock_);
            peerIdentity_ = hello->identity;
            peerName_ = hello->deviceName;
        }
        {
            // Other threads may be sending, so the send cipher is set under sendLock_. The receive
            // cipher is used only on the receive path and needs no lock.
            std::lock_guard guard(sendLock_);
            sendCipher_.emplace(std::move(keys->send));
        }
        receiveCipher_.emplace(std::move(keys->receive));
        auto& security = server();
        const bool trusted = security.isTrusted && security.isTrusted(hello->identity);
        // A trusted device that asks for pairing still needs approval. Without an isTrusted
        // callback no device counts as trusted.
        if (trusted && hello->requestsPairing != true) {
            grantAccess();
            return {};
        }
        // Set before authorize is called, because applyApproval accepts a decision only in this
        // state.
        state_ = State::serverAwaitingApproval;
        sendAccessResult(AccessResult::approvalRequired);
        if (security.authorize) {
            std::weak_ptr<PeerConnection> weak = weak_from_this();
            // The decision may be called late and from any thread. It holds a weak pointer so that
            // an open question does not keep the connection alive, and the posted task locks again
            // because the connection can go away before the task runs.
            ServerSecurity::Decision decision = [weak](bool approve) {
                auto self = weak.lock();
                if (!self) return;
                self->queue_->post([weak, approve] {
                    if (auto self = weak.lock()) self->applyApproval(approve);
                });
            };
            security.authorize(hello->deviceName, hello->identity, *code, std::move(decision));
        }
        return {};
    }
    if (state_ == State::clientAwaitingServerHello && isClient()) {
        auto outcome = clientHandshake_->handleServerHello(payload, client().pinnedServer);
        if (!outcome) return fail(outcome.error());
        {
            std::lock_guard guard(lock_);
            // Name and identity are copied out now, since the handshake object is dropped below.
            if (const auto& hello = clientHandshake_->serverHello()) {
                peerIdentity_ = hello->identity;
                peerName_ = hello->macName;
            } else {
                peerIdentity_.reset();
                peerName_.reset();
            }
            // Only stored here; onPairingCode gets it when the server answers approvalRequired.
            pendingPairingCode_ = outcome->pairingCode;
        }
        {
            std::lock_guard guard(sendLock_);
            sendCipher_.emplace(std::move(outcome->keys.send));
        }
        receiveCipher_.emplace(std::move(outcome->keys.receive));
        clientHandshake_.reset();
        state_ = State::clientAwaitingResult;
        // Sent last: the server can answer the finish with a sealed record at once, so the receive
        // cipher and the new state must already be in place.
        sendFramed(FrameKind::handshake, outcome->finish);
        return {};
    }
    return fail(kViolation);
}

PeerConnection::Outcome PeerConnection::handleKnock(ByteView payload) {
    if (isClient()) return fail(kViolation);
    if (state_ == State::serverAwaitingKnock) {
        auto& security = server();
        // Without a verifier every demanded knock is refused.
        if (!security.verifyKnock || !security.verifyKnock(payload)) return fail(kViolation);
        state_ = State::serverAwaitingClientHello;
        return {};
    }
    // A second knock, or one that was not demanded, does no harm.
    if (state_ == State::serverAwaitingClientHello) return {};
    return fail(kViolation);
}

void PeerConnection::applyApproval(bool approve) {
    // The first decision is the only one: a late second one must not undo a refusal whose
    // delayed close is still pending.
    if (state_ != State::serverAwaitingApproval || decided_) return;
    decided_ = true;
    if (approve)
        grantAccess();
    else
        denyAccess();
}

void PeerConnection::establish() {
    state_ = State::established;
    // This can run inside decoder_.feed, where the finish and the access result are handled, so
    // the same chunk may still hold further frames.
    decoder_.setLimits(&maxEstablishedFrameLength);
}

void PeerConnection::grantAccess() {
    establish();
    // The result goes out before onReady, because the owner may send records from that callback
    // and a client still waiting for its result treats any other record as a violation.
    sendAccessResult(AccessResult::granted);
    if (onReady) onReady();
}

void PeerConnection::denyAccess() {
    sendAccessResult(AccessResult::denied);
    // The close is delayed to give the denial time to go out before the transport is cancelled.
    // Until then the state stays serverAwaitingApproval.
    queue_->postAfter(kDenialCloseDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close(PeerError::security(SecureChannelError::rejected));
    });
}

void PeerConnection::sendAccessResult(AccessResult result) {
    const auto byte = static_cast<std::uint8_t>(result);
    // The view points at a local byte; sendRecord copies it into the frame before returning.
    sendRecord(RecordType::accessResult, ByteView(&byte, 1));
}

PeerConnection::Outcome PeerConnection::handleAccessResult(ByteView payload) {
    if (!isClient() || state_ != State::clientAwaitingResult) return fail(kViolation);
    // An empty payload or an unknown byte gives no result and ends as a rejection below, like a
    // denial.
    const auto result = payload.empty() ? std::nullopt : accessResultFrom(payload[0]);
    if (result == AccessResult::approvalRequired) {
        std::optional<std::string> code;
        {
            std::lock_guard guard(lock_);
            sawApprovalRequired_ = true;
            // Copied so that the callback runs without lock_ held and can call the getters that
            // take it. The state is unchanged, so a later granted or denied is still accepted.
            code = pendingPairingCode_;
        }
        if (code && client().onPairingCode) client().onPairingCode(*code);
        return {};
    }
    if (result == AccessResult::granted) {
        establish();
        if (onReady) onReady();
        return {};
    }
    return fail(SecureChannelError::rejected);
}

// ---- receiving ----

void PeerConnection::handleReceive(ByteView chunk, bool end) {
    if (!receiving_ || state_ == State::closed) return;
    // The owner's callbacks run inside feed as well, so an exception thrown by one of them also
    // closes the connection.
    try {
        auto fed = decoder_.feed(chunk, [this](std::uint8_t kind, ByteView payload) {
            // One chunk can hold several frames. After one of them has closed the connection, the
            // rest are skipped.
            if (!receiving_) return;
            {
                std::lock_guard guard(lock_);
                bytesReceived_ += static_cast<std::int64_t>(payload.size() + kFrameHeaderSize);
            }
            if (auto outcome = dispatchFrame(kind, payload); !outcome) {
                receiving_ = false;
                close(PeerError::security(outcome.error()));
            }
        });
        // If a frame's own handling has already closed the connection, the decoder's error adds
        // nothing.
        if (!fed && receiving_) {
            receiving_ = false;
            // A frame that is too long only for the handshake's own limits (a record before access
            // is settled) breaks the channel's rules, whatever its size says of the network.
            const bool tooLongBeforeAccess =
                fed.error() == frameTooLongError() && state_ != State::established &&
                decoder_.frameLength() <= maxFrameLength(decoder_.frameKind());
            if (fed.error() == frameKindRefusedError() || tooLongBeforeAccess)
                close(PeerError::security(kViolation));
            else
                close(PeerError::network(net::NetError{fed.error().value(), "frame too long"}));
            return;
        }
    } catch (...) {
        receiving_ = false;
        close(PeerError::security(kViolation));
        return;
    }
    // Checked after feed, so messages that arrive together with the end are still handled. An
    // orderly end closes without an error.
    if (end && receiving_) {
        receiving_ = false;
        close(std::nullopt);
    }
}

PeerConnection::Outcome PeerConnection::dispatchFrame(std::uint8_t kind, ByteView payload) {
    // An unknown kind becomes 0, and a value that matches no case ends in the violation below.
    switch (frameKindFrom(kind).value_or(static_cast<FrameKind>(0))) {
        case FrameKind::handshake:
            return handleHandshakeMessage(payload);
        case FrameKind::knock:
            return handleKnock(payload);
        case FrameKind::record:
            return handleRecord(payload);
    }
    return fail(kViolation);
}

PeerConnection::Outcome PeerConnection::handleRecord(ByteView payload) {
    if (!receiveCipher_) return fail(kViolation);
    // Without this check the subtraction below would wrap around for a payload shorter than the
    // tag.
    if (payload.size() < RecordCipher::kTagSize) return fail(SecureChannelError::decryptFailed);
    const std::size_t plainSize = payload.size() - RecordCipher::kTagSize;
    // The buffer only grows here, so it can be longer than the current record; the length returned
    // by open marks where the plaintext ends.
    if (openBuffer_.size() < plainSize) openBuffer_.resize(plainSize);
    auto opened = receiveCipher_->open(payload, openBuffer_.data());
    if (!opened) return fail(opened.error());
    ByteView plaintext(openBuffer_.data(), *opened);
    // Stays in force for an empty plaintext and for an unknown type byte.
    Outcome outcome = fail(kViolation);
    if (!plaintext.empty()) {
        if (auto type = recordTypeFrom(plaintext[0]))
            outcome = deliverRecord(*type, plaintext.subspan(1));
    }
    // Done only after delivery, because the payload view points into this buffer. Swapping gives
    // the memory back, which clear() would not: a buffer of 3 MiB is freed, one of 200 KiB is
    // kept.
    if (openBuffer_.size() > kRetainedOpenBuffer) Bytes().swap(openBuffer_);
    return outcome;
}

PeerConnection::Outcome PeerConnection::deliverRecord(RecordType type, ByteView payload) {
    // Comes before the state check because the client receives its access result before it is
    // established. Any other record that early is a violation.
    if (type == RecordType::accessResult) return handleAccessResult(payload);
    if (state_ != State::established) return fail(kViolation);
    switch (type) {
        case RecordType::control:
            // Malformed content inside a sound record is dropped; the connection goes on.
            if (auto message = decodeControlMessage(payload); message && onControl)
                onControl(std::move(*message));
            return {};
        case RecordType::videoFormat:
            if (auto format = VideoFormat::parse(payload); format && onVideoFormat)
                onVideoFormat(std::move(*format));
            return {};
        case RecordType::videoFrame: {
            auto frame = VideoFrame::parse(payload);
            if (!frame) return {};
            // Read before the frame is moved into the callback. The acknowledgement follows the
            // callback's return, so a slow handler lengthens the round trip the sender measures.
            const std::uint64_t timestamp = frame->timestamp;
            if (onVideoFrame) onVideoFrame(std::move(*frame));
            // Answered straight from the receive path: the server's pacing depends on it.
            if (isClient()) sendControl(msg::FrameAck{timestamp});
            return {};
        }
        case RecordType::accessResult:
            break;
    }
    return {};
}

// ---- close ----

void PeerConnection::close(std::optional<PeerError> error) {
    bool report;
    {
        std::lock_guard guard(lock_);
        // The first close wins and its error is the one reported; later calls return here.
        if (closed_) return;
        closed_ = true;
        report = !closeReportCleared_;
    }
    state_ = State::closed;
    receiving_ = false;
    clientHandshake_.reset();
    serverHandshake_.reset();
    connection_->cancel();
    // Called last and without lock_, so the owner finds the connection closed and can use the
    // getters.
    if (report && onClose) onClose(std::move(error));
}

// ---- sending ----

Bytes PeerConnection::startRecord(RecordType type, std::size_t payloadSize) {
    Bytes frame;
    // Room for header, type byte, payload and tag is taken at once, so that appending and sealing
    // need not move the frame. The header bytes are filled in by sealAndSend.
    frame.reserve(kFrameHeaderSize + 1 + payloadSize + RecordCipher::kTagSize);
    frame.resize(kFrameHeaderSize + 1);
    frame[kFrameHeaderSize] = static_cast<std::uint8_t>(type);
    return frame;
}

bool PeerConnection::sealAndSend(Bytes frame, Completion completion) {
    // The plaintext is the type byte and the payload: 100 payload bytes give 101. The resize then
    // adds room for what sealing appends.
    const std::size_t plainSize = frame.size() - kFrameHeaderSize;
    const std::size_t sealedSize = RecordCipher::sealedSize(plainSize);
    frame.resize(kFrameHeaderSize + sealedSize);
    std::span<std::uint8_t, kFrameHeaderSize> header(frame.data(), kFrameHeaderSize);
    if (!writeFrameHeader(header, sealedSize, static_cast<std::uint8_t>(FrameKind::record)))
        return false;
    std::uint8_t* body = frame.data() + kFrameHeaderSize;
    // Held from sealing until the transport has the frame, so records leave in the order they were
    // sealed even when several threads send.
    std::lock_guard guard(sendLock_);
    // The body is both input and output. When this returns false, the completion has not been run.
    if (!sendCipher_ || !sendCipher_->seal(ByteView(body, plainSize), body)) return false;
    handOver(std::move(frame), sealedSize, std::move(completion));
    return true;
}

void PeerConnection::handOver(Bytes frame, std::size_t payloadSize, Completion completion) {
    {
        // Callers hold sendLock_, so the order is sendLock_ and then lock_; taking them the other
        // way round could deadlock. lock_ is released before send, because a video completion
        // takes it.
        std::lock_guard guard(lock_);
        bytesSent_ += static_cast<std::int64_t>(payloadSize + kFrameHeaderSize);
    }
    connection_->send(std::move(frame), std::move(completion));
}

void PeerConnection::sendRecord(RecordType type, ByteView payload, Completion completion) {
    Bytes frame = startRecord(type, payload.size());
    append(frame, payload);
    sealAndSend(std::move(frame), std::move(completion));
}

void PeerConnection::sendFramed(FrameKind kind, ByteView payload, Completion completion) {
    auto frame = FrameEncoder::encode(payload, kind);
    if (!frame) return;
    // Knock and handshake frames are not sealed, but they share the lock so that they keep their
    // order with the records.
    std::lock_guard guard(sendLock_);
    handOver(std::move(*frame), payload.size(), std::move(completion));
}

bool PeerConnection::sendControl(const ControlMessage& message, Completion completion) {
    auto bytes = encodeControlMessage(message);
    // The result tells only whether the message could be encoded; a record that could not be
    // sealed is not reported.
    if (!bytes) return false;
    sendRecord(RecordType::control, *bytes, std::move(completion));
    return true;
}

void PeerConnection::sendVideo(const std::optional<VideoFormat>& format, const VideoFrame& frame) {
    sendVideo(format, frame.isKeyframe, frame.timestamp, frame.data);
}

void PeerConnection::sendVideo(const std::optional<VideoFormat>& format, bool isKeyframe,
                               std::uint64_t timestamp, ByteView data) {
    // The format goes ahead of its frame as a record of its own, and is left out when its values
    // do not fit. The frame is sent either way.
    if (format) {
        Bytes record = startRecord(RecordType::videoFormat, 0);
        if (format->appendTo(record)) sealAndSend(std::move(record), {});
    }
    {
        std::lock_guard guard(lock_);
        // Counted before sending, since the completion or the acknowledgement may come before
        // sealAndSend returns.
        ++inFlightVideo_;
        if (acknowledgesFrames_) unacknowledged_[timestamp] = uptime();
    }
    Bytes record = startRecord(RecordType::videoFrame, VideoFrame::kHeaderSize + data.size());
    VideoFrame::append(record, isKeyframe, timestamp, data);
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    auto done = [weak](std::optional<net::NetError>) {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            --self->inFlightVideo_;
        }
    };
    // A frame that never reached the transport must not hold the stream back forever.
    if (!sealAndSend(std::move(record), std::move(done))) {
        std::lock_guard guard(lock_);
        // The completion was not run in this case, so the count is taken back exactly once. An
        // entry in unacknowledged_ stays until it expires.
        --inFlightVideo_;
    }
}

bool PeerConnection::isVideoBackpressured() {
    std::lock_guard guard(lock_);
    if (acknowledgesFrames_) {
        // Expired entries go first, so lost acknowledgements cannot block the stream for good.
        // With a limit of 3, the third outstanding frame makes this true.
        pruneUnacknowledged(uptime());
        return static_cast<std::int64_t>(unacknowledged_.size()) >= maxUnacknowledged_;
    }
    return inFlightVideo_ >= kMaxIncompleteVideoSends;
}

void PeerConnection::pruneUnacknowledged(double now) {
    // The caller must hold lock_.
    std::erase_if(unacknowledged_, [now](const auto& entry) {
        return now - entry.second >= kUnacknowledgedLifetime;
    });
}

void PeerConnection::frameAcknowledged(std::uint64_t timestamp) {
    std::lock_guard guard(lock_);
    auto it = unacknowledged_.find(timestamp);
    // A frame that has expired, or was sent while acknowledgements were off, gives no sample.
    if (it == unacknowledged_.end()) return;
    const double sample = uptime() - it->second;
    unacknowledged_.erase(it);
    // The first sample is taken whole, later ones count for a fifth: an average of 0.050 s and a
    // sample of 0.100 s give 0.020 + 0.040 = 0.060 s.
    frameRTT_ = frameRTT_ ? 0.2 * sample + 0.8 * *frameRTT_ : sample;
}

void PeerConnection::sendFinal() {
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    // Takes any arguments so that it serves both as the send completion and as the timer task.
    // Whichever comes first cancels, and the timer covers a completion that never comes.
    auto cancelIfAlive = [weak](auto&&...) {
        if (auto self = weak.lock()) self->cancel();
    };
    if (!sendControl(msg::Goodbye{}, cancelIfAlive)) {
        cancel();
        return;
    }
    queue_->postAfter(kGoodbyeFallback, cancelIfAlive);
}

double PeerConnection::uptime() const {
    // Seconds on the monotonic clock, so a change of the wall clock does not distort round trips
    // or expiry.
    return std::chrono::duration<double>(scheduler_.clock().monotonicNow().time_since_epoch())
        .count();
}

// ---- shared state ----

void PeerConnection::setAcknowledgesFrames(bool value) {
    std::lock_guard guard(lock_);
    // Affects frames sent from now on; those already sent have no entry to acknowledge.
    acknowledgesFrames_ = value;
}

bool PeerConnection::acknowledgesFrames() const {
    std::lock_guard guard(lock_);
    return acknowledgesFrames_;
}

void PeerConnection::setMaxUnacknowledged(std::int64_t value) {
    std::lock_guard guard(lock_);
    maxUnacknowledged_ = value;
}

std::int64_t PeerConnection::maxUnacknowledged() const {
    std::lock_guard guard(lock_);
    return maxUnacknowledged_;
}

std::optional<double> PeerConnection::frameRTT() const {
    std::lock_guard guard(lock_);
    return frameRTT_;
}

std::int64_t PeerConnection::bytesSent() const {
    std::lock_guard guard(lock_);
    return bytesSent_;
}

std::int64_t PeerConnection::bytesReceived() const {
    std::lock_guard guard(lock_);
    return bytesReceived_;
}

PeerConnection::ByteCounts PeerConnection::byteCounts() const {
    std::lock_guard guard(lock_);
    // Both counts come from one locked read and so belong to the same moment, which two separate
    // calls could not promise.
    return {bytesSent_, bytesReceived_};
}

std::optional<IdentityPublic> PeerConnection::peerIdentity() const {
    std::lock_guard guard(lock_);
    return peerIdentity_;
}

std::optional<std::string> PeerConnection::peerName() const {
    std::lock_guard guard(lock_);
    return peerName_;
}

std::optional<std::string> PeerConnection::pendingPairingCode() const {
    std::lock_guard guard(lock_);
    // Empty when the handshake produced no code. It is not cleared once access is granted.
    return pendingPairingCode_;
}

bool PeerConnection::sawApprovalRequired() const {
    std::lock_guard guard(lock_);
    return sawApprovalRequired_;
}

}  // namespace kv
