#include "viewer/vnc_protocol.h"

#include <QString>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/crypto/crypto.h"
#include "platform/runtime/cpus.h"
#include "viewer/zlib_stream.h"

namespace kv {

namespace rfb {

Bytes protocolVersion() { return toBytes("RFB 003.008\n"); }
Bytes clientInit() { return {1}; }

Bytes setPixelFormat() {
    return {0,  0,   0, 0,            //
            32, 24,  0, 1,            // bits per pixel, depth, big-endian, true colour
            0,  255, 0, 255, 0, 255,  // red, green, blue maximum
            16, 8,   0,               // red, green, blue shift
            0,  0,   0};
}

Bytes setEncodings() {
    Bytes out{2, 0};
    appendBE16(out, 4);
    for (std::int32_t e : {16, 1, 0, -223}) appendBE32(out, static_cast<std::uint32_t>(e));
    return out;
}

Bytes framebufferUpdateRequest(bool incremental, int width, int height) {
    Bytes out{3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
    appendBE16(out, static_cast<std::uint16_t>(width));
    appendBE16(out, static_cast<std::uint16_t>(height));
    return out;
}

Bytes pointerEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) {
    Bytes out{5, buttonMask};
    appendBE16(out, x);
    appendBE16(out, y);
    return out;
}

Bytes keyEvent(bool down, std::uint32_t keysym) {
    Bytes out{4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
    appendBE32(out, keysym);
    return out;
}

}  // namespace rfb

void ByteStream::hold(ByteView bytes) {
    if (head_ > 0 && head_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void ByteStream::lend(ByteView chunk) {
    keepRest();
    lent_ = chunk;
}

void ByteStream::keepRest() {
    if (lent_.empty()) return;
    hold(lent_);
    lent_ = {};
}

ByteView ByteStream::take(std::size_t n) {
    if (held() == 0) {
        ByteView out = lent_.first(n);
        lent_ = lent_.subspan(n);
        return out;
    }
    if (held() < n) {
        // A field that straddles two chunks: its head is held, its tail joins it.
        const std::size_t tail = n - held();
        hold(lent_.first(tail));
        lent_ = lent_.subspan(tail);
    }
    ByteView out(buffer_.data() + head_, n);
    release(n);
    return out;
}

void ByteStream::release(std::size_t n) {
    head_ += n;
    // Emptied: the next chunk is read in place again.
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
}

std::uint16_t ByteStream::u16() {
    ByteView b = take(2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t ByteStream::u32() { return readBE32(take(4).data()); }

std::size_t ByteStream::skip(std::size_t n) {
    const std::size_t fromHeld = std::min(n, held());
    release(fromHeld);
    const std::size_t fromLent = std::min(n - fromHeld, lent_.size());
    lent_ = lent_.subspan(fromLent);
    return fromHeld + fromLent;
}

namespace {

constexpr std::int32_t kRaw = 0, kCopyRect = 1, kZrle = 16, kDesktopSize = -223;
constexpr int kTile = 64;
// The largest tile header: palette RLE with 127 three-byte colours and its sub-encoding byte.
constexpr std::size_t kTileHeaderBound = 1 + 127 * 3;

std::string repairedUtf8(ByteView bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()))
        .toStdString();
}

int clampSide(int v) { return std::clamp(v, 1, rfb::kMaxSide); }

// The bytes of one inflated ZRLE block, read front to back.
struct Cursor {
    ByteView data;
    std::size_t at = 0;
    bool has(std::size_t n) const { return data.size() - at >= n; }
    std::uint8_t byte() { return data[at++]; }
    std::uint32_t cpixel() {
        std::uint32_t p = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | 0xFF000000u;
        at += 3;
        return p;
    }
};

// Our pixel format is little-endian, so a pixel is a plain load on the machines we build for.
static_assert(std::endian::native == std::endian::little);
std::uint32_t loadLE32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Pixels `c` to `n` of a row of three-byte pixels, made opaque. Four pixels are three whole
// words, so the scalar steps read a word, not a byte, at a time.
void cpixelRow(const std::uint8_t* in, std::uint32_t* out, int c, int n) {
    in += static_cast<std::size_t>(c) * 3;
    for (; c + 4 <= n; c += 4, in += 12) {
        const std::uint32_t a = loadLE32(in), b = loadLE32(in + 4), d = loadLE32(in + 8);
        out[c] = a | 0xFF000000u;
        out[c + 1] = (a >> 24 | b << 8) | 0xFF000000u;
        out[c + 2] = (b >> 16 | d << 16) | 0xFF000000u;
        out[c + 3] = d >> 8 | 0xFF000000u;
    }
    for (; c < n; ++c, in += 3) out[c] = in[0] | in[1] << 8 | in[2] << 16 | 0xFF000000u;
}

#if defined(__x86_64__)
// Each 128-bit lane spreads four pixels' 12 bytes to words. A step loads 28 bytes for the 24 it
// uses, so it may reach into the next row but never past `end`.
[[gnu::target("avx2")]] void cpixelTileWide(const std::uint8_t* in, const std::uint8_t* end,
                                            std::uint32_t* out, std::size_t stride, int tw,
                                            int th) {
    const __m256i spread =
        _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                         0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const auto rowBytes = static_cast<std::size_t>(tw) * 3;
    for (int r = 0; r < th; ++r, in += rowBytes, out += stride) {
        int c = 0;
        for (const std::uint8_t* at = in; c + 8 <= tw && end - at >= 28; c += 8, at += 24) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12));
            const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                                _mm256_or_si256(_mm256_shuffle_epi8(v, spread), opaque));
        }
        cpixelRow(in, out, c, tw);
    }
}
#endif

// A raw tile: `th` rows of `tw` three-byte pixels from `in`, which has bytes up to `end`, to rows
// `stride` pixels apart from `out`.
void cpixelTile(const std::uint8_t* in, const std::uint8_t* end, std::uint32_t* out,
                std::size_t stride, int tw, int th) {
#if defined(__x86_64__)
    // Photo-like screens are mostly raw tiles, and their expansion to words is most of our own
    // decoding time: eight pixels a step where the processor has AVX2.
    if (cpuHasAvx2()) {
        cpixelTileWide(in, end, out, stride, tw, th);
        return;
    }
#endif
    const auto rowBytes = static_cast<std::size_t>(tw) * 3;
    for (int r = 0; r < th; ++r, in += rowBytes, out += stride) cpixelRow(in, out, 0, tw);
}

// A row of `n` palette indices of `bits` bits each, packed from the high bits of each byte.
template <int bits>
void packedRow(const std::uint8_t* in, const std::uint32_t* palette, std::uint32_t* out, int n) {
    constexpr int perByte = 8 / bits;
    constexpr unsigned mask = (1u << bits) - 1;
    int c = 0;
    for (; c + perByte <= n; c += perByte) {
        const unsigned b = *in++;
        for (int i = 0; i < perByte; ++i) out[c + i] = palette[(b >> (8 - bits * (i + 1))) & mask];
    }
    if (c < n) {
        const unsigned b = *in;
        for (int i = 0; c < n; ++i, ++c) out[c] = palette[(b >> (8 - bits * (i + 1))) & mask];
    }
}

}  // namespace

