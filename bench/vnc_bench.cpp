// ZRLE decoding of one recorded VNC session at 1920×1080. The benchmark starts TigerVNC's Xvnc,
// draws a desktop on it with Qt (a wallpaper, a window of widgets that change, a photo, a terminal
// whose text scrolls) and records what the server sends a ZRLE client meanwhile. The
// same bytes then go, in turns in the same run, to:
//   - VNCProtocol, our decoder, from memory and through a loopback socket;
//   - VNCClient, the decoder with its publication (every update copied into a picture of the
//     frame store), from memory: the copies are shown apart;
//   - libvncclient through the same kind of socket, which a replay server fills;
//   - inflate alone over the ZRLE blocks, zlib's and ISA-L's igzip (which our decoder uses): the
//     floors under a decoder on either.
// Needs no display; run it on a Release build:
//   vnc_bench [seconds of session, 8 unless given] [rounds, 5 unless given] [pan]
// With KV_VNC_RECORDING=<file> the session is read from that file, or recorded into it when there
// is none: two builds then replay the same bytes.
// With "pan" the photo also pans through the middle of the session: zlib's share then grows.
// Prints each one's median time and, round by round, ours over libvncclient's.

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "libvncclient_replay.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/memory_transport.h"
#include "support/virtual_scheduler.h"
#include "viewer/vnc_client.h"
#include "viewer/vnc_protocol.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using bench::median;
using bench::seconds;

// The same size is spelled out again as text in the -geometry argument of startXvnc(), so the two
// must change together; the wallpaper is laid out from these.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::size_t kChunk = 64 * 1024;  // what one read of a busy socket brings

// ---- sockets ----

