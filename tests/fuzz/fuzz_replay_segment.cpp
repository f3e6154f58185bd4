// libFuzzer harness for the replay segment reader. The input is one
// recorded segment: two little-endian bytes give the length of its .state
// file, those bytes follow, and the rest is the segment text. It is replayed
// on a small stand-in machine (a frame counter and one fingerprinted word)
// until a verdict. Whatever the bytes, the replay ends, and it ends matched
// only when the text holds a compared frame and the closing record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "debug/diagnostic_replay.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

struct StandIn {
  std::uint64_t frame = 0;
  std::uint64_t epoch = 0;
  std::uint32_t word = 0;

  korvane::DiagnosticReplayHost host() {
    korvane::DiagnosticReplayHost h;
    h.frame_counter = [this] { return frame; };
    h.state_epoch = [this] { return epoch; };
    // No checkpoint of the stand-in is ever made, so a divergence leaves no
    // "replay-divergence.state" in the current folder.
    h.save_checkpoint = [](std::vector<std::uint8_t>&, std::string& error) {
      error = "no checkpoints here";
      return false;
    };
    h.load_checkpoint = [this](const std::vector<std::uint8_t>& bytes, std::string& error) {
      if (bytes.size() < 8) {
        error = "too short";
        return false;
      }
      frame = 0;
      for (int i = 0; i < 8; ++i) frame |= std::uint64_t{bytes[i]} << (8 * i);
      ++epoch;
      return true;
    };
    h.timing_text = [] { return std::string("0"); };
    h.apply_timing_text = [](const std::string& text) { return text.size() < 64; };
    h.fingerprint_regions = [this](std::vector<korvane::DiagnosticRegion>& out) {
      out.push_back({"word", &word, sizeof word, false});
    };
    h.battery_bytes = [](std::vector<std::uint8_t>& bytes) { bytes.clear(); };
    h.battery_generation = [] { return std::uint64_t{0}; };
    h.capture_input = [](korvane::DiagnosticFrameInput&) {};
    h.apply_input = [](const korvane::DiagnosticFrameInput&) {};
    h.request_present_unwind = [] {};
    return h;
  }
};

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t state_size = std::min<std::size_t>(data[0] | std::size_t{data[1]} << 8, size - 2);
  const std::uint8_t* state = data + 2;
  const std::uint8_t* text = state + state_size;
  const std::size_t text_size = size - 2 - state_size;

  static const fs::path dir =
      fs::temp_directory_path() / ("korvane-fuzz-replay-" + std::to_string(korvane::platform::process_id()));
  fs::create_directories(dir);
  const fs::path segment = dir / "fuzz-000001.replay";
  write(segment, text, text_size);
  write(segment.string() + ".state", state, state_size);

  korvane::DiagnosticReplayConfig config;
  config.rom_id = "0123456789abcdef0123456789abcdef01234567";
  StandIn machine;
  korvane::DiagnosticReplay replay;
  if (replay.start_playback(segment.string(), config, machine.host())) {
    replay.frame_begin('l');
    for (int i = 0; i < 4096 && !replay.finished() && !replay.failed(); ++i) {
      ++machine.frame;
      replay.frame_end();
      replay.frame_begin('l');
    }
    replay.shutdown();
    const std::string body(reinterpret_cast<const char*>(text), text_size);
    // A verdict of "matched" needs a compared frame and the closing record.
    if (replay.finished() && (replay.matched_frames() == 0 || body.find("\nE") == std::string::npos)) {
      std::abort();
    }
  }
  return 0;
}
