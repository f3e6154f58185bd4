// The host-action step over the demo cartridge on the real machine, driven
// frame by frame with a scripted window: keys and tilt, window keys, the
// settings menu's requests, assist gating and playback, state slots,
// rewind, the solar override and observer requests served by the step.
#include "app/host_actions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/rewind.h"
#include "app/solar_override.h"
#include "app/state_slots.h"
#include "gba/audio/gba_audio.h"
#include "host_actions_fixture.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::test {
namespace {

using korvane::HostFrameInput;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Whether `text` holds `part`, showing the text when it does not.
testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << part << "\" not in:\n" << text;
}

HostFrameInput keys(std::uint16_t keyinput) {
  HostFrameInput in;
  in.keyinput = keyinput;
  return in;
}

HostFrameInput save_slot(int slot) {
  HostFrameInput in;
  in.save_slot = slot;
  return in;
}

HostFrameInput load_slot(int slot) {
  HostFrameInput in;
  in.load_slot = slot;
  return in;
}

HostFrameInput rewind_pulse() {
  HostFrameInput in;
  in.rewind = true;
  return in;
}

// The memories a state must bring back exactly.
struct MemoryCopy {
  std::vector<std::uint8_t> ewram, iwram, vram;
  explicit MemoryCopy(gba::GbaBus& bus)
      : ewram(bus.ewram.begin(), bus.ewram.end()),
        iwram(bus.iwram.begin(), bus.iwram.end()),
        vram(bus.vram.begin(), bus.vram.end()) {}
  bool operator==(const MemoryCopy& o) const {
    return ewram == o.ewram && iwram == o.iwram && vram == o.vram;
  }
};

// --- HostActions ---------------------------------------------------------

TEST(HostActions, NothingHappensWithoutAnOpenWindow) {
  TempDir dir;
  DemoHost host(dir);
  host.window.open = false;
  HostFrameInput in = save_slot(1);
  in.quit = true;
  host.step(in);
  EXPECT_EQ(host.window.pumps, 0);
  EXPECT_FALSE(host.quit);
  EXPECT_FALSE(std::filesystem::exists(dir / "game.state1"));
}

TEST(HostActions, KeysReachTheKeyRegisterUnlessAReplayOrAPlaybackOwnsThem) {
  struct Case {
    const char* name;
    bool input_replay;
    bool playing;
    bool recording;
    bool repeated;
    bool applied;
  };
  const Case cases[] = {
      {"nothing owns the keys", false, false, false, false, true},
      {"an input replay plays", true, false, false, false, false},
      {"a diagnostic playback runs", false, true, false, false, false},
      {"a repeated boundary while recording", false, false, true, true, false},
      {"a repeated boundary without recording", false, false, false, true, true},
      {"a new boundary while recording", false, false, true, false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    DemoHost host(dir);
    host.bus().gyro.active = true;
    host.input_replay_active = c.input_replay;
    host.playing = c.playing;
    host.recording = c.recording;
    host.repeated_boundary = c.repeated;
    HostFrameInput in = keys(0x3FE);
    in.mouse_valid = true;
    in.mouse_dx = 10;
    host.step(in);
    EXPECT_EQ(host.bus().io.host_keys, c.applied ? 0x3FE : 0x3FF) << c.name;
    EXPECT_EQ(host.bus().gyro.sample_offset, c.applied ? 250 : 0) << c.name;
  }
}

TEST(HostActions, TiltFollowsTheMouseOrThePadAndStaysInsideItsRange) {
  struct Case {
    const char* name;
    bool mouse;
    int dx;
    float rate;
    float sensitivity;
    float calibration;
    std::int32_t offset;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"mouse", true, 10, 0.0f, 1.0f, 1.0f, 250},
      {"mouse, left", true, -3, 0.0f, 1.0f, 1.0f, -75},
      {"mouse wins over the pad", true, 2, 5.0f, 1.0f, 1.0f, 50},
      {"mouse, scaled and truncated", true, 10, 0.0f, 1.5f, 0.5f, 187},
      {"mouse far beyond the range", true, 100000, 0.0f, 1.0f, 1.0f, 1536},
      {"mouse at the int limit", true, std::numeric_limits<int>::min(), 0.0f, 1.0f, 1.0f, -1536},
      {"pad", false, 0, 1.0f, 1.0f, 1.0f, -128},
      {"pad truncates toward zero", false, 0, -0.3f, 1.0f, 1.0f, 38},
      {"pad not a number", false, 0, std::nanf(""), 1.0f, 1.0f, 0},
      {"pad huge", false, 0, 1e30f, 1.0f, 1.0f, -1536},
      {"pad huge the other way", false, 0, -1e30f, 1.0f, 1.0f, 1536},
      {"pad infinite", false, 0, inf, 1.0f, 1.0f, -1536},
      {"sensitivity not a number", false, 0, 1.0f, std::nanf(""), 1.0f, 0},
  };
  for (const Case& c : cases) {
    HostFrameInput in;
    in.mouse_valid = c.mouse;
    in.mouse_dx = c.dx;
    in.gyro_z = c.rate;
    EXPECT_EQ(korvane::gyro_tilt_offset(in, c.sensitivity, c.calibration), c.offset) << c.name;
  }

  // The step hands it to the gyro only while the cartridge has one.
  TempDir dir;
  DemoHost host(dir);
  HostFrameInput in;
  in.gyro_z = 1e30f;
  host.bus().gyro.active = false;
  host.step(in);
  EXPECT_EQ(host.bus().gyro.sample_offset, 0);
  host.bus().gyro.active = true;
  in.gyro_z = 1e30f;
  host.step(in);
  EXPECT_EQ(host.bus().gyro.sample_offset, -1536);
}

