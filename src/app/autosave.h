// Keeping the battery-save file and the suspend state in step with a running
// game, for the run driver.
//
// The battery save is not written on every byte the game touches: the tick,
// called once per pass of the frame loop, writes it once the save memory has
// been quiet for 60 frames, or after 600 frames of continued changes when it
// never settles. With the suspend autosave enabled the tick also saves the
// whole machine every interval, with a marker, so that a session the
// operating system ends can resume where it stopped; the same happens when
// the host reports that the program goes to the background or is being
// terminated. Everything runs on the emulation thread between guest steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/file_replace.h"
#include "gba/cartridge/gba_save.h"

namespace korvane {

// Frames without a change after which a dirty save is written, and frames
// of continued changes after which it is written anyway.
inline constexpr std::uint64_t kSaveQuietFrames = 60;
inline constexpr std::uint64_t kSaveDirtyFrames = 600;

struct AutosaveSettings {
  std::string save_path;    // battery-save file; empty: battery saves disabled
  std::string state_path;   // suspend state
  std::string marker_path;  // suspend marker
  bool quiet = false;       // no "save_flushed" line
  // The launch record's suspend feature: without it the lifecycle events
  // only write the battery save.
  bool suspend = false;
  // The suspend autosave: the tick writes suspend states only when enabled.
  bool enabled = false;
  std::uint64_t interval = 0;  // frames between suspend autosaves
};

// What the lifecycle sequence needs of the run around it.
struct LifecycleHooks {
  // The sound unit's shadow summary and the session report, with the reason
  // ("terminating" or "background") and the frame.
  std::function<void(const char* reason, std::uint64_t frame)> report;
  // Blocks while the program is in the background; true when it came back,
  // false when it was ended meanwhile.
  std::function<bool()> wait_for_foreground;
  // Restarts pacing; empty when the run is not paced.
  std::function<void()> reset_pacer;
};

class SuspendAutosave {
 public:
  // Saves the whole machine to a path; false with the reason in `error`.
  using SaveMachine = std::function<bool(const std::string& path, std::string* error)>;
  // Loads a state file with the resets that follow every load; the frame
  // counter after the load goes to `frame`.
  using LoadMachine = std::function<bool(const std::string& path, std::uint64_t* frame, std::string* error)>;

  SuspendAutosave(gba::GbaSave& save, AutosaveSettings settings, SaveMachine save_machine,
                  base::FileOps& ops = base::default_file_ops());

  const AutosaveSettings& settings() const { return settings_; }

  // The tick's timing starts at the frame loop's first frame.
  void start(std::uint64_t frame);

  // Once per pass of the frame loop with the current frame. A pass at the
  // frame of the last one, with the save memory as that one left it, has
  // nothing to do: the test is kept here so that the loop's per-instruction
  // passes cost only it.
  void tick(std::uint64_t frame) {
    if (tick_settled_ && frame == settled_frame_ && save_.dirty == settled_dirty_ &&
        save_.change_count == settled_change_count_) {
      return;
    }
    tick_full(frame);
  }

  // The battery flush with this run's save path and quiet flag:
  // kFlushNothing, kFlushWritten or kFlushFailed.
  int flush(std::string* error = nullptr);

  // Saves the suspend state and its marker and schedules the next autosave.
  // A run of failures is reported once ("autosave FAILED"); a marker that
  // cannot be written is reported every time ("autosave marker FAILED").
  void write_suspend_state(std::uint64_t frame);

  // At start-up: loads the suspend state when the marker matches the battery
  // file and the state exists. Prints "suspend_resumed" (the loaded frame is
  // returned) or why the resume failed (nullopt, the machine as booted). The
  // marker is deleted after any attempt, so a state is resumed at most once;
  // when nothing was attempted every file is left alone.
  std::optional<std::uint64_t> resume(const LoadMachine& load);

  // The host reported that the program goes to the background or is being
  // terminated: flush, report, save the suspend state (with the suspend
  // feature on, and not before the first frame), say so on standard error,
  // and, for the background, wait for the foreground. True when the frame loop must stop (the program was
  // ended while in the background).
  bool application_lifecycle(bool entering_background, bool terminating, std::uint64_t frame,
                             const LifecycleHooks& hooks);

  // Whether the marker outlives the run: set by a terminating (or
  // background-ended) lifecycle event that saved a suspend state or found no
  // frame run, so the state a system shutdown left is resumed next time.
  bool keep_marker() const { return keep_marker_; }

  // End of run: a normal quit leaves no resumable suspend behind.
  void remove_marker_unless_kept();

 private:
  void tick_full(std::uint64_t frame);
  void tick_body(std::uint64_t frame);

  gba::GbaSave& save_;
  AutosaveSettings settings_;
  SaveMachine save_machine_;
  base::FileOps& ops_;

  bool dirty_seen_ = false;
  std::uint64_t first_dirty_frame_ = 0;
  std::uint64_t last_change_frame_ = 0;
  std::uint64_t last_change_count_ = 0;
  std::uint64_t next_autosave_frame_ = 0;
  bool failure_reported_ = false;
  bool keep_marker_ = false;
  // What the last full tick left: while the frame and the save memory's
  // dirty flag and change count stay as they were, another tick changes
  // nothing. Anything else that moves the timing clears tick_settled_.
  bool tick_settled_ = false;
  bool settled_dirty_ = false;
  std::uint64_t settled_frame_ = 0;
  std::uint64_t settled_change_count_ = 0;
};

}  // namespace korvane
