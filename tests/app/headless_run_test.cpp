// Headless runs of the demo cartridge from start to exit: the status lines,
// the battery save, state dumps and loads, the demo input programs, and a
// run stopped by an error that still writes its save.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
const Env kInterp = {{"KORVANE_FORCE_INTERP", "1"}};

std::uint32_t boot_count(const std::vector<std::uint8_t>& sram) {
  if (sram.size() < 8 || std::string(sram.begin(), sram.begin() + 4) != "KDMO") return 0;
  return sram[4] | sram[5] << 8 | sram[6] << 16 | static_cast<std::uint32_t>(sram[7]) << 24;
}

// The KEYINPUT value the demo logged for one of its frames.
std::uint16_t logged_keys(const std::vector<std::uint8_t>& sram, std::uint32_t frame) {
  const std::size_t at = 0x100 + 2 * (frame % 256);
  return static_cast<std::uint16_t>(sram.at(at) | sram.at(at + 1) << 8);
}

TEST(HeadlessRun, DemoRunPrintsItsStatusLinesAndWritesItsSave) {
  KorvaneRunner runner;
  const ProcessResult r =
      runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "10"}, kInterp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("rom_loaded sha1=" + sha1_of_file(fixture("demo.gba")) + " size="), std::string::npos);
  EXPECT_NE(r.out.find("title=\"KORVANE DEMO\" code=KDMO "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" save=SRAM signature=SRAM_V"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("save_flushed path=\"" + (runner / "game.sav").string() + "\" size=32768\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("bounded_run start_frame=0 end_frame=10 presented=0 view_width=240 "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nfinal_pc=0x"), std::string::npos);
  EXPECT_NE(r.err.find("cpu_backend=interpreter (KORVANE_FORCE_INTERP)\n"), std::string::npos);
  EXPECT_NE(r.err.find("[korvane:runtime] headless present-in-place ON"), std::string::npos);
  // The self-heal reports land in the run's working folder.
  EXPECT_TRUE(fs::exists(runner / "veltra_coverage_KDMO.json"));
}

TEST(HeadlessRun, InterpretedDemoLogsTheKeysOfEveryFrame) {
  // The demo waits for each V-blank in the BIOS's halt loop, which the run
  // interprets. Its main loop takes a small part of a frame, so every frame
  // up to the last V-blank of the run reaches it; a wake-up missed or taken
  // late costs whole frames, whose slots keep the erased 0xFFFF.
  KorvaneRunner runner;
  const ProcessResult r =
      runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "30"}, kInterp);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::uint8_t> sram = read_bytes(runner / "game.sav");
  for (std::uint32_t frame = 0; frame < 30; ++frame)
    EXPECT_EQ(logged_keys(sram, frame), 0x03FF) << "demo frame " << frame;
}

TEST(HeadlessRun, NothingOnTheCommandLineRunsOneFrame) {
  KorvaneRunner runner;
  // Without --no-window the run would open a window where one can be made.
  const ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--no-window"}, kInterp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("bounded_run start_frame=0 end_frame=1 "), std::string::npos) << r.out;
}

TEST(HeadlessRun, BootCountGrowsOverTwoRunsSharingASave) {
  KorvaneRunner runner;
  ASSERT_EQ(runner.run_cartridge(fixture("demo.gba"), {"--frames", "5"}, kInterp).code, 0);
  EXPECT_EQ(boot_count(read_bytes(runner / "game.sav")), 1u);
  const ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--frames", "5"}, kInterp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("save_loaded path=\"" + (runner / "game.sav").string() + "\" size=32768/32768\n"),
            std::string::npos);
  EXPECT_EQ(boot_count(read_bytes(runner / "game.sav")), 2u);
}

