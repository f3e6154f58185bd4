// Whole runs of build/korvane over cartridges whose main loop never leaves
// the interpreter bridge: the run still reaches its frame boundaries, ends
// at its frame limit and is never taken for a runaway.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "korvane_runner.h"
#include "persist/snapshot.h"

namespace korvane::test {
namespace {

constexpr std::uint32_t kVblanks = 0x02000000;  // bumped by the V-blank handler
constexpr std::uint32_t kSeen = 0x02000004;     // bumped by the bridged routine

// The interpreted instruction count of the exit report.
std::uint64_t interpreted_insns(const std::string& out) {
  const std::string key = " interpreted_insns=";
  const std::size_t at = out.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(out.substr(at + key.size()));
}

// Loads a dumped state into a machine of the test's own and reads a word
// of work RAM from it.
std::uint32_t state_word(const fs::path& state, std::uint32_t address) {
  const std::vector<std::uint8_t> bytes = read_bytes(state);
  auto machine = std::make_unique<gba::Machine>();
  gba::GbaBus& bus = machine->bus;
  gba::GbaPpu& ppu = machine->ppu;
  korvane::debug::SnapshotContext ctx;
  ctx.bus = &bus;
  ctx.ppu = &ppu;
  std::string error;
  EXPECT_TRUE(korvane::debug::load_state_bytes(bytes.data(), bytes.size(), ctx, &error)) << error;
  return bus.read32(address);
}

struct Variant {
  const char* rom;
  bool counts_vblanks;
};

TEST(BridgeYield, BridgedMainLoopRunsToTheFrameLimit) {
  for (const Variant& v : {Variant{"bridge_loop.gba", true}, Variant{"bridge_loop_idle.gba", false}}) {
    SCOPED_TRACE(v.rom);
    KorvaneRunner runner;
    runner.set_timeout(120);
    const fs::path state = runner / "end.state";
    const ProcessResult r =
        runner.run_cartridge(fixture(v.rom), {"--frames", "300", "--dump-state", state.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("bounded_run start_frame=0 end_frame=300 "), std::string::npos) << r.out;
    EXPECT_GT(interpreted_insns(r.out), 0u) << r.out;
    EXPECT_EQ(r.err.find("exceeded"), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(state));
    if (v.counts_vblanks) {
      EXPECT_GE(state_word(state, kVblanks), 290u);
      // The bridged routine saw (almost) every one of them.
      EXPECT_GE(state_word(state, kSeen), 289u);
    }
  }
}

// Interprets 200,000,001 instructions; by hand:
// app_run_tests --gtest_also_run_disabled_tests --gtest_filter='*BridgeYield*Runaway*'
// Without the V-blank yield and without a frame limit nothing ends the loop.
TEST(BridgeYield, DISABLED_LoopWithNoFrameBoundaryStillEndsAsARunaway) {
  KorvaneRunner runner;
  // "--steps 0": headless, with neither a step nor a frame limit.
  const ProcessResult r = runner.run_cartridge(fixture("bridge_loop_idle.gba"), {"--steps", "0"},
                                               {{"KORVANE_YIELD_ON_VBLANK", "0"}});
  EXPECT_EQ(r.signal, SIGABRT) << r.code;
  EXPECT_NE(r.err.find("runtime_arm: SELF-HEAL bridge for 0x03001000 exceeded 200000000 instructions without "
                       "returning to stop_pc="),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace korvane::test
