// The parts of one call of run_game that its phases share: what the
// start-up (run_startup.h) builds and sets up, the frame loop (run_loop.h)
// drives and the shutdown (run_session.h) ends. The members keep the form
// of members, since each phase uses them as its own. Internal to the run
// driver.
//
// Members are declared in the order they come to life, so that leaving the
// call destroys them in reverse: the host's parts and the window first,
// then the hook guards, the runtime, the seat (its recorder, autosave,
// traces and cheats, then the console), and last the exit guard that clears
// the runtime's dispatch hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/frame_phase.h"
#include "app/host_actions.h"
#include "app/observe_mode.h"
#include "app/observer_request.h"
#include "app/presenter.h"
#include "app/run_config.h"
#include "app/run_options.h"
#include "app/run_state.h"
#include "app/runtime_ui.h"
#include "app/seat.h"
#include "app/view_geometry.h"
#include "gba/cartridge/rom_header.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "host/host_window.h"
#include "persist/frame_dump.h"
#include "persist/snapshot.h"

namespace korvane::run_internal {

// Clears the runtime's RAM-dispatch and force-interpretation hooks and
// reselects the default native program when the run ends, whichever way.
struct ExitGuard {
  bool armed = false;
  ~ExitGuard();
};

// Ends the runtime's work for the run once it has been started, on every
// path out of the call (the normal shutdown ends it earlier, in its order).
struct RuntimeGuard {
  bool active = false;
  void shutdown();
  ~RuntimeGuard() { shutdown(); }
};

// Their destructors install empty hooks, so no hook outlives the run's
// objects it refers to.
struct ClearFrameStartHook {
  ~ClearFrameStartHook();
};
struct ClearVblankInputHook {
  ~ClearVblankInputHook();
};
// Removes the fatal stops' exit steps, which write the run's battery save.
struct ClearFatalStopSteps {
  ~ClearFatalStopSteps();
};

struct RunParts {
  RunParts(int argc, char** argv, const RunOptions& options) : argc_(argc), argv_(argv), options_(options) {}
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  int argc_;
  char** argv_;
  const RunOptions& options_;
  // The state the loop shares with the host-action step and the input
  // composer.
  RunState state_;

  ExitGuard exit_guard_;
  std::filesystem::path base_dir_;
  shell::Args args_;
  bool quiet_ = false;
  bool windowed_ = false;
  gba::GbaBios bios_;
  std::vector<std::uint8_t> rom_;
  std::string loaded_sha1_;
  std::string rom_sha1_;  // after ROM data preparation
  gba::RomHeader header_;
  // The run's one seat: its console, bound to the runtime while it exists
  // (it unbinds itself before it goes), with what belongs to it alone.
  std::optional<Seat> seat_;
  RuntimeGuard runtime_;
  std::optional<ClearVblankInputHook> clear_vblank_input_hook_;
  std::optional<ClearFrameStartHook> clear_frame_start_hook_;
  std::optional<HostWindow> window_;
  // The picture, sound and pacing of the window; after the window, so it
  // goes first, and before the view geometry, which resizes its picture.
  std::optional<Presenter> presenter_;
  // The view geometry, from the start-up on, and the window as it sees it.
  std::optional<ViewGeometryDriver> view_;
  std::optional<HostViewWindow> view_window_;
  // The settings menu of a windowed run; it goes before the window closes.
  std::unique_ptr<RuntimeMenu> menu_;
  // The host-action step of a windowed run, over the window above.
  std::optional<HostWindowControls> host_controls_;
  std::unique_ptr<HostActions> host_actions_;
  // The observe server's request slot. The guard closes it on every way out
  // of the run, before the server (once a run starts one: only windowed
  // runs serve the slot) is stopped and joined, so no poster waits for
  // ever.
  // The observe server itself; declared before the guard, which stops it.
  std::unique_ptr<ObserveServer> observe_;
  ObserverRequestSlot observer_requests_;
  ObserveShutdownGuard observe_guard_{&observer_requests_};

  // Run settings taken during the set-up.
  FrameDumpSettings frame_dumps_;
  bool present_in_place_ = true;
  std::uint64_t step_limit_ = ~std::uint64_t{0};
  // After the autosave, so the exit steps that use it go first.
  std::optional<ClearFatalStopSteps> clear_fatal_stop_steps_;

  // The frame timings, when they are kept.
  std::string frame_phase_path_;
  std::optional<FramePhaseRing> frame_phase_;

  // Set by the observe server once it exists; a paused observer holds the
  // run like the pause key.
  std::atomic<bool> observer_paused_{false};
  std::atomic<bool> parked_{false};
  // The run's counters.
  std::uint64_t steps_since_frame_work_ = 0;
  std::int64_t dumps_written_ = 0;
  std::uint64_t guest_steps_ = 0;
  std::uint64_t steps_at_frame_start_ = 0;
  // The frame handled last as the previous frame start saw it, and the
  // frame starts in a row that passed with neither a guest step ending nor
  // a frame's work.
  std::uint64_t handled_at_frame_start_ = ~std::uint64_t{0};
  std::int64_t frames_without_work_ = 0;
  std::uint64_t halted_steps_ = 0;
  std::uint64_t halted_cycles_ = 0;
  std::uint32_t last_step_cycles_ = 0;
  std::int32_t frames_presented_ = 0;
  std::uint64_t last_boundary_frame_ = ~std::uint64_t{0};  // a headless replay's last boundary
  bool replay_stop_ = false;
  std::uint64_t start_frame_ = 0;
  std::uint64_t loop_start_ns_ = 0;
  std::uint64_t loop_end_ns_ = 0;
  int exit_code_ = 0;
};

}  // namespace korvane::run_internal
