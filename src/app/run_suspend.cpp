// The run's battery flush and suspend autosave: their settings, the resume
// at start-up and the host's lifecycle events.
#include "app/run_startup.h"
#include "app/session_report.h"
#include "app/suspend_state.h"
#include "runtime_iface/fatal_stop.h"

namespace korvane::run_internal {

void RunStartup::setup_autosave() {
  AutosaveSettings settings;
  settings.save_path = save_path();
  settings.state_path = suspend_state_path(args_.state_dir, args_.rom_path);
  settings.marker_path = suspend_marker_path(args_.state_dir, args_.rom_path);
  settings.quiet = quiet_;
  settings.suspend = options_.suspend_enabled != 0;
  // A suspend state belongs to a player's own session: not to a headless
  // or debugger-driven run, nor to one whose input or start is a replay or
  // a chosen state.
  settings.enabled = options_.autosave_seconds != 0 && options_.suspend_enabled != 0 && windowed_ &&
                     args_.tcp_port <= 0 && !state_.input_replay_active && args_.load_state.empty() &&
                     args_.replay_diagnostic.empty();
  settings.interval = static_cast<std::uint64_t>(options_.autosave_seconds) * 60;
  seat_->autosave.emplace(seat_->machine().bus.save, std::move(settings),
                          [this](const std::string& path, std::string* error) {
                            return debug::save_state(path, make_snapshot_context(), error);
                          });
  // A fatal stop ends the process where it stands, with none of the
  // shutdown after it; the battery save is written first, so the player
  // keeps what the game saved.
  set_fatal_stop_exit_steps(
      [](void* session) { static_cast<RunStartup*>(session)->seat_->autosave->flush(); }, this);
  clear_fatal_stop_steps_.emplace();
}

bool RunStartup::resume_suspend() {
  const std::optional<std::uint64_t> frame =
      seat_->autosave->resume([this](const std::string& path, std::uint64_t* loaded, std::string* error) {
        if (!load_state_file(path, error)) return false;
        *loaded = seat_->machine().ppu.frames;
        return true;
      });
  return frame.has_value();
}

void RunStartup::application_lifecycle(bool entering_background, bool terminating) {
  LifecycleHooks hooks;
  hooks.report = [this](const char* reason, std::uint64_t frame) {
    seat_->machine().bus.audio.log_shadow_summary(reason);
    write_session_diagnostics(options_, reason, frame);
  };
  hooks.wait_for_foreground = [this] { return window_ && window_->wait_for_foreground(); };
  hooks.reset_pacer = [this] { presenter_->reset_capped_pacer(); };
  if (seat_->autosave->application_lifecycle(entering_background, terminating, seat_->machine().ppu.frames,
                                             hooks))
    state_.quit = true;
}

}  // namespace korvane::run_internal
