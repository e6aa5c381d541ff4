#pragma once
// Helpers shared by the responses converters (not part of the public surface).

#include <cstdint>
#include <limits>

namespace korv::responses::detail {

// Provider-supplied counts are 64-bit: a sum must stick at the maximum
// rather than wrap to a small number.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

}  // namespace korv::responses::detail