bool writeAll(int fd, ByteView bytes) {
    // A socket may take only part of the bytes, so the view shrinks by what was sent until nothing
    // is left. An empty view succeeds without a call.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error here; without it SIGPIPE would end
        // the whole benchmark.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Port 0 makes bind() pick an unused port, which freePort() and ReplayServer then read back with
// getsockname().
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The caller owns the returned descriptor and must close it; -1 means that nothing was opened or
// that it has already been closed.
int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The client's requests are small writes. With Nagle's algorithm on, one could wait for the
    // acknowledgement of the one before it, and that wait would count as decoding time.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Lets the kernel choose a port, then closes the socket so that Xvnc can bind the same number
// itself. The result is 0 when binding or reading the name fails.
std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// Serves a recorded server stream to one client on a loopback port, as fast as the client takes
// it; what the client sends is read and dropped. The write side is shut once all is sent.
class ReplayServer {
  public:
    // Only a view of the bytes is kept, so the caller's buffer must outlive this object. The
    // socket already listens before the thread starts, so a client may connect as soon as the
    // constructor returns. On failure port_ stays 0 and no thread runs.
    explicit ReplayServer(ByteView bytes) : bytes_(bytes) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread must have ended before the listening descriptor is closed,
    // since its number could otherwise be reused under it. Shutting the listening socket does not
    // touch an accepted connection, so the join also waits until the client has closed its end.
    ~ReplayServer() {
        // Wakes an accept that no client came to.
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    ReplayServer(const ReplayServer&) = delete;
    ReplayServer& operator=(const ReplayServer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    // One thread both sends and reads on a non-blocking socket. With a blocking send, the server
    // could wait for a client that is itself waiting for its own messages to be read.
    void serve() {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        std::vector<std::uint8_t> sink(kChunk);
        std::size_t sent = 0;
        bool shut = false;
        for (;;) {
            // POLLOUT is asked for only while bytes are left. A drained socket is nearly always
            // writable, so asking for it afterwards would make the loop spin. The structure is
            // rebuilt each time with revents at 0, so neither branch runs after an interrupted
            // poll.
            pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes_.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = ::read(fd, sink.data(), sink.size());
                // A read of 0 is the normal end: the client has closed its side. EAGAIN and EINTR
                // only mean trying again at the next poll.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            }
            if ((p.revents & POLLOUT) != 0 && sent < bytes_.size()) {
                // At most 1 MiB is offered per call, so the loop gets back to reading the client's
                // messages between sends.
                std::size_t n = std::min<std::size_t>(bytes_.size() - sent, 1 << 20);
                ssize_t w = ::send(fd, bytes_.data() + sent, n, MSG_NOSIGNAL);
                if (w > 0) {
                    sent += static_cast<std::size_t>(w);
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    break;  // the client went away early: its own count tells
                }
            }
            // The client sees the end of the stream, but the loop goes on reading until it closes.
            // Closing here with unread client messages would reset the connection, and the client
            // could lose data still on its way.
            if (sent == bytes_.size() && !shut) {
                ::shutdown(fd, SHUT_WR);
                shut = true;
            }
        }
        ::close(fd);
    }

    ByteView bytes_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// ---- the recorded session ----

struct Recording {
    // The two parts are kept apart so that the in-memory runs can feed the handshake before their
    // clock starts. Joined again, they are the stream that the socket runs replay.
    Bytes handshake;  // the server's bytes from its version to the end of ServerInit
    Bytes messages;   // what came after, cut at the end of the last whole update
    // The size announced in ServerInit; a later change of desktop size does not alter it.
    int width = 0, height = 0;
    // Whole updates in messages. The socket replay stops at this count, and run() rejects a
    // decoder that reports another one.
    int updates = 0;
    std::map<std::int32_t, int> rectangles;                       // by encoding
    std::vector<std::pair<std::size_t, std::size_t>> zrleBlocks;  // offset and size in messages
    std::size_t largestInflate = 0;  // what the largest rectangle may inflate to
};

// Reads n bytes, at most 4, most significant first: 07 80 gives 0x0780, which is 1920. There is no
// bounds check here, so callers test the range with has() first.
std::uint32_t be(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Splits a stream recorded from the server into the handshake and the messages, and indexes the
// messages. Only what a client that asked for our encodings can receive is understood.
std::optional<Recording> indexRecording(const Bytes& all, std::string& why) {
    Recording r;
    // Compares n with what is left instead of computing at + n, which could wrap. The first test
    // is needed because a skipped length can put `at` past the end, where the subtraction would
    // wrap too.
    auto has = [&](std::size_t at, std::size_t n) {
        return at <= all.size() && all.size() - at >= n;
    };
    // The tests run left to right: the count of security types in byte 12 is read only once 13
    // bytes are known to be there. A count of 0 is how a server refuses, and it is reported as
    // incomplete here.
    if (!has(0, 13) || all[12] == 0 || !has(13, all[12] + 4u)) {
        why = "the handshake is incomplete";
        return std::nullopt;
    }
    // Past the 12-byte version, the count byte, the listed types and the 4-byte security result.
    // With one type offered, init is 13 + 1 + 4 = 18 and the result lies in bytes 14 to 17.
    std::size_t init = 13 + all[12] + 4u;
    // A result other than 0 is a refusal. The 24 fixed bytes must be present before the desktop
    // name's length is read from the last four of them, and then the name itself must be there.
    if (be(all, init - 4, 4) != 0 || !has(init, 24) || !has(init + 24, be(all, init + 20, 4))) {
        why = "the server refused or its ServerInit is incomplete";
        return std::nullopt;
    }
    r.width = static_cast<int>(be(all, init, 2));
    r.height = static_cast<int>(be(all, init + 2, 2));
    // The first byte after the desktop name. With init at 18 and a name of 10 bytes, this is 18 +
    // 24 + 10 = 52.
    std::size_t start = init + 24 + be(all, init + 20, 4);
    r.handshake.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(start));

    // `at` walks over every message, while `kept` moves only at the end of a whole update. A bell
    // or cut text between two updates is therefore kept, and one after the last update is cut off
    // with any partial update.
    std::size_t at = start, kept = start;
    int width = r.width;
    for (bool whole = true; whole && has(at, 1);) {
        switch (all[at]) {
            case 0: {  // a framebuffer update: committed only once it is all there
                if (!has(at, 4)) {
                    whole = false;
                    break;
                }
                std::size_t p = at + 4;
                // Tallied aside and merged after the last rectangle. Otherwise a cut-off update
                // would leave ZRLE blocks that point past the end of messages, where
                // inflateAlone() would read.
                std::map<std::int32_t, int> rects;
                std::vector<std::pair<std::size_t, std::size_t>> blocks;
                std::size_t largest = 0;
                int updateWidth = width;
                // A break inside this loop leaves only the loop; `whole` carries the failure out
                // to the switch and the outer loop. An update that announces no rectangles still
                // counts as an update.
                for (std::uint32_t n = be(all, at + 2, 2); whole && n > 0; --n) {
                    if (!has(p, 12)) {
                        whole = false;
                        break;
                    }
                    std::size_t w = be(all, p + 4, 2), h = be(all, p + 6, 2);
                    auto encoding = static_cast<std::int32_t>(be(all, p + 8, 4));
                    p += 12;
                    ++rects[encoding];
                    if (encoding == 0) {
                        // Raw pixels are taken as four bytes each, so a 64×64 rectangle skips
                        // 16384 bytes.
                        p += w * h * 4;
                    } else if (encoding == 1) {
                        p += 4;
                    } else if (encoding == 16) {
                        if (!has(p, 4)) {
                            whole = false;
                            break;
                        }
                        std::size_t size = be(all, p, 4);
                        // The offset is relative to messages, which begins at `start`, not to the
                        // whole recording. The block may still reach past the end here; the check
                        // after the branches then drops the entire update.
                        blocks.emplace_back(p + 4 - start, size);
                        // A bound from the worst tile: four bytes a pixel (three of colour, one of
                        // run length) plus a type byte and 127 palette entries of three bytes. A
                        // 64×64 rectangle is one tile, 16384 + 382 = 16766 bytes. A 1920×1080 one
                        // has 30 × 17 = 510 tiles, so 8294400 + 194820 = 8489220 bytes.
                        largest = std::max(
                            largest, w * h * 4 + ((w + 63) / 64) * ((h + 63) / 64) * (1 + 127 * 3));
                        p += 4 + size;
                    } else if (encoding == -223) {
                        // A size change has nothing after its 12-byte header, so p stays where it
                        // is.
                        updateWidth = static_cast<int>(w);
                    } else {
                        // The length of an unknown rectangle cannot be told, so the rest of the
                        // stream could not be split; the recording is refused instead of being cut
                        // here.
                        why = "encoding " + std::to_string(encoding) + " was not asked for";
                        return std::nullopt;
                    }
                    if (p > all.size()) whole = false;
                }
                if (!whole) break;
                at = kept = p;
                width = updateWidth;
                ++r.updates;
                for (auto [e, n] : rects) r.rectangles[e] += n;
                r.zrleBlocks.insert(r.zrleBlocks.end(), blocks.begin(), blocks.end());
                r.largestInflate = std::max(r.largestInflate, largest);
                break;
            }
            case 1:  // colour map entries
                if (!has(at, 6)) {
                    whole = false;
                    break;
                }
                // Six bytes for each entry. If this jumps past the end, the next has(at, 1) ends
                // the loop, and `kept` still marks the last whole update. Cut text below relies on
                // the same.
                at += 6 + be(all, at + 4, 2) * 6u;
                break;
            case 2:  // bell
                at += 1;
                break;
            case 3:  // cut text
                if (!has(at, 8)) {
                    whole = false;
                    break;
                }
                at += 8 + be(all, at + 4, 4);
                break;
            default:
                why = "server message " + std::to_string(all[at]);
                return std::nullopt;
        }
    }
    if (kept == start) {
        why = "no whole update was recorded";
        return std::nullopt;
    }
    r.messages.assign(all.begin() + static_cast<std::ptrdiff_t>(start),
                      all.begin() + static_cast<std::ptrdiff_t>(kept));
    return r;
}

// ---- our decoder ----

// Where our protocol machine's messages go (a socket, or nowhere) and what it reports.
struct Sink final : VNCProtocol::Delegate {
    // With -1 the protocol's messages go nowhere, which is what the in-memory run needs.
    int fd = -1;
    bool forward = true;  // false: client messages are dropped
    // sendBytes() cannot return an error, so a failed write is remembered here, and the reading
    // loops test it to stop. It is never cleared.
    bool writeFailed = false;
    // Counted and read on the one thread that feeds the protocol, so it needs no lock.
    int updates = 0;

    void sendBytes(Bytes message) override {
        if (fd >= 0 && forward && !writeAll(fd, message)) writeFailed = true;
    }
    void framebufferResized(int, int) override {}
    void ready(const std::string&, int, int) override {}
    void desktopResized(int, int) override {}
    void updateComplete(const std::uint32_t*, int, int, bool) override { ++updates; }
};

// Each chunk owns its bytes, so oursIntoFrameStore() can move them into the connection and pay for
// the copying before its clock starts. 150000 bytes become chunks of 65536, 65536 and 18928.
std::vector<Bytes> chunksOf(const Bytes& bytes) {
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        chunks.emplace_back(
            from, from + static_cast<std::ptrdiff_t>(std::min(kChunk, bytes.size() - at)));
    }
    return chunks;
}

// An empty error means that the run got through. The framebuffer stays empty for the frame store
// run, which only counts pictures.
struct OursRun {
    double seconds = 0;
    int updates = 0;
    std::vector<std::uint32_t> framebuffer;
    std::string error;
};

// The decoder alone: the handshake untimed, then the messages in socket-sized chunks.
OursRun oursFromMemory(const Recording& r) {
    Sink sink;
    VNCProtocol protocol({}, sink, SystemClock::shared());
    OursRun run;
    // receive() gives nothing on success. A failure here or below leaves seconds at 0, and run()
    // stops on the error before it uses the time.
    if (auto e = protocol.receive(r.handshake)) {
        run.error = e->description();
        return run;
    }
    const double t0 = seconds();
    for (std::size_t at = 0; at < r.messages.size(); at += kChunk) {
        // A view into the recording, so no copying enters the decoder's time.
        ByteView chunk(r.messages.data() + at, std::min(kChunk, r.messages.size() - at));
        if (auto e = protocol.receive(chunk)) {
            run.error = e->description();
            return run;
        }
    }
    run.seconds = seconds() - t0;
    run.updates = sink.updates;
    // Copied after the clock is read, so handing over the last picture costs the figure nothing.
    run.framebuffer = protocol.framebuffer();
    return run;
}

// The decoder reading the replay server's socket as libvncclient does: connection and handshake
// included.
OursRun oursThroughSocket(const Bytes& stream, int updates) {
    // Declared first so that it is destroyed last: its destructor waits for the client to hang up,
    // and the descriptor is closed before the function returns.
    ReplayServer server(stream);
    OursRun run;
    const double t0 = seconds();
    Sink sink;
    sink.fd = connectLoopback(server.port());
    if (sink.fd < 0) {
        run.error = "no connection to the replay server";
        return run;
    }
    {
        VNCProtocol protocol({}, sink, SystemClock::shared());
        std::vector<std::uint8_t> buffer(kChunk);
        // The expected count ends the loop, and so does the end of the stream. An early end sets
        // no error here; run() notices it from the short count.
        while (sink.updates < updates && !sink.writeFailed) {
            ssize_t n = ::read(sink.fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (auto e = protocol.receive(ByteView(buffer.data(), static_cast<std::size_t>(n)))) {
                run.error = e->description();
                break;
            }
        }
        run.seconds = seconds() - t0;
        run.framebuffer = protocol.framebuffer();
    }
    if (sink.writeFailed) run.error = "a client message could not be written";
    run.updates = sink.updates;
    ::close(sink.fd);
    return run;
}

// The client as the program holds it, on an in-memory connection: every update becomes a
// picture of the frame store.
OursRun oursIntoFrameStore(const Recording& r) {
    // Everything the client queues runs on this thread inside runUntilIdle(), so the clock below
    // measures the work without an event loop's waits.
    test::VirtualScheduler scheduler;
    auto end = std::make_shared<test::MemoryEnd>();
    auto frames = std::make_shared<viewer::FrameStore>();
    // The address is never dialled: the factory ignores the endpoint and hands out a transport on
    // `end`, into which the recorded bytes are injected.
    auto client = VNCClient::make(
        scheduler, {{"127.0.0.1", 5900}}, {}, frames,
        [&](const VNCEndpoint&) { return std::make_unique<test::MemoryTransport>(end); });
    OursRun run;
    client->onClose = [&](std::optional<VNCError> e) {
        // Even a close without an error puts text here, so that run() does not take a session that
        // ended early for a good one.
        run.error = e ? e->description() : "closed";
    };
    client->start();
    scheduler.runUntilIdle();
    end->inject(r.handshake);
    scheduler.runUntilIdle();
    std::vector<Bytes> chunks = chunksOf(r.messages);
    // Pictures are counted as the growth of the store's generation from here, so anything
    // published during the handshake stays out of the count.
    const std::int64_t before = frames->generation();
    const double t0 = seconds();
    for (Bytes& chunk : chunks) {
        end->inject(std::move(chunk));
        // The scheduler is emptied after every chunk, so each is decoded and published before the
        // next arrives, and all of that falls within the measured time.
        scheduler.runUntilIdle();
    }
    run.seconds = seconds() - t0;
    run.updates = static_cast<int>(frames->generation() - before);
    client->stop();
    scheduler.runUntilIdle();
    return run;
}

// ---- the floor ----

// Inflates every ZRLE block in order as one stream, into one buffer, and nothing else.
// `inflateOne(in, size, out, room)` gives the bytes a block made, or nothing when it failed.
template <typename InflateOne>
double inflateAlone(const Recording& r, std::size_t& inflated, InflateOne inflateOne) {
    // One byte over the bound, so a block that reaches it still leaves output room and the
    // inflater does not stop on a full buffer.
    std::vector<std::uint8_t> out(r.largestInflate + 1);
    inflated = 0;
    // Both inflaters are set up for raw deflate data, so the zlib header has to be stepped over,
    // and only once: later blocks carry on the same stream and refer back to what earlier ones
    // produced, so the inflater's state must be kept between them.
    bool first = true;
    const double t0 = seconds();
    for (auto [offset, size] : r.zrleBlocks) {
        const std::uint8_t* in = r.messages.data() + offset;
        if (first && size >= 2) {  // the stream's two-byte header
            in += 2;
            size -= 2;
            first = false;
        }
        // zlib's input pointer is not const by default; inflating does not write through it.
        auto made = inflateOne(const_cast<std::uint8_t*>(in), size, out.data(), out.size());
        if (!made) return -1;
        inflated += *made;
    }
    return seconds() - t0;
}

double zlibAlone(const Recording& r, std::size_t& inflated) {
    z_stream z{};
    // Negative window bits select raw deflate, without the header and checksum of a zlib stream.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return -1;
    const double t =
        inflateAlone(r, inflated,
                     [&](std::uint8_t* in, std::size_t size, std::uint8_t* out,
                         std::size_t room) -> std::optional<std::size_t> {
                         z.next_in = in;
                         z.avail_in = static_cast<uInt>(size);
                         z.next_out = out;
                         z.avail_out = static_cast<uInt>(room);
                         const int status = ::inflate(&z, Z_SYNC_FLUSH);
                         // Z_BUF_ERROR only says that no progress was possible, as with an empty
                         // block. Input left over means that the output room ran out, and that
                         // counts as a failure.
                         if ((status != Z_OK && status != Z_BUF_ERROR) || z.avail_in != 0)
                             return std::nullopt;
                         return room - z.avail_out;
                     });
    inflateEnd(&z);
    return t;
}

// The same with ISA-L's igzip, which our stream uses: the floor under our decoder.
double igzipAlone(const Recording& r, std::size_t& inflated) {
    // The state carries its own history buffers and is large, so it lives on the heap.
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    // Raw deflate again, to match inflateAlone() skipping the header. It is set after the init
    // call, which resets the state.
    state->crc_flag = ISAL_DEFLATE;
    return inflateAlone(
        r, inflated,
        [&](std::uint8_t* in, std::size_t size, std::uint8_t* out,
            std::size_t room) -> std::optional<std::size_t> {
            state->next_in = in;
            state->avail_in = static_cast<std::uint32_t>(size);
            state->next_out = out;
            state->avail_out = static_cast<std::uint32_t>(room);
            if (isal_inflate(state.get()) != ISAL_DECOMP_OK || state->avail_in != 0) {
                return std::nullopt;
            }
            return room - state->avail_out;
        });
}

// ---- the desktop ----

// A landscape of smooth light and fine texture with sensor grain: what a photo asks of a ZRLE
// encoder (many colours in every tile), made here since the machine has no photos.
QImage landscape(int w, int h) {
    // A fixed seed, so every run draws the same picture.
    std::mt19937 rng(11);
    constexpr int kLattice = 257;
    std::vector<float> lattice(kLattice * kLattice);
    std::uniform_real_distribution<float> unit(0, 1);
    for (float& v : lattice) v = unit(rng);
    // Blends the four lattice values around a point, with eased weights so that no grid lines
    // show: a fraction of 0.25 becomes 0.0625 × 2.5 = 0.15625. Coordinates must not be negative,
    // since the cast rounds towards zero and the lattice index would then fall below 0.
    auto noise = [&](float x, float y) {
        auto xi = static_cast<int>(x), yi = static_cast<int>(y);
        float fx = x - static_cast<float>(xi), fy = y - static_cast<float>(yi);
        fx = fx * fx * (3 - 2 * fx);
        fy = fy * fy * (3 - 2 * fy);
        // The lattice repeats every 257 cells, so any non-negative index is in range: column 257
        // reads column 0.
        auto at = [&](int i, int j) { return lattice[(j % kLattice) * kLattice + i % kLattice]; };
        float top = at(xi, yi) + (at(xi + 1, yi) - at(xi, yi)) * fx;
        float bottom = at(xi, yi + 1) + (at(xi + 1, yi + 1) - at(xi, yi + 1)) * fx;
        return top + (bottom - top) * fy;
    };
    // Adds ever finer noise at half the strength each time. The weights of five octaves, 0.5 down
    // to 0.03125, sum to 0.96875, so the result stays below 1. The factor 2.03 keeps the grids of
    // the octaves from lining up.
    auto fractal = [&](float x, float y, int octaves) {
        float sum = 0, amplitude = 0.5f;
        for (int o = 0; o < octaves; ++o) {
            sum += amplitude * noise(x, y);
            x *= 2.03f;
            y *= 2.03f;
            amplitude *= 0.5f;
        }
        return sum;
    };
    std::normal_distribution<float> grain(0, 2.5f);
    QImage image(w, h, QImage::Format_RGB32);
    for (int x = 0; x < w; ++x) {
        // The skyline lies between 0.38 and about 0.6 of the height. For the 1150 rows used here
        // that is 437 to 686, above the meadow's edge at 782 ± 24, so each column gets sky, rock
        // and meadow in that order.
        const float ridge = static_cast<float>(h) *
                            (0.38f + 0.22f * fractal(static_cast<float>(x) / 220.f, 3.5f, 6));
        const float meadow =
            static_cast<float>(h) * 0.68f + 24 * std::sin(static_cast<float>(x) / 170.f);
        for (int y = 0; y < h; ++y) {
            const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
            float r, g, b;
            if (fy < ridge) {  // sky with clouds
                float t = fy / ridge;
                // Noise under 0.45 is clear sky; above it the colour is pulled towards near-white.
                // Noise of 0.65 gives 0.44, which lifts a red of 70 to 70 + 180 × 0.44 = 149. The
                // densest cloud slightly exceeds 1, which the clamp below absorbs.
                float cloud = std::max(0.f, fractal(fx / 260.f, fy / 90.f, 5) - 0.45f) * 2.2f;
                r = 70 + 120 * t;
                g = 120 + 90 * t;
                b = 200 + 45 * t;
                r += (250 - r) * cloud;
                g += (250 - g) * cloud;
                b += (252 - b) * cloud;
            } else if (fy < meadow) {  // rock
                float n = fractal(fx / 40.f, fy / 40.f, 5);
                float shade = 0.55f + 0.6f * n - 0.25f * (fy - ridge) / (meadow - ridge);
                r = 110 * shade + 20;
                g = 115 * shade + 18;
                b = 125 * shade + 25;
            } else {  // meadow
                float n = fractal(fx / 18.f, fy / 9.f, 5);
                float depth = (fy - meadow) / (static_cast<float>(h) - meadow);
                r = 60 + 90 * n + 40 * depth;
                g = 110 + 90 * n - 20 * depth;
                b = 30 + 30 * n;
            }
            auto channel = [&](float v) {
                // Grain can push a value below 0 or above 255. qRgb() keeps only the low eight
                // bits, so without the clamp a 256 would turn black in that channel.
                return std::clamp(static_cast<int>(v + grain(rng)), 0, 255);
            };
            image.setPixel(x, y, qRgb(channel(r), channel(g), channel(b)));
        }
    }
    return image;
}

// Nothing here changes with time, so the wallpaper itself adds no updates after its first
// painting.
class Wallpaper final : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(0x1d, 0x3b, 0x5a));
        g.setColorAt(1, QColor(0x3f, 0x7c, 0x85));
        p.fillRect(rect(), g);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 6; ++i) {
            p.setBrush(QColor(255, 255, 255, 18 + i * 4));
            p.drawEllipse(QPoint(300 + i * 260, 820 - i * 90), 220 - i * 20, 220 - i * 20);
        }
    }
};