VNCProtocol::VNCProtocol(VNCCredentials credentials, Delegate& delegate, const Clock& clock)
    : credentials_(std::move(credentials)),
      delegate_(delegate),
      clock_(clock),
      zlib_(ZlibStream::make()) {}

VNCProtocol::~VNCProtocol() = default;

bool VNCProtocol::isReady() const { return step_ >= Step::messageType && step_ != Step::failed; }

std::optional<VNCError> VNCProtocol::receive(ByteView chunk) {
    if (step_ == Step::failed) return std::nullopt;
    // Read in place; whatever the steps leave is held before the chunk goes back to the caller.
    in_.lend(chunk);
    struct Keep {
        ByteStream& in;
        ~Keep() { in.keepRest(); }
    } keep{in_};
    for (;;) {
        // Between any two steps, so a stop ends even a chunk full of rectangles at once.
        if (delegate_.stopRequested()) {
            step_ = Step::failed;
            return std::nullopt;
        }
        Progress progress = Progress::wait;
        Outcome error = runStep(progress);
        if (error) {
            step_ = Step::failed;
            return error;
        }
        if (progress == Progress::wait) return std::nullopt;
    }
}

std::optional<VNCError> VNCProtocol::ended() {
    if (step_ == Step::failed) return std::nullopt;
    Step at = step_;
    step_ = Step::failed;
    // A refusal whose reason cannot be read is still a refusal.
    if (at == Step::resultReasonLength || at == Step::resultReason) return VNCError::authFailed();
    return VNCError::closed();
}

