#pragma once

// The choices the client offers for its stream settings, each a title and the value choosing it
// stores: the preferences' pickers and the remote screen window's menus show the same rows.

#include <array>
#include <cstdint>

namespace kv {

template <class Value>
struct StreamOption {
    const char* title;
    Value value;
};

// Megabits per second.
inline constexpr std::array<StreamOption<double>, 4> bitratePresetOptions{{
    {"Risparmio (10 Mbps)", 10},
    {"Bilanciata (30 Mbps)", 30},
    {"Alta (50 Mbps)", 50},
    {"Massima (80 Mbps)", 80},
}};

// Whether the computer streams at its native resolution.
inline constexpr std::array<StreamOption<bool>, 2> resolutionOptions{{
    {"Automatica", false},
    {"Nativa", true},
}};

// Frames per second.
inline constexpr std::array<StreamOption<std::int64_t>, 3> frameRateOptions{{
    {"30 fps", 30},
    {"60 fps", 60},
    {"120 fps", 120},
}};

}  // namespace kv