// The desktop and what changes on it: step(t) for t from 0 to 1 over the session.
class Desktop {
  public:
    explicit Desktop(bool pan) : pan_(pan) {
        // Made and shown first: the X server runs without a window manager here, so the windows
        // created later stack above it.
        wallpaper_.setGeometry(0, 0, kWidth, kHeight);
        wallpaper_.show();
        buildWidgets();
        buildPhoto();
        buildTerminal();
        for (int i = 0; i < 40; ++i) terminal_.appendPlainText(QString::fromStdString(line()));
    }

    // Called every 30 ms by record(). The terminal scrolls at each call, the widgets change at
    // every third, about each 90 ms, and the photo moves only in the middle of the session. t must
    // already be limited to 1, since it sets the progress bar.
    void step(double t) {
        ++steps_;
        for (int i = 0; i < 2; ++i) terminal_.appendPlainText(QString::fromStdString(line()));
        if (steps_ % 3 == 0) {
            const int tick = steps_ / 3;
            progress_->setValue(static_cast<int>(t * 100));
            slider_->setValue(tick % 100);
            spin_->setValue(tick % 50);
            table_->setCurrentCell(tick % table_->rowCount(), tick % 4);
            QString text = edit_->text();
            // Grows by one letter at a time and is emptied once past 40 characters, so the field
            // goes on changing without growing for ever.
            edit_->setText(text.size() > 40 ? QString() : text + QChar('a' + tick % 26));
            boxes_[static_cast<std::size_t>(tick) % boxes_.size()]->toggle();
        }
        if (pan_ && t > 0.35 && t < 0.65) {
            // Maps 0.35 to 0.65 onto 0 to 1. The photo crosses once sideways while it goes down
            // and comes back: at t = 0.5, u is 0.5, so it is half-way across and, as the sine is
            // 1, at the very bottom.
            const double u = (t - 0.35) / 0.3;
            photo_.horizontalScrollBar()->setValue(
                static_cast<int>(u * photo_.horizontalScrollBar()->maximum()));
            photo_.verticalScrollBar()->setValue(
                static_cast<int>(std::sin(u * M_PI) * photo_.verticalScrollBar()->maximum()));
        }
    }

