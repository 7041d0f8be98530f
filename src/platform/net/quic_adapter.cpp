/*
 * Runs QUIC connections over ngtcp2 with GnuTLS for the handshake, carrying application streams
 * between a `StreamCore` and a host that owns the UDP socket. Datagrams enter through `receive`,
 * where ngtcp2 callbacks mostly just note what happened; `afterReceive` then acts on those notes
 * once per batch and calls `flush`. `flush` is the common way out: it retries what the socket
 * refused, writes new packets, reports completions, checks lingering and re-arms the one protocol
 * timer. The endings meet in `terminate`, which acts once and turns later calls into no-ops.
 * Callbacks reach the state through raw pointers to `Impl`, while timers and posted work hold weak
 * references.
 */
#include "platform/net/quic_adapter.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "platform/runtime/clock.h"

namespace kv::net::quic {

namespace {

// TLS 1.3 only; QUIC has no middlebox compatibility mode.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Application error codes on the wire.
constexpr std::uint64_t kNoError = 0;
// Shares the value 1 with the next code but travels elsewhere: this one goes in the connection
// close that `abort` sends, the next in the shutdown of a single refused stream. A peer running
// `readFailed` reports a connection closed with 1 as failed, and one closed with 0 as ended.
constexpr std::uint64_t kGoingAway = 1;
constexpr std::uint64_t kStreamRefused = 1;

// Together with the packet limit below this bounds one burst. With 1200-byte packets, 64000 / 1200
// gives 53 packets, so the byte limit bites first; the packet limit takes over once packets are
// 1000 bytes or smaller.
constexpr std::size_t kMaxBatchBytes = 64000;  // what one segmented send may carry
constexpr std::size_t kMaxBatchPackets = 64;
// How long a connection whose streams are all finished waits for outstanding acknowledgements
// before it closes regardless.
constexpr auto kLinger = std::chrono::seconds(2);
// Also the threshold for recycling: `streamConsumed` keeps a returned buffer only if its capacity
// is at least this, so a recycled buffer is no smaller than a new one.
constexpr std::size_t kReceiveReserve = 128 * 1024;

// Relies on `Duration` counting nanoseconds, the unit ngtcp2 uses for times. A negative duration
// would wrap to an enormous timeout.
std::uint64_t nanoseconds(Duration d) { return static_cast<std::uint64_t>(d.count()); }

// False when the generator failed: the buffer then holds nothing anyone may rely on, and a
// connection ID or reset token made from it could be guessed.
[[nodiscard]] bool randomBytes(std::uint8_t* out, std::size_t n) {
    return gnutls_rnd(GNUTLS_RND_RANDOM, out, n) == 0;
}

NetError randomFailure() { return NetError{EIO, "the system's random generator failed"}; }

// Borrows the bytes without copying, so the view's storage must outlive the datum. The cast is
// there because GnuTLS declares the pointer non-const even for input.
gnutls_datum_t datum(ByteView b) {
    return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

NetError protocolError(const std::string& what) { return NetError{EPROTO, what}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server credentials

struct ServerTls::Impl {
    // Freed by `~ServerTls`. Sessions made in `accept` point at these credentials, so they must
    // outlive those sessions.
    gnutls_certificate_credentials_t credentials = nullptr;
};

ServerTls::~ServerTls() {
    if (impl && impl->credentials) gnutls_certificate_free_credentials(impl->credentials);
}

// Builds credentials from a DER certificate and a key that is either a bare 32-byte P-256 scalar
// or a DER structure. The key's length alone picks the form. On failure the half-built `tls` is
// dropped and its destructor frees the credentials allocated so far.
Result<std::shared_ptr<ServerTls>, NetError> ServerTls::load(const QuicServerCredentials& c) {
    auto tls = std::make_shared<ServerTls>();
    tls->impl = std::make_unique<Impl>();
    if (gnutls_certificate_allocate_credentials(&tls->impl->credentials) != 0)
        return fail(NetError{ENOMEM, "cannot allocate TLS credentials"});

    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_privkey_init(&key);
    // Has to run on each way out from here on, because these are plain C handles with no owner.
    auto cleanup = [&] {
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
    };
    gnutls_datum_t certificate = datum(c.certificateDer);
    if (gnutls_x509_crt_import(crt, &certificate, GNUTLS_X509_FMT_DER) != 0) {
        cleanup();
        return fail(NetError{EINVAL, "the server certificate does not parse"});
    }
    int rv;
    if (c.privateKey.size() == 32) {
        // A bare P-256 scalar: the public point comes from the certificate.
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{}, y{};
        // A scalar alone is not enough for the import, which also wants the public point. Taking
        // the point from the certificate ties the two together; a certificate with a non-elliptic
        // key makes this call fail and ends the load.
        rv = gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y);
        if (rv == 0 && curve == GNUTLS_ECC_CURVE_SECP256R1) {
            gnutls_datum_t k = datum(c.privateKey);
            rv = gnutls_x509_privkey_import_ecc_raw(key, curve, &x, &y, &k);
        } else if (rv == 0) {
            // The call itself succeeded but the curve is another one. Setting an error here sends
            // this case through the shared failure path below instead of leaving `rv` at 0 with an
            // empty key.
            rv = GNUTLS_E_ECC_UNSUPPORTED_CURVE;
        }
        // GnuTLS allocated both coordinates for the caller. They start out zeroed, so freeing them
        // is also right when the call failed before filling them.
        gnutls_free(x.data);
        gnutls_free(y.data);
    } else {
        gnutls_datum_t k = datum(c.privateKey);
        rv = gnutls_x509_privkey_import2(key, &k, GNUTLS_X509_FMT_DER, nullptr, 0);
    }
    if (rv != 0) {
        cleanup();
        return fail(
            NetError{EINVAL, std::string("the server key does not parse: ") + gnutls_strerror(rv)});
    }
    rv = gnutls_certificate_set_x509_key(tls->impl->credentials, &crt, 1, key);
    // Runs before the result is examined because the handles are finished with either way: the
    // credentials keep their own copies of the certificate and key.
    cleanup();
    if (rv != 0)
        return fail(
            NetError{EINVAL, std::string("unusable server credentials: ") + gnutls_strerror(rv)});
    return tls;
}

// ---------------------------------------------------------------------------------------------
// Connection state

namespace {

// Compares the raw socket address, so the port counts as well as the host. The length test comes
// first and keeps `memcmp` within both addresses when one is IPv4 and the other IPv6.
bool sameAddress(const ngtcp2_addr& a, const SocketAddress& b) {
    return a.addrlen == b.length && std::memcmp(a.addr, b.sockaddr(), b.length) == 0;
}

bool samePath(const ngtcp2_path& p, const SocketAddress& local, const SocketAddress& remote) {
    return sameAddress(p.local, local) && sameAddress(p.remote, remote);
}

}  // namespace

namespace {

// One stream's send buffer (kept until the peer acknowledges it) and received bytes not yet
// handed over.
struct StreamState {
    // One queued write at its absolute offset in the stream. `start` is fixed when it is queued,
    // so `end()` can be compared directly with the running totals `sent` and `acked`.
    struct Chunk {
        Bytes data;
        std::uint64_t start;
        StreamTransport::Completion completion;
        std::uint64_t end() const { return start + data.size(); }
    };

    std::int64_t id = -1;
    std::shared_ptr<StreamCore> core;
    std::deque<Chunk> chunks;
    // Splits `chunks` in two: those before it are wholly with ngtcp2 and wait for acknowledgement,
    // those from it on still have bytes to send. Removing a chunk from the front must lower it by
    // one.
    std::size_t sendIndex = 0;  // first chunk not wholly handed to ngtcp2
    // Running totals of stream bytes, with acked <= sent <= queued. They are offsets from the
    // start of the stream and do not shrink when chunks are dropped.
    std::uint64_t queued = 0, sent = 0, acked = 0;
    bool finWanted = false, finSent = false;
    // `writeBlocked` is temporary and cleared by `streamWindowOpened`; `writeClosed` is final.
    // Both keep `nextWriter` from choosing the stream, without which the loop in `writePackets`
    // would pick it again endlessly.
    bool writeBlocked = false, writeClosed = false;
    bool cancelled = false, closed = false, failed = false;
    Bytes received;
    std::vector<Bytes> spare;  // emptied receive buffers back from the owner
    bool receivedFin = false, endDelivered = false;
    std::optional<NetError> reset;
    // Completions of writes that ngtcp2 has taken in full, held until `postCompletions` runs so
    // that no completion is called in the middle of packet writing.
    std::vector<StreamTransport::Completion> done;

    // True with no bytes left too, when just the end of the stream has to be sent. `finSent` stops
    // that from repeating.
    bool wantsToWrite() const {
        return !writeClosed && !writeBlocked && !failed &&
               (sent < queued || (finWanted && !finSent));
    }
    // Nothing more is expected for the sending side: it was cut short, or its end has been sent
    // and the peer has acknowledged the queued bytes. `checkLinger` closes the connection once
    // this holds for its streams.
    bool settled() const { return closed || failed || writeClosed || (finSent && acked >= queued); }

    void append(Bytes data, StreamTransport::Completion completion) {
        // An empty write with nothing ahead of it is complete at once. Behind unsent data it is
        // queued as a zero-length chunk instead, so its completion keeps its place and fires when
        // the bytes before it have been taken.
        if (data.empty() && sendIndex == chunks.size()) {
            if (completion) done.push_back(std::move(completion));
            return;
        }
        std::uint64_t start = queued;
        queued += data.size();
        chunks.push_back({std::move(data), start, std::move(completion)});
    }

    // Fills `out` with the unsent pieces without copying them, so the chunks must stay put until
    // ngtcp2 has seen them. `everything` tells whether the pieces reach the end of the queue; with
    // more than `max` pieces it is false, and the caller must hold back the end of the stream.
    std::size_t gather(ngtcp2_vec* out, std::size_t max, bool& everything) const {
        std::size_t n = 0, i = sendIndex;
        for (; i < chunks.size() && n < max; ++i) {
            const Chunk& c = chunks[i];
            // Non-zero for a chunk that was partly taken. With chunks covering 0-100 and 100-150
            // and `sent` at 120, the first is already behind `sendIndex` and the second is skipped
            // by 20, leaving 30 bytes.
            std::size_t skip = sent > c.start ? static_cast<std::size_t>(sent - c.start) : 0;
            if (skip >= c.data.size()) continue;
            out[n++] = {const_cast<std::uint8_t*>(c.data.data()) + skip, c.data.size() - skip};
        }
        everything = i == chunks.size();
        return n;
    }

    // Records that ngtcp2 took `n` more bytes. Chunks that are now fully sent give up their
    // completion but keep their data, because ngtcp2 refers to these same bytes again if it has to
    // retransmit.
    void advance(std::size_t n, bool fin) {
        sent += n;
        while (sendIndex < chunks.size() && chunks[sendIndex].end() <= sent) {
            if (chunks[sendIndex].completion)
                done.push_back(std::move(chunks[sendIndex].completion));
            ++sendIndex;
        }
        // ngtcp2 may take fewer bytes than offered, and then the end of the stream did not go out
        // either. If 1000 of 1500 queued bytes were taken, `finSent` stays false and a later round
        // offers the rest with the end again.
        if (fin && sent == queued) finSent = true;
    }

    // Frees chunks the peer has confirmed up to offset `end`. With chunks ending at 100 and 150,
    // an `end` of 120 frees the first alone; a partly confirmed chunk stays whole. The `sendIndex
    // > 0` test protects chunks that are still to be sent, including empty ones.
    void acknowledge(std::uint64_t end) {
        acked = std::max(acked, end);
        while (sendIndex > 0 && !chunks.empty() && chunks.front().end() <= acked) {
            chunks.pop_front();
            --sendIndex;
        }
    }

    // Completions of bytes that will never leave.
    void failUnsent(const NetError& error) {
        // Starts at `sendIndex`, so a chunk that was partly sent fails as well. Completions of
        // earlier chunks have moved to `done` and are reported as successes.
        for (std::size_t i = sendIndex; i < chunks.size(); ++i)
            if (chunks[i].completion) core->complete(std::move(chunks[i].completion), error);
    }
};

}  // namespace

// The state of one connection and the work on it. The `Connection` owns it through a pointer,
// which keeps its address fixed: ngtcp2 and `connRef` both hold that address.
struct Connection::Impl {
    Connection* self = nullptr;
    ConnectionConfig config;
    bool server = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t clientCredentials = nullptr;
    // The bridge from TLS back to QUIC: the GnuTLS session stores a pointer to this, and its user
    // data leads to the `Impl` and from there to `conn`.
    ngtcp2_crypto_conn_ref connRef{};
    SocketAddress local, remote;
    std::optional<Bytes> pin;
    // This flag and the next are set inside callbacks, which can return just a bare failure.
    // `readFailed` reads them afterwards to give the precise reason.
    bool pinMismatch = false;
    bool alpnMismatch = false;
    bool handshakeDone = false;

    // Moves forward only: open, then optionally lingering, then closed. Lingering still sends and
    // receives but takes no new streams.
    enum class Phase { open, lingering, closed } phase = Phase::open;
    TimerHandle timer;
    // The expiry `timer` is set for, or UINT64_MAX when none is set.
    ngtcp2_tstamp armedFor = UINT64_MAX;
    TimerHandle lingerTimer;
    bool flushPosted = false;

    std::vector<std::uint8_t> tx;
    // Datagrams the socket would not take, kept with their segment size and addresses. While this
    // is non-empty `flush` sends it first and writes no new packets, so one buffer is enough.
    std::vector<std::uint8_t> blocked;
    std::size_t blockedSegment = 0;
    SocketAddress blockedLocal, blockedRemote;

    std::map<std::int64_t, StreamState> streams;
    // Streams waiting for the handshake to finish or for the server to allow more streams. They
    // have no stream ID yet.
    std::vector<std::shared_ptr<StreamCore>> toOpen;
    std::vector<std::int64_t> toRefuse;
    std::size_t streamCredit = 0;  // refused streams that have closed since the last batch
    std::vector<std::shared_ptr<StreamCore>> accepted;
    // Stays true once set, so a server connection accepts one stream in its whole life, even after
    // that stream has closed.
    bool streamTaken = false;

    ngtcp2_tstamp now() const {
        return static_cast<ngtcp2_tstamp>(config.clock->monotonicNow().time_since_epoch().count());
    }

    StreamState* stream(std::int64_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : &it->second;
    }

    // The window ceilings here equal the initial windows announced in `parameters`, which leaves
    // ngtcp2's automatic tuning no room to raise them.
    void settings(ngtcp2_settings& s) const {
        ngtcp2_settings_default(&s);
        s.initial_ts = now();
        s.handshake_timeout = nanoseconds(config.options.handshakeTimeout);
        s.max_window = config.options.connectionWindow;
        s.max_stream_window = config.options.streamWindow;
    }

    void parameters(ngtcp2_transport_params& p) const {
        ngtcp2_transport_params_default(&p);
        p.initial_max_stream_data_bidi_local = config.options.streamWindow;
        p.initial_max_stream_data_bidi_remote = config.options.streamWindow;
        p.initial_max_data = config.options.connectionWindow;
        p.max_idle_timeout = nanoseconds(config.options.idleTimeout);
        p.max_udp_payload_size = UdpSocket::kMaxDatagram;
        // A server lets a client open a few streams so that those after the first can be
        // refused one by one; a client accepts none.
        p.initial_max_streams_bidi = server ? 4 : 0;
        p.initial_max_streams_uni = 0;
    }

    // ---- events ----

    void acceptStream(std::int64_t id) {
        if (!server || !ngtcp2_is_bidi_stream(id) || streamTaken) {
            toRefuse.push_back(id);
            return;
        }
        streamTaken = true;
        auto core = std::make_shared<StreamCore>();
        core->setRemote(remote.host(), remote.port());
        StreamState s;
        s.id = id;
        s.core = core;
        streams.emplace(id, std::move(s));
        core->bind(config.queue, self->weak_from_this(), id);
        core->reportState(TransportState::ready);
        accepted.push_back(core);
    }

    // Collects bytes that `deliver` hands over after the batch. The peer gets no new window for
    // them here; that waits until the owner returns them through `streamConsumed`, so a slow
    // reader holds the sender back.
    void received(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t n) {
        StreamState* s = stream(id);
        if (!s || s->cancelled || s->failed) {
            // Nobody reads these bytes: give their room back at once.
            if (s) ngtcp2_conn_extend_max_stream_offset(conn, id, n);
            ngtcp2_conn_extend_max_offset(conn, n);
            return;
        }
        // Sized for a whole receive batch, so it does not grow (and copy) packet by packet.
        if (s->received.capacity() == 0) {
            if (!s->spare.empty()) {
                s->received = std::move(s->spare.back());
                s->spare.pop_back();
            } else {
                s->received.reserve(kReceiveReserve);
            }
        }
        s->received.insert(s->received.end(), data, data + n);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->receivedFin = true;
    }

    // Acts on what the callbacks noted during a batch of received packets, outside ngtcp2.
    void settleEvents() {
        for (std::int64_t id : toRefuse) ngtcp2_conn_shutdown_stream(conn, id, kStreamRefused);
        toRefuse.clear();
        // ngtcp2 never raises the peer's stream limit by itself: without this, the fifth stream
        // a client opens would break the limit and with it the whole connection.
        if (streamCredit > 0) ngtcp2_conn_extend_max_streams_bidi(conn, streamCredit);
        streamCredit = 0;
        for (auto& [id, s] : streams) deliver(s);
        if (handshakeDone && !toOpen.empty()) openPending();
        // Moved out first, so the loop walks a private list even if the host's handler leads back
        // into this connection.
        auto announce = std::move(accepted);
        accepted.clear();
        for (auto& core : announce) config.host->streamAccepted(*self, core);
    }

    // Passes on in stream order: bytes first, then the end, then a reset. What arrived before a
    // reset therefore still reaches the owner. `endDelivered` and `failed` make the last two
    // happen once, although this runs for the stream after each batch.
    void deliver(StreamState& s) {
        if (!s.received.empty()) {
            Bytes chunk = std::move(s.received);
            s.received.clear();
            s.core->deliver(std::move(chunk));
        }
        if (s.receivedFin && !s.endDelivered) {
            s.endDelivered = true;
            s.core->deliverEnd();
        }
        if (s.reset && !s.failed) {
            s.failed = true;
            s.failUnsent(*s.reset);
            s.core->closeForSending(*s.reset);
            s.core->reportState(TransportState::failed, *s.reset);
        }
    }

    void openPending() {
        // The list is taken over first because a stream that is still blocked goes back into
        // `toOpen` during the loop. It is tried again after a later batch of packets.
        auto pending = std::move(toOpen);
        toOpen.clear();
        for (auto& core : pending) {
            std::int64_t id = -1;
            const int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
            if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
                // Over the server's limit for now: it opens once the server grants more.
                toOpen.push_back(core);
                continue;
            }
            if (rv != 0) {
                NetError e = protocolError("the server accepts no stream");
                core->closeForSending(e);
                core->reportState(TransportState::failed, e);
                continue;
            }
            StreamState s;
            s.id = id;
            s.core = core;
            streams.emplace(id, std::move(s));
            core->bind(config.queue, self->weak_from_this(), id);
            core->reportState(TransportState::ready);
        }
    }

    // ---- writing ----

    void scheduleFlush() {
        if (flushPosted || phase == Phase::closed) return;
        flushPosted = true;
        config.queue->post([w = self->weak_from_this()] {
            if (auto c = w.lock()) c->flush();
        });
    }

    // Returns the first ready stream in ID order, so an earlier stream is served completely before
    // a later one gets a turn.
    StreamState* nextWriter() {
        for (auto& [id, s] : streams)
            if (s.wantsToWrite()) return &s;
        return nullptr;
    }

    // False when the socket is full (the rest waits in `blocked`) or the connection ended.
    bool sendBatch(const SocketAddress& from, const SocketAddress& to, const std::uint8_t* data,
                   std::size_t length, std::size_t segment) {
        auto r = config.host->send(from, to, data, length, segment);
        if (r.error == 0) return true;
        if (r.error == EAGAIN) {
            // The first `r.sent` bytes did leave. With three 1200-byte segments and `r.sent` at
            // 1200, the remaining 2400 bytes wait for the socket to become writable.
            blocked.assign(data + r.sent, data + length);
            blockedSegment = segment;
            blockedLocal = from;
            blockedRemote = to;
            config.host->wantWritable(*self);
            return false;
        }
        if (r.error == ECONNREFUSED) {
            // Ends the connection only before the handshake is done. After that `socketFailed`
            // ignores the error, and the unsent packets are recovered as losses.
            self->socketFailed(r.error);
            return false;
        }
        return true;  // anything else counts as loss, which QUIC repairs
    }

    // False while the socket is still full; what did go out is cut from the front so it is not
    // sent twice. On other outcomes the buffer is dropped, since QUIC repairs lost packets itself.
    bool retryBlocked() {
        auto r = config.host->send(blockedLocal, blockedRemote, blocked.data(), blocked.size(),
                                   blockedSegment);
        if (r.error == EAGAIN) {
            blocked.erase(blocked.begin(), blocked.begin() + static_cast<std::ptrdiff_t>(r.sent));
            config.host->wantWritable(*self);
            return false;
        }
        blocked.clear();
        return true;
    }

    // Writes one burst. ngtcp2 builds packets back to back in `tx`, and runs of equal size to the
    // same path go to the socket in a single call. The burst ends when ngtcp2 has nothing to send,
    // the socket is full, the connection fails or the packet limit is reached.
    void writePackets() {
        const std::size_t maxSize = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
        const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
        // Congestion control's quantum and the byte limit are turned into whole packets. A quantum
        // of 12000 with 1200-byte packets gives 10; a quantum smaller than one packet still gives
        // 1, so progress is possible.
        const std::size_t maxPackets = std::clamp<std::size_t>(
            std::min(quantum, kMaxBatchBytes) / maxSize, 1, kMaxBatchPackets);
        // The buffer is sized for the largest burst in one go, so a growing quantum does not
        // resize it again. Each write below needs `maxSize` bytes of room after `used`.
        if (tx.size() < maxPackets * maxSize) tx.resize(kMaxBatchPackets * maxSize);

        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_tstamp ts = now();
        std::size_t used = 0, count = 0, segment = 0, total = 0;
        SocketAddress from = local, to = remote;

        for (;;) {
            StreamState* s = nextWriter();
            ngtcp2_vec vec[16];
            std::size_t vcount = 0;
            std::int64_t id = -1;
            // Lets ngtcp2 leave a packet open for more data. The round in which no stream is ready
            // passes ID -1, and that is what completes a part-filled packet.
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (s) {
                bool everything = false;
                id = s->id;
                vcount = s->gather(vec, 16, everything);
                if (s->finWanted && everything) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize accepted = -1;
            ngtcp2_ssize n =
                ngtcp2_conn_writev_stream(conn, &ps.path, &pi, tx.data() + used, maxSize, &accepted,
                                          flags, id, vec, vcount, ts);
            if (n < 0) {
                switch (n) {
                    case NGTCP2_ERR_WRITE_MORE:
                        // The data went into a packet that still has room. `used` stays as it is,
                        // because the next call continues that same packet at the same place.
                        s->advance(static_cast<std::size_t>(accepted),
                                   flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
                        continue;
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                        // The peer's window is full. Another stream may still write, and this one
                        // returns when `streamWindowOpened` clears the flag.
                        s->writeBlocked = true;
                        continue;
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                    case NGTCP2_ERR_STREAM_NOT_FOUND:
                        s->writeClosed = true;
                        s->failUnsent(NetError{EPIPE, "the stream is closed"});
                        continue;
                    default:
                        fatal(static_cast<int>(n));
                        return;
                }
            }
            if (s && accepted >= 0)
                s->advance(static_cast<std::size_t>(accepted),
                           flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
            // Nothing more may or need be sent now, whether for lack of data or because of
            // congestion control. What has gathered so far goes out, and the pacing time is
            // updated for the next burst.
            if (n == 0) {
                if (used > 0) sendBatch(from, to, tx.data(), used, segment);
                ngtcp2_conn_update_pkt_tx_time(conn, ts);
                return;
            }
            // A packet bigger than the batch's segment, or for another path, starts a new batch.
            if (count > 0 &&
                (static_cast<std::size_t>(n) > segment || !samePath(ps.path, from, to))) {
                if (!sendBatch(from, to, tx.data(), used, segment)) {
                    // The socket is full: this packet is dropped and recovered as a loss.
                    ngtcp2_conn_update_pkt_tx_time(conn, ts);
                    return;
                }
                std::memmove(tx.data(), tx.data() + used, static_cast<std::size_t>(n));
                used = 0;
                count = 0;
            }
            if (count == 0) {
                segment = static_cast<std::size_t>(n);
                if (!samePath(ps.path, from, to)) {
                    from = SocketAddress::fromRaw(ps.path.local.addr, ps.path.local.addrlen);
                    to = SocketAddress::fromRaw(ps.path.remote.addr, ps.path.remote.addrlen);
                }
            }
            used += static_cast<std::size_t>(n);
            ++count;
            ++total;
            // A shorter packet can only be the last segment, so it ends the batch. Sizes 1200,
            // 1200 and 700 leave as one send of 3100 bytes with a segment of 1200.
            if (static_cast<std::size_t>(n) < segment || count == maxPackets) {
                bool sent = sendBatch(from, to, tx.data(), used, segment);
                used = 0;
                count = 0;
                if (!sent || total >= maxPackets) {
                    ngtcp2_conn_update_pkt_tx_time(conn, ts);
                    // One burst per turn of the event loop, so acknowledgements get read.
                    if (sent) scheduleFlush();
                    return;
                }
            }
        }
    }

    // Reports success for bytes handed to ngtcp2, not for bytes the peer has confirmed.
    void postCompletions() {
        for (auto& [id, s] : streams) {
            for (auto& c : s.done) s.core->complete(std::move(c), std::nullopt);
            s.done.clear();
        }
    }

    // ---- timers ----

    void arm() {
        if (phase == Phase::closed) return;
        ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == UINT64_MAX) {
            timer.cancel();
            timer = {};
            armedFor = UINT64_MAX;
            return;
        }
        // An earlier timer is already set: it looks again when it fires.
        if (timer.isSet() && armedFor <= expiry) return;
        timer.cancel();
        armedFor = expiry;
        ngtcp2_tstamp t = now();
        // A deadline already past gives a delay of zero. Subtracting without the test would wrap,
        // since both times are unsigned.
        Duration delay(expiry > t ? static_cast<Duration::rep>(expiry - t) : 0);
        timer = config.queue->postAfter(delay, [w = self->weak_from_this()] {
            if (auto c = w.lock()) c->d_->expired();
        });
    }

    void expired() {
        timer = {};
        armedFor = UINT64_MAX;
        if (phase == Phase::closed) return;
        ngtcp2_tstamp t = now();
        if (ngtcp2_conn_get_expiry(conn) <= t) {
            int rv = ngtcp2_conn_handle_expiry(conn, t);
            if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                // Both timeouts pass no close information, so the connection ends here without a
                // packet to the peer.
                terminate(CloseKind::failed, NetError{ETIMEDOUT, "QUIC idle timeout"}, nullptr);
                return;
            }
            if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
                terminate(CloseKind::failed, NetError{ETIMEDOUT, "QUIC handshake timed out"},
                          nullptr);
                return;
            }
            if (rv != 0) {
                fatal(rv);
                return;
            }
        }
        // Needed even when nothing had expired: it sends what the deadline called for, such as a
        // retransmission or a probe, and arms the timer again.
        self->flush();
    }

    // ---- ending ----

    void fatal(int liberr) {
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
        terminate(CloseKind::failed, protocolError(std::string("QUIC: ") + ngtcp2_strerror(liberr)),
                  &e);
    }

    void readFailed(int rv) {
        // The peer has already closed, so no close is sent back. Code 0 is an orderly end and
        // gives the streams an end of data; an idle close is tested for by type because the code
        // alone would not tell it apart.
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error e;
            ngtcp2_conn_get_connection_close_error(conn, &e);
            if (e.error_code == 0 &&
                e.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE)
                terminate(CloseKind::peerEnded, std::nullopt, nullptr);
            else
                terminate(CloseKind::failed,
                          NetError{ECONNRESET, "the peer closed the connection (error " +
                                                   std::to_string(e.error_code) + ")"},
                          nullptr);
            return;
        }
        if (rv == NGTCP2_ERR_DROP_CONN) {
            terminate(CloseKind::failed, NetError{ECONNRESET, "the peer reset the connection"},
                      nullptr);
            return;
        }
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        NetError error;
        // The handshake failed inside TLS, so the peer is sent the TLS alert. A mismatched pin
        // also arrives here, and its flag replaces the general text.
        if (rv == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &e, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
            error = pinMismatch
                        ? NetError{EACCES, "the server certificate does not match the pinned hash"}
                        : protocolError("TLS handshake failed (alert " +
                                        std::to_string(ngtcp2_conn_get_tls_alert(conn)) + ")");
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
            error = alpnMismatch ? protocolError("the peer does not speak korvaline/1")
                                 : protocolError(std::string("QUIC: ") + ngtcp2_strerror(rv));
        }
        terminate(CloseKind::failed, error, &e);
    }

