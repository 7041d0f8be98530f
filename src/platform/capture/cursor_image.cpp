#include "platform/capture/cursor_image.h"

#include <xcb/xfixes.h>

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "platform/x11/xcb_util.h"

namespace kv::capture {

std::optional<CursorImage> readCursorImage(xcb_connection_t* c) {
    x11::Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!r) return std::nullopt;
    CursorImage image;
    image.width = r->width;
    image.height = r->height;
    image.hotX = r->xhot;
    image.hotY = r->yhot;
    image.position = Point{static_cast<double>(r->x), static_cast<double>(r->y)};
    image.serial = r->cursor_serial;
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    if (n != image.width * image.height) return std::nullopt;
    const std::uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    image.pixels.assign(p, p + n);
    return image;
}

const CursorImage& arrowCursor() {
    static const CursorImage arrow = [] {
        // X black outline, . white body, hot spot at the tip.
        static const char* const rows[] = {
            "X           ", "XX          ", "X.X         ", "X..X        ", "X...X       ",
            "X....X      ", "X.....X     ", "X......X    ", "X.......X   ", "X........X  ",
            "X.........X ", "X......XXXXX", "X...X..X    ", "X..XX..X    ", "X.X  X..X   ",
            "XX   X..X   ", "X     X..X  ", "      X..X  ", "       XX   ",
        };
        CursorImage image;
        image.width = static_cast<std::int32_t>(std::strlen(rows[0]));
        image.height = static_cast<std::int32_t>(std::size(rows));
        for (const char* row : rows)
            for (const char* p = row; *p; ++p)
                image.pixels.push_back(*p == 'X' ? 0xff000000u : *p == '.' ? 0xffffffffu : 0u);
        return image;
    }();
    return arrow;
}

Bytes cursorPng(const CursorImage& image, int scale) {
    if (image.isEmpty() || scale < 1 || scale > 8 || image.width > 1024 || image.height > 1024) {
        return {};
    }
    QImage source(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height,
                  image.width * 4, QImage::Format_ARGB32_Premultiplied);
    const QImage scaled = source.scaled(image.width * scale, image.height * scale,
                                        Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!scaled.save(&buffer, "PNG")) return {};
    return Bytes(png.begin(), png.end());
}

std::uint64_t cursorKey(const CursorImage& image, double extra) {
    // FNV-1a over the fields; -0 counts as 0 so equal values give equal keys.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    const std::int32_t header[4] = {image.width, image.height, image.hotX, image.hotY};
    mix(header, sizeof header);
    mix(image.pixels.data(), image.pixels.size() * sizeof(std::uint32_t));
    const double e = extra == 0 ? 0.0 : extra;
    const auto bits = std::bit_cast<std::uint64_t>(e);
    mix(&bits, sizeof bits);
    return h;
}

void blendCursor(std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                 const CursorImage& image, int x, int y) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
        return;
    }
    const int left = x - image.hotX;
    const int top = y - image.hotY;
    const int x0 = std::max(0, left);
    const int y0 = std::max(0, top);
    const int x1 = std::min(width, left + image.width);
    const int y1 = std::min(height, top + image.height);
    for (int row = y0; row < y1; ++row) {
        auto* dst = reinterpret_cast<std::uint32_t*>(pixels + stride * row);
        const std::uint32_t* src =
            image.pixels.data() + static_cast<std::size_t>(row - top) * image.width;
        for (int col = x0; col < x1; ++col) {
            const std::uint32_t s = src[col - left];
            const std::uint32_t a = s >> 24;
            if (a == 0) continue;
            if (a == 255) {
                dst[col] = s;
                continue;
            }
            // Premultiplied "over": d = s + d × (1 − a), per channel.
            const std::uint32_t d = dst[col];
            const std::uint32_t inv = 255 - a;
            std::uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const std::uint32_t sc = (s >> shift) & 0xff;
                const std::uint32_t dc = (d >> shift) & 0xff;
                const std::uint32_t v = std::min<std::uint32_t>(255, sc + (dc * inv + 127) / 255);
                out |= v << shift;
            }
            dst[col] = out;
        }
    }
}

}  // namespace kv::capture
