// The demo cartridge on the real machine, bound to the runtime as a run
// binds it, with the host-action step over a window whose input the test
// scripts frame by frame. The guest runs through the runtime's miss path
// (no translated code is linked), exactly as the frame loop steps it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/frame_pacer.h"
#include "app/host_actions.h"
#include "app/input_composer.h"
#include "app/run_options.h"
#include "app/run_session.h"
#include "app/runtime_ui.h"
#include "app/solar_override.h"
#include "app/state_slots.h"
#include "gba/memory/gba_bios.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace korvane::test {

// The window as the step sees it: the next pumped input is whatever the test
// put in `next` (a pump takes it and leaves the default behind), and the
// window's own controls keep what they were told. The volume is clamped as
// the host window clamps it.
class ScriptedWindow final : public korvane::HostControls {
 public:
  bool open = true;
  korvane::HostFrameInput next;
  int pumps = 0;
  int fullscreen_mode = 0;
  int scale_steps = 0;
  int volume_value = 100;
  bool fps = false;

  bool is_open() const override { return open; }
  korvane::HostFrameInput pump() override {
    ++pumps;
    korvane::HostFrameInput in = next;
    next = {};
    return in;
  }
  int fullscreen() const override { return fullscreen_mode; }
  void set_fullscreen(int mode) override { fullscreen_mode = mode; }
  void adjust_scale(int step) override { scale_steps += step; }
  int volume() const override { return volume_value; }
  void set_volume(int volume) override { volume_value = std::clamp(volume, 0, 100); }
  bool fps_readout() const override { return fps; }
  void set_fps_readout(bool on) override { fps = on; }
};

// The pacer's clock, which only the test moves.
inline std::uint64_t g_fake_now_ns = 0;
inline std::uint64_t fake_now() { return g_fake_now_ns; }
inline void fake_sleep_until(std::uint64_t deadline) { g_fake_now_ns = std::max(g_fake_now_ns, deadline); }
inline void fake_yield() {}
inline const korvane::PacerClock kFakeClock{fake_now, fake_sleep_until, fake_yield};

struct DemoHostSetup {
  korvane::RunOptions options = korvane::engine_run_options();
  std::string state_dir;  // empty: slot files beside the ROM path
  bool with_menu = true;
};

class DemoHost {
 public:
  // Any 40 hex digits: the states only have to name the machine they came
  // from consistently.
  static constexpr const char* kRomSha1 = "0123456789abcdef0123456789abcdef01234567";

  explicit DemoHost(const TempDir& dir, const DemoHostSetup& setup = {})
      : rom_(read_bytes(std::string(KORVANE_FIXTURES_DIR) + "/demo.gba")),
        console_(std::make_unique<korvane::Console>()),
        machine_(&console_->machine()),
        pacer_(59.72750056960583, kFakeClock) {
    std::string error;
    EXPECT_TRUE(bios_.load_from_file(std::string(KORVANE_FIXTURES_DIR) + "/bios.bin", "", &error)) << error;
    gba::GbaBus& bus = machine_->bus;
    bus.bios = &bios_;
    bus.solar_requested = solar_requested;
    machine_->load_cartridge(rom_.data(), rom_.size());
    bus.save.configure_sram(32768);
    korvane::reset_solar_override(bus.solar.active ? setup.options.solar_provider : nullptr);
    if (bus.solar.active) bus.solar.brightness_source = korvane::solar_host_brightness;

    korvane::runtime_bind(*console_);
    runtime_init(&bus);
    runtime_trace_reset();
    g_force_interp = 0;
    gba::bios_hle_set_mode(gba::BiosHleMode::Lle);
    g_cpu = ArmCpuState{};
    g_cpu.cpsr = 0xD3;
    g_cpu.R[13] = 0x03007FE0;
    g_cpu.r13_bank[0] = 0x03007F00;
    g_cpu.r13_bank[2] = 0x03007FA0;
    g_cpu.r13_bank[3] = 0x03007FE0;
    g_cpu.R[15] = 0;
    gba::bios_hle_latch_power_on();

    menu_.assist_enabled = setup.options.assist_default;
    menu_.fast_forward_speed = 4;
    gyro_sensitivity = 1.0f;

    input_ = std::make_unique<korvane::InputComposer>(bus, state);
    korvane::HostActionsSetup s;
    s.window = &window;
    s.bus = &bus;
    s.ppu = &machine_->ppu;
    s.input = input_.get();
    s.menu = setup.with_menu ? &menu_ : nullptr;
    s.pacer = &pacer_;
    s.state_dir = setup.state_dir;
    s.rom_path = (dir / "game.gba").string();
    s.gyro_sensitivity = &gyro_sensitivity;
    s.assist_opt_in = setup.options.assist_group != 0;
    s.rewind_seconds = setup.options.rewind_seconds;
    s.rewind_interval = setup.options.rewind_interval;
    s.snapshot_context = [this] { return snapshot_context(); };
    s.lifecycle = [this](bool background, bool terminating) {
      lifecycle_calls.push_back({background, terminating});
    };
    s.playing = [this] { return playing; };
    s.recording = [this] { return recording; };
    actions_ = std::make_unique<korvane::HostActions>(std::move(s), state);
    actions_->start(machine_->ppu.frames);
  }

