// A toy machine for the diagnostic recorder, no console: a frame counter, a
// state epoch, 1 KiB of work memory that the keys change every frame, ten
// more regions (the last one host bookkeeping), a battery save with a
// generation counter, checkpoints padded to a size the test sets, and a
// parser for the files the recorder writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "debug/diagnostic_replay.h"
#include "debug/replay_writer.h"

namespace diag_test {

namespace fs = std::filesystem;
using korvane::DiagnosticFrameInput;
using korvane::DiagnosticRegion;
using korvane::DiagnosticReplay;
using korvane::DiagnosticReplayConfig;
using korvane::DiagnosticReplayHost;
using korvane::debug::replay_hash;

inline std::string hex16(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// Whether `text` has the shape of `pattern`, where '9' stands for a decimal
// digit, 'x' for a lower-case hex digit and every other character for itself.
inline bool has_shape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (pattern[i] == '9'   ? !digit
        : pattern[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
                            : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

inline std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines of one kind ("H", "I", ...), split into words.
inline std::vector<std::vector<std::string>> records(const std::vector<std::string>& lines,
                                                     const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : lines) {
    std::vector<std::string> words = split(line);
    if (!words.empty() && words[0] == kind) out.push_back(words);
  }
  return out;
}

// Checks every S line of a segment against its .state file: offsets follow
// each other and each hash is the hash of the bytes it names. Returns the
// sizes.
inline std::vector<std::uint64_t> verify_checkpoints(const std::string& segment) {
  const std::string state = read_file(segment + ".state");
  std::vector<std::uint64_t> sizes;
  std::uint64_t offset = 0;
  for (const auto& s : records(lines_of(segment), "S")) {
    EXPECT_EQ(s.size(), 5u) << segment;
    if (s.size() != 5) continue;
    const std::uint64_t at = std::stoull(s[1]);
    const std::uint64_t size = std::stoull(s[2]);
    EXPECT_EQ(at, offset) << segment;
    EXPECT_LE(at + size, state.size()) << segment;
    if (at + size <= state.size()) {
      EXPECT_EQ(s[3], hex16(replay_hash(state.data() + at, size))) << segment;
    }
    offset = at + size;
    sizes.push_back(size);
  }
  EXPECT_EQ(offset, state.size()) << segment;
  return sizes;
}

// A fresh folder per test, removed at the end.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("korvane_diag_" + std::string(info->name()) + "_" +
                                         std::to_string(static_cast<long long>(::getpid())));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct ToyMachine {
  static constexpr const char* kRegionNames[11] = {"work", "r1", "r2", "r3", "r4",  "r5",
                                                   "r6",   "r7", "r8", "r9", "host"};

  std::uint64_t frame = 1000;
  std::uint64_t epoch = 7;
  std::uint16_t keys = 0x3FF;
  std::vector<std::vector<std::uint8_t>> memory;
  std::vector<std::uint8_t> battery = std::vector<std::uint8_t>(64, 0xA5);
  std::uint64_t generation = 1;
  // Extra regions beyond the eleven the recorder fingerprints.
  int extra_regions = 1;

  std::uint64_t checkpoint_size = 4096;
  std::string checkpoint_error;  // save_checkpoint fails with it when set
  std::uint64_t checkpoints_saved = 0;
  // Replay: the keys come from apply_input instead of the pattern, a load
  // restores the whole machine, and `flip_at_frame` (when not 0) changes a
  // byte of region `flip_region` as that frame runs.
  bool replaying = false;
  std::uint64_t flip_at_frame = 0;
  std::size_t flip_region = 0;
  std::string load_error;  // load_checkpoint fails with it when set
  int loads = 0;
  int unwinds = 0;
  std::vector<std::string> timings;       // texts given to apply_timing_text
  std::vector<std::string> overlay_sets;  // texts given to apply_overlay_set
  std::string parked;                     // returned (once) by adopt_parked_overlays
  std::string active = "ab12";            // active_overlay_keys
  bool with_overlays = true;
  int adoption_stopped = 0;

  explicit ToyMachine(std::size_t region_bytes = 16) {
    memory.emplace_back(1024, 0);
    for (int i = 1; i < 11; ++i) memory.emplace_back(region_bytes, static_cast<std::uint8_t>(i));
  }

  // One emulated frame: the keys follow a pattern and change the memory.
  void advance() {
    ++frame;
    keys = static_cast<std::uint16_t>(0x3FF & ~(frame % 7 == 0 ? 0x001 : 0) & ~(frame % 5 == 0 ? 0x040 : 0));
    std::vector<std::uint8_t>& work = memory[0];
    work[frame % work.size()] ^= static_cast<std::uint8_t>(keys);
    work[(frame * 37) % work.size()] += static_cast<std::uint8_t>(frame);
    memory[1 + frame % 10][0] = static_cast<std::uint8_t>(frame);
  }

  // One emulated frame in the form a replay can reproduce: the frame uses
  // the keys set before it (recorded by the recorder's I line); while
  // recording, the pattern then picks the keys of the next frame.
  void step() {
    ++frame;
    std::vector<std::uint8_t>& work = memory[0];
    work[frame % work.size()] ^= static_cast<std::uint8_t>(keys);
    work[(frame * 37) % work.size()] += static_cast<std::uint8_t>(frame);
    memory[1 + frame % 10][0] = static_cast<std::uint8_t>(frame);
    if (replaying && frame == flip_at_frame) memory[flip_region][1] ^= 0x80;
    if (!replaying) {
      keys = static_cast<std::uint16_t>(0x3FF & ~((frame + 1) % 7 == 0 ? 0x001 : 0) &
                                        ~((frame + 1) % 5 == 0 ? 0x040 : 0));
    }
  }

  void set_battery(std::uint8_t value) {
    battery.assign(battery.size(), value);
    ++generation;
  }

  // The H line the recorder must write for the machine as it is now.
  std::string expected_h() const {
    std::string line = "H " + std::to_string(frame);
    for (const auto& region : memory) line += " " + hex16(replay_hash(region.data(), region.size()));
    return line + " " + hex16(replay_hash(battery.data(), battery.size()));
  }

  // The frame counter, every region and the battery, padded to
  // `checkpoint_size` (and cut there when that is smaller).
  std::vector<std::uint8_t> checkpoint_bytes() const {
    std::vector<std::uint8_t> whole;
    for (std::size_t i = 0; i < 8; ++i) whole.push_back(static_cast<std::uint8_t>(frame >> (8 * i)));
    for (const auto& region : memory) whole.insert(whole.end(), region.begin(), region.end());
    whole.insert(whole.end(), battery.begin(), battery.end());
    whole.resize(checkpoint_size, 0);
    return whole;
  }

  bool load_bytes(const std::vector<std::uint8_t>& bytes, std::string& error) {
    ++loads;
    if (!load_error.empty()) {
      error = load_error;
      return false;
    }
    std::size_t need = 8 + battery.size();
    for (const auto& region : memory) need += region.size();
    if (bytes.size() < need) {
      error = "toy checkpoint too short";
      return false;
    }
    frame = 0;
    for (std::size_t i = 0; i < 8; ++i) frame |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    std::size_t at = 8;
    for (auto& region : memory) {
      std::copy(bytes.begin() + at, bytes.begin() + at + region.size(), region.begin());
      at += region.size();
    }
    std::copy(bytes.begin() + at, bytes.begin() + at + battery.size(), battery.begin());
    ++epoch;
    return true;
  }

  DiagnosticReplayHost host() {
    DiagnosticReplayHost h;
    h.frame_counter = [this] { return frame; };
    h.state_epoch = [this] { return epoch; };
    h.save_checkpoint = [this](std::vector<std::uint8_t>& bytes, std::string& error) {
      if (!checkpoint_error.empty()) {
        error = checkpoint_error;
        return false;
      }
      bytes = checkpoint_bytes();
      ++checkpoints_saved;
      return true;
    };
    h.timing_text = [this] { return "cycles=" + std::to_string(frame * 280896) + " next=vblank"; };
    h.fingerprint_regions = [this](std::vector<DiagnosticRegion>& out) {
      for (std::size_t i = 0; i < memory.size(); ++i) {
        out.push_back({kRegionNames[i], memory[i].data(), memory[i].size(), i == 10});
      }
      // Regions past the eleventh are not fingerprinted.
      for (int i = 0; i < extra_regions; ++i) out.push_back({"extra", memory[0].data(), 8, false});
    };
    h.battery_bytes = [this](std::vector<std::uint8_t>& out) { out = battery; };
    h.battery_generation = [this] { return generation; };
    h.capture_input = [this](DiagnosticFrameInput& in) { in.keys = keys; };
    h.load_checkpoint = [this](const std::vector<std::uint8_t>& bytes, std::string& error) {
      return load_bytes(bytes, error);
    };
    h.apply_timing_text = [this](const std::string& text) {
      timings.push_back(text);
      return text.rfind("cycles=", 0) == 0;
    };
    h.apply_input = [this](const DiagnosticFrameInput& in) { keys = in.keys; };
    h.request_present_unwind = [this] { ++unwinds; };
    if (with_overlays) {
      h.adopt_parked_overlays = [this] {
        std::string keys_text = parked;
        parked.clear();
        return keys_text;
      };
      h.active_overlay_keys = [this] { return active; };
      h.stop_overlay_adoption = [this] { ++adoption_stopped; };
      h.apply_overlay_set = [this](const std::string& keys_text, std::string& error) {
        overlay_sets.push_back(keys_text);
        error = "cannot make native: " + keys_text;
        return keys_text.find_first_not_of(' ') == std::string::npos;
      };
    }
    return h;
  }
};

inline DiagnosticReplayConfig toy_config(const fs::path& dir) {
  DiagnosticReplayConfig c;
  c.directory = (dir / "replays").string();
  c.file_stem = "toy";
  c.rom_id = "0123456789abcdef0123456789abcdef01234567";
  c.engine_revision = "abcdef012345";
  c.executable_hash = "0011223344556677";
  c.title = "Vorn Kessa Advance";
  return c;
}

// One frame boundary as the run loop makes it.
inline void boundary(DiagnosticReplay& recorder) {
  recorder.frame_end();
  recorder.frame_begin('l');
}

}  // namespace diag_test