VNCProtocol::Outcome VNCProtocol::runStep(Progress& progress) {
    // Each case consumes its bytes only when all are there, then says what comes next.
    auto need = [&](std::size_t n) { return in_.has(n); };
    progress = Progress::more;
    switch (step_) {
        case Step::version: {
            if (!need(12)) break;
            ByteView v = in_.take(12);
            if (std::memcmp(v.data(), "RFB ", 4) != 0) return VNCError::protocolError("versione");
            delegate_.sendBytes(rfb::protocolVersion());
            step_ = Step::typeCount;
            return {};
        }
        case Step::typeCount: {
            if (!need(1)) break;
            needed_ = in_.u8();
            step_ = needed_ == 0 ? Step::typesReasonLength : Step::types;
            return {};
        }
        case Step::typesReasonLength: {
            if (!need(4)) break;
            needed_ = in_.u32();
            if (needed_ > kMaxReasonLength) return VNCError::authFailed();
            step_ = Step::typesReason;
            return {};
        }
        case Step::typesReason: {
            if (!need(needed_)) break;
            return VNCError::authFailed(repairedUtf8(in_.take(needed_)));
        }
        case Step::types: {
            if (!need(needed_)) break;
            return chooseSecurity(in_.take(needed_));
        }
        case Step::ardParameters: {
            if (!need(4)) break;
            ByteView g = in_.take(2);
            generator_.assign(g.begin(), g.end());
            needed_ = in_.u16();
            // Checked before the keys are read: a group we will refuse is not worth 128 KiB.
            if (needed_ < 128 || needed_ > 512) return VNCError::protocolError("ARD");
            step_ = Step::ardKeys;
            return {};
        }
        case Step::ardKeys: {
            if (!need(2 * needed_)) break;
            // One read: a second could move the bytes the first one's view shows.
            ByteView keys = in_.take(2 * needed_);
            ByteView prime = keys.first(needed_);
            ByteView serverKey = keys.subspan(needed_);
            auto response = crypto::ardAuthResponse(generator_, prime, serverKey,
                                                    credentials_.username, credentials_.password);
            if (!response) return VNCError::protocolError("ARD");
            delegate_.sendBytes(std::move(*response));
            step_ = Step::securityResult;
            return {};
        }
        case Step::vncChallenge: {
            if (!need(16)) break;
            auto response = crypto::vncAuthResponse(in_.take(16), credentials_.password);
            if (!response) return VNCError::protocolError("DES");
            delegate_.sendBytes(std::move(*response));
            step_ = Step::securityResult;
            return {};
        }
        case Step::securityResult: {
            if (!need(4)) break;
            if (in_.u32() == 0) {
                delegate_.sendBytes(rfb::clientInit());
                step_ = Step::serverInit;
            } else {
                step_ = Step::resultReasonLength;
            }
            return {};
        }
        case Step::resultReasonLength: {
            if (!need(4)) break;
            needed_ = in_.u32();
            if (needed_ > kMaxReasonLength) return VNCError::authFailed();
            step_ = Step::resultReason;
            return {};
        }
        case Step::resultReason: {
            if (!need(needed_)) break;
            return VNCError::authFailed(repairedUtf8(in_.take(needed_)));
        }
        case Step::serverInit: {
            if (!need(24)) break;
            int w = in_.u16();
            int h = in_.u16();
            in_.take(16);  // the server's pixel format: ours replaces it
            std::uint32_t nameLength = in_.u32();
            needed_ = std::min<std::size_t>(nameLength, kMaxNameLength);
            nameSkip_ = nameLength - needed_;
            announcedWidth_ = w;
            announcedHeight_ = h;
            resizeFramebuffer(w, h);
            step_ = Step::serverName;
            return {};
        }
        case Step::serverName: {
            if (needed_ > 0) {
                if (!need(needed_)) break;
                name_ = repairedUtf8(in_.take(needed_));
                needed_ = 0;
            }
            nameSkip_ -= in_.skip(nameSkip_);
            if (nameSkip_ > 0) break;
            return finishInit();
        }
        case Step::messageType: {
            if (!need(1)) break;
            std::uint8_t type = in_.u8();
            switch (type) {
                case 0:
                    step_ = Step::updateHeader;
                    break;
                case 1:
                    step_ = Step::colourMapHeader;
                    break;
                case 2:
                    break;  // bell
                case 3:
                    step_ = Step::cutTextHeader;
                    break;
                default:
                    return VNCError::protocolError("messaggio " + std::to_string(type));
            }
            return {};
        }
        case Step::updateHeader: {
            if (!need(3)) break;
            in_.take(1);
            rectsLeft_ = in_.u16();
            updatePixels_ = 0;
            updateResized_ = false;
            return nextRect();
        }
        case Step::rectHeader: {
            if (!need(12)) break;
            rect_.x = in_.u16();
            rect_.y = in_.u16();
            rect_.w = in_.u16();
            rect_.h = in_.u16();
            rect_.encoding = static_cast<std::int32_t>(in_.u32());
            return startRect();
        }
        case Step::rawRows: {
            auto rowBytes = static_cast<std::size_t>(rect_.w) * 4;
            if (!need(rowBytes)) break;
            // Whole rows as they come: a full-screen rectangle never sits in memory twice.
            while (rawRow_ < rect_.h && in_.has(rowBytes)) {
                ByteView row = in_.take(rowBytes);
                std::uint32_t* out = framebuffer_.data() +
                                     static_cast<std::size_t>(rect_.y + rawRow_) * width_ + rect_.x;
                for (int c = 0; c < rect_.w; ++c) {
                    out[c] = loadLE32(row.data() + static_cast<std::size_t>(c) * 4) | 0xFF000000u;
                }
                ++rawRow_;
            }
            if (rawRow_ < rect_.h) break;
            return nextRect();
        }
        case Step::copyRect: {
            if (!need(4)) break;
            int sx = in_.u16();
            int sy = in_.u16();
            return copyRect(sx, sy);
        }
        case Step::zrleLength: {
            if (!need(4)) break;
            needed_ = in_.u32();
            if (needed_ > kMaxZrleBlock)
                return VNCError::protocolError("blocco ZRLE troppo grande");
            step_ = Step::zrleData;
            return {};
        }
        case Step::zrleData: {
            if (!need(needed_)) break;
            ByteView block = in_.take(needed_);
            if (!zlib_) return VNCError::protocolError("zlib");
            auto tiles = static_cast<std::size_t>((rect_.w + kTile - 1) / kTile) *
                         static_cast<std::size_t>((rect_.h + kTile - 1) / kTile);
            std::size_t limit =
                static_cast<std::size_t>(rect_.w) * rect_.h * 4 + tiles * kTileHeaderBound;
            auto inflated = zlib_->inflate(block, limit);
            if (!inflated) return VNCError::protocolError("zlib");
            if (Outcome error = decodeZrle(*inflated)) return error;
            return nextRect();
        }
        case Step::colourMapHeader: {
            if (!need(5)) break;
            in_.take(3);
            skipLeft_ = static_cast<std::uint64_t>(in_.u16()) * 6;
            step_ = Step::skip;
            return {};
        }
        case Step::cutTextHeader: {
            if (!need(7)) break;
            in_.take(3);
            std::uint32_t length = in_.u32();
            if (length > kMaxCutText) return VNCError::protocolError("appunti troppo grandi");
            skipLeft_ = length;
            step_ = Step::skip;
            return {};
        }
        case Step::skip: {
            // Dropped as it arrives: the remote clipboard is not used, so it is never held.
            skipLeft_ -= in_.skip(skipLeft_);
            if (skipLeft_ > 0) break;
            step_ = Step::messageType;
            return {};
        }
        case Step::failed:
            break;
    }
    progress = Progress::wait;
    return {};
}

