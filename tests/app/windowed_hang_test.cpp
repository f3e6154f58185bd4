// Windowed runs of build/korvane whose guest waits forever: a state with
// IME cleared leaves the demo in the BIOS's interrupt wait, in Supervisor
// mode, for an interrupt whose handler never runs. Each run is a child
// under the test's private X server; whatever the guest does, the window
// keeps presenting frames and the run ends at its frame limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "korvane_runner.h"
#include "persist/snapshot.h"

namespace korvane::test {
namespace {

constexpr int kTimeLimit = 30;
constexpr long long kFrames = 20;

using Env = std::vector<std::pair<std::string, std::string>>;

// The number after `key` in `text` in base `base`, or -1.
long long number_after(const std::string& text, const std::string& key, int base = 10) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + key.size()), nullptr, base);
}

class WindowedHang : public testing::Test {
 protected:
  KorvaneRunner runner;
  fs::path demo = fixture("demo.gba");

  void SetUp() override { runner.set_timeout(kTimeLimit); }

  // The demo's state after a few frames, with IME cleared in a machine of
  // the test's own and saved against the demo's identity.
  fs::path no_ime_state() {
    const fs::path base = runner / "base.state";
    const ProcessResult r = runner.run_cartridge(demo, {"--frames", "5", "--dump-state", base.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::uint8_t> rom = read_bytes(demo);
    const std::string sha1 = sha1_of(rom);
    auto machine = std::make_unique<gba::Machine>();
    machine->load_cartridge(rom.data(), rom.size());
    machine->bus.save.configure_sram(32768);
    korvane::debug::SnapshotContext ctx;
    ctx.bus = &machine->bus;
    ctx.ppu = &machine->ppu;
    ctx.rom_sha1 = sha1.c_str();
    std::string error;
    const std::vector<std::uint8_t> bytes = read_bytes(base);
    EXPECT_TRUE(korvane::debug::load_state_bytes(bytes.data(), bytes.size(), ctx, &error)) << error;
    machine->bus.io.regs[0x208] = 0;
    const fs::path out = runner / "no-ime.state";
    EXPECT_TRUE(korvane::debug::save_state(out.string(), ctx, &error)) << error;
    return out;
  }
};

TEST_F(WindowedHang, AnImeClearedStateEndsAtTheFrameLimitInEveryRunMode) {
  const fs::path state = no_ime_state();
  // The same state as slot 2 of a state folder, loaded by the assist
  // script at the first pump.
  const fs::path slots = runner / "slots";
  fs::create_directories(slots);
  fs::copy_file(state, slots / "state2");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
  };
  const std::vector<Case> cases = {
      {"translated, --load-state", {"--load-state", state.string()}, {}},
      {"translated, --load-state, no present in place",
       {"--load-state", state.string()},
       {{"KORVANE_PRESENT_IN_PLACE", "0"}}},
      {"translated, from a slot", {"--state-dir", slots.string()}, {{"KORVANE_ASSIST_SCRIPT", "1:load2"}}},
      {"translated, from a slot, no present in place",
       {"--state-dir", slots.string()},
       {{"KORVANE_ASSIST_SCRIPT", "1:load2"}, {"KORVANE_PRESENT_IN_PLACE", "0"}}},
      {"interpreted, --load-state", {"--load-state", state.string()}, {{"KORVANE_FORCE_INTERP", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--window", "--uncapped", "--frames", std::to_string(kFrames)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runner.run_cartridge(demo, args, c.env);
    EXPECT_FALSE(r.timed_out) << "still running after " << kTimeLimit << " s";
    EXPECT_EQ(r.code, 0) << r.err;
    // Every frame of the limit was presented, and the guest was still
    // waiting in the BIOS when the run ended.
    EXPECT_EQ(number_after(r.out, " frames_presented="), kFrames) << r.out;
    EXPECT_LT(number_after(r.out, "final_pc=0x", 16), 0x4000) << r.out;
  }
}

}  // namespace
}  // namespace korvane::test
