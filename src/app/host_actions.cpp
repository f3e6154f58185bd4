#include "app/host_actions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/frame_pacer.h"
#include "app/input_composer.h"
#include "app/runtime_ui.h"
#include "app/solar_override.h"
#include "app/state_slots.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "host/host_window.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane {

bool HostWindowControls::is_open() const { return window_ != nullptr && window_->is_open(); }
HostFrameInput HostWindowControls::pump() { return window_->pump(); }
int HostWindowControls::fullscreen() const { return window_->fullscreen(); }
void HostWindowControls::set_fullscreen(int mode) { window_->set_fullscreen(mode); }
void HostWindowControls::adjust_scale(int step) { window_->adjust_scale(step); }
int HostWindowControls::volume() const { return window_->volume(); }
void HostWindowControls::set_volume(int volume) { window_->set_volume(volume); }
bool HostWindowControls::fps_readout() const { return window_->fps_readout(); }
void HostWindowControls::set_fps_readout(bool on) { window_->set_fps_readout(on); }

std::int32_t gyro_tilt_offset(const HostFrameInput& input, float sensitivity, float calibration) {
  // Mouse counts are widened before the multiplication: a wild motion must
  // saturate, not overflow.
  const float base = input.mouse_valid ? static_cast<float>(static_cast<std::int64_t>(input.mouse_dx) * 25)
                                       : -128.0f * input.gyro_z;
  const float scaled = base * sensitivity * calibration;
  // A device can report anything; the conversion to an integer is only
  // defined inside the integer range, so the range is applied to the float.
  if (std::isnan(scaled)) return 0;
  const float limit = static_cast<float>(kMaxTiltOffset);
  return static_cast<std::int32_t>(std::clamp(scaled, -limit, limit));
}

HostActions::HostActions(HostActionsSetup setup, RunState& state)
    : setup_(std::move(setup)), state_(state), rewind_(setup_.rewind_seconds, setup_.rewind_interval) {}

bool HostActions::assist_allowed() const {
  return !setup_.assist_opt_in || (setup_.menu != nullptr && setup_.menu->assist_enabled != 0);
}

void HostActions::reset_pacer() {
  if (setup_.pacer != nullptr && !setup_.pacer->uncapped) setup_.pacer->reset();
}

void HostActions::after_load() {
  runtime_request_present_unwind();
  state_.last_handled_frame = setup_.ppu->frames - 1;
  reset_pacer();
}

void HostActions::run() {
  if (setup_.window == nullptr || !setup_.window->is_open()) return;
  gba::GbaPpu& ppu = *setup_.ppu;

  // Rewind capture, before anything of this step changes the machine.
  if (assist_allowed()) rewind_.capture(ppu.frames, setup_.snapshot_context());

  const HostFrameInput in = setup_.window->pump();
  HostStepRequests requests;
  requests.save_slot = in.save_slot;
  requests.load_slot = in.load_slot;
  requests.rewind = in.rewind;

  if (observer_ != nullptr) serve_observer();

  // Assist-script events due at this pump apply here (hook point).
  ++pump_counter_;
  if (assist_script) assist_script(pump_counter_, &requests, &script_fast_forward_);

  const bool fast_forward_source = in.fast_forward || script_fast_forward_;

  // The composer decides whether the keys are the window's now (a replay
  // may own them, or the recorder may have taken them for this frame).
  offer_keys_and_tilt(in);

  // The input record's line for this frame (hook point).
  if (input_record) input_record(in);

  if (in.quit) state_.quit = true;

  if ((in.entering_background || in.terminating) && setup_.lifecycle) {
    setup_.lifecycle(in.entering_background, in.terminating);
  }

  if (!playing() && setup_.bus->solar.active)
    apply_solar_keys(in.solar_brighter, in.solar_dimmer, in.solar_live);

  // The menu's fast-forward switch runs the game fast while no key does, at
  // the menu's speed; both are assist tools.
  RuntimeUiContext* menu = setup_.menu;
  if (menu != nullptr) state_.fast_forward_multiplier = std::clamp(menu->fast_forward_speed, 2, 10);
  if (assist_allowed()) {
    state_.fast_forward = fast_forward_source || (menu != nullptr && menu->fast_forward != 0);
  } else {
    state_.fast_forward = false;
  }

  apply_window_keys(in);

  if (menu != nullptr) {
    if (menu->save_request != 0) {
      requests.save_slot = menu->save_request;
      menu->save_request = 0;
    }
    if (menu->load_request != 0) {
      requests.load_slot = menu->load_request;
      menu->load_request = 0;
    }
    // The menu's Quit, confirmed there by a second press.
    if (menu->quit_request != 0) {
      menu->quit_request = 0;
      state_.quit = true;
    }
  }

  const bool allowed = assist_allowed();
  const auto drop_menu_load_and_rewind = [menu] {
    if (menu == nullptr) return;
    menu->load_request = 0;
    menu->rewind_request = 0;
  };
  if (!allowed && playing()) {
    drop_menu_load_and_rewind();
    return;
  }
  if (allowed && playing()) {
    // A session played back may be saved from, but never changed.
    drop_menu_load_and_rewind();
    if (requests.save_slot == 0) return;
    requests.rewind = false;
    requests.load_slot = 0;
  }
  if (allowed) slots(requests);

  const bool pulse = requests.rewind || (menu != nullptr && menu->rewind_request != 0);
  if (menu != nullptr) menu->rewind_request = 0;
  if (!pulse || !allowed) return;
  rewind();
}

