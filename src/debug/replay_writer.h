// The replay writer: takes the recorder's per-frame records into a lock-free
// 32 MiB byte ring and turns them into files on a background thread, so the
// emulation thread never waits on the disk and never hashes.
//
// One producer thread pushes records (begin, snapshot, line, frame, remove,
// end); one writer thread consumes them in order. A push either queues the
// whole record (true) or nothing of it (false). The ring positions are
// published with release ordering and read with acquire ordering; nothing
// takes a lock.
//
// Also here: the 64-bit hash of every replay file (frame fingerprints,
// checkpoint integrity, executable digest). The replayer recomputes it, so
// both sides must agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::debug {

// Streaming form of `replay_hash`: any split of the same bytes into `update`
// calls gives the same digest.
struct ReplayHash {
  static constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
  static constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
  static constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;

  std::uint64_t acc = P1;
  std::uint64_t total = 0;
  std::uint8_t tail[8] = {};
  std::uint32_t tail_len = 0;

  void update(const void* data, std::uint64_t size);
  std::uint64_t finish() const;
};

std::uint64_t replay_hash(const void* data, std::uint64_t size);

class ReplayWriter {
 public:
  static constexpr std::uint64_t kRingBytes = 33554432;  // 2^25
  static constexpr std::uint64_t kHeaderBytes = 136;
  static constexpr std::uint32_t kMaxParts = 12;

  // One fingerprint part of a frame record. An unchanged part queues no
  // bytes; the thread repeats that part's previous hash.
  struct Part {
    const void* data = nullptr;
    std::uint64_t size = 0;
    bool unchanged = false;
  };

  // A sidecar of a begin record: for copies `source` is a file to copy to
  // `path`; for texts `source` is the text to write to `path`.
  struct Sidecar {
    std::string source;
    std::string path;
  };

  struct Impl;

  // Null when the writer thread cannot be started.
  static std::unique_ptr<ReplayWriter> create();
  // Tests only: the ring starts at `start_position` instead of 0, so records
  // can be made to meet the ring's end; with `hold` the thread consumes
  // nothing until `release_for_tests`.
  static std::unique_ptr<ReplayWriter> create_for_tests(std::uint64_t start_position, bool hold);
  void release_for_tests();

  ~ReplayWriter();
  ReplayWriter(const ReplayWriter&) = delete;
  ReplayWriter& operator=(const ReplayWriter&) = delete;

  bool begin(const std::string& segment_path, const std::string& header_text,
             const std::vector<Sidecar>& copies, const std::vector<Sidecar>& texts);
  bool snapshot(const void* data, std::uint64_t size, char kind);
  bool line(const std::string& text);
  bool frame(std::uint64_t frame, const Part* parts, std::uint32_t count);
  bool remove(const std::string& path);
  bool end();

  // 2 or 3 once a fatal condition happened; else 1 while the last push found
  // no room; else 0.
  int status() const;
  // The text for `status`, null while healthy.
  const char* error() const;
  std::uint64_t free_bytes() const;
  // Stops the thread after it has written every queued record; returns the
  // fatal error text or null. A second call only returns the text.
  const char* shutdown();

 private:
  explicit ReplayWriter(std::unique_ptr<Impl> impl);
  static std::unique_ptr<ReplayWriter> start(std::uint64_t start_position, bool hold);

  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::debug
