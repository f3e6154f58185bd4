// The replay side of the diagnostic recorder: reads the segment files of a
// recorded session, loads their checkpoints where the recording requires
// it, feeds the recorded input to the machine and compares every frame's
// fingerprint with the recorded one. Everything runs on the emulation
// thread inside frame_begin and frame_end; no writer thread is made.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <system_error>

#include "base/file_replace.h"
#include "base/quoted_text.h"
#include "debug/diagnostic_replay.h"
#include "debug/replay_writer.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxReplayCheckpointBytes = 67108864;
constexpr const char* kIncomplete =
    "INCOMPLETE: the final recorded input has no fingerprint, so the recorded frame never completed (hang, "
    "crash or kill). The replay executed that input; this frame is where to look";
// A recording proves nothing unless at least one fingerprinted frame was
// compared, and it is whole only when it ends with its closing record: a
// file cut after any complete line would otherwise look like a match.
constexpr const char* kNoFrame =
    "INCOMPLETE: the recording holds no fingerprinted frame, so nothing was compared";

template <typename... Args>
void report(const char* format, Args... args) {
  std::fprintf(stderr, format, args...);
  std::fflush(stderr);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  return exists && !ec;
}

const char* boundary_name(char boundary) { return boundary == 'h' ? "present hook" : "runner loop"; }

// The text after a record's letter and its space.
std::string record_text(const std::string& line) { return line.size() < 3 ? std::string() : line.substr(2); }

}  // namespace

bool DiagnosticReplay::Playback::next_line(std::string& out) {
  if (text == nullptr) return false;
  const std::size_t start = out.size();
  char piece[512];
  bool read_any = false;
  bool ended = false;
  while (std::fgets(piece, sizeof piece, text) != nullptr) {
    read_any = true;
    out += piece;
    if (out.size() > start && out.back() == '\n') {
      ended = true;
      break;
    }
  }
  line_cut = read_any && !ended;
  if (ended) out.pop_back();
  if (ended && out.size() > start && out.back() == '\r') out.pop_back();
  return read_any;
}

void DiagnosticReplay::Playback::close() {
  if (text != nullptr) std::fclose(text);
  text = nullptr;
  if (state != nullptr) std::fclose(state);
  state = nullptr;
}

void DiagnosticReplay::fail_playback(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  frame_pending_ = false;
  const unsigned long long frame = host_.frame_counter ? host_.frame_counter() : 0;
  report("[korvane:diagnostics] replay FAILED at frame %llu: %s\n", frame, reason.c_str());
  if (playback_) playback_->close();
}

void DiagnosticReplay::playback_matched(const char* ending) {
  finished_ = true;
  frame_pending_ = false;
  playback_->close();
  report("[korvane:diagnostics] replay MATCHED: all %llu recorded frames reproduced bit-identically%s\n",
         static_cast<unsigned long long>(matched_frames_), ending);
}

void DiagnosticReplay::playback_finished() {
  if (matched_frames_ == 0) {
    fail_playback(kNoFrame);
    return;
  }
  playback_matched("; the session ended normally");
}

std::string DiagnosticReplay::without_closing_record() const {
  return "INCOMPLETE: the recording ends in segment " + std::to_string(playback_->segment) +
         " without its closing record (" + std::to_string(matched_frames_) +
         " frames matched before the cut)";
}

bool DiagnosticReplay::start_playback(const std::string& path, const DiagnosticReplayConfig& config,
                                      DiagnosticReplayHost host) {
  if (writer_ || playback_) shutdown();
  config_ = config;
  host_ = std::move(host);
  playback_ = std::make_unique<Playback>();
  playing_ = true;
  finished_ = failed_ = false;
  frame_pending_ = false;
  frame_open_ = repeated_seen_ = false;
  matched_frames_ = 0;
  bookkeeping_notes_ = 0;

  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(path), ec);
  const std::string full = ec ? path : absolute.string();
  static const std::regex kSegmentName("^(.*)-([0-9]{6})\\.replay$", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(full, match, kSegmentName)) {
    fail_playback("replay path must name a <stem>-NNNNNN.replay segment");
    return false;
  }
  playback_->stem = match[1].str();
  stem_path_ = playback_->stem;
  const auto first = static_cast<std::uint32_t>(std::stoul(match[2].str()));
  if (!playback_open_segment(first)) {
    // A first segment that is not there is a failure too, though later
    // segments end the replay quietly.
    if (!failed_) fail_playback("cannot open " + full + " and its .state checkpoint file");
    return false;
  }
  report("[korvane:diagnostics] replaying %s\n", full.c_str());
  return true;
}

