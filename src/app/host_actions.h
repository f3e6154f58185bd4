// The host-action step: once per emulated frame (and while paused) the run
// pumps the window and carries out what the player asked of the host, in a
// fixed order: rewind capture, the pump, a queued observer request, the
// assist script's events, fast-forward, guest keys and tilt, the input
// record, quit, the application's lifecycle, the solar override, window
// keys, the settings menu's requests, state slots and rewind.
//
// The step reads the window through HostControls, so tests drive it frame
// by frame with a scripted input against the real machine. It never runs
// without an open window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/observer_request.h"
#include "app/rewind.h"
#include "app/run_state.h"
#include "host/host_input.h"
#include "persist/snapshot.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane {

class FramePacer;
class HostWindow;
class InputComposer;
struct RuntimeUiContext;

// What the step uses of the host window.
class HostControls {
 public:
  virtual ~HostControls() = default;
  virtual bool is_open() const = 0;
  virtual HostFrameInput pump() = 0;
  virtual int fullscreen() const = 0;
  virtual void set_fullscreen(int mode) = 0;
  virtual void adjust_scale(int step) = 0;
  virtual int volume() const = 0;
  virtual void set_volume(int volume) = 0;
  virtual bool fps_readout() const = 0;
  virtual void set_fps_readout(bool on) = 0;
};

// The run's host window seen through HostControls.
class HostWindowControls final : public HostControls {
 public:
  explicit HostWindowControls(HostWindow* window) : window_(window) {}
  bool is_open() const override;
  HostFrameInput pump() override;
  int fullscreen() const override;
  void set_fullscreen(int mode) override;
  void adjust_scale(int step) override;
  int volume() const override;
  void set_volume(int volume) override;
  bool fps_readout() const override;
  void set_fps_readout(bool on) override;

 private:
  HostWindow* window_;
};

// The largest tilt the host gives the gyro, either way.
inline constexpr std::int32_t kMaxTiltOffset = 1536;

// The gyro's sample offset for a frame's input: the mouse's sideways motion
// when the mouse is valid, else the pad's rotation rate, scaled by the
// player's sensitivity and the game's calibration. A rate that is not a
// number gives 0 and any value beyond the range gives its end.
std::int32_t gyro_tilt_offset(const HostFrameInput& input, float sensitivity, float calibration);

// The slot, load and rewind requests of one step, which the assist script
// may set in place of the pumped ones.
struct HostStepRequests {
  std::int32_t save_slot = 0;
  std::int32_t load_slot = 0;
  bool rewind = false;
};

struct HostActionsSetup {
  HostControls* window = nullptr;  // null: the step does nothing
  gba::GbaBus* bus = nullptr;
  gba::GbaPpu* ppu = nullptr;
  InputComposer* input = nullptr;    // the seat's keys and tilt go through it
  RuntimeUiContext* menu = nullptr;  // null without a settings menu
  FramePacer* pacer = nullptr;       // null when the run is not paced

  std::string state_dir;  // --state-dir
  std::string rom_path;
  int fullscreen_mode = 0;                  // --fullscreen
  const float* gyro_sensitivity = nullptr;  // the menu can change it
  float gyro_calibration = 1.0f;
  // Assist tools (slots, rewind, fast-forward) only while the menu's Assist
  // Tools switch is on.
  bool assist_opt_in = false;
  std::uint32_t rewind_seconds = 0;
  std::uint32_t rewind_interval = 0;

  // A fresh snapshot context of the running machine for every save or load.
  std::function<debug::SnapshotContext()> snapshot_context;
  // The host reported that the program goes to the background or ends.
  std::function<void(bool entering_background, bool terminating)> lifecycle;
  // The diagnostic recorder: playing back a session, recording one.
  std::function<bool()> playing;
  std::function<bool()> recording;
};

class HostActions {
 public:
  // `state` is the run's, shared with the frame loop; it outlives the step.
  HostActions(HostActionsSetup setup, RunState& state);

  // One step. Does nothing without an open window.
  void run();

  // The observe server's request slot, served at every step while set.
  void set_observer(ObserverRequestSlot* slot) { observer_ = slot; }

  // Hook for the assist script: called with the pump counter at every step
  // that pumped; it marks its due events used and applies them to the
  // requests and the script fast-forward flag.
  std::function<void(std::uint64_t pump_counter, HostStepRequests* requests, bool* script_fast_forward)>
      assist_script;
  // Hook for the input record: the frame's pumped input.
  std::function<void(const HostFrameInput& input)> input_record;

  // The rewind history's first capture is due at the loop's first frame.
  void start(std::uint64_t frame) { rewind_.start(frame); }

  const RewindHistory& rewind_history() const { return rewind_; }
  // Empties the rewind history, its next capture due at `next_capture_frame`
  // (after a load that the step did not make, such as a replay checkpoint).
  void clear_rewind(std::uint64_t next_capture_frame) { rewind_.clear(next_capture_frame); }
  std::uint64_t pump_counter() const { return pump_counter_; }
  bool script_fast_forward() const { return script_fast_forward_; }

 private:
  bool assist_allowed() const;
  bool playing() const { return setup_.playing && setup_.playing(); }
  bool recording() const { return setup_.recording && setup_.recording(); }
  void reset_pacer();
  // After a load: the guest unwinds to the loop, which redoes the frame.
  void after_load();
  void serve_observer();
  void offer_keys_and_tilt(const HostFrameInput& in);
  void apply_window_keys(const HostFrameInput& in);
  void slots(const HostStepRequests& requests);
  void rewind();

  HostActionsSetup setup_;
  RunState& state_;
  RewindHistory rewind_;
  ObserverRequestSlot* observer_ = nullptr;
  std::uint64_t pump_counter_ = 0;
  bool script_fast_forward_ = false;
};

}  // namespace korvane
