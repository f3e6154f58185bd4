// The diagnostic recorder: a flight recorder for ordinary play. Every
// emulated frame it records the input the machine used and a fingerprint of
// its memory, and now and then a whole machine checkpoint, into a rolling
// series of replay segments of at most 600 frames each. Up to 360 segments
// (about an hour) stay on disk within a checkpoint budget; older ones are
// deleted as new ones begin. A developer replays the files with the same
// build and learns the first frame at which the replay departs.
//
// The recorder knows nothing of the console: everything it needs from the
// machine comes through the callbacks of `DiagnosticReplayHost`. The records
// go to disk through the replay writer's background thread, so the
// emulation thread only formats short lines and copies bytes.
//
// Files of one session, all named from `stem_path` (the directory joined
// with "<stem>-<local time>-<process id>"):
//   <stem_path>-NNNNNN.replay          segment text: header, then records
//   <stem_path>-NNNNNN.replay.state    the segment's checkpoints, back to back
//   <stem_path>-NNNNNN.replay<suffix>  copy and text sidecars of the segment
//   <stem_path>-frame-N.record.state   checkpoint dumps on request
//
// Segment text: "KORVANE-REPLAY 1", "BUILD <revision> <exe hash> <title>",
// "ROM <id>", "SEGMENT <n> <unix time>", then one record per line:
//   S <offset> <size> <hash> <C|R>   a checkpoint in the .state file
//   T <timing text>                  after every S
//   N <overlay keys>                 after the checkpoint that starts a segment
//   O <overlay keys>                 overlays adopted before the next I
//   I <frame> <keys> <gyro> <solar> <rtc> <w> <h> <l> <r> <t> <b> <l|h>
//   H <frame> <hash>...              fingerprint at the end of the frame
//   X <frame>                        the state was replaced during the frame
//   G                                frames were lost to a full queue
//   E <frame>                        the session ended normally
//
// Every operation runs on the emulation thread.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

namespace debug {
class ReplayWriter;
}

struct DiagnosticReplayConfig {
  // Empty selects "diagnostics/replays" under the current directory.
  std::string directory;
  // First word of every file name; empty means "korvane".
  std::string file_stem;
  std::string rom_id;
  std::string engine_revision;
  std::string executable_hash;
  std::string title;
  // (source file, name suffix): copied beside every segment as it starts.
  std::vector<std::pair<std::string, std::string>> copy_sidecars;
  // (text, name suffix): written beside every segment as it starts.
  std::vector<std::pair<std::string, std::string>> text_sidecars;
  // Checkpoint bytes that the segments on disk may hold together.
  std::uint64_t checkpoint_budget = 268435456;
  // Recorded sessions kept in the directory across runs, this one counted:
  // at most this many sessions (0: any number) ...
  std::uint32_t keep_sessions = 0;
  // ... whose files hold at most this many bytes together (0: any size).
  std::uint64_t keep_bytes = 0;
};

// The budget of recorded sessions kept across runs, from config.ini.
struct DiagnosticSessionBudget {
  std::uint32_t sessions = 8;
  std::uint64_t bytes = std::uint64_t{1024} * 1048576;
};

// One memory range of the frame fingerprint.
struct DiagnosticRegion {
  const char* name = "";
  const void* data = nullptr;
  std::uint64_t size = 0;
  // Host bookkeeping: a replay notes a difference here but does not count
  // it as a divergence.
  bool bookkeeping = false;
};

// The input of one frame; the defaults describe a plain cartridge with the
// keys released and an unwidened view.
struct DiagnosticFrameInput {
  std::uint16_t keys = 0x3FF;  // KEYINPUT, active low
  std::int32_t gyro_offset = 0;
  std::int32_t solar = -1;              // -1: no solar sensor
  std::int64_t rtc_offset = INT64_MIN;  // INT64_MIN: no clock
  std::uint16_t view_width = 240;       // 240 + left + right margins
  std::uint16_t view_height = 160;      // 160 + top + bottom margins
  std::uint16_t margin_left = 0;
  std::uint16_t margin_right = 0;
  std::uint16_t margin_top = 0;
  std::uint16_t margin_bottom = 0;
};

