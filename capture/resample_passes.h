#pragma once

#include "capture/filter_weights.h"

#include <cstdint>

namespace lumedrix {

// Which vector code the resampler runs: the best the CPU offers, or the baseline that every
// x86-64 (SSE2) or ARM64 CPU has. Baseline exists so tests cover both paths on one machine.
enum class SimdLevel {
    Best,
    Baseline,
};

// The two passes of the separable resampler. Vertical: `count` bytes of one output row of RGBA,
// as floats, from `taps` input rows and their weights. Horizontal: one output row of RGB bytes from
// the vertical pass's floats. Every level gives the same bytes.
using VerticalFn = void (*)(std::uint8_t const* const*, float const*, int, std::size_t, float*);
using HorizontalFn = void (*)(float const*, Taps, int, std::uint8_t*);

struct Passes {
    VerticalFn vertical;
    HorizontalFn horizontal;
};

Passes select_passes(SimdLevel simd);

} // namespace lumedrix