void HostActions::serve_observer() {
  ObserverRequestSlot::Server server;
  server.save = [this](const std::string& path, std::string* error) {
    return debug::save_state(path, setup_.snapshot_context(), error);
  };
  server.load = [this](const std::string& path, std::string* error) {
    return load_state_file(path, setup_.snapshot_context(), &state_.frame_sync, error);
  };
  server.after_load = [this] { after_load(); };
  observer_->serve(server);
}

void HostActions::offer_keys_and_tilt(const HostFrameInput& in) {
  const float sensitivity = setup_.gyro_sensitivity != nullptr ? *setup_.gyro_sensitivity : 1.0f;
  const std::int32_t tilt =
      setup_.bus->gyro.active ? gyro_tilt_offset(in, sensitivity, setup_.gyro_calibration) : 0;
  setup_.input->window_input(in.keyinput, tilt, playing(), recording());
}

void HostActions::apply_window_keys(const HostFrameInput& in) {
  HostControls& window = *setup_.window;
  if (in.toggle_fullscreen) {
    const int mode = setup_.fullscreen_mode == 0 ? 1 : setup_.fullscreen_mode;
    window.set_fullscreen(window.fullscreen() != 0 ? 0 : mode);
  }
  if (in.window_bigger) window.adjust_scale(1);
  if (in.window_smaller) window.adjust_scale(-1);
  if (in.volume_up) window.set_volume(window.volume() + 10);
  if (in.volume_down) window.set_volume(window.volume() - 10);
  if (in.toggle_fps) window.set_fps_readout(!window.fps_readout());
  if (in.toggle_pause) {
    bool& paused = state_.paused;
    paused = !paused;
    if (!paused) reset_pacer();
  }
}

void HostActions::slots(const HostStepRequests& requests) {
  if (requests.save_slot != 0) {
    const int slot = requests.save_slot;
    const std::string path = state_slot_path(setup_.state_dir, setup_.rom_path, slot);
    std::string error;
    if (debug::save_state(path, setup_.snapshot_context(), &error)) {
      std::printf("savestate_saved slot=%d path=\"%s\"\n", slot, path.c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "[korvane:runtime] savestate save (slot %d) failed: %s\n", slot, error.c_str());
      std::fflush(stderr);
    }
  }
  if (requests.load_slot != 0) {
    const int slot = requests.load_slot;
    const std::string path = state_slot_path(setup_.state_dir, setup_.rom_path, slot);
    std::string error;
    if (load_state_file(path, setup_.snapshot_context(), &state_.frame_sync, &error)) {
      const std::uint64_t frame = setup_.ppu->frames;
      after_load();
      std::printf("savestate_loaded slot=%d path=\"%s\" pc=0x%08x frame=%llu\n", slot, path.c_str(),
                  g_cpu.R[15], static_cast<unsigned long long>(frame));
      std::fflush(stdout);
      // The history belongs to the timeline the load left.
      rewind_.clear(frame);
    } else {
      std::fprintf(stderr, "[korvane:runtime] savestate load (slot %d) failed: %s\n", slot, error.c_str());
      std::fflush(stderr);
    }
  }
}

void HostActions::rewind() {
  std::string error;
  switch (rewind_.step_back(setup_.ppu->frames, setup_.snapshot_context(), &error)) {
    case RewindHistory::StepBack::kNotReady:
      std::fprintf(stderr, "[korvane:runtime] rewind history is not ready yet\n");
      std::fflush(stderr);
      return;
    case RewindHistory::StepBack::kFailed:
      std::fprintf(stderr, "[korvane:runtime] rewind failed: %s\n", error.c_str());
      std::fflush(stderr);
      return;
    case RewindHistory::StepBack::kLoaded:
      break;
  }
  // A rewind is the run's own state, not a file: the mod audio is not told.
  reset_after_state_load(*setup_.bus, *setup_.ppu, &state_.frame_sync);
  after_load();
  std::printf("rewind_loaded frame=%llu\n", static_cast<unsigned long long>(setup_.ppu->frames));
  std::fflush(stdout);
}

}  // namespace korvane