    void sendClose(const ngtcp2_connection_close_error& e) {
        // In these periods a close has already been sent or received, and ngtcp2 writes no further
        // one.
        if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn))
            return;
        std::uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, packet,
                                                            sizeof packet, &e, now());
        if (n > 0)
            config.host->send(local, remote, packet, static_cast<std::size_t>(n),
                              static_cast<std::size_t>(n));
    }

    // The single end of a connection. The close packet goes out first, while the connection still
    // counts as live; then the phase changes, so a handler that calls back in finds it closed.
    // Last, the streams and the host learn of the end.
    void terminate(CloseKind kind, std::optional<NetError> error,
                   const ngtcp2_connection_close_error* close) {
        if (phase == Phase::closed) return;
        if (close) sendClose(*close);
        phase = Phase::closed;
        timer.cancel();
        lingerTimer.cancel();
        // Comes before the unsent writes are failed, so writes that ngtcp2 had taken in full still
        // report success.
        postCompletions();
        NetError sendError = error.value_or(NetError{EPIPE, "the connection is closed"});
        auto finish = [&](StreamState* s, const std::shared_ptr<StreamCore>& core) {
            if (s) {
                // Bytes and an end that arrived in the same batch as the close have not been
                // handed over yet. They must reach the owner before the final state does.
                if (!s->cancelled && !s->failed) deliver(*s);
                s->failUnsent(sendError);
            }
            core->closeForSending(sendError);
            bool cancelled = s && s->cancelled;
            switch (kind) {
                case CloseKind::peerEnded:
                    // `deliver` above may have passed on the end already; the flag prevents a
                    // second one. A stream that never opened has no state and simply gets its end.
                    if (s && !s->endDelivered && !cancelled) {
                        s->endDelivered = true;
                        core->deliverEnd();
                    } else if (!s) {
                        core->deliverEnd();
                    }
                    break;
                case CloseKind::local:
                    core->reportState(TransportState::cancelled);
                    break;
                case CloseKind::unreachable:
                    core->reportState(TransportState::waiting, error);
                    break;
                case CloseKind::failed:
                    core->reportState(TransportState::failed, error);
                    break;
            }
        };
        for (auto& [id, s] : streams) finish(&s, s.core);
        for (auto& core : toOpen) finish(nullptr, core);
        toOpen.clear();
        config.host->connectionClosed(*self, kind, error);
    }

    // Gives the last bytes time to be acknowledged. The timer is the upper bound; `checkLinger`
    // usually has the chance to close sooner, after a flush.
    void startLinger() {
        if (phase != Phase::open) return;
        phase = Phase::lingering;
        lingerTimer = config.queue->postAfter(kLinger, [w = self->weak_from_this()] {
            if (auto c = w.lock()) c->close();
        });
    }

    void checkLinger() {
        if (phase != Phase::lingering) return;
        for (auto& [id, s] : streams)
            if (!s.settled()) return;
        self->close();
    }
};

