// A byte-level trace of guest memory changes, written as JSON lines.
//
// Each registered region keeps a copy of its bytes as they were at the
// previous trace step. A step compares every byte of every region with that
// copy and writes one line per changed byte whose guest address lies in the
// traced window [lo, hi]; the window narrows the output, not the comparison,
// so the copies stay exact whatever the window. The first step only fills the
// copies. Lines carry the number of the step ("f"), not the emulated frame:
// the run loop calls the step at most once per new frame, but frames that go
// by inside one guest step are never seen one by one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace gba {
class GbaBus;
}

namespace korvane {

struct TraceRegion {
  std::uint32_t base = 0;
  const std::uint8_t* host = nullptr;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> previous;  // zero-filled until the first step
};

// The settings a run reads once at start-up.
struct MemoryTraceSettings {
  std::string path;  // the JSON-lines file
  std::uint64_t lo = 0;
  std::uint64_t hi = 0xFFFFFFFF;
};

// Reads KORVANE_WRAM_TRACE and its window. nullopt when the trace is off
// (the variable unset); an address that is not a number makes `error` name
// the variable and its value, so the run can refuse it.
std::optional<MemoryTraceSettings> read_memory_trace_settings(std::string* error);

class MemoryTrace {
 public:
  MemoryTrace() = default;
  ~MemoryTrace();
  MemoryTrace(const MemoryTrace&) = delete;
  MemoryTrace& operator=(const MemoryTrace&) = delete;

  // Opens (truncates) the file; false when it cannot be created.
  bool open(const MemoryTraceSettings& settings);
  bool is_open() const { return file_ != nullptr; }

  // Registers a region, but only when it overlaps the traced window.
  void add_trace_region(std::uint32_t base, const std::uint8_t* host, std::uint64_t size);
  // The machine's six memories in address order: EWRAM, IWRAM, the I/O
  // register file, palette, VRAM, OAM.
  void add_bus_regions(const gba::GbaBus& bus);

  // One trace step (see the file comment); the file is flushed after it, so
  // a run that is killed keeps every step it completed.
  void wram_trace_frame();

  const std::vector<TraceRegion>& regions() const { return regions_; }
  std::uint64_t steps() const { return steps_; }

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t lo_ = 0;
  std::uint64_t hi_ = 0xFFFFFFFF;
  std::vector<TraceRegion> regions_;
  bool primed_ = false;
  std::uint64_t steps_ = 0;
};

}  // namespace korvane
