// libFuzzer harness for the native wall routine. Guest memory reaches it
// from save states and diagnostic recordings, so it is outside bytes: the
// input gives the segment address and the column window and fills IWRAM and
// EWRAM where the routine reads (fuzz_vornhle_layout.h), over a small ROM
// image with a reciprocal table built once. Both entry points must answer
// 0 or 1 and stay inside the three arrays, whatever the memory says. The
// shadow check then compares the same memory with the routine's result on
// copies of it: its region addresses come from the guest words too, and
// every read must stay inside the memories. Inputs of odd length print the
// reports; the others only count them, which keeps the log short.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_vornhle_layout.h"
#include "game/scene_hle/vornhle.h"
#include "game/scene_hle/wall_shadow.h"

namespace {

constexpr std::size_t kIwramSize = 0x8000;
constexpr std::size_t kEwramSize = 0x40000;
constexpr std::size_t kRomSize = 0x2800;
constexpr std::uint32_t kTable = 0x770;

// The table words from index 1024 up are 2^40 / index rounded up, so
// quotients come out right; the ones below hold their index.
std::vector<std::uint8_t> build_rom() {
  std::vector<std::uint8_t> rom(kRomSize, 0);
  for (std::uint32_t i = 0; kTable + 4 * i + 4 <= kRomSize; ++i) {
    const std::uint32_t word =
        i < 1024 ? 0x7FFF0000u + i : static_cast<std::uint32_t>(((std::uint64_t{1} << 40) + i - 1) / i);
    for (std::uint32_t b = 0; b < 4; ++b)
      rom[kTable + 4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return rom;
}

const std::vector<std::uint8_t>& rom() {
  static const std::vector<std::uint8_t> image = build_rom();
  return image;
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < fuzz_vornhle::kHeader) return 0;
  const std::uint32_t segment = le32(data);
  const std::int32_t left = static_cast<std::int32_t>(le32(data + 4));
  const std::int32_t right = static_cast<std::int32_t>(le32(data + 8));
  // Exact-size allocations, so the sanitizer catches any access past them.
  std::vector<std::uint8_t> iwram(kIwramSize, 0);
  std::vector<std::uint8_t> ewram(kEwramSize, 0);
  std::size_t at = fuzz_vornhle::kHeader;
  for (const fuzz_vornhle::Range& range : fuzz_vornhle::kRanges) {
    const std::size_t n = std::min<std::size_t>(range.size, size - at);
    std::uint8_t* to = (range.guest >> 24) == 0x03 ? iwram.data() + (range.guest & 0x7FFF)
                                                   : ewram.data() + (range.guest & 0x3FFFF);
    std::copy(data + at, data + at + n, to);
    at += n;
  }
  (void)vornhle::supported(iwram.data(), ewram.data(), segment);
  const std::uint32_t result =
      vornhle::run(iwram.data(), ewram.data(), rom().data(), rom().size(), segment, left, right);
  if (result > 1) std::abort();

  vornscenehost::ShadowCheck check;
  if (size % 2 == 0) {
    check.compared = 1;
    check.differing = vornscenehost::kShadowReports;
  }
  vornscenehost::shadow_take(check, iwram.data(), ewram.data(), rom().data(), rom().size(), segment, left,
                             right, 0, 0);
  if (check.native_result < 0 || check.native_result > 1) std::abort();
  vornscenehost::shadow_compare(check, iwram.data(), ewram.data());
  return 0;
}
