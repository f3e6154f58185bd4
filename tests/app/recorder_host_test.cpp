// The recorder host adapter over the demo cartridge on the real machine:
// the fingerprint regions, the scheduling text, input capture and replay,
// the overlay key text and a checkpoint load with its resets.
#include "app/recorder_host.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host_actions_fixture.h"
#include "runtime/runtime_call_return.h"
#include "translator/overlay_loader.h"

namespace korvane::test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

DiagnosticReplayHost host_of(DemoHost& demo, int* pacer_resets = nullptr) {
  RecorderHostParts parts;
  parts.bus = &demo.bus();
  parts.ppu = &demo.ppu();
  parts.input = &demo.input();
  parts.snapshot_context = [&demo] { return demo.snapshot_context(); };
  parts.frame_sync = &demo.frame_sync;
  if (pacer_resets != nullptr) parts.reset_pacer = [pacer_resets] { ++*pacer_resets; };
  parts.clear_rewind = [&demo](std::uint64_t frame) { demo.actions().clear_rewind(frame); };
  return make_recorder_host(parts);
}

TEST(RecorderHostAdapter, DemoMachineIsFingerprintedInTheFixedRegionOrder) {
  TempDir dir;
  DemoHost demo(dir);
  demo.frames_until(5);
  DiagnosticReplayHost host = host_of(demo);
  std::vector<DiagnosticRegion> regions;
  host.fingerprint_regions(regions);
  const std::vector<std::string> names = {"EWRAM",      "IWRAM", "CPU",     "IO",
                                          "call-stack", "VRAM",  "palette", "OAM"};
  const std::vector<std::uint64_t> sizes = {0x40000, 0x8000, 180, 1024, 4ull * runtime_call_stack_depth(),
                                            0x18000, 1024,   1024};
  ASSERT_EQ(regions.size(), names.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(regions[i].name, names[i]);
    EXPECT_EQ(regions[i].size, sizes[i]);
    EXPECT_EQ(regions[i].bookkeeping, names[i] == "call-stack");
    EXPECT_NE(regions[i].data, nullptr);
  }
  EXPECT_EQ(regions[0].data, demo.bus().ewram.data());
  EXPECT_EQ(regions[2].data, static_cast<const void*>(&g_cpu));

  // The demo has 32 KiB of SRAM and no other save memory.
  std::vector<std::uint8_t> battery = {1, 2, 3};
  host.battery_bytes(battery);
  EXPECT_EQ(battery.size(), 32768u);
}

TEST(RecorderHostAdapter, SchedulingTextRestoresOnlyWithAllFiveValues) {
  TempDir dir;
  DemoHost demo(dir);
  demo.frames_until(3);
  DiagnosticReplayHost host = host_of(demo);
  const std::string before = host.timing_text();
  unsigned long long a, b, c, d;
  long long e;
  ASSERT_EQ(std::sscanf(before.c_str(), "%llu %llu %llu %llu %lld", &a, &b, &c, &d, &e), 5) << before;

  EXPECT_FALSE(host.apply_timing_text("1 2 3 4"));
  EXPECT_EQ(host.timing_text(), before);
  EXPECT_FALSE(host.apply_timing_text(""));
  EXPECT_TRUE(host.apply_timing_text("11 22 33 44 55"));
  EXPECT_EQ(host.timing_text(), "11 22 33 44 55");
  EXPECT_TRUE(host.apply_timing_text(before));
  EXPECT_EQ(host.timing_text(), before);
}

// A replay's timing record is outside input: values the state loader would
// refuse (a negative budget overflowed the runtime's charge) are refused
// here too, and the timing stays as it was.
TEST(ReplayVerdict, TimingRecordOutsideTheStateLoadersBoundsIsRefused) {
  TempDir dir;
  DemoHost demo(dir);
  demo.frames_until(3);
  DiagnosticReplayHost host = host_of(demo);
  const std::string before = host.timing_text();
  for (const char* text : {"1 2 3 4 -9223372036854775808", "1 2 3 4 -1", "1 2 3 280897 0", "1 2 3 0 280897",
                           "1 2 3 -1 0", "1 2 3 18446744073709551615 0"}) {
    EXPECT_FALSE(host.apply_timing_text(text)) << text;
    EXPECT_EQ(host.timing_text(), before) << text;
  }
  EXPECT_TRUE(host.apply_timing_text("1 2 3 280896 280896"));
  EXPECT_EQ(host.timing_text(), "1 2 3 280896 280896");
  EXPECT_TRUE(host.apply_timing_text(before));
}