  private:
    void buildWidgets() {
        widgets_.setWindowTitle("Impostazioni");
        widgets_.setGeometry(30, 30, 900, 620);
        // The layout and the widgets added to it come to belong to widgets_ through Qt's parent
        // links and are deleted with it, so none of the plain `new`s here needs a delete.
        auto* grid = new QGridLayout(&widgets_);
        auto* options = new QGroupBox("Opzioni");
        auto* optionsLayout = new QVBoxLayout(options);
        for (const char* name : {"Condividi lo schermo", "Consenti il controllo",
                                 "Mostra il cursore", "Audio", "Appunti condivisi"}) {
            auto* box = new QCheckBox(name);
            optionsLayout->addWidget(box);
            boxes_.push_back(box);
        }
        for (const char* name : {"Qualità alta", "Bilanciata", "Risparmio di banda"})
            optionsLayout->addWidget(new QRadioButton(name));
        grid->addWidget(options, 0, 0);
        auto* form = new QGroupBox("Connessione");
        auto* formLayout = new QGridLayout(form);
        auto* combo = new QComboBox;
        combo->addItems({"Ufficio", "Casa", "Laboratorio"});
        formLayout->addWidget(new QLabel("Computer"), 0, 0);
        formLayout->addWidget(combo, 0, 1);
        edit_ = new QLineEdit("nome");
        formLayout->addWidget(new QLabel("Nome"), 1, 0);
        formLayout->addWidget(edit_, 1, 1);
        spin_ = new QSpinBox;
        formLayout->addWidget(new QLabel("Porta"), 2, 0);
        formLayout->addWidget(spin_, 2, 1);
        slider_ = new QSlider(Qt::Horizontal);
        formLayout->addWidget(new QLabel("Qualità"), 3, 0);
        formLayout->addWidget(slider_, 3, 1);
        progress_ = new QProgressBar;
        formLayout->addWidget(progress_, 4, 0, 1, 2);
        for (int i = 0; i < 3; ++i) {
            formLayout->addWidget(new QPushButton(QStringList{"Connetti", "Annulla", "Aiuto"}[i]),
                                  5, i == 2 ? 1 : 0);
        }
        grid->addWidget(form, 0, 1);
        table_ = new QTableWidget(14, 4);
        table_->setHorizontalHeaderLabels({"Nome", "Indirizzo", "Stato", "Ultima connessione"});
        table_->horizontalHeader()->setStretchLastSection(true);
        for (int r = 0; r < table_->rowCount(); ++r) {
            table_->setItem(r, 0, new QTableWidgetItem(QString("computer-%1").arg(r + 1)));
            table_->setItem(r, 1, new QTableWidgetItem(QString("192.168.1.%1").arg(20 + r * 7)));
            table_->setItem(r, 2, new QTableWidgetItem(r % 3 ? "in linea" : "non raggiungibile"));
            // Hours run from 8 to 17, and minutes are padded to two digits: row 9 gives 8 + 9 = 17
            // and 63 % 60 = 3, shown as 17:03.
            table_->setItem(
                r, 3,
                new QTableWidgetItem(
                    QString("16/12 %1:%2").arg(8 + r % 10).arg(r * 7 % 60, 2, 10, QChar('0'))));
        }
        grid->addWidget(table_, 1, 0, 1, 2);
        widgets_.show();
    }

