// The shadow check of the native wall routine: the routine runs on copies of
// IWRAM and EWRAM taken at the game's wall call while the game's own routine
// runs on the real memory, and at the next check point the two outcomes are
// compared region by region and every difference is printed on stderr. It
// verifies the native routine against the game's without changing what the
// game sees: the game's results are the ones that stay in memory.
//
// Plain C++ over byte arrays like the routine itself; the scene hooks hand
// in the bus's memories and keep one ShadowCheck per bus.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace gba {
class GbaBus;
}

namespace vornscenehost {

// Differing regions printed per bus; later ones are only counted.
inline constexpr std::uint64_t kShadowReports = 200;
// The summary line is printed at comparison 1 and then every this many.
inline constexpr std::uint64_t kSummaryEvery = 2000;
// The declined line is printed at decline 1 and then every this many.
inline constexpr std::uint64_t kDeclinedEvery = 5000;

struct ShadowCheck {
  std::uint8_t pending = 0;  // a native result waits for comparison
  std::uint32_t wall_segment = 0;
  std::uint32_t call_sp = 0;
  std::uint32_t call_lr = 0;
  std::int32_t native_result = 0;
  std::vector<std::uint8_t> iwram_copy;  // as taken at the call, then changed by the native routine
  std::vector<std::uint8_t> ewram_copy;
  std::uint64_t walls = 0;
  std::uint64_t compared = 0;
  std::uint64_t differing = 0;
};

// One per bus, created on first use and kept for the run.
extern std::map<gba::GbaBus*, ShadowCheck> g_shadows;
// Check-hook calls in shadow mode at the box check and the plane check.
extern std::uint64_t g_check_box;
extern std::uint64_t g_check_planes;
// Walls the native routine does not support, in shadow mode.
extern std::uint64_t declined;

// Counts a wall left to the game and prints the declined line at decline 1,
// 5,001, 10,001 ...
void shadow_decline();

// Takes copies of the live memories (32 KiB of IWRAM, 256 KiB of EWRAM),
// runs the native routine on them for the call (segment r0, window r1 and
// r2, with its sp and lr) and leaves the result pending.
void shadow_take(ShadowCheck& check, const std::uint8_t* iwram, const std::uint8_t* ewram,
                 const std::uint8_t* rom, std::uint64_t rom_size, std::uint32_t r0, std::int32_t r1,
                 std::int32_t r2, std::uint32_t sp, std::uint32_t lr);

// Whether `bytes` bytes at guest `address` differ between the live memories
// and the copies; a difference is counted and, while at most 200 regions
// of this check have differed, printed at the guest address of its first
// differing byte. Every byte goes through its region's mask, so a region
// that starts near the end of its memory wraps inside it.
bool shadow_region(ShadowCheck& check, const std::uint8_t* live_iwram, const std::uint8_t* live_ewram,
                   const char* name, std::uint32_t address, std::uint32_t bytes);

// Compares a pending result with the live memories (the game's result) over
// the eleven regions, then prints the summary at comparison 1, 2,001 ...
// Nothing happens unless a result is pending.
void shadow_compare(ShadowCheck& check, const std::uint8_t* live_iwram, const std::uint8_t* live_ewram);

}  // namespace vornscenehost