// ---------------------------------------------------------------------------------------------
// ngtcp2 and GnuTLS callbacks

namespace {

// The same pointer serves as user data for ngtcp2 and in `connRef`, so this cast is valid for both
// kinds of callback.
Connection::Impl* impl(void* userData) { return static_cast<Connection::Impl*>(userData); }

ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return impl(ref->user_data)->conn; }

// Only for what ngtcp2 randomises on its own (packet-number skips and the like), where it cannot
// take a failure; identifiers and tokens are checked where they are made.
void randomCallback(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)randomBytes(dest, length);
}

// Supplies a further ID for this connection along with its reset token, and tells the host so that
// it knows which connection the ID belongs to. On a failed random source the host is not told and
// ngtcp2 receives an error.
int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                    void* userData) {
    if (!randomBytes(cid->data, length) || !randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = length;
    auto* d = impl(userData);
    d->config.host->connectionIdIssued(*d->self, ByteView(cid->data, cid->datalen));
    return 0;
}

int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    auto* d = impl(userData);
    d->config.host->connectionIdRetired(*d->self, ByteView(cid->data, cid->datalen));
    return 0;
}

// Checks that both sides agreed on the application protocol before streams may open. A failure
// comes back as an error from reading the packet, where `readFailed` sees `alpnMismatch`.
int handshakeCompleted(ngtcp2_conn*, void* userData) {
    auto* d = impl(userData);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(d->session, &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kQuicAlpn) {
        d->alpnMismatch = true;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    d->handshakeDone = true;
    return 0;
}

int streamOpened(ngtcp2_conn*, std::int64_t id, void* userData) {
    impl(userData)->acceptStream(id);
    return 0;
}

int streamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
               const std::uint8_t* data, std::size_t length, void* userData, void*) {
    impl(userData)->received(id, flags, data, length);
    return 0;
}