bool DiagnosticReplay::playback_open_segment(std::uint32_t n) {
  Playback& pb = *playback_;
  const std::string path = segment_path(pb.stem, n);
  if (!file_exists(path)) return false;
  pb.close();
  // Both files are opened as every outside file is: a FIFO or device in
  // their place is refused at once rather than waited on.
  std::string why;
  pb.text = base::open_input_file(path, &why);
  if (pb.text != nullptr) pb.state = base::open_input_file(path + ".state", &why);
  if (pb.text == nullptr || pb.state == nullptr) {
    fail_playback("cannot open " + path + " and its .state checkpoint file (" + why + ")");
    return false;
  }
  pb.segment = n;
  std::string header[4];
  bool complete = true;
  for (std::string& line : header) complete = complete && pb.next_line(line);
  if (!complete || header[0] != "KORVANE-REPLAY 1" || header[1].rfind("BUILD ", 0) != 0 ||
      header[2].rfind("ROM ", 0) != 0 || header[3].rfind("SEGMENT ", 0) != 0) {
    fail_playback("invalid or truncated replay header in " + path);
    return false;
  }
  const std::string recorded_rom = header[2].substr(4);
  if (!config_.rom_id.empty() && recorded_rom != config_.rom_id) {
    fail_playback("recorded ROM " + base::quoted_text(recorded_rom) + " differs from the loaded ROM " +
                  config_.rom_id);
    return false;
  }
  const std::string build = config_.engine_revision + " " + config_.executable_hash;
  if (header[1].compare(6, build.size(), build) != 0) {
    report(
        "[korvane:diagnostics] WARNING: recorded %s; replaying with BUILD %s %s. A divergence may be a build "
        "difference.\n",
        base::quoted_text(header[1]).c_str(), config_.engine_revision.c_str(),
        config_.executable_hash.c_str());
  }
  return true;
}