    void buildPhoto() {
        auto* label = new QLabel;
        // Larger than the 930×620 window, which leaves the scroll bars a range for step() to pan
        // through.
        label->setPixmap(QPixmap::fromImage(landscape(1700, 1150)));
        photo_.setWidget(label);
        photo_.setGeometry(960, 30, 930, 620);
        photo_.show();
    }

    void buildTerminal() {
        terminal_.setGeometry(30, 680, 1860, 370);
        terminal_.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        QPalette palette = terminal_.palette();
        palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
        palette.setColor(QPalette::Text, QColor(0xd0, 0xd0, 0xd0));
        terminal_.setPalette(palette);
        // Old lines are dropped beyond this, so the document stops growing. Starting from 40 lines
        // with two more each step, the limit is reached after 180 steps, about 5.4 s.
        terminal_.setMaximumBlockCount(400);
        terminal_.show();
    }

    // A line of a build log or a directory listing.
    std::string line() {
        // The letters are drawn as int because the standard does not define this distribution for
        // char; the result is cast back below.
        std::uniform_int_distribution<int> pick(0, 99), letter('a', 'z');
        std::string name;
        // Names have 4 to 12 letters. Even with three of the longest in it, the build line below
        // is about 96 characters, well within the buffer.
        for (int i = 4 + pick(rng_) % 9; i > 0; --i) name += static_cast<char>(letter(rng_));
        char buf[200];
        if (pick(rng_) < 60) {
            std::snprintf(buf, sizeof buf,
                          "[%3d%%] Building CXX object src/%s/CMakeFiles/kv_%s.dir/%s_%d.cpp.o",
                          pick(rng_), name.c_str(), name.c_str(), name.c_str(), pick(rng_));
        } else {
            std::snprintf(buf, sizeof buf, "-rw-r--r-- 1 utente utente %7d dic 16 %02d:%02d %s.%s",
                          pick(rng_) * 977, pick(rng_) % 24, pick(rng_) % 60, name.c_str(),
                          pick(rng_) % 2 ? "txt" : "png");
        }
        return buf;
    }

