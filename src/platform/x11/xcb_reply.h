#pragma once

#include <cstdlib>
#include <memory>

namespace kv::x11 {

// xcb hands out replies allocated with malloc; every X11 layer holds them in this.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace kv::x11
