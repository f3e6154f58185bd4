// The scene write probe: while the game draws a scene in BG mode 4 it sees
// every guest write of the bus and records which instruction writes which
// 256-byte page, how often and how much changes, and rewrites a report in
// the file VORN_SCENE_PROBE names every 100 scenes. A diagnostic for
// finding what the game's drawing code touches.
//
// The probe sits in the bus's one write-observer slot from a scene start to
// the next scene end, installed and removed through
// gba::GbaBus::set_write_observer, which takes the bus's write slots out of
// service while an observer is there so that every write reaches it. The
// slot holds one observer: the scene end empties it, whatever sits there.
// Everything runs on the thread that runs guest code, inside the scene
// hooks and the bus's writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "gba/memory/gba_bus.h"

namespace vornscenehost {

struct ProbeStat {
  std::uint32_t lo = 0xFFFFFFFF;  // lowest written address
  std::uint32_t hi = 0;           // highest written byte address
  std::uint64_t n = 0;            // writes
  std::uint64_t changed = 0;      // writes whose new value differed from the old
  std::uint32_t modes = 0;        // 1 << (CPSR & 15) of every writer
};

class SceneProbe : public gba::BusWriteObserver {
 public:
  // The key of a write: the writer's R15 in the upper half, the written
  // address's 256-byte page in the lower.
  static std::uint64_t key(std::uint32_t pc, std::uint32_t address) {
    return static_cast<std::uint64_t>(pc) << 32 | (address >> 8);
  }

  // Records the write with g_cpu's R15 and mode; never drops it.
  bool on_bus_write(gba::BusWriteRegion region, std::uint32_t offset, std::uint32_t address,
                    std::uint8_t width, std::uint32_t old_value, std::uint32_t new_value) override;

  const std::map<std::uint64_t, ProbeStat>& stats() const { return stats_; }

  // The report: "passes N", then one line per entry in key order. False
  // when the file cannot be opened or written.
  bool write_report(const std::string& path, std::uint32_t passes) const;

 private:
  std::map<std::uint64_t, ProbeStat> stats_;
};

// VORN_SCENE_PROBE as read at static initialisation; null when unset.
extern const char* g_probe_path;
// The one probe, created at the first attach and kept for the run.
extern std::unique_ptr<SceneProbe> g_probe;
// The bus the probe is attached to during a scene, null otherwise.
extern gba::GbaBus* g_probe_bus;
// Completed passes (scene ends after an attach).
extern std::uint32_t g_probe_passes;

// Puts the probe (created if needed) into `bus`'s write-observer slot and
// remembers the bus. The scene start does this in BG mode 4 when a report
// path is set; tests call it directly.
void probe_attach(gba::GbaBus& bus);
// Empties the slot of the bus the probe was attached to, whatever observer
// sits there now; false when the probe was not attached.
bool probe_detach();

// The scene hooks' probe steps.
void probe_scene_start();
void probe_scene_end();

}  // namespace vornscenehost
