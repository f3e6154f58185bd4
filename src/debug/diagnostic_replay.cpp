// The recording side of the diagnostic recorder: segments, checkpoints,
// per-frame records, gaps and the end of the session.
#include "debug/diagnostic_replay.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/file_replace.h"
#include "debug/replay_writer.h"
#include "platform/env_switch.h"
#include "platform/platform.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kResumeFreeBytes = 16777216;
constexpr int kShutdownAttempts = 500;
constexpr std::uint32_t kShutdownRetryMs = 10;

// Every message goes to standard error at once, so it survives a crash that
// follows it.
template <typename... Args>
void report(const char* format, Args... args) {
  std::fprintf(stderr, format, args...);
  std::fflush(stderr);
}

std::string session_stem(const std::string& file_stem) {
  char when[32] = "session";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr) {
    if (std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local) == 0)
      std::snprintf(when, sizeof when, "session");
  }
  return file_stem + "-" + when + "-" + std::to_string(platform::process_id());
}

// The frames whose checkpoints are dumped while recording, from
// KORVANE_DIAGNOSTICS_DUMP_FRAMES ("first-last"); empty when unset or not two
// numbers.
struct DumpRange {
  bool active = false;
  unsigned long long first = 0;
  unsigned long long last = 0;
};

env::Cached<DumpRange> g_dump_range{[] {
  DumpRange range;
  const char* text = env::raw("KORVANE_DIAGNOSTICS_DUMP_FRAMES");
  if (text != nullptr && std::sscanf(text, "%llu-%llu", &range.first, &range.last) == 2) range.active = true;
  return range;
}};

