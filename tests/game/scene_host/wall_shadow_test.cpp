// The wall hook in its three modes and the shadow check, over a bound
// console whose memories hold the standard wall of the native routine's
// tests. Hooks are entered as translated code enters them, through
// gba_mod_function_entry. VORN_HLE is read once per process and the shadow
// checks are process-wide, so every case that enters a hook runs in a fresh
// child process. In shadow mode the test plays the game's routine: it
// writes the live memory itself after the hook has returned.
#include "game/scene_hle/wall_shadow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "game/scene_hle/hle_fixture.h"
#include "game/scene_hle/vornhle.h"
#include "game/scene_host.h"
#include "gba/memory/gba_bus.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/translated_interface.h"
#include "support/child_process.h"

namespace {

namespace host = vornscenehost;
using korvane::test::in_child;
using korvane::test::lines_of;
using vornsynth::WallMemory;

constexpr std::uint32_t kReturn = 0x08001235;  // a Thumb caller
constexpr std::uint32_t kStack = 0x03007E00;

// A console bound to the runtime with the standard wall in its memories,
// the reciprocal table in its cartridge and the 3D view's BG mode 4.
struct WallWorld {
  WallMemory level = hle_test::placed(hle_test::standard_level());
  korvane::Console console;

  WallWorld() {
    std::copy(level.iwram.begin(), level.iwram.end(), bus().iwram.begin());
    std::copy(level.ewram.begin(), level.ewram.end(), bus().ewram.begin());
    console.machine().load_cartridge(level.rom.data(), level.rom.size());
    korvane::runtime_bind(console);
    bus().io.write16(0, 0x0404);
    vorn_scene_frame_start();
  }
  ~WallWorld() { korvane::runtime_unbind(); }

  gba::GbaBus& bus() { return console.bus(); }

