// The start-up of a run: settings, assets, the machine, its battery save,
// the runtime and the hooks, then the windowed or headless set-up of the
// frame loop with the host actions, the observe server, the diagnostic
// recorder and the suspend autosave (run_startup.cpp, run_suspend.cpp,
// run_recorder.cpp, frame_work.cpp, observe_mode.cpp, stepping_mode.cpp).
// Internal to the run driver.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/run_loop.h"

namespace korvane::run_internal {

class RunStartup : protected RunLoop {
 protected:
  using RunLoop::RunLoop;

  // Start-up steps 1 to 34; an exit code ends the run there.
  std::optional<int> startup();
  std::optional<int> configure();
  std::optional<int> load_assets();
  std::optional<int> build_machine();
  std::optional<int> load_battery_save();
  void activate_runtime();
  std::optional<int> install_hooks();
  // The windowed/headless set-up before the frame loop.
  std::optional<int> setup_loop();
  // The start-up geometry of the view (view_geometry.h).
  void apply_start_geometry();
  void setup_host_actions();

  // The launch record asks for a netplay match.
  bool is_match() const;
  // Hands the resolved assets of a match to the netplay runner; its exit
  // code.
  int hand_over_match();
  // Whether the start-up will make this a windowed run (step 11's rule).
  bool will_open_window() const;
  std::filesystem::path base_directory() const;
  std::string save_path() const;

  // The debug server's command hook, shared by both server modes.
  bool debug_command_hook(const std::string& line, std::string& reply) const;
  // The observe mode's server of a windowed run (observe_mode.cpp).
  void start_observe_server();

  debug::SnapshotContext make_snapshot_context();
  bool load_state_file(const std::string& path, std::string* error);

  // The diagnostic recorder's configuration and host, and the choice to
  // replay or record (an exit code when the run cannot go on).
  DiagnosticReplayConfig diagnostic_config() const;
  DiagnosticReplayHost diagnostic_host();
  std::optional<int> start_diagnostics();

  // Battery flush and suspend autosave (run_suspend.cpp).
  void setup_autosave();
  bool resume_suspend();
  // The host's entering-background or terminating report.
  void application_lifecycle(bool entering_background, bool terminating);
};

}  // namespace korvane::run_internal