// What the recorder and the replayer need from the running machine. A
// member that is called while empty is the caller's fault (std::function
// throws); the overlay members (12 to 15) may stay empty.
struct DiagnosticReplayHost {
  // The machine's frame counter; moves once per emulated frame.
  std::function<std::uint64_t()> frame_counter;
  // Changes whenever machine state is replaced (load, rewind, timing restore).
  std::function<std::uint64_t()> state_epoch;
  // Replaces `bytes` with a complete save-state container of the machine.
  std::function<bool(std::vector<std::uint8_t>& bytes, std::string& error)> save_checkpoint;
  std::function<bool(const std::vector<std::uint8_t>& bytes, std::string& error)> load_checkpoint;
  // The scheduling state as one line without a line end.
  std::function<std::string()> timing_text;
  std::function<bool(const std::string&)> apply_timing_text;
  // Appends the fingerprinted ranges, always in the same order.
  std::function<void(std::vector<DiagnosticRegion>&)> fingerprint_regions;
  // Replaces the vector with the battery-save bytes (empty without one).
  std::function<void(std::vector<std::uint8_t>&)> battery_bytes;
  // Changes whenever the battery-save bytes change.
  std::function<std::uint64_t()> battery_generation;
  // Fills the input the machine will use for the coming frame.
  std::function<void(DiagnosticFrameInput&)> capture_input;
  std::function<void(const DiagnosticFrameInput&)> apply_input;
  std::function<void()> request_present_unwind;
  // Installs the self-heal overlays held back since the last frame and
  // returns their keys (lower-case hex, space separated).
  std::function<std::string()> adopt_parked_overlays;
  std::function<std::string()> active_overlay_keys;
  // Lets finished overlays install at once again.
  std::function<void()> stop_overlay_adoption;
  std::function<bool(const std::string& keys, std::string& error)> apply_overlay_set;
};

class DiagnosticReplay {
 public:
  static constexpr std::uint32_t kSegmentFrames = 600;
  static constexpr std::uint32_t kMaxSegments = 360;
  static constexpr std::uint64_t kMaxCheckpointBytes = 16777216;
  static constexpr std::uint32_t kMaxFingerprintRegions = 11;

  DiagnosticReplay();
  ~DiagnosticReplay();
  DiagnosticReplay(const DiagnosticReplay&) = delete;
  DiagnosticReplay& operator=(const DiagnosticReplay&) = delete;

  // The replay of one recorded session: where it reads, and what it has
  // read but not yet applied.
  struct Playback {
    // The segment path without "-NNNNNN.replay".
    std::string stem;
    std::uint32_t segment = 0;
    std::FILE* text = nullptr;
    std::FILE* state = nullptr;
    // No checkpoint has been consumed yet.
    bool first_segment = true;
    // The next checkpoint is loaded even when its kind is C.
    bool resync = true;
    // An S record was verified and waits for the next I record.
    bool checkpoint_pending = false;
    char checkpoint_kind = 'C';
    std::vector<std::uint8_t> checkpoint;
    std::uint64_t checkpoint_frame = 0;
    std::string timing;
    std::string overlay_text;
    bool have_overlay_set = false;
    bool have_overlay_additions = false;
    std::uint32_t checkpoint_segment = 0;

    Playback() = default;
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;
    ~Playback() { close(); }

    // The last line next_line gave ended at the end of the file without a
    // line feed: the recording was cut inside that record.
    bool line_cut = false;

    // Appends one line of the text file without its line end (an empty line
    // is a line too); false when nothing is left.
    bool next_line(std::string& out);
    void close();
  };

  // True when recording started; the first segment begins at the first
  // frame_begin. False after a printed reason.
  bool start_recording(const DiagnosticReplayConfig& config, DiagnosticReplayHost host);
  // Starts replaying the session whose segment file `path` names; false
  // after a printed FAILED line. The configuration describes the replaying
  // build and ROM.
  bool start_playback(const std::string& path, const DiagnosticReplayConfig& config = {},
                      DiagnosticReplayHost host = {});

  // At every frame boundary: frame_end first, then frame_begin with 'l'
  // (the run loop) or 'h' (the present hook).
  void frame_begin(char boundary);
  void frame_end();
  // True at a boundary where the frame counter has not moved since the last
  // frame_begin; the caller skips its host work there.
  bool repeated_boundary() const;

  // Ends the session: the final records, the writer drained and joined, one
  // closing line. Safe when idle and more than once.
  void shutdown();

  bool recording() const { return recording_; }
  bool playing() const { return playing_; }
  // The replay's verdicts: finished after a MATCHED line, failed after the
  // FAILED line. Both stay set after shutdown.
  bool finished() const { return finished_; }
  bool failed() const { return failed_; }
  std::uint64_t matched_frames() const { return matched_frames_; }
  // Every file of the session starts with this; empty before recording.
  const std::string& stem_path() const { return stem_path_; }
  std::uint32_t segment() const { return segment_; }
  std::uint32_t oldest_segment() const { return oldest_segment_; }
  std::uint64_t gaps() const { return gaps_; }