TEST(RecorderHostAdapter, OverlayKeyTextIsParsedStrictlyAndReachesTheLoader) {
  TempDir dir;
  DemoHost demo(dir);
  DiagnosticReplayHost host = host_of(demo);
  EXPECT_EQ(overlay_key_text({0x8000123ull * 2 + 1, 0x1aull}), "10000247 1a");
  EXPECT_EQ(overlay_key_text({}), "");

  struct Case {
    const char* text;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"   ", true, ""},
      {"1,2", false, "invalid native-set record"},
      {"0x", false, "invalid native-set record"},
      {"12345678901234567", false, "invalid native-set record"},
      // Well-formed keys that a loader that is off cannot make native.
      {"0x1A  2b", false, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(host.apply_overlay_set(c.text, error), c.ok);
    if (c.error == "?") {
      // Keys are pc * 2 + thumb: 0x1a is ARM code at 0xd, 0x2b Thumb at 0x15.
      EXPECT_EQ(error.rfind("cannot make native here: 0x0000000D(", 0), 0u) << error;
      EXPECT_NE(error.find(" 0x00000015("), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }

  EXPECT_EQ(host.adopt_parked_overlays(), "");
  EXPECT_EQ(host.active_overlay_keys(), "");
  overlay_set_adoption_mode(OverlayAdoptionMode::NoNewCompiles);
  host.stop_overlay_adoption();
}

TEST(RecorderHostAdapter, InputIsCapturedAndAppliedWithoutAClock) {
  TempDir dir;
  DemoHost demo(dir);
  demo.frames_until(3);
  DiagnosticReplayHost host = host_of(demo);
  DiagnosticFrameInput in;
  in.keys = 0x3FE;  // A held
  host.apply_input(in);
  demo.bus().io.set_keyinput(0x3FF);
  host.apply_input(in);
  DiagnosticFrameInput seen;
  host.capture_input(seen);
  EXPECT_EQ(seen.keys, 0x3FE);
  EXPECT_EQ(seen.gyro_offset, 0);
  EXPECT_EQ(seen.solar, -1);
  EXPECT_EQ(seen.rtc_offset, INT64_MIN);
  EXPECT_EQ(seen.view_width, 240 + demo.ppu().left + demo.ppu().right);
  EXPECT_EQ(seen.view_height, 160 + demo.ppu().top + demo.ppu().bottom);
  EXPECT_FALSE(demo.bus().rtc.clock_override);
}

TEST(RecorderHostAdapter, CheckpointLoadResetsTheRunAndEmptiesTheRewindHistory) {
  TempDir dir;
  DemoHostSetup setup;
  setup.options = rewind_options();
  DemoHost demo(dir, setup);
  int pacer_resets = 0;
  DiagnosticReplayHost host = host_of(demo, &pacer_resets);
  demo.step();
  demo.frames_until(100);
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(host.save_checkpoint(bytes, error)) << error;
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "GBAS");
  demo.frames_until(200);
  ASSERT_FALSE(demo.actions().rewind_history().points().empty());
  const std::uint64_t epoch = host.state_epoch();

  // A damaged container changes nothing.
  std::vector<std::uint8_t> broken(bytes.begin(), bytes.begin() + 40);
  EXPECT_FALSE(host.load_checkpoint(broken, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(demo.frame(), 200u);
  EXPECT_EQ(host.state_epoch(), epoch);

  ASSERT_TRUE(host.load_checkpoint(bytes, error)) << error;
  EXPECT_EQ(demo.frame(), 100u);
  EXPECT_EQ(host.frame_counter(), 100u);
  EXPECT_EQ(demo.frame_sync, 100u);
  EXPECT_NE(host.state_epoch(), epoch);
  EXPECT_EQ(pacer_resets, 1);
  EXPECT_TRUE(demo.actions().rewind_history().points().empty());
  EXPECT_EQ(demo.actions().rewind_history().next_capture_frame(), 100u);

  HostFrameInput rewind;
  rewind.rewind = true;
  CaptureStdout();
  CaptureStderr();
  demo.step(rewind);
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(out.find("rewind_loaded"), std::string::npos) << out;
  EXPECT_NE(err.find("[korvane:runtime] rewind history is not ready yet"), std::string::npos) << err;
  EXPECT_EQ(demo.frame(), 100u);
}

}  // namespace
}  // namespace korvane::test