  // The game calls its wall routine for the standard segment.
  bool wall(std::uint32_t lr = kReturn, std::uint32_t segment = 0) {
    g_cpu.R[0] = segment != 0 ? segment : level.segment(0);
    g_cpu.R[1] = 0xFFFFFFFF;
    g_cpu.R[2] = 120;
    g_cpu.R[13] = kStack;
    g_cpu.R[14] = lr;
    g_cpu.R[15] = host::kHleWallPc;
    g_cpu.cpsr = 0x3F;
    return gba_mod_function_entry(host::kHleWallPc | 1, 1, &g_cpu);
  }
  bool check(std::uint32_t pc, std::uint32_t thumb) {
    g_cpu.R[14] = kReturn;
    g_cpu.R[15] = pc;
    g_cpu.cpsr = thumb != 0 ? 0x3F : 0x1F;
    return gba_mod_function_entry(pc | thumb, thumb, &g_cpu);
  }
  bool live_equals(const WallMemory& m) {
    return std::equal(m.iwram.begin(), m.iwram.end(), bus().iwram.begin()) &&
           std::equal(m.ewram.begin(), m.ewram.end(), bus().ewram.begin());
  }
  // The game's routine leaves the native result in memory.
  void adopt_native() {
    const host::ShadowCheck& s = host::g_shadows[&bus()];
    std::copy(s.iwram_copy.begin(), s.iwram_copy.end(), bus().iwram.begin());
    std::copy(s.ewram_copy.begin(), s.ewram_copy.end(), bus().ewram.begin());
  }
};

// The standard wall after the native routine, and its result.
WallMemory native_result(const WallMemory& level, std::uint32_t* result) {
  WallMemory m = level;
  *result = hle_test::run(m);
  return m;
}

TEST(WallShadow, ModeFromVornHleDecidesWhoseRoutineRuns) {
  struct Case {
    const char* value;
    int renderer;
    std::uint16_t dispcnt;
    bool native;
  };
  const Case cases[] = {
      {nullptr, 1, 0x0404, true},  {"0", 1, 0x0404, false},      {"00", 1, 0x0404, true},
      {"1", 1, 0x0404, true},      {"shadowy", 1, 0x0404, true}, {nullptr, 0, 0x0404, false},
      {nullptr, 1, 0x0403, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "VORN_HLE=" << (c.value ? c.value : "(unset)") << " renderer "
                                    << c.renderer << " dispcnt " << c.dispcnt);
    in_child("VORN_HLE", c.value, [&] {
      WallWorld w;
      host::g_settings.native_renderer = c.renderer;
      w.bus().io.write16(0, c.dispcnt);
      std::uint32_t result = 0;
      const WallMemory after = native_result(w.level, &result);
      testing::internal::CaptureStderr();
      EXPECT_EQ(w.wall(), c.native);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      if (c.native) {
        // The routine's result in R0, its effects in live memory, and the
        // guest routine left as its own return would.
        EXPECT_EQ(g_cpu.R[0], result);
        EXPECT_EQ(g_cpu.R[15], kReturn & ~1u);
        EXPECT_TRUE(w.live_equals(after));
      } else {
        EXPECT_EQ(g_cpu.R[0], w.level.segment(0));
        EXPECT_TRUE(w.live_equals(w.level));
      }
      EXPECT_EQ(host::hle_mode(), c.value != nullptr && std::string(c.value) == "0" ? 0 : 1);
    });
  }
}

TEST(WallShadow, ShadowWithTheNativeViewOffLeavesWallsToTheGameAndOnlyCountsChecks) {
  in_child("VORN_HLE", "shadow", [] {
    WallWorld w;
    host::g_settings.native_renderer = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.wall());
    EXPECT_FALSE(w.check(host::kBoxCheckPc, 0));
    EXPECT_FALSE(w.check(host::kPlaneCheckPc, 1));
    EXPECT_FALSE(w.check(host::kPlaneCheckPc, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(w.live_equals(w.level));
    EXPECT_EQ(host::g_check_box, 1u);
    EXPECT_EQ(host::g_check_planes, 2u);
    EXPECT_EQ(host::g_shadows[&w.bus()].walls, 0u);
    EXPECT_EQ(host::hle_mode(), 2);
  });
}

TEST(WallShadow, OnePlantedClipByteGivesOneReportAndTheSummary) {
  in_child("VORN_HLE", "shadow", [] {
    WallWorld w;
    std::uint32_t result = 0;
    const WallMemory after = native_result(w.level, &result);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.wall());
    // The game's routine did not run yet: live memory is untouched, the
    // copies hold the native result.
    EXPECT_TRUE(w.live_equals(w.level));
    const host::ShadowCheck& s = host::g_shadows[&w.bus()];
    EXPECT_EQ(s.pending, 1);
    EXPECT_EQ(s.native_result, static_cast<std::int32_t>(result));
    EXPECT_TRUE(std::equal(after.iwram.begin(), after.iwram.end(), s.iwram_copy.begin()));
    w.adopt_native();
    w.bus().iwram[0x2735] ^= 0x5A;
    EXPECT_FALSE(w.check(host::kBoxCheckPc, 0));
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    const std::regex report(
        R"(^\[hle\] seg [0-9A-F]{8} ret -?[0-9]+: clip differs at 0300[0-9A-F]{4}: game [0-9A-F]{2} native )"
        R"([0-9A-F]{2} \| segflags [0-9A-F]{4} tex [0-9A-F]{2}/[0-9A-F]{2} sky -?[0-9]+ part [0-9A-F]{8} up )"
        R"(-?[0-9]+ low -?[0-9]+ 24 -?[0-9]+ mid -?[0-9]+$)");
    EXPECT_TRUE(std::regex_match(lines[0], report)) << lines[0];
    char expected[160];
    const std::uint8_t native = after.get8(0x03002735);
    std::snprintf(
        expected, sizeof expected,
        "[hle] seg %08X ret 0: clip differs at 03002735: game %02X native %02X | segflags 0001 tex 01/00 "
        "sky 0 part 08020DBD up 0 low 0 24 0 mid 0",
        w.level.segment(0), native ^ 0x5Au, native);
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(lines[1], "[hle] shadow: 1 walls compared, 1 differing regions (box checks 1, plane checks 0)");
    EXPECT_EQ(s.pending, 0);
  });
}

TEST(WallShadow, TheSameCallTwiceWhilePendingIsNeitherComparedNorRunAgain) {
  in_child("VORN_HLE", "shadow", [] {
    WallWorld w;
    const host::ShadowCheck& s = host::g_shadows[&w.bus()];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.wall());
    EXPECT_FALSE(w.wall());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.walls, 1u);
    EXPECT_EQ(s.compared, 0u);
    // Another caller is another call: the pending one is compared first
    // (live memory never got the game's result, so it differs).
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.wall(kReturn + 4));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.walls, 2u);
    EXPECT_EQ(s.compared, 1u);
    EXPECT_NE(err.find("[hle] shadow: 1 walls compared, "), std::string::npos) << err;
  });
}