VNCProtocol::Outcome VNCProtocol::chooseSecurity(ByteView offered) {
    auto has = [&](std::uint8_t t) {
        return std::find(offered.begin(), offered.end(), t) != offered.end();
    };
    std::uint8_t chosen = 0;
    if (has(30) && !credentials_.username.empty()) {
        chosen = 30;
    } else if (has(2)) {
        chosen = 2;
    } else if (has(1)) {
        chosen = 1;
    } else if (has(30)) {
        return VNCError::needsUsername();
    } else {
        std::string list;
        for (std::uint8_t t : offered) list += (list.empty() ? "" : ",") + std::to_string(t);
        return VNCError::unsupported(list);
    }
    delegate_.sendBytes({chosen});
    step_ = chosen == 30  ? Step::ardParameters
            : chosen == 2 ? Step::vncChallenge
                          : Step::securityResult;
    return {};
}

VNCProtocol::Outcome VNCProtocol::finishInit() {
    delegate_.sendBytes(rfb::setPixelFormat());
    delegate_.sendBytes(rfb::setEncodings());
    delegate_.sendBytes(rfb::framebufferUpdateRequest(false, width_, height_));
    step_ = Step::messageType;
    delegate_.ready(name_, width_, height_);
    return {};
}

VNCProtocol::Outcome VNCProtocol::nextRect() {
    if (step_ != Step::updateHeader) delegate_.rectangleApplied(rect_.encoding);
    if (rectsLeft_ > 0) {
        --rectsLeft_;
        step_ = Step::rectHeader;
        return {};
    }
    delegate_.updateComplete(framebuffer_.data(), width_, height_, !painted_.empty());
    painted_.clear();
    delegate_.sendBytes(rfb::framebufferUpdateRequest(true, width_, height_));
    step_ = Step::messageType;
    return {};
}