// `offset` is where the confirmed range begins, so the sum is its end. An `offset` of 1000 and
// `length` of 500 confirm the stream up to 1500.
int streamAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                void* userData, void*) {
    if (auto* s = impl(userData)->stream(id)) s->acknowledge(offset + length);
    return 0;
}

int streamClosed(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                 void* userData, void*) {
    auto* d = impl(userData);
    auto* s = d->stream(id);
    if (!s) {
        // A refused stream is gone: its room goes back to the client.
        if (d->server && ngtcp2_is_bidi_stream(id)) ++d->streamCredit;
        return 0;
    }
    s->closed = true;
    s->writeClosed = true;
    // Turns a close with an error code into a reset only where nothing better is known: the end
    // had not arrived, no reset was noted, and the owner had not cancelled. Otherwise the close is
    // the normal end of the stream.
    if (!s->receivedFin && !s->reset && !s->cancelled &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && code != kNoError)
        s->reset = NetError{ECONNRESET, "the peer reset the stream"};
    return 0;
}

int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* userData,
                void*) {
    auto* s = impl(userData)->stream(id);
    if (s && !s->cancelled) s->reset = NetError{ECONNRESET, "the peer reset the stream"};
    return 0;
}

int streamStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData, void*) {
    auto* s = impl(userData)->stream(id);
    // The peer no longer wants the data, so the stream fails as a whole at the next `deliver`. A
    // cancelled stream is left alone because its owner expects no more news.
    if (s && !s->cancelled) {
        s->writeClosed = true;
        s->reset = NetError{ECONNRESET, "the peer stopped reading the stream"};
    }
    return 0;
}

