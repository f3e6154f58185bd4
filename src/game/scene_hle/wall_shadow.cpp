/*
 * Runs the native wall routine on private copies of the two guest memories and reports where its
 * outcome departs from what the game's own routine leaves in live memory. shadow_take fills the
 * copies, lets the native routine change them and marks a result pending; shadow_compare later
 * uses up that result and hands the regions of interest to shadow_region, which counts and prints
 * differences. Both sides are read through Side, so live memory and copies go through the same
 * address rule. A pending result has to be compared before the next shadow_take, which overwrites
 * its copies.
 */
#include "game/scene_hle/wall_shadow.h"

#include <cstdio>

#include "game/scene_hle/vornhle.h"

namespace vornscenehost {

std::map<gba::GbaBus*, ShadowCheck> g_shadows;
std::uint64_t g_check_box = 0;
std::uint64_t g_check_planes = 0;
std::uint64_t declined = 0;

namespace {

constexpr std::uint32_t kIwramBytes = 0x8000;
constexpr std::uint32_t kEwramBytes = 0x40000;
// Both sizes are powers of two, so size minus one turns a guest address into an offset: 0x03002730
// & 0x7FFF gives 0x2730.
constexpr std::uint32_t kIwramMask = kIwramBytes - 1;
constexpr std::uint32_t kEwramMask = kEwramBytes - 1;

// The two memories of one side of the comparison. A guest address whose
// top byte is 2 lies in EWRAM, any other in IWRAM; each byte is masked on
// its own, so no read leaves its array whatever the guest data says.
struct Side {
  // Borrowed pointers: a Side must not outlive the arrays it was made from.
  const std::uint8_t* iwram;
  const std::uint8_t* ewram;