  ~DemoHost() {
    runtime_shutdown();
    korvane::runtime_unbind();
  }

  // Set before construction by tests that want the solar sensor, as the
  // start-up sets it when KORVANE_SOLAR is on.
  static inline bool solar_requested = false;

  gba::GbaBus& bus() { return machine_->bus; }
  gba::GbaPpu& ppu() { return machine_->ppu; }
  std::uint64_t frame() const { return machine_->ppu.frames; }
  korvane::HostActions& actions() { return *actions_; }
  korvane::InputComposer& input() { return *input_; }
  korvane::RuntimeUiContext& menu() { return menu_; }
  korvane::FramePacer& pacer() { return pacer_; }

  korvane::debug::SnapshotContext snapshot_context() {
    korvane::debug::SnapshotContext ctx;
    ctx.bus = &machine_->bus;
    ctx.ppu = &machine_->ppu;
    ctx.rom_sha1 = kRomSha1;
    ctx.meta_steps = &guest_steps_;
    ctx.meta_cycles = &guest_cycles_;
    ctx.meta_frames = &frame_sync;
    ctx.mods = &korvane::debug::global_mod_state_registry();
    return ctx;
  }

  // One host-action step with the given input, without guest time.
  void step(const korvane::HostFrameInput& in = {}) {
    window.next = in;
    actions_->run();
  }

  // Runs the guest until the frame counter moves, then one step.
  void advance(const korvane::HostFrameInput& in = {}) {
    run_guest_frame();
    last_handled_frame = frame();
    step(in);
  }

  // Frames with the default input until the counter reaches `target`.
  void frames_until(std::uint64_t target) {
    while (frame() < target) advance();
  }

  void run_guest_frame() {
    gba::GbaBus& bus = machine_->bus;
    gba::GbaPpu& ppu = machine_->ppu;
    const std::uint64_t start = ppu.frames;
    for (std::uint64_t guard = 0; ppu.frames == start; ++guard) {
      ASSERT_LT(guard, 10'000'000u) << "the demo stopped reaching frame boundaries";
      if (bus.io.halted) {
        std::uint32_t budget = gba::GbaPpu::kCyclesPerFrame;
        do {
          const std::uint32_t n = std::min(machine_->cycles_until_next_event(), budget);
          runtime_tick(n);
          guest_cycles_ += n;
          budget -= n;
        } while (bus.io.halted && !korvane::runtime_halt_wake_due(bus.io) && budget > 0);
      } else {
        korvane::miss_path_guest_step();
      }
      ++guest_steps_;
      frame_sync = ppu.frames;
    }
  }

  ScriptedWindow window;
  // The run state the step shares with the loop, under the names the
  // tests use.
  korvane::RunState state;
  bool& quit = state.quit;
  bool& paused = state.paused;
  bool& fast_forward = state.fast_forward;
  int& fast_forward_multiplier = state.fast_forward_multiplier;
  std::uint64_t& last_handled_frame = state.last_handled_frame;
  bool& repeated_boundary = state.repeated_boundary;
  bool& input_replay_active = state.input_replay_active;
  std::uint64_t& frame_sync = state.frame_sync;
  bool playing = false;
  bool recording = false;
  float gyro_sensitivity = 1.0f;
  struct Lifecycle {
    bool background;
    bool terminating;
  };
  std::vector<Lifecycle> lifecycle_calls;

 private:
  std::vector<std::uint8_t> rom_;
  gba::GbaBios bios_;
  std::unique_ptr<korvane::Console> console_;
  gba::Machine* machine_;
  korvane::RuntimeUiContext menu_;
  korvane::FramePacer pacer_;
  std::unique_ptr<korvane::InputComposer> input_;
  std::unique_ptr<korvane::HostActions> actions_;
  std::uint64_t guest_steps_ = 0;
  std::uint64_t guest_cycles_ = 0;
};

// The options of a run that keeps two seconds of rewind at one point every
// 15 frames.
inline korvane::RunOptions rewind_options() {
  korvane::RunOptions options = korvane::engine_run_options();
  options.rewind_seconds = 2;
  options.rewind_interval = 15;
  return options;
}

}  // namespace korvane::test
