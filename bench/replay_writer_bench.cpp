// replay_writer: how many frame records per second the replay writer takes
// and writes, with the recorder's per-frame load (eight parts, about 0.4 MB:
// work RAMs, video memory, palette, objects, I/O and registers), and how
// fast the replay hash runs.
//
// Prints frames_per_sec= (pushes until the writer thread has written every
// record, retrying while the ring is full) and hash_mb_per_sec=.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "debug/replay_writer.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using korvane::debug::ReplayWriter;

std::vector<std::uint8_t> filled(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("korvane_replay_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Sizes of the console's memories the recorder fingerprints each frame.
  const std::size_t sizes[8] = {256 * 1024, 32 * 1024, 96 * 1024, 1024, 1024, 1024, 68, 512};
  std::vector<std::vector<std::uint8_t>> parts;
  for (std::size_t i = 0; i < 8; ++i) parts.push_back(filled(sizes[i], static_cast<std::uint32_t>(i)));
  ReplayWriter::Part frame_parts[8];
  std::uint64_t frame_bytes = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    frame_parts[i] = {parts[i].data(), parts[i].size(), false};
    frame_bytes += parts[i].size();
  }

  auto writer = ReplayWriter::create();
  if (!writer || !writer->begin((dir / "bench.replay").string(), "KORVANE-REPLAY 1\n", {}, {})) {
    std::fprintf(stderr, "replay_writer: cannot start the writer\n");
    return 1;
  }
  const int frames = 3000;
  std::uint64_t retries = 0;
  const std::uint64_t t0 = korvane::platform::monotonic_ns();
  for (int f = 0; f < frames; ++f) {
    parts[0][static_cast<std::size_t>(f) % parts[0].size()] ^= 1;  // one changed byte, as a game would
    while (!writer->frame(static_cast<std::uint64_t>(f), frame_parts, 8)) {
      if (writer->status() > 1) {
        std::fprintf(stderr, "replay_writer: %s\n", writer->error());
        return 1;
      }
      ++retries;
      std::this_thread::yield();
    }
  }
  if (!writer->end() || writer->shutdown() != nullptr) {
    std::fprintf(stderr, "replay_writer: writer failed\n");
    return 1;
  }
  const double write_s = static_cast<double>(korvane::platform::monotonic_ns() - t0) / 1e9;

  const std::vector<std::uint8_t> big = filled(64u << 20, 99);
  std::uint64_t sink = 0;
  const int rounds = 8;
  const std::uint64_t t1 = korvane::platform::monotonic_ns();
  for (int r = 0; r < rounds; ++r) sink += korvane::debug::replay_hash(big.data(), big.size());
  const double hash_s = static_cast<double>(korvane::platform::monotonic_ns() - t1) / 1e9;

  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("frame_bytes=%llu frames=%d full_retries=%llu\n", static_cast<unsigned long long>(frame_bytes),
              frames, static_cast<unsigned long long>(retries));
  std::printf("frames_per_sec=%.1f\n", frames / write_s);
  std::printf("hash_mb_per_sec=%.1f\n", rounds * 64.0 / hash_s);
  std::printf("hash_digest=%016llx\n", static_cast<unsigned long long>(sink));
  return 0;
}
