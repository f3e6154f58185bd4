#include "app/autosave.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/battery_save.h"
#include "app/suspend_state.h"
#include "gba/cartridge/gba_save.h"

namespace korvane {

SuspendAutosave::SuspendAutosave(gba::GbaSave& save, AutosaveSettings settings, SaveMachine save_machine,
                                 base::FileOps& ops)
    : save_(save), settings_(std::move(settings)), save_machine_(std::move(save_machine)), ops_(ops) {}

void SuspendAutosave::start(std::uint64_t frame) {
  tick_settled_ = false;
  dirty_seen_ = false;
  first_dirty_frame_ = frame;
  last_change_frame_ = frame;
  last_change_count_ = save_.change_count;
  next_autosave_frame_ = frame + settings_.interval;
}

int SuspendAutosave::flush(std::string* error) {
  return flush_battery_save(save_, settings_.save_path, settings_.quiet, error, ops_);
}

void SuspendAutosave::tick_full(std::uint64_t frame) {
  tick_body(frame);
  // With no interval between suspend autosaves every tick at the same frame
  // writes one, so such a tick is never settled.
  tick_settled_ = !(settings_.enabled && settings_.interval == 0);
  settled_frame_ = frame;
  settled_dirty_ = save_.dirty;
  settled_change_count_ = save_.change_count;
}

void SuspendAutosave::tick_body(std::uint64_t frame) {
  // A state load can move the frame counter back. The differences below
  // would then wrap to huge values and flush at once, and since a state
  // brings its save memory's dirty flag with it, loading an older state
  // would overwrite the battery file with the older save on the spot. The
  // timing starts afresh at the loaded frame instead, and an autosave that
  // was due far in the loaded state's future comes one interval from now.
  if (frame < first_dirty_frame_ || frame < last_change_frame_) {
    first_dirty_frame_ = frame;
    last_change_frame_ = frame;
    last_change_count_ = save_.change_count;
  }
  if (settings_.enabled) {
    if (next_autosave_frame_ > frame && next_autosave_frame_ - frame > settings_.interval) {
      next_autosave_frame_ = frame + settings_.interval;
    }
    if (frame >= next_autosave_frame_) write_suspend_state(frame);
  }

  if (!save_.dirty) {
    dirty_seen_ = false;
    return;
  }
  bool due = false;
  if (!dirty_seen_) {
    dirty_seen_ = true;
    first_dirty_frame_ = frame;
    last_change_frame_ = frame;
    last_change_count_ = save_.change_count;
  } else if (save_.change_count != last_change_count_) {
    last_change_count_ = save_.change_count;
    last_change_frame_ = frame;
  } else if (frame - last_change_frame_ >= kSaveQuietFrames) {
    due = true;
  }
  if (!due && frame - first_dirty_frame_ < kSaveDirtyFrames) return;

  // The result is not needed here: a written save clears the dirty flag, so
  // the next tick stops timing; a failed one is tried again after another
  // quiet or dirty period.
  flush();
  last_change_frame_ = frame;
  first_dirty_frame_ = frame;
  if (settings_.enabled) write_suspend_state(frame);
}

void SuspendAutosave::write_suspend_state(std::uint64_t frame) {
  tick_settled_ = false;
  std::string error;
  if (save_machine_(settings_.state_path, &error)) {
    if (!write_suspend_marker(settings_.marker_path, settings_.save_path, frame)) {
      std::fprintf(stderr, "[korvane:runtime] autosave marker FAILED\n");
      std::fflush(stderr);
    }
    failure_reported_ = false;
  } else if (!failure_reported_) {
    std::fprintf(stderr, "[korvane:runtime] autosave FAILED: %s\n", error.c_str());
    std::fflush(stderr);
    failure_reported_ = true;
  }
  next_autosave_frame_ = frame + settings_.interval;
}

std::optional<std::uint64_t> SuspendAutosave::resume(const LoadMachine& load) {
  if (!suspend_marker_matches_battery(settings_.marker_path, settings_.save_path)) return std::nullopt;
  // A marker without its state is left for a later run that may find both.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(settings_.state_path), ec) || ec) return std::nullopt;

  std::optional<std::uint64_t> resumed;
  std::string error;
  std::uint64_t frame = 0;
  if (load(settings_.state_path, &frame, &error)) {
    std::printf("suspend_resumed path=\"%s\" frame=%llu\n", settings_.state_path.c_str(),
                static_cast<unsigned long long>(frame));
    std::fflush(stdout);
    resumed = frame;
  } else {
    std::fprintf(stderr, "[korvane:runtime] suspend resume failed: %s (booting normally)\n", error.c_str());
    std::fflush(stderr);
  }
  remove_suspend_marker(settings_.marker_path);
  return resumed;
}

bool SuspendAutosave::application_lifecycle(bool entering_background, bool terminating, std::uint64_t frame,
                                            const LifecycleHooks& hooks) {
  tick_settled_ = false;
  if (!entering_background && !terminating) return false;
  const char* reason = terminating ? "terminating" : "background";
  const char* save_word = flush() == kFlushFailed ? "FAILED" : "flushed";
  if (hooks.report) hooks.report(reason, frame);

  const char* event = terminating ? "terminating" : "entering background";
  if (!settings_.suspend) {
    // A launch record without the suspend feature gets its battery save
    // written and nothing else: no suspend file is written or kept.
    std::fprintf(stderr, "[korvane:runtime] %s: save=%s suspend_state=off\n", event, save_word);
    std::fflush(stderr);
    if (terminating) return false;
    if (hooks.wait_for_foreground && hooks.wait_for_foreground()) {
      if (hooks.reset_pacer) hooks.reset_pacer();
      return false;
    }
    return true;
  }

  // Before the first frame there is nothing worth resuming, and saving the
  // machine as booted would replace the state a previous run left.
  bool saved = false;
  std::string error;
  if (frame == 0) {
    error = "no frame run, previous state kept";
  } else {
    saved = save_machine_(settings_.state_path, &error);
    if (saved) write_suspend_marker(settings_.marker_path, settings_.save_path, frame);
  }
  std::fprintf(stderr, "[korvane:runtime] %s: save=%s suspend_state=%s%s%s\n", event, save_word,
               saved ? settings_.state_path.c_str() : "FAILED ", saved ? "" : error.c_str(), "");
  std::fflush(stderr);

  const bool keep = saved || frame == 0;
  if (terminating) {
    keep_marker_ = keep;
    return false;
  }
  if (hooks.wait_for_foreground && hooks.wait_for_foreground()) {
    // Back in the foreground: the session goes on, so the state just saved
    // is no longer one to resume.
    remove_suspend_marker(settings_.marker_path);
    if (hooks.reset_pacer) hooks.reset_pacer();
    return false;
  }
  keep_marker_ = keep;
  return true;
}

void SuspendAutosave::remove_marker_unless_kept() {
  if (!keep_marker_) remove_suspend_marker(settings_.marker_path);
}

}  // namespace korvane