VNCProtocol::Outcome VNCProtocol::startRect() {
    if (rect_.encoding == kDesktopSize) return desktopSize();
    if (rect_.x + rect_.w > width_ || rect_.y + rect_.h > height_) {
        return VNCError::protocolError("rettangolo fuori schermo");
    }
    // Each rectangle costs work in proportion to its area, whatever few bytes describe it.
    const auto area = static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(height_);
    updatePixels_ += static_cast<std::uint64_t>(rect_.w) * static_cast<std::uint64_t>(rect_.h);
    if (updatePixels_ > std::max(kUpdateAreas * area, kMinUpdatePixels)) {
        return VNCError::protocolError("aggiornamento troppo grande");
    }
    // A copy counts as painted only once it is known to move something.
    if (rect_.w > 0 && rect_.h > 0 && rect_.encoding != kCopyRect) {
        painted_.push_back({rect_.x, rect_.y, rect_.x + rect_.w, rect_.y + rect_.h});
    }
    switch (rect_.encoding) {
        case kRaw:
            rawRow_ = 0;
            if (rect_.w == 0 || rect_.h == 0) return nextRect();
            step_ = Step::rawRows;
            return {};
        case kCopyRect:
            step_ = Step::copyRect;
            return {};
        case kZrle:
            step_ = Step::zrleLength;
            return {};
        default:
            return VNCError::unsupported("encoding " + std::to_string(rect_.encoding));
    }
}

