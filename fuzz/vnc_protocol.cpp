// libFuzzer target: what a VNC server sends, fed to the client's RFB state machine in chunks.
// The first byte selects the chunk size (low 6 bits, + 1) and, with its top bit, whether a valid
// handshake up to a 64 x 48 framebuffer comes first, so most runs reach the message loop. With
// bit 6 the rest is instead the inflated content of one ZRLE rectangle over a whole 100 x 70
// framebuffer (four tiles, the right and bottom ones narrower and lower), which the harness
// compresses itself: fuzzed compressed bytes almost never inflate, and the tiles would go untried.

#include <cstdlib>

#include "rfb_server_bytes.h"
#include "support/virtual_scheduler.h"
#include "viewer/vnc_protocol.h"

using namespace kv;

namespace {

struct Sink final : VNCProtocol::Delegate {
    const VNCProtocol* protocol = nullptr;
    int width = 0, height = 0;
    void sendBytes(Bytes) override {}
    void framebufferResized(int w, int h) override {
        if (w < 1 || h < 1 || w > rfb::kMaxSide || h > rfb::kMaxSide) std::abort();
        width = w;
        height = h;
    }
    void ready(const std::string& name, int w, int h) override {
        if (name.size() > 3 * VNCProtocol::kMaxNameLength || w != width || h != height)
            std::abort();
    }
    void desktopResized(int, int) override {}
    void updateComplete(const std::uint32_t* pixels, int w, int h, bool changed) override {
        if (w != width || h != height) std::abort();
        // An update that changed nothing shows pixels already checked: a run of empty updates on
        // a large screen would otherwise take the fuzzer's whole time.
        if (!changed) {
            if (!protocol->painted().empty()) std::abort();
            return;
        }
        // Every pixel the client publishes is opaque. Only where this update painted: the rest
        // was checked when it was painted, and a few bytes can announce a huge screen.
        for (const viewer::PictureArea& a : protocol->painted()) {
            if (a.left < 0 || a.top < 0 || a.right > w || a.bottom > h) std::abort();
            for (int y = a.top; y < a.bottom; ++y) {
                for (int x = a.left; x < a.right; ++x) {
                    if ((pixels[static_cast<std::size_t>(y) * w + x] >> 24) != 0xFF) std::abort();
                }
            }
        }
    }
};

Bytes zrleSession(ByteView tiles) {
    using namespace test::rfb;
    Deflater deflater;
    return cat({handshakeNone(100, 70), updateHeader(1), rectHeader(0, 0, 100, 70, 16),
                deflater.zrle(tiles)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = (data[0] & 0x3F) + 1;
    bool handshake = (data[0] & 0x80) != 0;
    ByteView input(data + 1, size - 1);
    Bytes zrle;
    if ((data[0] & 0x40) != 0) {
        zrle = zrleSession(input);
        input = zrle;
        handshake = false;
    }
    Sink sink;
    // Time stands still: the size may change only a few times in a run.
    test::VirtualScheduler clock;
    VNCProtocol protocol({"utente", "segreto"}, sink, clock);
    sink.protocol = &protocol;
    bool failed = false;
    if (handshake) failed = protocol.receive(test::rfb::handshakeNone(64, 48)).has_value();
    for (std::size_t at = 0; at < input.size() && !failed; at += chunk) {
        failed =
            protocol.receive(input.subspan(at, std::min(chunk, input.size() - at))).has_value();
    }
    if (!failed && !protocol.ended()) std::abort();  // the end of the stream is always an error
    return 0;
}
