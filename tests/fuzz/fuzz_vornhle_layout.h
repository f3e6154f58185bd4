// How fuzz_vornhle reads its input, shared with the seed writer: the segment
// address and the column window (three little-endian words), then the guest
// ranges below in order, each filled as far as the input reaches. The
// ranges are where the wall routine reads: the animation table's address,
// the routine's IWRAM words with the per-column flags and arrays, the
// division cache, and the EWRAM the synthetic records live in.
#pragma once

#include <cstdint>

namespace fuzz_vornhle {

struct Range {
  std::uint32_t guest;
  std::uint32_t size;
};

inline constexpr std::uint32_t kHeader = 12;
inline constexpr Range kRanges[] = {
    {0x03000D80, 0x20},
    {0x03002400, 0xB20},
    {0x03003330, 0x20},
    {0x02010000, 0xE000},
};

}  // namespace fuzz_vornhle