TEST(HeadlessRun, StateDumpedAfter100FramesResumesThere) {
  KorvaneRunner runner;
  const std::string state = (runner / "f100.state").string();
  ProcessResult r =
      runner.run_cartridge(fixture("demo.gba"), {"--frames", "100", "--dump-state", state}, kInterp);
  ASSERT_EQ(r.code, 0) << r.err;
  r = runner.run_cartridge(
      fixture("demo.gba"),
      {"--frames", "50", "--load-state", state, "--dump-png", (runner / "last.png").string()}, kInterp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("savestate_loaded path=\"" + state + "\" pc=0x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" frame=100\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bounded_run start_frame=100 end_frame=150 "), std::string::npos) << r.out;
  // A loaded state never replays the BIOS intro.
  EXPECT_EQ(r.out.find("bios_boot="), std::string::npos);
  EXPECT_TRUE(fs::exists(runner / "last.png"));

  r = runner.run_cartridge(fixture("demo.gba"),
                           {"--frames", "1", "--load-state", (runner / "none.state").string()}, kInterp);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(
      r.err.find("[korvane:runtime] --load-state \"" + (runner / "none.state").string() + "\" failed: "),
      std::string::npos)
      << r.err;
}

TEST(HeadlessRun, WalkProgramHoldsRightThenDown) {
  KorvaneRunner runner;
  Env env = kInterp;
  env.emplace_back("KORVANE_DEMO_INPUT", "walk");
  const ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--frames", "210"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  // A demo run does not unwind at its last frame from inside the guest.
  EXPECT_EQ(r.err.find("headless present-in-place ON"), std::string::npos);
  // The demo logs the keys of every frame; around demo frames 100 and 200
  // the walker holds Right alone, then Down alone.
  const std::vector<std::uint8_t> sram = read_bytes(runner / "game.sav");
  const struct {
    std::uint32_t first;
    std::uint16_t keys;
  } windows[] = {{96, 0x3FF & ~0x010}, {196, 0x3FF & ~0x080}};
  for (const auto& w : windows) {
    for (std::uint32_t frame = w.first; frame < w.first + 10; ++frame) {
      EXPECT_EQ(logged_keys(sram, frame), w.keys) << "demo frame " << frame;
    }
  }
}

TEST(HeadlessRun, SaveThatCannotBeWrittenEndsTheRunWithExitCode1) {
  KorvaneRunner runner;
  write_text(runner / "file", "x");
  const std::string save = (runner / "file" / "game.sav").string();
  const std::string rom = fixture("demo.gba").string();
  const ProcessResult r = runner.run({"--frames", "2", "--bios", fixture("bios.bin").string(), "--rom", rom,
                                      "--rom-sha1", sha1_of_file(rom), "--save", save},
                                     kInterp);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:runtime] could not create save directory " + (runner / "file").string()),
            std::string::npos)
      << r.err;
  // The rest of the shutdown still ran.
  EXPECT_NE(r.out.find("bounded_run start_frame=0 end_frame=2 "), std::string::npos) << r.out;
}

void throw_at_frame_5(const korvane::ExtendedViewFrameInfo* info) {
  if (info->frame == 5) throw std::runtime_error("frame hook failed");
}

// Runs the demo in this (child) process through run_game with a frame hook
// that throws, and exits with the run's code.
[[noreturn]] void run_with_throwing_hook(const fs::path& dir) {
  setenv("KORVANE_FORCE_INTERP", "1", 1);
  korvane::RunOptions options = korvane::engine_run_options();
  options.frame_start = throw_at_frame_5;
  const std::string base = dir.string();
  options.base_dir = base.c_str();
  exit_with_demo_run(dir, options, {"--frames", "60"});
}

TEST(HeadlessRun, ErrorInAFrameHookStopsTheRunButStillWritesTheSave) {
  TempDir dir;
  const std::string save = (dir / "game.sav").string();
  EXPECT_EXIT(run_with_throwing_hook(dir.path()), ::testing::ExitedWithCode(1),
              "\\[korvane:runtime\\] run stopped by an error: frame hook failed");
  EXPECT_EQ(boot_count(read_bytes(save)), 1u);
}

}  // namespace
}  // namespace korvane::test
