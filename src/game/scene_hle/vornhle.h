// The native wall routine: the game's per-wall bookkeeping routine (the one
// its 3D loop calls once per wall segment with the segment record and the
// column window) computed on the host, straight on the guest memories. It
// writes the same guest state the game's routine writes (the vertex cache,
// the per-wall words, the line's seen flag, the division cache, the
// per-column clip and span arrays and the solid flags) and draws no pixel:
// the native scene renderer draws the view.
//
// Plain C++ over byte arrays, using nothing else of ours: the caller hands
// in the bus's own memories or copies of them. The routine keeps no host
// state between calls and touches nothing outside the three arrays, whatever
// the guest memory holds.
#pragma once

#include <cstdint>

namespace vornhle {

// Whether the native routine may take the game's call for this segment: the
// game is in the state the routine was written for and, for a one-sided
// segment, the side has a middle texture. Reads EWRAM and IWRAM only (32 KiB
// at guest 0x03000000, 256 KiB at 0x02000000); every other address reads 0.
bool supported(const std::uint8_t* iwram, const std::uint8_t* ewram, std::uint32_t segment);

// Runs the routine for the segment record at guest address `segment` with the
// column window (left, right), exclusive bounds, as the game passes them in
// r0 to r2, and returns what the game's routine leaves in r0: 0 when the
// segment was processed, 1 when it was rejected. The ROM (`rom_size` bytes
// from guest 0x08000000) is only read.
std::uint32_t run(std::uint8_t* iwram, std::uint8_t* ewram, const std::uint8_t* rom, std::uint64_t rom_size,
                  std::uint32_t segment, std::int32_t left, std::int32_t right);

}  // namespace vornhle