 private:
  enum class Step { kPlain, kSegmentC, kSegmentR, kCheckpointR };

  // The recording part of frame_begin: the segment, checkpoint and input
  // records of the frame that begins.
  void record_frame_begin(char boundary);
  bool start_segment();
  bool write_checkpoint(char kind);
  bool evict_oldest();
  void note_writer_failure();
  void stop_recording(const char* reason);
  void dump_frame_state();
  // Queues one line, retrying while the queue is full (at shutdown only).
  bool line_with_retry(const std::string& text);
  bool queue_line(const std::string& text);
  bool queue_end();

  // The replay side; each prints its own failure through fail_playback.
  void fail_playback(const std::string& reason);
  bool playback_open_segment(std::uint32_t n);
  bool playback_checkpoint(const std::string& line);
  void playback_begin(char boundary);
  void playback_end();
  void playback_matched(const char* ending);
  // The closing record was read: matched, unless no frame was compared.
  void playback_finished();
  // The failure reason of a recording whose files end without the closing
  // record.
  std::string without_closing_record() const;

  DiagnosticReplayConfig config_;
  DiagnosticReplayHost host_;
  std::unique_ptr<debug::ReplayWriter> writer_;

  bool recording_ = false;
  bool playing_ = false;
  bool segment_open_ = false;
  // The writer has a segment's files open: a begin record was queued and no
  // end record since. Lines queued without one would fail on the thread.
  bool writer_segment_open_ = false;
  bool frame_pending_ = false;
  bool gap_active_ = false;
  bool gap_marker_pending_ = false;
  bool checkpoint_since_frame_ = true;
  bool frame_open_ = false;
  bool repeated_seen_ = false;
  std::uint64_t counter_at_begin_ = 0;

  std::unique_ptr<Playback> playback_;
  bool finished_ = false;
  bool failed_ = false;
  std::uint64_t matched_frames_ = 0;
  std::uint64_t bookkeeping_notes_ = 0;
  std::vector<std::uint64_t> recorded_hashes_;

  std::string stem_path_;
  std::uint32_t segment_ = 0;
  std::uint32_t oldest_segment_ = 1;
  std::uint32_t segment_frames_ = 0;
  std::uint64_t epoch_at_input_ = 0;
  std::uint64_t generation_at_fingerprint_ = 0;
  std::uint64_t gaps_ = 0;
  std::uint64_t segment_checkpoint_bytes_ = 0;
  std::uint64_t history_bytes_ = 0;
  std::vector<std::uint64_t> segment_bytes_;

  // Reused between frames, so a frame allocates nothing in the steady state.
  std::vector<std::uint8_t> checkpoint_;
  std::vector<std::uint8_t> battery_;
  std::vector<DiagnosticRegion> regions_;
  std::string line_;
};

// The value of `replay_capture` in section [Diagnostics] of a config.ini:
// off only for the exact value "0". The default when the file, section or
// key is missing.
bool diagnostic_replay_setting(const std::string& config_file, bool default_on);

// The session budget from section [Diagnostics] of a config.ini:
// `replay_keep_sessions` (1 to 1000 sessions) and `replay_keep_mib` (64 to
// 1048576 MiB); a missing or invalid value keeps its default (an invalid one
// is reported).
DiagnosticSessionBudget diagnostic_session_budget(const std::string& config_file);

// Removes whole earlier recorded sessions from `directory`, oldest first
// (by their newest file), until the sessions there, `current_session` (the
// file name of this session's stem) counted, are at most `keep_sessions`
// and their files at most `keep_bytes` together (0: no limit). The current
// session is never removed, nor one whose recording process still runs;
// files that belong to no session stay. Returns the number of sessions
// removed.
std::uint32_t prune_recorded_sessions(const std::string& directory, const std::string& current_session,
                                      std::uint32_t keep_sessions, std::uint64_t keep_bytes);

// The engine revision fixed when the program was built: 12 lower-case hex
// digits (twelve zeros outside a git checkout).
const char* diagnostic_engine_revision();

// The replay hash of the running executable's file as 16 lower-case hex
// digits, or "unknown"; computed once per process.
std::string diagnostic_executable_hash();

// `stem_path` + "-NNNNNN.replay" (at least six digits).
std::string segment_path(const std::string& stem_path, std::uint32_t n);

// Whether files can be created in `directory`, creating it first.
bool probe_directory(const std::string& directory);

}  // namespace korvane