int streamWindowOpened(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData, void*) {
    if (auto* s = impl(userData)->stream(id)) s->writeBlocked = false;
    return 0;
}

// Accepts the server when the SHA-256 of its own certificate, the first in the chain, equals the
// pinned hash. It reads `pin` without a test, so it may be installed only when a pin is set, as
// `connect` does.
int verifyPinnedCertificate(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* d = impl(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    std::uint8_t digest[32];
    if (!chain || count == 0 ||
        gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, digest) != 0 ||
        !constantTimeEqual(ByteView(digest, sizeof digest), *d->pin)) {
        d->pinMismatch = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// Most entries are ngtcp2's ready-made cryptography helpers; the later ones lead to the functions
// above. Only the client handles a retry, and the two roles start the handshake through different
// entries.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server)
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = randomCallback;
    cb.get_new_connection_id = newConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.handshake_completed = handshakeCompleted;
    cb.stream_open = streamOpened;
    cb.recv_stream_data = streamData;
    cb.acked_stream_data_offset = streamAcked;
    cb.stream_close = streamClosed;
    cb.stream_reset = streamReset;
    cb.stream_stop_sending = streamStopSending;
    cb.extend_max_stream_data = streamWindowOpened;
    return cb;
}

// The result points into the two addresses given, so they must live at least as long as the path
// is used. The casts only satisfy the C types.
ngtcp2_path pathOf(const SocketAddress& local, const SocketAddress& remote) {
    ngtcp2_path p{};
    p.local.addr = const_cast<ngtcp2_sockaddr*>(local.sockaddr());
    p.local.addrlen = local.length;
    p.remote.addr = const_cast<ngtcp2_sockaddr*>(remote.sockaddr());
    p.remote.addrlen = remote.length;
    return p;
}

const gnutls_datum_t kAlpnDatum{
    reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn.data())),
    static_cast<unsigned>(kQuicAlpn.size())};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection() : d_(std::make_unique<Impl>()) { d_->self = this; }