bool DiagnosticReplay::playback_checkpoint(const std::string& line) {
  Playback& pb = *playback_;
  unsigned long long offset = 0;
  unsigned long long size = 0;
  unsigned long long hash = 0;
  char kind = 0;
  if (std::sscanf(line.c_str(), "S %llu %llu %llx %c", &offset, &size, &hash, &kind) != 4 ||
      (kind != 'C' && kind != 'R') || size < 1 || size > kMaxReplayCheckpointBytes) {
    fail_playback("invalid checkpoint record: " + base::quoted_text(line));
    return false;
  }
  pb.checkpoint.resize(size);
  const bool read = offset <= static_cast<unsigned long long>(INT64_MAX) &&
                    fseeko(pb.state, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                    std::fread(pb.checkpoint.data(), 1, size, pb.state) == size;
  if (!read || debug::replay_hash(pb.checkpoint.data(), size) != hash) {
    fail_playback("missing or damaged machine checkpoint in segment " + std::to_string(pb.segment));
    return false;
  }
  pb.checkpoint_pending = true;
  pb.checkpoint_kind = kind;
  return true;
}

void DiagnosticReplay::playback_begin(char boundary) {
  if (!playback_ || finished_ || failed_) return;
  Playback& pb = *playback_;
  std::string& line = line_;
  for (;;) {
    line.clear();
    if (!pb.next_line(line)) {
      if (pb.text != nullptr && std::ferror(pb.text)) {
        fail_playback("replay read failed");
        return;
      }
      if (playback_open_segment(pb.segment + 1)) continue;
      if (!failed_) fail_playback(matched_frames_ == 0 ? std::string(kNoFrame) : without_closing_record());
      return;
    }
    if (pb.line_cut) {
      fail_playback("replay record cut short: " + base::quoted_text(line));
      return;
    }
    // An empty line is no record: it falls to the unexpected record below.
    switch (line.empty() ? '\0' : line[0]) {
      case 'E':
        playback_finished();
        return;
      case 'G':
        pb.resync = true;
        continue;
      case 'N':
        pb.overlay_text = record_text(line);
        pb.have_overlay_set = true;
        continue;
      case 'O':
        pb.overlay_text += " " + record_text(line);
        pb.have_overlay_additions = true;
        continue;
      case 'S':
        if (!playback_checkpoint(line)) return;
        pb.timing.clear();
        continue;
      case 'T':
        pb.timing = record_text(line);
        continue;
      case 'I':
        break;
      default:
        fail_playback("unexpected record: " + base::quoted_text(line));
        return;
    }
    break;
  }

  unsigned long long frame = 0;
  unsigned keys = 0;
  int gyro = 0;
  int solar = 0;
  long long rtc = 0;
  unsigned width = 0, height = 0, left = 0, right = 0, top = 0, bottom = 0;
  char recorded_boundary = 0;
  const int fields =
      std::sscanf(line.c_str(), "I %llu %x %d %d %lld %u %u %u %u %u %u %c", &frame, &keys, &gyro, &solar,
                  &rtc, &width, &height, &left, &right, &top, &bottom, &recorded_boundary);
  const bool valid = fields == 12 && (recorded_boundary == 'h' || recorded_boundary == 'l') &&
                     keys <= 0x3FF && solar >= -1 && solar <= 255 && width >= 240 && width <= 65535 &&
                     height >= 160 && height <= 65535 &&
                     static_cast<unsigned long long>(left) + right + 240 == width &&
                     static_cast<unsigned long long>(top) + bottom + 160 == height;
  if (!valid) {
    fail_playback("invalid input record: " + base::quoted_text(line));
    return;
  }
  DiagnosticFrameInput input;
  input.keys = static_cast<std::uint16_t>(keys);
  input.gyro_offset = gyro;
  input.solar = solar;
  input.rtc_offset = rtc;
  input.view_width = static_cast<std::uint16_t>(width);
  input.view_height = static_cast<std::uint16_t>(height);
  input.margin_left = static_cast<std::uint16_t>(left);
  input.margin_right = static_cast<std::uint16_t>(right);
  input.margin_top = static_cast<std::uint16_t>(top);
  input.margin_bottom = static_cast<std::uint16_t>(bottom);

  if (!pb.checkpoint_pending && recorded_boundary != boundary) {
    fail_playback("FIRST DIVERGENCE: frame " + std::to_string(frame) + " reached at the " +
                  boundary_name(boundary) + " but recorded at the " + boundary_name(recorded_boundary));
    return;
  }
  host_.apply_input(input);

  if (pb.checkpoint_pending) {
    const bool was_first = pb.first_segment;
    pb.checkpoint_pending = false;
    pb.first_segment = false;
    if (pb.checkpoint_kind == 'R' || pb.resync) {
      std::string error;
      if (!host_.load_checkpoint(pb.checkpoint, error)) {
        fail_playback("checkpoint does not load in this build: " + error);
        return;
      }
      if (!pb.timing.empty() && !host_.apply_timing_text(pb.timing)) {
        fail_playback("invalid scheduling record for the checkpoint");
        return;
      }
      host_.apply_input(input);
      host_.request_present_unwind();
      report("[korvane:diagnostics] replay %s checkpoint (segment %u, frame %llu)\n",
             pb.checkpoint_kind == 'R' && !was_first ? "restored recorded" : "synchronized to", pb.segment,
             static_cast<unsigned long long>(host_.frame_counter()));
    }
    pb.checkpoint_segment = pb.segment;
    pb.checkpoint_frame = host_.frame_counter();
    pb.resync = false;
  } else if (pb.first_segment) {
    fail_playback("segment " + std::to_string(pb.segment) + " does not begin with a machine checkpoint");
    return;
  }

  if (host_.apply_overlay_set && (pb.have_overlay_set || pb.have_overlay_additions)) {
    std::string keys_text = pb.overlay_text;
    if (!pb.have_overlay_set) {
      keys_text = (host_.active_overlay_keys ? host_.active_overlay_keys() : std::string()) + pb.overlay_text;
    }
    std::string error;
    if (!host_.apply_overlay_set(keys_text, error)) {
      report("[korvane:diagnostics] WARNING: %s; native-code coverage differs from the recording\n",
             base::quoted_text(error).c_str());
    }
  }
  pb.overlay_text.clear();
  pb.have_overlay_set = pb.have_overlay_additions = false;

  const std::uint64_t now = host_.frame_counter();
  if (now == frame) {
    frame_pending_ = true;
  } else {
    fail_playback("FIRST DIVERGENCE: recorded input for frame " + std::to_string(frame) +
                  " but the machine reached frame " + std::to_string(now));
  }
}

void DiagnosticReplay::playback_end() {
  if (!playback_ || !frame_pending_ || finished_ || failed_) return;
  Playback& pb = *playback_;
  frame_pending_ = false;
  std::string& line = line_;
  line.clear();
  if (!pb.next_line(line)) {
    if (file_exists(segment_path(pb.stem, pb.segment + 1))) {
      pb.resync = true;
      return;
    }
    fail_playback(kIncomplete);
    return;
  }
  if (pb.line_cut) {
    fail_playback("replay record cut short: " + base::quoted_text(line));
    return;
  }
  switch (line.empty() ? '\0' : line[0]) {
    case 'X':
      return;
    case 'G':
      pb.resync = true;
      return;
    case 'E':
      playback_finished();
      return;
    default:
      break;
  }

  unsigned long long recorded_frame = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "H %llu%n", &recorded_frame, &used) != 1) {
    fail_playback("invalid fingerprint record: " + base::quoted_text(line));
    return;
  }
  recorded_hashes_.clear();
  for (const char* at = line.c_str() + used;;) {
    unsigned long long hash = 0;
    int n = 0;
    if (std::sscanf(at, " %llx%n", &hash, &n) != 1) break;
    recorded_hashes_.push_back(hash);
    at += n;
  }

  // The recorder fingerprints at most kMaxFingerprintRegions of the host's
  // regions, so the replay compares the same ones; anything else would make
  // every recording of such a host fail here.
  regions_.clear();
  host_.fingerprint_regions(regions_);
  if (regions_.size() > kMaxFingerprintRegions) regions_.resize(kMaxFingerprintRegions);
  host_.battery_bytes(battery_);
  regions_.push_back({"save", battery_.data(), battery_.size(), false});
  if (regions_.size() != recorded_hashes_.size()) {
    fail_playback("fingerprint layout differs from this build (" + std::to_string(recorded_hashes_.size()) +
                  " recorded regions, " + std::to_string(regions_.size()) + " here)");
    return;
  }

  const std::uint64_t now = host_.frame_counter();
  bool all_match = now == recorded_frame;
  std::string details;
  std::string bookkeeping;
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    const DiagnosticRegion& region = regions_[i];
    const bool equal = debug::replay_hash(region.data, region.size) == recorded_hashes_[i];
    details += std::string(" ") + region.name + (equal ? "=match" : "=DIFFERS");
    if (equal) continue;
    if (region.bookkeeping) {
      if (!bookkeeping.empty()) bookkeeping += ",";
      bookkeeping += region.name;
    } else {
      all_match = false;
    }
  }

  if (all_match) {
    ++matched_frames_;
    if (!bookkeeping.empty()) {
      ++bookkeeping_notes_;
      if (bookkeeping_notes_ <= 3) {
        report(
            "[korvane:diagnostics] note: frame %llu matches; host bookkeeping differs (%s), as expected "
            "after "
            "a resync\n",
            recorded_frame, bookkeeping.c_str());
      }
    }
    return;
  }

  report(
      "[korvane:diagnostics] FIRST DIVERGENCE after recorded frame %llu (machine frame %llu, %llu frames "
      "matched; last checkpoint segment %u frame %llu):%s\n",
      recorded_frame, static_cast<unsigned long long>(now), static_cast<unsigned long long>(matched_frames_),
      pb.checkpoint_segment, static_cast<unsigned long long>(pb.checkpoint_frame), details.c_str());
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (host_.save_checkpoint(bytes, error) &&
      base::write_file_replacing("replay-divergence.state", bytes).ok()) {
    report("[korvane:diagnostics] saved the divergent machine to replay-divergence.state\n");
  }
  fail_playback("checkpoint mismatch");
}

}  // namespace korvane