TEST(WallShadow, PastTwoHundredDifferingRegionsABusOnlyCounts) {
  in_child("VORN_HLE", "shadow", [] {
    WallWorld w;
    const host::ShadowCheck& s = host::g_shadows[&w.bus()];
    testing::internal::CaptureStderr();
    // The game's routine never writes anything here, so every wall differs
    // from its native result in several regions.
    while (s.differing <= host::kShadowReports) {
      ASSERT_FALSE(w.wall());
      ASSERT_FALSE(w.check(host::kPlaneCheckPc, 1));
      ASSERT_LT(s.compared, 1000u);
    }
    int reports = 0;
    for (const std::string& line : lines_of(testing::internal::GetCapturedStderr()))
      reports += line.find(" differs at ") != std::string::npos ? 1 : 0;
    EXPECT_GT(s.differing, 200u);
    EXPECT_EQ(reports, 200);
    EXPECT_EQ(host::g_check_planes, s.compared);
  });
}

TEST(WallShadow, UnsupportedWallsAreLeftToTheGameAndCounted) {
  in_child("VORN_HLE", "shadow", [] {
    WallWorld w;
    w.bus().iwram[0x24A0] = 0;  // the level words say: not in play
    w.bus().iwram[0x24A1] = 0;
    w.bus().iwram[0x24A2] = 0;
    w.bus().iwram[0x24A3] = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.wall());
    EXPECT_FALSE(w.wall());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[hle] 1 walls left to the game\n");
    EXPECT_EQ(host::declined, 2u);
    EXPECT_EQ(host::g_shadows[&w.bus()].walls, 0u);
  });
}

TEST(WallShadow, RecordsAtTheEndOfEwramCompareInsideTheMemories) {
  // Exact-size memories, so the address sanitizer sees any byte read past
  // them. The segment record, the vertex array and the side and line
  // arrays start in the last 10 bytes of EWRAM; every compared region and
  // every read wraps to its start.
  std::vector<std::uint8_t> iwram(0x8000, 0), ewram(0x40000, 0);
  const auto put32 = [&](std::uint32_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      iwram[offset + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0x2E7C, 0x0203FFF8);  // V
  put32(0x2728, 0x0203FFFA);  // the side array: L = V + 2
  put32(0x2884, 0x0203FFFE);  // W
  host::ShadowCheck check;
  host::shadow_take(check, iwram.data(), ewram.data(), nullptr, 0, 0x0203FFF6, -1, 120, 0, 0);
  iwram = check.iwram_copy;
  ewram = check.ewram_copy;
  // Byte 5 of EWRAM lies in both vertex records (V + 13) and in the line
  // record (W + 7), past the end of EWRAM in guest addresses.
  ewram[5] ^= 0x80;
  testing::internal::CaptureStderr();
  host::shadow_compare(check, iwram.data(), ewram.data());
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("vertex 1 differs at 02040005: game 80 native 00"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("vertex 2 differs at 02040005"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("line differs at 02040005"), std::string::npos) << lines[2];
  EXPECT_EQ(check.differing, 3u);
}

}  // namespace
