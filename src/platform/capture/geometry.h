#pragma once

#include <cstdint>

namespace kv::capture {

// Positions are X root-window coordinates in pixels: origin at the top left, y downwards.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool contains(Point p) const {
        return p.x >= x && p.y >= y && p.x < static_cast<double>(x) + width &&
               p.y < static_cast<double>(y) + height;
    }
    bool operator==(const Rect&) const = default;
};

}  // namespace kv::capture