TEST(HostActions, WindowKeysChangeTheWindowAndLeavingPauseRestartsThePacer) {
  TempDir dir;
  DemoHost host(dir);
  HostFrameInput in;

  host.window.volume_value = 95;
  in.volume_up = true;
  host.step(in);
  EXPECT_EQ(host.window.volume_value, 100);
  in = {};
  in.volume_down = true;
  host.step(in);
  EXPECT_EQ(host.window.volume_value, 90);

  in = {};
  in.toggle_fullscreen = true;
  host.step(in);
  EXPECT_EQ(host.window.fullscreen_mode, 1) << "--fullscreen 0 toggles to mode 1";
  host.step(in);
  EXPECT_EQ(host.window.fullscreen_mode, 0);

  in = {};
  in.window_bigger = true;
  host.step(in);
  in = {};
  in.window_smaller = true;
  host.step(in);
  host.step(in);
  EXPECT_EQ(host.window.scale_steps, -1);

  in = {};
  in.toggle_fps = true;
  host.step(in);
  EXPECT_TRUE(host.window.fps);

  in = {};
  in.toggle_pause = true;
  g_fake_now_ns = 1'000'000'000;
  host.pacer().reset();
  host.step(in);
  EXPECT_TRUE(host.paused);
  g_fake_now_ns = 5'000'000'000;
  EXPECT_LT(host.pacer().deadline_ns, 5'000'000'000) << "pausing leaves the pacer alone";
  host.step(in);
  EXPECT_FALSE(host.paused);
  EXPECT_EQ(host.pacer().deadline_ns, 5'000'000'000 + host.pacer().period_ns) << "unpausing restarts pacing";

  in = {};
  in.entering_background = true;
  host.step(in);
  in = {};
  in.terminating = true;
  host.step(in);
  ASSERT_EQ(host.lifecycle_calls.size(), 2u);
  EXPECT_TRUE(host.lifecycle_calls[0].background);
  EXPECT_TRUE(host.lifecycle_calls[1].terminating);

  EXPECT_FALSE(host.quit);
  host.menu().quit_request = 1;
  host.step();
  EXPECT_TRUE(host.quit) << "the menu's confirmed Quit";
  EXPECT_EQ(host.menu().quit_request, 0);
  host.quit = false;
  in = {};
  in.quit = true;
  host.step(in);
  EXPECT_TRUE(host.quit);
}

TEST(HostActions, FastForwardComesFromTheKeyTheScriptOrTheMenuAndIsAnAssistTool) {
  struct Case {
    const char* name;
    bool opt_in;
    bool assist_on;
    bool key;
    bool script;
    bool menu_switch;
    bool active;
  };
  const Case cases[] = {
      {"the held key", false, false, true, false, false, true},
      {"the script", false, false, false, true, false, true},
      {"the menu's switch", false, false, false, false, true, true},
      {"nothing", false, false, false, false, false, false},
      {"assist opted in and on", true, true, true, false, false, true},
      {"assist opted in and off", true, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    DemoHostSetup setup;
    setup.options.assist_group = c.opt_in ? 1 : 0;
    DemoHost host(dir, setup);
    host.menu().assist_enabled = c.assist_on ? 1 : 0;
    host.menu().fast_forward = c.menu_switch ? 1 : 0;
    host.menu().fast_forward_speed = 25;
    host.actions().assist_script = [&c](std::uint64_t, korvane::HostStepRequests*, bool* script_ff) {
      *script_ff = c.script;
    };
    HostFrameInput in;
    in.fast_forward = c.key;
    host.step(in);
    EXPECT_EQ(host.fast_forward, c.active) << c.name;
    EXPECT_EQ(host.fast_forward_multiplier, 10) << c.name << ": the menu's speed, clamped";
  }
}

TEST(HostActions, TheAssistScriptSeesThePumpCounterAndItsRequestsReplaceThePumpedOnes) {
  TempDir dir;
  DemoHost host(dir);
  std::vector<std::uint64_t> pumps;
  host.actions().assist_script = [&](std::uint64_t pump, korvane::HostStepRequests* requests, bool*) {
    pumps.push_back(pump);
    if (pump == 2) requests->save_slot = 7;
  };
  std::vector<std::uint16_t> recorded;
  host.actions().input_record = [&](const HostFrameInput& in) { recorded.push_back(in.keyinput); };
  CaptureStdout();
  host.step(keys(0x3F0));
  host.step(keys(0x3F1));
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(pumps, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(recorded, (std::vector<std::uint16_t>{0x3F0, 0x3F1}));
  EXPECT_TRUE(Contains(out, "savestate_saved slot=7"));
  EXPECT_TRUE(std::filesystem::exists(dir / "game.state7"));
}

TEST(HostActions, WithAssistOptedInAndSwitchedOffSlotsAreSkippedAndRewindIsRefused) {
  TempDir dir;
  DemoHostSetup setup;
  setup.options = rewind_options();
  setup.options.assist_group = 1;
  DemoHost host(dir, setup);
  host.menu().assist_enabled = 0;
  host.frames_until(80);
  EXPECT_TRUE(host.actions().rewind_history().points().empty()) << "no capture without assist";

  CaptureStdout();
  CaptureStderr();
  HostFrameInput in = save_slot(2);
  in.rewind = true;
  host.menu().load_request = 2;
  host.step(in);
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(dir / "game.state2"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "") << "a refused rewind says nothing";
  EXPECT_EQ(host.frame(), 80u);
}

TEST(HostActions, DuringPlaybackOnlyASaveGoesThrough) {
  TempDir dir;
  DemoHostSetup setup;
  setup.options = rewind_options();
  DemoHost host(dir, setup);
  host.frames_until(100);
  CaptureStdout();
  host.step(save_slot(4));
  ASSERT_TRUE(Contains(GetCapturedStdout(), "savestate_saved slot=4"));
  host.frames_until(130);

  host.playing = true;
  const MemoryCopy before(host.bus());
  CaptureStdout();
  CaptureStderr();
  HostFrameInput in = save_slot(5);
  in.load_slot = 4;
  in.rewind = true;
  host.menu().rewind_request = 1;
  host.step(in);
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_TRUE(Contains(out, "savestate_saved slot=5"));
  EXPECT_FALSE(Contains(out, "savestate_loaded"));
  EXPECT_FALSE(Contains(out, "rewind_loaded"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(host.frame(), 130u);
  EXPECT_TRUE(MemoryCopy(host.bus()) == before);
  EXPECT_EQ(host.menu().rewind_request, 0);

  // Without a save nothing at all happens, and the menu's requests go.
  host.menu().load_request = 4;
  host.menu().rewind_request = 1;
  host.step();
  EXPECT_EQ(host.menu().load_request, 0);
  EXPECT_EQ(host.menu().rewind_request, 0);
  EXPECT_EQ(host.frame(), 130u);
}

// --- StateSlots ----------------------------------------------------------

TEST(StateSlots, TheSlotFileIsInTheStateFolderOrBesideTheRom) {
  struct Case {
    const char* dir;
    const char* rom;
    int slot;
    const char* path;
  };
  const Case cases[] = {
      {"/saves", "/games/vorn.gba", 2, "/saves/state2"},
      {"", "/games/vorn.gba", 2, "/games/vorn.state2"},
      {"", "/games/vorn", 3, "/games/vorn.state3"},
      {"", "/games/v.1/vorn.GBA", 9, "/games/v.1/vorn.state9"},
      {"states", "x.gba", 12, "states/state12"},
  };
  for (const Case& c : cases) EXPECT_EQ(korvane::state_slot_path(c.dir, c.rom, c.slot), c.path) << c.path;
}

TEST(StateSlots, ASlotSavedAtFrameHundredComesBackWhenLoadedAtFrameTwoHundred) {
  TempDir dir;
  const std::string states = (dir / "states").string();
  std::filesystem::create_directories(states);
  DemoHostSetup setup;
  setup.state_dir = states;
  DemoHost host(dir, setup);
  host.frames_until(99);

  CaptureStdout();
  host.advance(save_slot(3));
  const std::string saved = GetCapturedStdout();
  ASSERT_EQ(host.frame(), 100u);
  const MemoryCopy at_save(host.bus());
  const std::uint32_t pc_at_save = g_cpu.R[15];
  EXPECT_EQ(saved, "savestate_saved slot=3 path=\"" + states + "/state3\"\n");

  host.frames_until(199);
  // Keys held now must show in the loaded key register.
  host.bus().io.set_keyinput(0x3F7);
  const std::uint64_t epoch = g_runtime_state_epoch;
  g_runtime_cycles = 12345;
  CaptureStdout();
  HostFrameInput in = load_slot(3);
  in.keyinput = 0x3F7;
  host.advance(in);
  const std::string loaded = GetCapturedStdout();
  char expected[256];
  std::snprintf(expected, sizeof expected, "savestate_loaded slot=3 path=\"%s/state3\" pc=0x%08x frame=100\n",
                states.c_str(), pc_at_save);
  EXPECT_EQ(loaded, expected);

  EXPECT_EQ(host.frame(), 100u);
  EXPECT_TRUE(MemoryCopy(host.bus()) == at_save);
  EXPECT_EQ(g_runtime_cycles, 0u);
  // The loaded timing context moves the epoch on as well; what counts is that
  // every reader sees a new one.
  EXPECT_GT(g_runtime_state_epoch, epoch);
  EXPECT_EQ(host.bus().audio.ring_read, host.bus().audio.ring_write) << "the sound ring is empty";
  EXPECT_EQ(host.bus().io.read16(0x130), 0x3F7) << "the held keys, not the saved ones";
  EXPECT_EQ(host.frame_sync, 100u);
  EXPECT_EQ(host.last_handled_frame, 99u) << "the loop redoes the loaded frame";

  // The machine runs on from the loaded frame.
  host.advance();
  EXPECT_EQ(host.frame(), 101u);
}

TEST(StateSlots, ASaveAndALoadInOneStepSaveFirst) {
  TempDir dir;
  DemoHost host(dir);
  host.frames_until(60);
  host.step(save_slot(3));
  host.frames_until(90);
  const MemoryCopy now(host.bus());
  CaptureStdout();
  HostFrameInput in = save_slot(3);
  in.load_slot = 3;
  host.step(in);
  const std::string out = GetCapturedStdout();
  EXPECT_LT(out.find("savestate_saved slot=3"), out.find("savestate_loaded slot=3"));
  EXPECT_TRUE(Contains(out, "frame=90\n")) << "the state just saved is the one loaded";
  EXPECT_TRUE(MemoryCopy(host.bus()) == now);
}

TEST(StateSlots, AFailedLoadChangesNothing) {
  TempDir dir;
  DemoHost host(dir);
  host.frames_until(40);
  write_text(dir / "game.state6", "GBAS but not a state at all");
  struct Case {
    int slot;
    const char* what;
  };
  for (const Case& c : {Case{5, "missing file"}, Case{6, "damaged file"}}) {
    const MemoryCopy before(host.bus());
    const std::uint64_t epoch = g_runtime_state_epoch;
    const std::uint32_t pc = g_cpu.R[15];
    host.last_handled_frame = 40;
    CaptureStdout();
    CaptureStderr();
    host.step(load_slot(c.slot));
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(out, "") << c.what;
    EXPECT_TRUE(
        Contains(err, "[korvane:runtime] savestate load (slot " + std::to_string(c.slot) + ") failed: "))
        << c.what;
    EXPECT_TRUE(MemoryCopy(host.bus()) == before) << c.what;
    EXPECT_EQ(g_runtime_state_epoch, epoch) << c.what;
    EXPECT_EQ(g_cpu.R[15], pc) << c.what;
    EXPECT_EQ(host.frame(), 40u) << c.what;
    EXPECT_EQ(host.last_handled_frame, 40u) << c.what;
  }

  // A save into a folder that does not exist fails with its line.
  DemoHostSetup setup;
  setup.state_dir = (dir / "missing" / "folder").string();
  CaptureStderr();
  {
    DemoHost other(dir, setup);
    other.step(save_slot(1));
  }
  EXPECT_TRUE(Contains(GetCapturedStderr(), "[korvane:runtime] savestate save (slot 1) failed: "));
}

// --- Rewind --------------------------------------------------------------

TEST(Rewind, CapacityCoversOneSecondMoreThanAskedInWholeIntervalsPlusOnePoint) {
  struct Case {
    std::uint32_t seconds, interval;
    std::uint64_t capacity, used_interval;
  };
  const Case cases[] = {
      {2, 15, 9, 15}, {0, 15, 0, 15}, {1, 0, 61, 1}, {2, 7, 19, 7}, {255, 255, 61, 255},
  };
  for (const Case& c : cases) {
    const korvane::RewindHistory history(c.seconds, c.interval);
    EXPECT_EQ(history.capacity(), c.capacity) << c.seconds << "s every " << c.interval;
    EXPECT_EQ(history.interval(), c.used_interval);
  }
}

TEST(Rewind, EachPulseStepsBackASecondToTheNewestPointBeforeIt) {
  TempDir dir;
  DemoHostSetup setup;
  setup.options = rewind_options();
  DemoHost host(dir, setup);
  host.step();  // the step before the first frame
  host.frames_until(299);

  CaptureStdout();
  host.advance(rewind_pulse());
  const std::string first = GetCapturedStdout();
  EXPECT_EQ(first, "rewind_loaded frame=240\n");
  EXPECT_EQ(host.frame(), 240u);
  EXPECT_EQ(host.last_handled_frame, 239u);
  std::vector<std::uint64_t> frames;
  for (const korvane::RewindPoint& p : host.actions().rewind_history().points()) frames.push_back(p.frame);
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{180, 195, 210, 225, 240})) << "newer points dropped";

  const std::uint64_t epoch = g_runtime_state_epoch;
  CaptureStdout();
  host.step(rewind_pulse());
  EXPECT_EQ(GetCapturedStdout(), "rewind_loaded frame=180\n");
  EXPECT_EQ(host.frame(), 180u);
  EXPECT_GT(g_runtime_state_epoch, epoch);
  EXPECT_EQ(g_runtime_cycles, 0u);
  EXPECT_EQ(host.frame_sync, 180u);

  // The history goes on from the frame rewound to.
  host.frames_until(195);
  EXPECT_EQ(host.actions().rewind_history().points().back().frame, 195u);
}

TEST(Rewind, APulseAtFrameThirtyLoadsFrameZeroAndDropsTheLaterPoints) {
  TempDir dir;
  DemoHostSetup setup;
  setup.options = rewind_options();
  DemoHost host(dir, setup);
  host.step();
  const MemoryCopy at_zero(host.bus());
  host.frames_until(29);
  CaptureStdout();
  host.advance(rewind_pulse());
  EXPECT_EQ(GetCapturedStdout(), "rewind_loaded frame=0\n");
  ASSERT_EQ(host.actions().rewind_history().points().size(), 1u);
  EXPECT_EQ(host.actions().rewind_history().points().front().frame, 0u);
  EXPECT_TRUE(MemoryCopy(host.bus()) == at_zero);
}

TEST(Rewind, WithoutRewindSecondsTheHistoryIsNeverReady) {
  TempDir dir;
  DemoHost host(dir);  // the engine's own launch record
  host.step();
  host.frames_until(299);
  host.run_guest_frame();
  const MemoryCopy before(host.bus());
  const std::uint64_t epoch = g_runtime_state_epoch;
  CaptureStdout();
  CaptureStderr();
  host.step(rewind_pulse());
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "[korvane:runtime] rewind history is not ready yet\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(host.frame(), 300u);
  EXPECT_EQ(g_runtime_state_epoch, epoch);
  EXPECT_TRUE(MemoryCopy(host.bus()) == before);
  EXPECT_TRUE(host.actions().rewind_history().points().empty());

  // The menu's rewind action is answered the same way, and cleared.
  host.menu().rewind_request = 1;
  CaptureStderr();
  host.step();
  EXPECT_EQ(GetCapturedStderr(), "[korvane:runtime] rewind history is not ready yet\n");
  EXPECT_EQ(host.menu().rewind_request, 0);
}

TEST(Rewind, ASlotLoadEmptiesTheHistoryAndTheNextStepCapturesAtOnce) {
  TempDir dir;
  DemoHostSetup setup;
  setup.options = rewind_options();
  DemoHost host(dir, setup);
  host.step();
  host.frames_until(20);
  host.step(save_slot(1));
  host.frames_until(100);
  ASSERT_FALSE(host.actions().rewind_history().points().empty());
  CaptureStdout();
  host.step(load_slot(1));
  GetCapturedStdout();
  EXPECT_TRUE(host.actions().rewind_history().points().empty());
  host.step();
  ASSERT_EQ(host.actions().rewind_history().points().size(), 1u);
  EXPECT_EQ(host.actions().rewind_history().points().front().frame, 20u);
}

// --- SolarOverride -------------------------------------------------------

std::uint8_t game_brightness() { return 77; }

TEST(SolarOverride, TheKeysStepThroughNineLevelsAndLiveReleasesThem) {
  TempDir dir;
  DemoHost::solar_requested = true;
  DemoHost host(dir);
  DemoHost::solar_requested = false;
  ASSERT_TRUE(host.bus().solar.active);
  ASSERT_EQ(host.bus().solar.brightness_source, &korvane::solar_host_brightness);

  struct Press {
    bool brighter, dimmer, live;
    const char* line;
    std::uint8_t brightness;
  };
  const Press presses[] = {
      {true, false, false, "solar_level=1/9 brightness=0 (override; SolarLive releases)\n", 0},
      {true, false, false, "solar_level=2/9 brightness=8 (override; SolarLive releases)\n", 8},
      {true, true, false, "", 8},
      {false, true, false, "solar_level=1/9 brightness=0 (override; SolarLive releases)\n", 0},
      {false, true, false, "solar_level=1/9 brightness=0 (override; SolarLive releases)\n", 0},
      {false, false, true, "solar_override=off (no provider, sensor dark)\n", 0},
      {false, true, false, "solar_level=9/9 brightness=159 (override; SolarLive releases)\n", 159},
      {true, false, false, "solar_level=9/9 brightness=159 (override; SolarLive releases)\n", 159},
  };
  for (const Press& p : presses) {
    HostFrameInput in;
    in.solar_brighter = p.brighter;
    in.solar_dimmer = p.dimmer;
    in.solar_live = p.live;
    CaptureStdout();
    host.step(in);
    EXPECT_EQ(GetCapturedStdout(), p.line);
    EXPECT_EQ(korvane::solar_host_brightness(), p.brightness) << p.line;
  }

  // A game's provider answers again once live is pressed.
  korvane::reset_solar_override(game_brightness);
  EXPECT_EQ(korvane::solar_host_brightness(), 77);
  HostFrameInput in;
  in.solar_brighter = true;
  CaptureStdout();
  host.step(in);
  in = {};
  in.solar_live = true;
  host.step(in);
  EXPECT_TRUE(Contains(GetCapturedStdout(), "solar_override=off (game provider resumes)\n"));
  EXPECT_EQ(korvane::solar_host_brightness(), 77);

  // During a playback the keys do nothing.
  host.playing = true;
  in = {};
  in.solar_brighter = true;
  CaptureStdout();
  host.step(in);
  EXPECT_EQ(GetCapturedStdout(), "");
  korvane::reset_solar_override(nullptr);
}

TEST(SolarOverride, TheKeysDoNothingWithoutTheSensor) {
  TempDir dir;
  DemoHost host(dir);
  ASSERT_FALSE(host.bus().solar.active);
  HostFrameInput in;
  in.solar_brighter = true;
  CaptureStdout();
  host.step(in);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(korvane::g_solar_override_step, -1);
}

// --- ObserverRequest (served by the step) --------------------------------

TEST(ObserverRequest, ASaveAndALoadPostedFromAnotherThreadAreServedAndTheirPosterReleased) {
  TempDir dir;
  DemoHost host(dir);
  korvane::ObserverRequestSlot slot;
  host.actions().set_observer(&slot);
  host.frames_until(50);
  const std::string path = (dir / "observed.state").string();

  struct Result {
    bool ok = false;
    std::string reply;
  };
  const auto serve_until_answered = [&](bool is_save, const std::string& p) {
    Result result;
    std::thread poster([&] { result.ok = slot.post(is_save, p, &result.reply); });
    while (!slot.pending()) std::this_thread::yield();
    host.step();
    poster.join();
    return result;
  };

  CaptureStdout();
  const Result saved = serve_until_answered(true, path);
  EXPECT_EQ(GetCapturedStdout(), "observer_savestate_saved path=\"" + path + "\" ok=1\n");
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.reply, "");
  const MemoryCopy at_save(host.bus());

  host.frames_until(80);
  host.last_handled_frame = 80;
  CaptureStdout();
  const Result loaded = serve_until_answered(false, path);
  EXPECT_EQ(GetCapturedStdout(), "observer_savestate_loaded path=\"" + path + "\" ok=1\n");
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(host.frame(), 50u);
  EXPECT_EQ(host.last_handled_frame, 49u);
  EXPECT_TRUE(MemoryCopy(host.bus()) == at_save);

  CaptureStdout();
  const Result failed = serve_until_answered(false, (dir / "none.state").string());
  EXPECT_TRUE(Contains(GetCapturedStdout(), "ok=0\n"));
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.reply, "");
  EXPECT_EQ(host.frame(), 50u);
}

}  // namespace
}  // namespace korvane::test