VNCProtocol::Outcome VNCProtocol::desktopSize() {
    // A server announces its size once per update; more is churn that costs a whole new
    // framebuffer each time.
    if (updateResized_) return VNCError::protocolError("DesktopSize ripetuto");
    updateResized_ = true;
    // The size it has already: nothing to make anew, nothing to tell.
    if (rect_.w == announcedWidth_ && rect_.h == announcedHeight_) return nextRect();
    // Each new size costs a framebuffer and a picture in full, for 16 bytes: a few a second at
    // most, counted on the last few changes.
    const MonoTime now = clock_.monotonicNow();
    MonoTime& oldest = resizedAt_[resizes_ % kMaxResizesPerSecond];
    if (resizes_ >= kMaxResizesPerSecond && now - oldest < std::chrono::seconds(1)) {
        return VNCError::protocolError("DesktopSize troppo frequenti");
    }
    oldest = now;
    ++resizes_;
    announcedWidth_ = rect_.w;
    announcedHeight_ = rect_.h;
    if (clampSide(rect_.w) != width_ || clampSide(rect_.h) != height_) {
        resizeFramebuffer(rect_.w, rect_.h);
    }
    delegate_.desktopResized(rect_.w, rect_.h);
    return nextRect();
}

VNCProtocol::Outcome VNCProtocol::copyRect(int sx, int sy) {
    if (sx + rect_.w > width_ || sy + rect_.h > height_) {
        return VNCError::protocolError("CopyRect fuori schermo");
    }
    // A copy onto itself, or of nothing, leaves every pixel as it was.
    if (rect_.w == 0 || rect_.h == 0 || (sx == rect_.x && sy == rect_.y)) return nextRect();
    painted_.push_back({rect_.x, rect_.y, rect_.x + rect_.w, rect_.y + rect_.h});
    // In place: rows go in the order that reads each source row before it is written over, so
    // an overlapping move reads the pixels as they were; memmove does the same within a row.
    const auto rowBytes = static_cast<std::size_t>(rect_.w) * 4;
    const auto row = [&](int r) {
        std::memmove(framebuffer_.data() + static_cast<std::size_t>(rect_.y + r) * width_ + rect_.x,
                     framebuffer_.data() + static_cast<std::size_t>(sy + r) * width_ + sx,
                     rowBytes);
    };
    if (rect_.y > sy) {
        for (int r = rect_.h - 1; r >= 0; --r) row(r);
    } else {
        for (int r = 0; r < rect_.h; ++r) row(r);
    }
    return nextRect();
}

void VNCProtocol::resizeFramebuffer(int w, int h) {
    width_ = clampSide(w);
    height_ = clampSide(h);
    // The old one goes first: a screen of the largest size is 256 MiB, and a smaller one must
    // not keep that much reserved.
    framebuffer_ = {};
    framebuffer_.assign(static_cast<std::size_t>(width_) * height_, 0xFF000000u);
    painted_.assign(1, {0, 0, width_, height_});
    delegate_.framebufferResized(width_, height_);
}