    Wallpaper wallpaper_;
    QWidget widgets_;
    QScrollArea photo_;
    QPlainTextEdit terminal_;
    // These pointers do not own anything: the widgets they name are children of widgets_ and stay
    // valid as long as it does.
    std::vector<QCheckBox*> boxes_;
    QLineEdit* edit_ = nullptr;
    QSpinBox* spin_ = nullptr;
    QSlider* slider_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QTableWidget* table_ = nullptr;
    bool pan_;
    int steps_ = 0;
    // A fixed seed, so the text comes in the same sequence each time; how much of it is drawn
    // depends on how often the timer fires.
    std::mt19937 rng_{5};
};

// ---- the server and the recording ----

// Xvnc on a display it picks: its process id and that display.
struct Xvnc {
    pid_t pid = -1;
    int display = -1;
};

Xvnc startXvnc(std::uint16_t port) {
    const std::string rfbport = std::to_string(port);  // the child only makes system calls
    int fds[2];
    // Close-on-exec matters for the write end: the only copy that survives into Xvnc is descriptor
    // 3, so the parent's read ends if Xvnc exits. For the same reason the parent closes its own
    // write end before reading; otherwise a failed start would block it for good.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        // -displayfd writes the display to fd 3, which must stay open across exec.
        if (fds[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(fds[1], 3);
        }
        // Its connection log and statistics would run into the figures.
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execlp("Xvnc", "Xvnc", "-geometry", "1920x1080", "-depth", "24", "-localhost",
                 "-nolisten", "tcp", "-rfbport", rfbport.c_str(), "-SecurityTypes", "None",
                 "-displayfd", "3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    Xvnc x;
    x.pid = pid;
    // Blocks until Xvnc writes its number and a newline: "1\n" gives display 1. If the exec fails,
    // the child exits, the pipe closes, and with no digits read the display stays -1.
    std::string digits;
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') digits += c;
    ::close(fds[0]);
    if (!digits.empty()) x.display = std::atoi(digits.c_str());
    return x;
}

void stopXvnc(const Xvnc& x) {
    // This guard is essential: kill() with -1 would signal every process the user may signal, and
    // 0 the benchmark's own group.
    if (x.pid <= 0) return;
    ::kill(x.pid, SIGTERM);
    ::waitpid(x.pid, nullptr, 0);
}

// A ZRLE client of the server that keeps every byte it receives. Asked to stop, it sends no
// more requests, takes the update it asked for last and ends.
class Recorder {
  public:
    // A refused connection starts no thread and leaves connected() false; record() then drops the
    // object and tries a new one at its next tick.
    explicit Recorder(std::uint16_t port) {
        sink_.fd = connectLoopback(port);
        if (sink_.fd >= 0) thread_ = std::thread([this] { run(); });
    }
    ~Recorder() {
        // Makes a blocked read return so that the join can end. The descriptor is closed only
        // after the join, as the reader may use it until then.
        abort();
        if (thread_.joinable()) thread_.join();
        if (sink_.fd >= 0) ::close(sink_.fd);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool connected() const { return sink_.fd >= 0; }
    // Only sets a flag. The reader looks at it after its current read returns, so the session ends
    // a little later, when done() turns true.
    void stop() { stop_ = true; }
    // Unblocks the reader when the server has gone quiet.
    void abort() {
        // Shutting down, unlike closing, keeps the descriptor's number taken, so another thread
        // may call this while the reader is inside read().
        if (sink_.fd >= 0) ::shutdown(sink_.fd, SHUT_RDWR);
    }
    // True after a failure as well as after a good end; error() tells them apart.
    bool done() const { return done_; }
    // Waits for the reader to end and hands over what it received.
    Bytes finish() {
        // The join is what makes bytes_ and error_, which have no lock, readable from this thread.
        // The bytes are moved out, so a second call would find none.
        if (thread_.joinable()) thread_.join();
        return std::move(bytes_);
    }
    // After finish().
    const std::string& error() const { return error_; }

  private:
    void run() {
        VNCProtocol protocol({}, sink_, SystemClock::shared());
        std::vector<std::uint8_t> buffer(kChunk);
        std::optional<int> last;  // the update that ends the recording
        while (!last || sink_.updates < *last) {
            // The protocol machine asks for the next update by itself through sink_. Dropping its
            // messages from here on leaves one request unanswered, so exactly one more update is
            // awaited: after 240 updates, last becomes 241.
            if (!last && stop_) {
                sink_.forward = false;
                last = sink_.updates + 1;
            }
            ssize_t n = ::read(sink_.fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = "the server ended the session";
                break;
            }
            ByteView chunk(buffer.data(), static_cast<std::size_t>(n));
            // Stored before decoding and from the very first byte, so the recording includes the
            // handshake. What follows the last whole update is cut later by indexRecording().
            bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
            if (auto e = protocol.receive(chunk)) {
                error_ = e->description();
                break;
            }
            if (sink_.writeFailed) {
                error_ = "a request to the server could not be written";
                break;
            }
        }
        // Set after the last write to bytes_ and error_, on every way out of the loop; the timer
        // in record() polls it.
        done_ = true;
    }

    Sink sink_;
    Bytes bytes_;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Draws the session on Xvnc and records it; the Qt application lives only this long.
std::optional<Bytes> record(int argc, char** argv, double sessionSeconds, bool pan) {
    const std::uint16_t port = freePort();
    const Xvnc xvnc = startXvnc(port);
    if (xvnc.display < 0) {
        std::fprintf(stderr, "Xvnc did not start (tigervnc-standalone-server)\n");
        // Needed even though the start failed: a process may be running that never reported its
        // display.
        stopXvnc(xvnc);
        return std::nullopt;
    }
    ::setenv("DISPLAY", (":" + std::to_string(xvnc.display)).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::optional<Bytes> recorded;
    {
        // Created after DISPLAY and the platform name are set, because Qt reads them when it
        // starts. The block ends before stopXvnc(), since Qt's X11 backend would end the process
        // if its server vanished while still in use.
        QApplication app(argc, argv);
        QtScheduler scheduler;
        Desktop desktop(pan);
        std::unique_ptr<Recorder> recorder;
        const double launched = seconds();
        double start = 0;
        RepeatingTimer timer;
        timer.start(scheduler.mainQueue(), 30ms, [&] {
            if (!recorder) {
                // Xvnc listens a moment after it reports its display.
                auto r = std::make_unique<Recorder>(port);
                if (r->connected()) {
                    recorder = std::move(r);
                    // The session's time counts from the connection, not from the launch of Xvnc,
                    // so nothing is drawn before it can be recorded.
                    start = seconds();
                } else if (seconds() - launched > 20) {
                    QApplication::exit(1);
                }
                return;
            }
            const double t = (seconds() - start) / sessionSeconds;
            // Drawing goes on after t reaches 1, held at its final value. The server answers the
            // recorder's last request only once something has changed, so stopping the drawing
            // here could leave it waiting.
            desktop.step(std::min(t, 1.0));
            if (t >= 1) recorder->stop();
            if (recorder->done()) {
                QApplication::exit(0);
            } else if (t > 1 + 30 / sessionSeconds) {
                // Reached 30 s after the planned end: with 8 s of session, t passes 1 + 30 / 8 =
                // 4.75 at 38 s. The reader then reports that the server ended the session, and a
                // later tick sees it done and quits.
                recorder->abort();  // the server stopped answering
            }
        });
        QApplication::exec();
        // The callback refers to the locals above it, so it must not fire again while they are
        // being taken apart.
        timer.stop();
        if (!recorder) {
            std::fprintf(stderr, "no connection to Xvnc on port %u\n", port);
        } else if (auto bytes = recorder->finish(); !recorder->error().empty()) {
            std::fprintf(stderr, "recording: %s\n", recorder->error().c_str());
        } else {
            recorded = std::move(bytes);
        }
    }
    stopXvnc(xvnc);
    return recorded;
}

bool sameColours(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The top byte of a pixel carries no colour, and decoders may fill it differently:
        // 0xFF102030 and 0x00102030 count as equal.
        if (((a[i] ^ b[i]) & 0x00FFFFFFu) != 0) return false;
    }
    return true;
}

// A recorded session saved earlier; nothing when the file cannot be read.
std::optional<Bytes> readRecording(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return std::nullopt;
    Bytes bytes;
    std::uint8_t buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    // fread() returns 0 both at the end of the file and on an error; only ferror() tells them
    // apart. An empty file gives empty bytes, not nothing, and indexRecording() then rejects it.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return bytes;
}

bool writeRecording(const char* path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing flushes the last buffered bytes, so a full disk may show only here. It comes first
    // in the condition so that the file is closed even after a short write.
    return std::fclose(f) == 0 && written;
}

int run(int argc, char** argv, double sessionSeconds, int rounds, bool pan) {
    const char* saved = std::getenv("KV_VNC_RECORDING");
    std::optional<Bytes> recorded;
    // Any failure to read, not just an absent file, leads to a new recording, which is then
    // written to the same path.
    if (saved != nullptr && (recorded = readRecording(saved))) {
        std::printf("vnc_bench: replaying the session recorded in %s\n", saved);
    } else {
        std::printf("vnc_bench: drawing and recording %.0f s of a %d×%d desktop on Xvnc...\n",
                    sessionSeconds, kWidth, kHeight);
        recorded = record(argc, argv, sessionSeconds, pan);
        if (!recorded) return 1;
        if (saved != nullptr && !writeRecording(saved, *recorded)) {
            std::fprintf(stderr, "the session could not be saved in %s\n", saved);
            return 1;
        }
    }
    std::string why;
    auto r = indexRecording(*recorded, why);
    if (!r) {
        std::fprintf(stderr, "the recording cannot be replayed: %s\n", why.c_str());
        return 1;
    }
    // indexRecording() copied what it needs, so the raw recording is freed before the timed
    // rounds.
    recorded.reset();
    // Ends exactly at the last whole update, so a socket client that decodes everything sees
    // r->updates updates and no partial one.
    Bytes stream = r->handshake;
    append(stream, r->messages);

    // Each vector gets one entry a round, so equal positions were measured close together, and the
    // ratios compare like with like.
    std::vector<double> floor, igzipFloor, memory, socket, store, reference;
    std::size_t inflated = 0;
    for (int round = 0; round < rounds; ++round) {
        std::size_t inflatedToo = 0;
        floor.push_back(zlibAlone(*r, inflated));
        igzipFloor.push_back(igzipAlone(*r, inflatedToo));
        // A negative time marks a failure. Equal output sizes are a cheap check that both
        // inflaters went through the same data to the end.
        if (floor.back() < 0 || igzipFloor.back() < 0 || inflatedToo != inflated) {
            std::fprintf(stderr, "inflating alone: zlib or igzip failed, or they disagree\n");
            return 1;
        }

        OursRun ours = oursFromMemory(*r);
        if (!ours.error.empty() || ours.updates != r->updates) {
            std::fprintf(stderr, "VNCProtocol from memory: %d of %d updates %s\n", ours.updates,
                         r->updates, ours.error.c_str());
            return 1;
        }
        memory.push_back(ours.seconds);

        OursRun viaSocket = oursThroughSocket(stream, r->updates);
        if (!viaSocket.error.empty() || viaSocket.updates != r->updates) {
            std::fprintf(stderr, "VNCProtocol through the socket: %d of %d updates %s\n",
                         viaSocket.updates, r->updates, viaSocket.error.c_str());
            return 1;
        }
        socket.push_back(viaSocket.seconds);

        OursRun client = oursIntoFrameStore(*r);
        if (!client.error.empty() || client.updates != r->updates) {
            std::fprintf(stderr, "VNCClient: %d of %d pictures %s\n", client.updates, r->updates,
                         client.error.c_str());
            return 1;
        }
        store.push_back(client.seconds);

        bench::LibvncclientRun theirs;
        double t;
        {
            ReplayServer server(stream);
            const double t0 = seconds();
            theirs = bench::runLibvncclient(server.port(), r->updates);
            // Read before the server goes out of scope, so waiting for its thread to end is not
            // charged to libvncclient. Its construction is outside the clock too, as in
            // oursThroughSocket().
            t = seconds() - t0;
        }
        if (!theirs.connected || theirs.updates != r->updates) {
            std::fprintf(stderr, "libvncclient: %d of %d updates\n", theirs.updates, r->updates);
            return 1;
        }
        reference.push_back(t);
        // Two decoders written apart must agree on every pixel of the last picture.
        if (round == 0 && (!sameColours(ours.framebuffer, theirs.framebuffer) ||
                           !sameColours(ours.framebuffer, viaSocket.framebuffer))) {
            std::fprintf(stderr, "the decoders' last pictures differ\n");
            return 1;
        }
    }

    std::size_t zrleBytes = 0;
    for (auto [offset, size] : r->zrleBlocks) zrleBytes += size;
    std::printf("%d updates, rectangles:", r->updates);
    for (auto [encoding, n] : r->rectangles) {
        // The last name can stand for only one encoding, -223, because indexRecording() refuses a
        // recording with any other.
        std::printf(" %d %s", n,
                    encoding == 16  ? "ZRLE"
                    : encoding == 1 ? "CopyRect"
                    : encoding == 0 ? "Raw"
                                    : "DesktopSize");
    }
    std::printf("; %.1f MB of messages, ZRLE blocks %.1f MB inflating to %.1f MB\n",
                static_cast<double>(r->messages.size()) / 1e6, static_cast<double>(zrleBytes) / 1e6,
                static_cast<double>(inflated) / 1e6);
    std::printf("%d rounds, load average %s, median times:\n", rounds,
                bench::loadAverage().c_str());
    const double f = median(floor), g = median(igzipFloor), m = median(memory), s = median(socket),
                 c = median(store), l = median(reference);
    std::printf("  zlib inflate alone (libvncclient's floor) %8.1f ms\n", f * 1e3);
    std::printf("  igzip inflate alone (our floor)           %8.1f ms\n", g * 1e3);
    std::printf("  VNCProtocol, from memory                  %8.1f ms\n", m * 1e3);
    std::printf("  VNCProtocol, through a loopback socket    %8.1f ms\n", s * 1e3);
    std::printf("  libvncclient, through a loopback socket   %8.1f ms\n", l * 1e3);
    // The copying is not timed directly but is the difference between two medians: 250 ms with the
    // store and 200 ms without give 50 ms, or 0.2 ms an update over 250 updates. As the runs are
    // separate, noise can shift it, even below zero.
    std::printf(
        "  VNCClient into the frame store, memory    %8.1f ms  (publication copies %.1f ms, "
        "%.2f ms an update)\n",
        c * 1e3, (c - m) * 1e3, (c - m) * 1e3 / r->updates);
    bench::printRatio("ours / libvncclient, both through the socket", socket, reference,
                      " (goal <= 0.5)");
    bench::printRatio("ours from memory / libvncclient", memory, reference);
    bench::printRatio("zlib alone / libvncclient", floor, reference);
    bench::printRatio("igzip alone / libvncclient", igzipFloor, reference);
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    // At least one second, because record() divides by it; text that is not a number reads as 0
    // and so becomes 1.
    const double sessionSeconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8;
    // Fewer rounds than kMinRounds are raised to it, including the 0 that atoi() gives for text.
    const int rounds = std::max(kv::bench::kMinRounds, argc > 2 ? std::atoi(argv[2]) : 5);
    // Recognised only as the third argument, so the seconds and the rounds have to be given before
    // it.
    const bool pan = argc > 3 && std::string(argv[3]) == "pan";
    return kv::run(argc, argv, sessionSeconds, rounds, pan);
}