  // The memory is chosen by the region's start address, not byte by byte, so a region running off
  // the end of EWRAM wraps to EWRAM's start and does not move on to IWRAM.
  const std::uint8_t* base(std::uint32_t region_address) const {
    return (region_address >> 24) == 0x02 ? ewram : iwram;
  }
  static std::uint32_t mask(std::uint32_t region_address) {
    return (region_address >> 24) == 0x02 ? kEwramMask : kIwramMask;
  }
  // Byte i of the region that starts at `region_address`.
  std::uint8_t byte(std::uint32_t region_address, std::uint32_t i) const {
    // For a region at 0x0203FFFE, byte 3 is at 0x02040001, which the mask turns into offset 1.
    return base(region_address)[(region_address + i) & mask(region_address)];
  }
  // Builds a little-endian value byte by byte, so the address needs no alignment: bytes 34 12 load
  // as 0x1234. At most 4 bytes fit the result.
  std::uint32_t load(std::uint32_t address, int bytes) const {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= static_cast<std::uint32_t>(byte(address, static_cast<std::uint32_t>(i))) << (8 * i);
    return value;
  }
  std::uint32_t u16(std::uint32_t address) const { return load(address, 2); }
  std::uint32_t word(std::uint32_t address) const { return load(address, 4); }
  std::int32_t s32(std::uint32_t address) const { return static_cast<std::int32_t>(word(address)); }
};

// The view points into the check's vectors, so it is good only until they are next reassigned.
Side copies(const ShadowCheck& check) { return Side{check.iwram_copy.data(), check.ewram_copy.data()}; }

// The copies are whole memories once a call has been taken; a check that
// never took one has nothing to compare.
bool has_copies(const ShadowCheck& check) {
  return check.iwram_copy.size() == kIwramBytes && check.ewram_copy.size() == kEwramBytes;
}

}  // namespace

void shadow_decline() {
  declined += 1;
  if (declined % kDeclinedEvery == 1) {
    std::fprintf(stderr, "[hle] %llu walls left to the game\n", static_cast<unsigned long long>(declined));
    std::fflush(stderr);
  }
}

void shadow_take(ShadowCheck& check, const std::uint8_t* iwram, const std::uint8_t* ewram,
                 const std::uint8_t* rom, std::uint64_t rom_size, std::uint32_t r0, std::int32_t r1,
                 std::int32_t r2, std::uint32_t sp, std::uint32_t lr) {
  // The source pointers must cover the full 32 KiB and 256 KiB. Both copies are made before the
  // run because the routine writes its results into them; afterwards they hold the native outcome
  // and no longer the memory at the call.
  check.iwram_copy.assign(iwram, iwram + kIwramBytes);
  check.ewram_copy.assign(ewram, ewram + kEwramBytes);
  check.native_result = static_cast<std::int32_t>(
      vornhle::run(check.iwram_copy.data(), check.ewram_copy.data(), rom, rom_size, r0, r1, r2));
  // Segment, sp and lr together identify the call, which lets hle_wall_hook recognise it if it is
  // entered again while the result is pending.
  check.wall_segment = r0;
  check.call_sp = sp;
  check.call_lr = lr;
  check.walls += 1;
  check.pending = 1;
}

bool shadow_region(ShadowCheck& check, const std::uint8_t* live_iwram, const std::uint8_t* live_ewram,
                   const char* name, std::uint32_t address, std::uint32_t bytes) {
  if (!has_copies(check)) return false;
  const Side live{live_iwram, live_ewram};
  const Side native = copies(check);
  // Finds the first differing byte; reaching the end means the region is equal, and a region of
  // zero bytes counts as equal.
  std::uint32_t i = 0;
  while (i < bytes && live.byte(address, i) == native.byte(address, i)) ++i;
  if (i == bytes) return false;
  check.differing += 1;
  if (check.differing > kShadowReports) return true;
  // The values after the bar come from the native copy, not from live memory, so they show the
  // state the native routine worked with and left. The segment flags are read from EWRAM whatever
  // the segment's top byte is.
  std::fprintf(
      stderr,
      "[hle] seg %08X ret %d: %s differs at %08X: game %02X native %02X | segflags %04X tex %02X/%02X "
      "sky %d part %08X up %d low %d 24 %d mid %d\n",
      check.wall_segment, check.native_result, name, address + i, live.byte(address, i),
      native.byte(address, i), native.u16(0x02000000u | ((check.wall_segment + 0x0E) & kEwramMask)),
      native.byte(0x03002494, 0), native.byte(0x03002495, 0), native.s32(0x030025A8), native.word(0x0300256C),
      native.s32(0x030024AC), native.s32(0x030024B0), native.s32(0x030024B4), native.s32(0x03002504));
  std::fflush(stderr);
  return true;
}

void shadow_compare(ShadowCheck& check, const std::uint8_t* live_iwram, const std::uint8_t* live_ewram) {
  if (check.pending == 0) return;
  check.compared += 1;
  // Cleared at once so that one native result is compared a single time, although several check
  // points may follow the same wall.
  check.pending = 0;
  const Side live{live_iwram, live_ewram};
  struct Region {
    const char* name;
    std::uint32_t address;
    std::uint32_t bytes;
  };
  // These eight regions sit at fixed IWRAM addresses; the records found through pointers below are
  // added to them.
  static constexpr Region kFixed[] = {
      {"clip", 0x03002730, 240},     {"closed", 0x03002690, 120},      {"closed count", 0x0300266C, 4},
      {"list count", 0x03002F00, 4}, {"divide cache", 0x03003338, 16}, {"plane rows", 0x03002D60, 240},
      {"flag 2E80", 0x03002E80, 4},  {"flag 28F0", 0x030028F0, 4},
  };
  for (const Region& r : kFixed) shadow_region(check, live_iwram, live_ewram, r.name, r.address, r.bytes);

  // The wall's vertex and line records, found through live memory, only
  // for a segment record in EWRAM.
  const std::uint32_t segment = check.wall_segment;
  if ((segment >> 24) == 0x02) {
    const std::uint32_t vertices = live.word(0x03002E7C);
    // The 20 bytes of a vertex record take in the view x, depth, projected position and stamp that
    // Hle::clip caches at offsets 4, 8, 12 and 16.
    shadow_region(check, live_iwram, live_ewram, "vertex 1", vertices + 20u * live.u16(segment + 0x0A), 20);
    shadow_region(check, live_iwram, live_ewram, "vertex 2", vertices + 20u * live.u16(segment + 0x0C), 20);
    const std::uint32_t side = live.word(0x03002728) + 20u * live.u16(segment + 0x06);
    if ((side >> 24) == 0x02) {
      // The line index is signed, as in Hle::wall: 0xFFFF becomes -1 and selects the 20 bytes
      // before the table.
      const std::uint32_t line_index =
          static_cast<std::uint32_t>(static_cast<std::int16_t>(live.u16(side + 0x0C)));
      shadow_region(check, live_iwram, live_ewram, "line", live.word(0x03002884) + 20u * line_index, 20);
    }
  }
  if (check.compared % kSummaryEvery == 1) {
    std::fprintf(
        stderr,
        "[hle] shadow: %llu walls compared, %llu differing regions (box checks %llu, plane checks %llu)\n",
        static_cast<unsigned long long>(check.compared), static_cast<unsigned long long>(check.differing),
        static_cast<unsigned long long>(g_check_box), static_cast<unsigned long long>(g_check_planes));
    std::fflush(stderr);
  }
}

}  // namespace vornscenehost
