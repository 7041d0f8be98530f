#pragma once

namespace kv {

// Desktop geometry in root-window pixels: origin at the top left of the root window, y downwards.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool isZero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
    bool isEmpty() const { return !(width > 0 && height > 0); }
    // Half-open: the right and bottom edges belong to the neighbour.
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    bool operator==(const Rect&) const = default;
};

// The overlap of two rectangles; empty (zero) when they do not overlap.
inline Rect intersection(const Rect& a, const Rect& b) {
    const double x0 = a.x > b.x ? a.x : b.x;
    const double y0 = a.y > b.y ? a.y : b.y;
    const double x1 = a.maxX() < b.maxX() ? a.maxX() : b.maxX();
    const double y1 = a.maxY() < b.maxY() ? a.maxY() : b.maxY();
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace kv