bool write_file_replacing(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || !base::replace_file_preserving(tmp, path, nullptr)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

DiagnosticReplay::DiagnosticReplay() : segment_bytes_(kMaxSegments, 0) {}

DiagnosticReplay::~DiagnosticReplay() { shutdown(); }

bool DiagnosticReplay::start_recording(const DiagnosticReplayConfig& config, DiagnosticReplayHost host) {
  // A second session on the same object first ends the one before it.
  if (writer_ || playback_) shutdown();
  playback_.reset();
  config_ = config;
  host_ = std::move(host);

  writer_ = debug::ReplayWriter::create();
  if (!writer_) {
    report("[korvane:diagnostics] replay capture unavailable on this host (no worker thread)\n");
    return false;
  }

  const std::string stem = config_.file_stem.empty() ? std::string("korvane") : config_.file_stem;
  fs::path directory =
      config_.directory.empty() ? fs::path("diagnostics") / "replays" : fs::path(config_.directory);
  if (!probe_directory(directory.string())) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    directory = temp / stem / "replays";
    if (ec || temp.empty() || !probe_directory(directory.string())) {
      report("[korvane:diagnostics] replay capture disabled: no writable diagnostics directory\n");
      writer_.reset();
      return false;
    }
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(directory, ec);
  stem_path_ = ((ec ? directory : absolute) / session_stem(stem)).string();
  // Earlier sessions beyond the budget go before this one adds its files.
  prune_recorded_sessions(fs::path(stem_path_).parent_path().string(),
                          fs::path(stem_path_).filename().string(), config_.keep_sessions,
                          config_.keep_bytes);

  // A fresh session: numbering, history and the per-segment state start over.
  segment_ = 0;
  oldest_segment_ = 1;
  segment_frames_ = 0;
  gaps_ = 0;
  segment_checkpoint_bytes_ = 0;
  history_bytes_ = 0;
  segment_bytes_.assign(kMaxSegments, 0);
  segment_open_ = writer_segment_open_ = frame_pending_ = false;
  gap_active_ = gap_marker_pending_ = false;
  checkpoint_since_frame_ = true;
  frame_open_ = repeated_seen_ = false;
  checkpoint_.clear();
  recording_ = true;
  return true;
}

bool DiagnosticReplay::queue_line(const std::string& text) { return writer_->line(text); }

bool DiagnosticReplay::queue_end() {
  if (!writer_->end()) return false;
  writer_segment_open_ = false;
  return true;
}

void DiagnosticReplay::frame_begin(char boundary) {
  if (!recording_ && !playing_) return;
  if (repeated_seen_) {
    repeated_seen_ = false;
    return;
  }
  if (recording_) {
    const int status = writer_->status();
    if (status == 2 || status == 3) {
      stop_recording(writer_->error());
    } else {
      record_frame_begin(boundary);
    }
  } else {
    playback_begin(boundary);
  }
  frame_open_ = true;
  counter_at_begin_ = host_.frame_counter();
}

void DiagnosticReplay::record_frame_begin(char boundary) {
  const std::uint64_t f = host_.frame_counter();
  const std::uint64_t e = host_.state_epoch();

  // After a gap nothing is recorded until the writer has room for a
  // checkpoint and the frames around it again.
  if (gap_active_) {
    if (writer_->free_bytes() < kResumeFreeBytes) return;
    if (gap_marker_pending_) {
      if (!queue_line("G\n")) return;
      gap_marker_pending_ = false;
    }
    gap_active_ = false;
  }

  Step step = Step::kPlain;
  if (!segment_open_) {
    step = Step::kSegmentC;
  } else if (e == epoch_at_input_) {
    step = segment_frames_ < kSegmentFrames ? Step::kPlain : Step::kSegmentC;
  } else {
    // A resync checkpoint stays in the segment only while the segment's
    // checkpoints keep within the limit; the size of the last checkpoint
    // stands in for the one about to be made.
    const std::uint64_t limit = std::min<std::uint64_t>(config_.checkpoint_budget, kMaxCheckpointBytes);
    const bool fits = checkpoint_.size() + segment_checkpoint_bytes_ <= limit;
    step = segment_frames_ < kSegmentFrames && fits ? Step::kCheckpointR : Step::kSegmentR;
  }

  std::string adopted;
  if (host_.adopt_parked_overlays) adopted = host_.adopt_parked_overlays();

  if (step == Step::kSegmentC || step == Step::kSegmentR) {
    if (!start_segment()) return;
    if (!write_checkpoint(step == Step::kSegmentC ? 'C' : 'R')) return;
    // The N line names every installed overlay, those just adopted
    // included, so the adopted text is not written again.
    if (host_.active_overlay_keys && !queue_line("N " + host_.active_overlay_keys() + "\n")) {
      note_writer_failure();
      return;
    }
  } else {
    if (step == Step::kCheckpointR && !write_checkpoint('R')) return;
    if (!adopted.empty() && !queue_line("O " + adopted + "\n")) {
      note_writer_failure();
      return;
    }
  }

  epoch_at_input_ = e;
  DiagnosticFrameInput input;
  host_.capture_input(input);
  char text[192];
  int n = std::snprintf(
      text, sizeof text, "I %" PRIu64 " %04x %d %d %" PRId64 " %u %u %u %u %u %u %c\n", f,
      static_cast<unsigned>(input.keys), static_cast<int>(input.gyro_offset), static_cast<int>(input.solar),
      input.rtc_offset, static_cast<unsigned>(input.view_width), static_cast<unsigned>(input.view_height),
      static_cast<unsigned>(input.margin_left), static_cast<unsigned>(input.margin_right),
      static_cast<unsigned>(input.margin_top), static_cast<unsigned>(input.margin_bottom), boundary);
  n = std::clamp(n, 0, 191);
  line_.assign(text, static_cast<std::size_t>(n));
  if (queue_line(line_)) {
    frame_pending_ = true;
  } else {
    note_writer_failure();
  }
}

void DiagnosticReplay::frame_end() {
  if (!recording_ && !playing_) return;
  if (frame_open_ && host_.frame_counter() == counter_at_begin_) {
    repeated_seen_ = true;
    return;
  }
  repeated_seen_ = false;
  dump_frame_state();
  if (playing_) {
    playback_end();
    return;
  }

  if (!frame_pending_) return;
  frame_pending_ = false;
  if (!recording_ || !segment_open_) return;

  const std::uint64_t frame = host_.frame_counter();
  if (host_.state_epoch() == epoch_at_input_) {
    regions_.clear();
    host_.fingerprint_regions(regions_);
    debug::ReplayWriter::Part parts[kMaxFingerprintRegions + 1];
    std::uint32_t count = 0;
    for (const DiagnosticRegion& region : regions_) {
      if (count == kMaxFingerprintRegions) break;
      parts[count++] = {region.data, region.size, false};
    }
    // The battery bytes are copied only when they may have changed; the
    // writer repeats the previous hash otherwise. Right after a checkpoint
    // they are always sent, since a new segment starts without hashes.
    const std::uint64_t generation = host_.battery_generation();
    if (checkpoint_since_frame_ || generation != generation_at_fingerprint_) {
      host_.battery_bytes(battery_);
      parts[count++] = {battery_.data(), battery_.size(), false};
    } else {
      parts[count++] = {nullptr, 0, true};
    }
    if (writer_->frame(frame, parts, count)) {
      ++segment_frames_;
      generation_at_fingerprint_ = generation;
      checkpoint_since_frame_ = false;
    } else {
      note_writer_failure();
    }
    return;
  }

  if (queue_line("X " + std::to_string(frame) + "\n")) {
    ++segment_frames_;
  } else {
    note_writer_failure();
  }
}

bool DiagnosticReplay::repeated_boundary() const {
  return (recording_ || playing_) && frame_open_ && host_.frame_counter() == counter_at_begin_;
}

bool DiagnosticReplay::start_segment() {
  if (segment_open_ && !queue_end()) {
    note_writer_failure();
    return false;
  }
  segment_open_ = false;
  ++segment_;
  while (segment_ - oldest_segment_ > kMaxSegments - 1) {
    if (!evict_oldest()) return false;
  }

  segment_checkpoint_bytes_ = 0;
  const std::string path = segment_path(stem_path_, segment_);
  auto or_unknown = [](const std::string& s) { return s.empty() ? std::string("unknown") : s; };
  const std::string header = "KORVANE-REPLAY 1\nBUILD " + or_unknown(config_.engine_revision) + " " +
                             or_unknown(config_.executable_hash) + " " + or_unknown(config_.title) +
                             "\nROM " + or_unknown(config_.rom_id) + "\nSEGMENT " + std::to_string(segment_) +
                             " " + std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
  std::vector<debug::ReplayWriter::Sidecar> copies;
  std::vector<debug::ReplayWriter::Sidecar> texts;
  for (const auto& [source, suffix] : config_.copy_sidecars) copies.push_back({source, path + suffix});
  for (const auto& [text, suffix] : config_.text_sidecars) texts.push_back({text, path + suffix});

  if (!writer_->begin(path, header, copies, texts)) {
    note_writer_failure();
    return false;
  }
  writer_segment_open_ = true;
  segment_open_ = true;
  segment_frames_ = 0;
  if (segment_ == 1) {
    report(
        "[korvane:diagnostics] recording %s (background writer; up to one hour, %zu MiB checkpoint budget; "
        "attach "
        "every file of this session; KORVANE_DIAGNOSTICS=0 opts out)\n",
        path.c_str(), static_cast<std::size_t>(config_.checkpoint_budget / 1048576));
  }
  return true;
}

bool DiagnosticReplay::write_checkpoint(char kind) {
  std::string error;
  if (!host_.save_checkpoint(checkpoint_, error)) {
    stop_recording(("cannot serialize machine checkpoint: " + error).c_str());
    return false;
  }
  const std::uint64_t size = checkpoint_.size();
  if (size >= kMaxCheckpointBytes) {
    stop_recording("machine checkpoint exceeds the replay queue");
    return false;
  }
  // The current segment is never evicted, so a budget smaller than one
  // checkpoint still records.
  while (oldest_segment_ < segment_ && history_bytes_ + size > config_.checkpoint_budget) {
    if (!evict_oldest()) return false;
  }
  if (!writer_->snapshot(checkpoint_.data(), size, kind) || !queue_line("T " + host_.timing_text() + "\n")) {
    note_writer_failure();
    return false;
  }
  segment_checkpoint_bytes_ += size;
  history_bytes_ += size;
  segment_bytes_[segment_ % kMaxSegments] += size;
  checkpoint_since_frame_ = true;
  return true;
}

bool DiagnosticReplay::evict_oldest() {
  const std::string base = segment_path(stem_path_, oldest_segment_);
  bool queued = writer_->remove(base) && writer_->remove(base + ".state");
  for (const auto& sidecar : config_.copy_sidecars) queued = queued && writer_->remove(base + sidecar.second);
  for (const auto& sidecar : config_.text_sidecars) queued = queued && writer_->remove(base + sidecar.second);
  if (!queued) {
    note_writer_failure();
    return false;
  }
  std::uint64_t& bytes = segment_bytes_[oldest_segment_ % kMaxSegments];
  history_bytes_ -= bytes;
  bytes = 0;
  ++oldest_segment_;
  return true;
}

void DiagnosticReplay::note_writer_failure() {
  if (writer_ && writer_->status() == 1) {
    ++gaps_;
    if ((gaps_ & (gaps_ - 1)) == 0) {
      report(
          "[korvane:diagnostics] storage fell behind at frame %llu; replay resumes with a new checkpoint "
          "(gaps=%llu)\n",
          static_cast<unsigned long long>(host_.frame_counter()), static_cast<unsigned long long>(gaps_));
    }
    gap_active_ = true;
    if (segment_open_) gap_marker_pending_ = true;
    segment_open_ = false;
    frame_pending_ = false;
    return;
  }
  const char* reason = "no writer";
  if (writer_) reason = writer_->error() != nullptr ? writer_->error() : "unknown error";
  stop_recording(reason);
}

void DiagnosticReplay::stop_recording(const char* reason) {
  if (!recording_) return;
  report("[korvane:diagnostics] replay capture stopped: %s\n", reason != nullptr ? reason : "unknown error");
  recording_ = false;
  segment_open_ = false;
  frame_pending_ = false;
  if (writer_) queue_end();
  if (host_.stop_overlay_adoption) host_.stop_overlay_adoption();
}

bool DiagnosticReplay::line_with_retry(const std::string& text) {
  for (int attempt = 0; attempt < kShutdownAttempts; ++attempt) {
    if (queue_line(text)) return true;
    if (writer_->status() != 1) return false;
    platform::sleep_ms(kShutdownRetryMs);
  }
  return false;
}

void DiagnosticReplay::shutdown() {
  // A replay only closes its files: its verdict, if any, is already out.
  if (playback_) playback_->close();
  playing_ = false;
  frame_pending_ = false;
  if (writer_) {
    // The closing records go to the files the writer still has open: the
    // current segment's, or after a gap the segment that ended with it.
    // Without an open segment file they would only fail on the thread.
    if (recording_ && segment_ != 0 && writer_segment_open_) {
      bool ok = true;
      if (gap_marker_pending_) ok = line_with_retry("G\n");
      gap_marker_pending_ = false;
      if (ok) line_with_retry("E " + std::to_string(host_.frame_counter()) + "\n");
    }
    frame_pending_ = false;
    if (segment_open_) queue_end();
    segment_open_ = false;
    const char* error = writer_->shutdown();
    if (error != nullptr && recording_) {
      report("[korvane:diagnostics] replay capture incomplete: %s\n", error);
    } else if (recording_ && segment_ != 0) {
      report("[korvane:diagnostics] replay saved: %s-*.replay (segments %u..%u, gaps=%llu)\n",
             stem_path_.c_str(), oldest_segment_, segment_, static_cast<unsigned long long>(gaps_));
    }
    writer_.reset();
    // This session has grown since it began: the budget holds it too.
    if (recording_) {
      prune_recorded_sessions(fs::path(stem_path_).parent_path().string(),
                              fs::path(stem_path_).filename().string(), config_.keep_sessions,
                              config_.keep_bytes);
    }
  }
  recording_ = false;
}

void DiagnosticReplay::dump_frame_state() {
  const DumpRange range = g_dump_range.get();
  if (!range.active || stem_path_.empty()) return;
  const std::uint64_t frame = host_.frame_counter();
  if (frame < range.first || frame > range.last) return;
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!host_.save_checkpoint(bytes, error)) return;
  // A failed dump is not worth a message in the middle of play.
  write_file_replacing(
      stem_path_ + "-frame-" + std::to_string(frame) + (playing_ ? ".replay.state" : ".record.state"), bytes);
}

}  // namespace korvane