Connection::~Connection() {
    // Timers stop first, then the QUIC connection goes before the TLS session it refers to, and
    // the session before its credentials. The tests matter because a failed `accept` or `connect`
    // destroys a connection that is only partly built.
    d_->timer.cancel();
    d_->lingerTimer.cancel();
    // Streams accepted in the batch the connection ended in were never announced: nobody will
    // take them, and kept, their early news would hold them (and their queue) for good.
    for (auto& core : d_->accepted) core->detach();
    if (d_->conn) ngtcp2_conn_del(d_->conn);
    if (d_->session) gnutls_deinit(d_->session);
    if (d_->clientCredentials) gnutls_certificate_free_credentials(d_->clientCredentials);
}

// Short-header packets do not state the length of their ID, so the decoder must be told. It works
// because `accept` and `connect` create IDs of exactly `kConnectionIdLength`. An empty result
// means the datagram does not parse.
Bytes Connection::destinationId(const std::uint8_t* data, std::size_t length) {
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, length, kConnectionIdLength);
    if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return {};
    return Bytes(vc.dcid, vc.dcid + vc.dcidlen);
}

// Decides what to do with a datagram that belongs to no known connection: answer with the
// supported version, accept it as a new connection, or leave `out` with its default action.
UnknownPacket Connection::inspectUnknown(const std::uint8_t* data, std::size_t length) {
    UnknownPacket out;
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, length, kConnectionIdLength);
    // Version 0 is excluded because it is not a version a client proposes: it stands for a short
    // header or for a version negotiation packet itself, and answering those would be wrong.
    bool otherVersion = rv == 0 && vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1;
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION || otherVersion) {
        // Only an initial-sized datagram earns a reply, so the answer amplifies nothing.
        if (length < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return out;
        std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t random = 0;
        if (!randomBytes(&random, 1)) return out;
        out.versionNegotiation.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
        // The sender's IDs go back swapped: its source ID becomes the destination of the reply, so
        // the client can match the answer to its attempt.
        ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
            out.versionNegotiation.data(), out.versionNegotiation.size(), random, vc.scid,
            vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
        if (n <= 0) return out;
        out.versionNegotiation.resize(static_cast<std::size_t>(n));
        out.action = UnknownPacket::Action::negotiateVersion;
        return out;
    }
    if (rv != 0) return out;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, length) != 0) return out;
    out.action = UnknownPacket::Action::accept;
    out.dcid.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
    return out;
}

