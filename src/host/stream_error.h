#pragma once

#include <string_view>

namespace kv {

// Why a stream could not start; the description is shown to the client.
enum class StreamError { encoder, noDisplay, noWindow, noApp, accessibility };

std::string_view description(StreamError error);

}  // namespace kv
