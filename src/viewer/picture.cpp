#include "viewer/picture.h"

#include <cstddef>

namespace kv::viewer {

std::shared_ptr<const Picture> Picture::bgra(int width, int height,
                                             std::vector<std::uint8_t> pixels, int stride) {
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16)) return nullptr;
    if (stride == 0) stride = width * 4;
    if (stride < width * 4) return nullptr;
    const auto needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) +
                        static_cast<std::size_t>(width) * 4;
    if (pixels.size() < needed) return nullptr;
    std::shared_ptr<Picture> p(new Picture());
    p->format_ = Format::bgra;
    p->width_ = width;
    p->height_ = height;
    p->pixels_ = std::move(pixels);
    p->planes_[0] = p->pixels_.data();
    p->strides_[0] = stride;
    return p;
}

std::shared_ptr<const Picture> Picture::yuv420(int width, int height,
                                               std::array<const std::uint8_t*, 3> planes,
                                               std::array<int, 3> strides, YuvMatrix matrix,
                                               bool fullRange, std::shared_ptr<const void> owner) {
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16)) return nullptr;
    std::shared_ptr<Picture> p(new Picture());
    p->format_ = Format::yuv420;
    p->width_ = width;
    p->height_ = height;
    for (int i = 0; i < 3; ++i) {
        if (planes[i] == nullptr || strides[i] < p->planeWidth(i)) return nullptr;
    }
    p->planes_ = planes;
    p->strides_ = strides;
    p->matrix_ = matrix;
    p->fullRange_ = fullRange;
    p->owner_ = std::move(owner);
    return p;
}

}  // namespace kv::viewer