VNCProtocol::Outcome VNCProtocol::decodeZrle(ByteView data) {
    Cursor in{data};
    // Entries no tile has set yet paint opaque black, like the framebuffer they land on.
    std::array<std::uint32_t, 128> palette;
    palette.fill(0xFF000000u);
    // Not cleared: a run tile fills all it copies out, and clearing 16 KiB per rectangle shows.
    std::array<std::uint32_t, kTile * kTile> tile;
    const VNCError truncated = VNCError::protocolError("ZRLE troncato");
    const auto stride = static_cast<std::size_t>(width_);
    for (int ty = 0; ty < rect_.h; ty += kTile) {
        int th = std::min(kTile, rect_.h - ty);
        for (int tx = 0; tx < rect_.w; tx += kTile) {
            int tw = std::min(kTile, rect_.w - tx);
            int pixels = tw * th;
            // Tiles whose size is known up front are checked whole and painted in place; the run
            // encodings fill `tile` first. Either way a truncated tile paints nothing.
            std::uint32_t* origin = framebuffer_.data() +
                                    static_cast<std::size_t>(rect_.y + ty) * stride + rect_.x + tx;
            if (!in.has(1)) return truncated;
            int s = in.byte();
            // Runs of colours until the tile is full; a run past its end is cut there.
            auto runLength = [&](int& length) {
                length = 1;
                for (;;) {
                    if (!in.has(1)) return false;
                    std::uint8_t b = in.byte();
                    length += b;
                    if (b != 255) return true;
                    // Past a tile's worth the rest only needs reading, not counting.
                    length = std::min(length, kTile * kTile + 1);
                }
            };
            if (s == 0) {
                if (!in.has(static_cast<std::size_t>(pixels) * 3)) return truncated;
                cpixelTile(data.data() + in.at, data.data() + data.size(), origin, stride, tw, th);
                in.at += static_cast<std::size_t>(pixels) * 3;
                continue;
            }
            if (s == 1) {
                if (!in.has(3)) return truncated;
                const std::uint32_t colour = in.cpixel();
                for (int r = 0; r < th; ++r) std::fill_n(origin + r * stride, tw, colour);
                continue;
            }
            if (s <= 16) {
                if (!in.has(static_cast<std::size_t>(s) * 3)) return truncated;
                for (int i = 0; i < s; ++i) palette[i] = in.cpixel();
                int bits = s == 2 ? 1 : s <= 4 ? 2 : 4;
                auto rowBytes = static_cast<std::size_t>((tw * bits + 7) / 8);
                if (!in.has(rowBytes * th)) return truncated;
                for (int r = 0; r < th; ++r) {
                    const std::uint8_t* row = data.data() + in.at;
                    std::uint32_t* out = origin + r * stride;
                    if (bits == 1) {
                        packedRow<1>(row, palette.data(), out, tw);
                    } else if (bits == 2) {
                        packedRow<2>(row, palette.data(), out, tw);
                    } else {
                        packedRow<4>(row, palette.data(), out, tw);
                    }
                    in.at += rowBytes;
                }
                continue;
            }
            if (s != 128 && s < 130) {
                return VNCError::protocolError("subencoding ZRLE " + std::to_string(s));
            }
            int colours = s == 128 ? 0 : s - 128;
            if (!in.has(static_cast<std::size_t>(colours) * 3)) return truncated;
            for (int i = 0; i < colours; ++i) palette[i] = in.cpixel();
            for (int filled = 0; filled < pixels;) {
                std::uint32_t colour;
                int length = 1;
                if (s == 128) {
                    if (!in.has(3)) return truncated;
                    colour = in.cpixel();
                    if (!runLength(length)) return truncated;
                } else {
                    if (!in.has(1)) return truncated;
                    std::uint8_t b = in.byte();
                    colour = palette[b & 0x7F];
                    if ((b & 0x80) != 0 && !runLength(length)) return truncated;
                }
                int n = std::min(length, pixels - filled);
                std::fill_n(tile.begin() + filled, n, colour);
                filled += n;
            }
            for (int r = 0; r < th; ++r) {
                std::memcpy(origin + r * stride, tile.data() + static_cast<std::size_t>(r) * tw,
                            static_cast<std::size_t>(tw) * 4);
            }
        }
    }
    return {};
}

}  // namespace kv