// Creates the server side from a client's first packet but does not process it: that packet still
// has to go through `receive`. Failures return early and leave the cleanup to the destructor.
Result<std::shared_ptr<Connection>, NetError> Connection::accept(
    const ConnectionConfig& config, const ServerTls& tls, const SocketAddress& local,
    const SocketAddress& remote, const std::uint8_t* packet, std::size_t length) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, packet, length) != 0) return fail(protocolError("not a QUIC initial"));
    std::shared_ptr<Connection> c(new Connection);
    Impl& d = *c->d_;
    d.config = config;
    d.server = true;
    d.local = local;
    d.remote = remote;
    d.connRef = {connOf, &d};

    ngtcp2_cid scid{};
    scid.datalen = kConnectionIdLength;
    ngtcp2_settings settings;
    d.settings(settings);
    ngtcp2_transport_params params;
    d.parameters(params);
    // The client compares this with the ID it first chose, and drops the handshake if it is
    // missing or different.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    if (!randomBytes(scid.data, scid.datalen) ||
        !randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token))
        return fail(randomFailure());
    params.disable_active_migration = 1;
    ngtcp2_callbacks cb = callbacks(true);
    ngtcp2_path path = pathOf(d.local, d.remote);
    int rv = ngtcp2_conn_server_new(&d.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                    &params, nullptr, &d);
    if (rv != 0) return fail(protocolError(std::string("QUIC: ") + ngtcp2_strerror(rv)));

    if (gnutls_init(&d.session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(d.session) != 0 ||
        gnutls_priority_set_direct(d.session, kPriority, nullptr) != 0 ||
        gnutls_credentials_set(d.session, GNUTLS_CRD_CERTIFICATE, tls.impl->credentials) != 0 ||
        gnutls_alpn_set_protocols(d.session, &kAlpnDatum, 1,
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) != 0)
        return fail(protocolError("cannot set up the TLS session"));
    // Must point to `connRef`, not to the `Impl`: ngtcp2's TLS helpers expect exactly that type
    // behind the session pointer.
    gnutls_session_set_ptr(d.session, &d.connRef);
    ngtcp2_conn_set_tls_native_handle(d.conn, d.session);
    if (config.options.keepAlive > Duration::zero())
        ngtcp2_conn_set_keep_alive_timeout(d.conn, nanoseconds(config.options.keepAlive));

    // Two IDs lead to this connection at first: the one the client invented, which it uses until
    // it hears from the server, and the one chosen here.
    config.host->connectionIdIssued(*c, ByteView(hd.dcid.data, hd.dcid.datalen));
    config.host->connectionIdIssued(*c, ByteView(scid.data, scid.datalen));
    return c;
}

