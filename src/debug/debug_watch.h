// The game's own debug commands on the debug server's line protocol, and
// the bus write watch two of them drive.
//
// "vorn_mouse" and "vorn_pointer" feed synthetic mouse input into the PC
// controls, "vorn_scene_shot" renders the native 3D view into
// "scene_shot.ppm" and reports the camera, "vorn_watch" arms (or, with
// length 0, detaches) a watch on guest writes to an address range and
// "vorn_watch_log" returns and clears what it recorded.
//
// The commands are answered on the debug server's thread, but everything
// they touch belongs to the thread that runs guest code: the bus's observer
// slot (whose setter rebuilds the bus's write slots), the watch's range and
// hit list (appended to by the bus on every watched write), the composer's
// guest-memory reads and the PC controls' debug state. So each command's
// work runs as one job through korvane::run_on_guest_thread, and neither the
// watch nor the bus's write path takes a lock. The reply is formatted on the
// server's thread from what the job copied out.
//
// The game layer's calls are declared in game/pc_controls.h and
// game/scene_host.h; tests and the fuzz harness link recording stand-ins of
// them in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/run_options.h"
#include "gba/memory/gba_bus.h"

namespace vorndebug {

// One recorded write.
struct WatchHit {
  std::uint32_t addr = 0;
  // R15 and R14 of g_cpu during the write.
  std::uint32_t pc = 0;
  std::uint32_t lr = 0;
  std::uint32_t old_value = 0;
  std::uint32_t new_value = 0;
  // 1, 2 or 4.
  std::uint8_t width = 0;
};

// Records every write that touches [range_begin, range_end) while it sits
// in a bus's observer slot; it never drops a write.
class Watch final : public gba::BusWriteObserver {
 public:
  // An armed watch that nobody drains stops recording here.
  static constexpr std::size_t kMaxHits = 4096;

  constexpr Watch() = default;
  ~Watch() override = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool on_bus_write(gba::BusWriteRegion region, std::uint32_t offset, std::uint32_t address,
                    std::uint8_t width, std::uint32_t old_value, std::uint32_t new_value) override;

  std::uint32_t range_begin = 0;
  std::uint32_t range_end = 0;
  // In the order the writes happened. The commands keep its capacity at
  // kMaxHits, so recording a write never allocates.
  std::vector<WatchHit> hits;
};

// The one watch, idle (empty range, in no bus) from process start; it lives
// until the process ends and touches no bus then.
extern constinit Watch g_watch;

// A request field: `quoted_key` (with its double quotes) anywhere in the
// line, the value after the first ':' at or after it, read as an unsigned
// 64-bit number with automatic base the way strtoull reads one (white space
// skipped, a sign, "0x" hexadecimal, a leading 0 octal, 2^64 - 1 beyond 64
// bits); `fallback` when the key is absent, has no ':' after it or no
// digits follow.
std::uint64_t read_field(std::string_view line, std::string_view quoted_key, std::uint64_t fallback);

}  // namespace vorndebug

// Answers `line` when it names one of the five commands: does the command's
// work, calls `sink` exactly once with one JSON object (no line end) and
// returns 1. Returns 0, having done and sent nothing, for any other line.
int vorn_debug_tcp_command(const char* line, korvane::RunOptions::TextSink sink, void* ctx);