// Prepares the client side without sending anything; the first packet leaves with the first
// `flush`. The first stream waits in `toOpen` until the handshake is done.
Result<std::shared_ptr<Connection>, NetError> Connection::connect(
    const ConnectionConfig& config, const ClientTls& tls, const SocketAddress& local,
    const SocketAddress& remote, std::shared_ptr<StreamCore> firstStream) {
    std::shared_ptr<Connection> c(new Connection);
    Impl& d = *c->d_;
    d.config = config;
    d.local = local;
    d.remote = remote;
    d.pin = tls.pinnedCertificateHash;
    d.connRef = {connOf, &d};

    ngtcp2_cid dcid{}, scid{};
    // A client makes up the server's first ID itself. It must be unpredictable and at least 8
    // bytes long, and 18 random bytes satisfy that.
    dcid.datalen = 18;
    scid.datalen = kConnectionIdLength;
    if (!randomBytes(dcid.data, dcid.datalen) || !randomBytes(scid.data, scid.datalen))
        return fail(randomFailure());
    ngtcp2_settings settings;
    d.settings(settings);
    ngtcp2_transport_params params;
    d.parameters(params);
    ngtcp2_callbacks cb = callbacks(false);
    ngtcp2_path path = pathOf(d.local, d.remote);
    int rv = ngtcp2_conn_client_new(&d.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                    &settings, &params, nullptr, &d);
    if (rv != 0) return fail(protocolError(std::string("QUIC: ") + ngtcp2_strerror(rv)));

    if (gnutls_certificate_allocate_credentials(&d.clientCredentials) != 0)
        return fail(NetError{ENOMEM, "cannot allocate TLS credentials"});
    if (d.pin) gnutls_certificate_set_verify_function(d.clientCredentials, verifyPinnedCertificate);
    if (gnutls_init(&d.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(d.session) != 0 ||
        gnutls_priority_set_direct(d.session, kPriority, nullptr) != 0 ||
        gnutls_credentials_set(d.session, GNUTLS_CRD_CERTIFICATE, d.clientCredentials) != 0 ||
        gnutls_alpn_set_protocols(d.session, &kAlpnDatum, 1, GNUTLS_ALPN_MANDATORY) != 0)
        return fail(protocolError("cannot set up the TLS session"));
    if (!tls.serverName.empty())
        gnutls_server_name_set(d.session, GNUTLS_NAME_DNS, tls.serverName.data(),
                               tls.serverName.size());
    gnutls_session_set_ptr(d.session, &d.connRef);
    ngtcp2_conn_set_tls_native_handle(d.conn, d.session);
    if (config.options.keepAlive > Duration::zero())
        ngtcp2_conn_set_keep_alive_timeout(d.conn, nanoseconds(config.options.keepAlive));

    if (firstStream) d.toOpen.push_back(std::move(firstStream));
    return c;
}

const SocketAddress& Connection::remote() const { return d_->remote; }
bool Connection::isClosed() const { return d_->phase == Impl::Phase::closed; }
bool Connection::hasStream() const { return d_->streamTaken || !d_->streams.empty(); }

// Feeds one datagram to ngtcp2 and sends nothing. The caller must follow a batch with
// `afterReceive`, or the streams hear nothing and no acknowledgement goes out.
void Connection::receive(const SocketAddress& local, const SocketAddress& remote,
                         const std::uint8_t* data, std::size_t length) {
    Impl& d = *d_;
    if (d.phase == Impl::Phase::closed) return;
    ngtcp2_path path = pathOf(local, remote);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(d.conn, &path, &pi, data, length, d.now());
    if (rv != 0) d.readFailed(rv);
}

void Connection::afterReceive() {
    if (d_->phase == Impl::Phase::closed) return;
    d_->settleEvents();
    flush();
}

// The phase is tested again after each step that can end the connection, since ngtcp2 must not be
// asked to write after that. If old datagrams are still stuck, only the timer is armed and the
// rest waits for the socket.
void Connection::flush() {
    Impl& d = *d_;
    d.flushPosted = false;
    if (d.phase == Impl::Phase::closed) return;
    if (!d.blocked.empty() && !d.retryBlocked()) {
        d.arm();
        return;
    }
    if (d.phase == Impl::Phase::closed) return;
    d.writePackets();
    if (d.phase == Impl::Phase::closed) return;
    d.postCompletions();
    d.checkLinger();
    d.arm();
}

// Matters only during the handshake; an established connection leaves such trouble to loss
// recovery and its idle timeout. A refused connection shows its streams as waiting rather than
// failed.
void Connection::socketFailed(int error) {
    Impl& d = *d_;
    if (d.handshakeDone || d.phase == Impl::Phase::closed) return;
    if (error == ECONNREFUSED)
        d.terminate(CloseKind::unreachable, errnoError(error, "QUIC to " + d.remote.toString()),
                    nullptr);
    else
        d.terminate(CloseKind::failed, errnoError(error, "QUIC to " + d.remote.toString()),
                    nullptr);
}

// Before the handshake the stream is only queued, and `settleEvents` opens it later. On a
// lingering or closed connection it fails at once.
void Connection::openStream(std::shared_ptr<StreamCore> stream) {
    Impl& d = *d_;
    if (d.phase != Impl::Phase::open) {
        NetError e{EPIPE, "the connection is closed"};
        stream->closeForSending(e);
        stream->reportState(TransportState::failed, e);
        return;
    }
    stream->setRemote(d.remote.host(), d.remote.port());
    d.toOpen.push_back(std::move(stream));
    if (d.handshakeDone) {
        d.openPending();
        flush();
    }
}

void Connection::close() {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(&e, kNoError, nullptr, 0);
    d_->terminate(CloseKind::local, std::nullopt, &e);
}

// Unlike `close`, sends a non-zero code, so the peer sees a failure instead of an orderly end, and
// the local streams report `error`.
void Connection::abort(const NetError& error) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(&e, kGoingAway, nullptr, 0);
    d_->terminate(CloseKind::failed, error, &e);
}

void Connection::streamHasData(std::int64_t id) {
    Impl& d = *d_;
    StreamState* s = d.stream(id);
    if (!s || d.phase == Impl::Phase::closed) return;
    // The outbox is emptied even when nothing can be sent any more, so that each write still gets
    // its completion, then with an error.
    for (auto& out : s->core->takeOutbox()) {
        if (s->failed || s->writeClosed || s->finWanted)
            s->core->complete(std::move(out.completion), NetError{EPIPE, "the stream is closed"});
        else
            s->append(std::move(out.data), std::move(out.completion));
    }
    flush();
}

// The owner is done with the stream. Writes it had already made are still sent and followed by the
// end of the stream, while further received bytes are discarded.
void Connection::streamCancelled(std::int64_t id) {
    Impl& d = *d_;
    StreamState* s = d.stream(id);
    if (!s || d.phase == Impl::Phase::closed || s->cancelled) return;
    for (auto& out : s->core->takeOutbox())
        s->append(std::move(out.data), std::move(out.completion));
    s->cancelled = true;
    s->finWanted = true;
    if (!s->received.empty()) {
        // Bytes that were buffered but not handed over will not come back through
        // `streamConsumed`, so their window is returned here. Without it the connection's window
        // would stay smaller by that amount.
        ngtcp2_conn_extend_max_stream_offset(d.conn, id, s->received.size());
        ngtcp2_conn_extend_max_offset(d.conn, s->received.size());
        s->received.clear();
    }
    // One stream per connection: when its owner is done, so is the connection.
    for (auto& [other, state] : d.streams)
        if (!state.cancelled && !state.closed && !state.failed) {
            flush();
            return;
        }
    if (!d.handshakeDone) {
        close();
        return;
    }
    // Set before the flush, because `checkLinger` runs inside it and can close at once if
    // everything is already acknowledged.
    d.startLinger();
    flush();
}

// The owner returns a buffer it has read. Its size reopens the stream's and the connection's
// window, so it must come back with its length unchanged and exactly once.
void Connection::streamConsumed(std::int64_t id, Bytes data) {
    Impl& d = *d_;
    if (d.phase == Impl::Phase::closed) return;
    ngtcp2_conn_extend_max_stream_offset(d.conn, id, data.size());
    ngtcp2_conn_extend_max_offset(d.conn, data.size());
    if (StreamState* s = d.stream(id);
        s && s->spare.size() < 4 && data.capacity() >= kReceiveReserve) {
        data.clear();
        s->spare.push_back(std::move(data));
    }
    // Posted rather than immediate, so that several buffers returned in a row share one round of
    // window updates.
    d.scheduleFlush();
}

}  // namespace kv::net::quic
