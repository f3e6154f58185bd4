/*
 * Tallies guest writes made during mode-4 scenes. A scene start puts the probe on the active bus,
 * each write then updates one statistics entry, and the scene end removes the probe and counts a
 * pass. Entries add up over the run, so each report replaces the last with running totals.
 */
#include "game/scene_probe.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/env_switch.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/translated_interface.h"

namespace vornscenehost {

namespace {

constexpr std::uint32_t kReportEvery = 100;
constexpr std::uint32_t kDispcnt = 0x000;

// The value is kept as text of our own: the environment's storage may move
// when something sets a variable later.
std::optional<std::string> read_probe_path() {
  const char* value = korvane::env::raw("VORN_SCENE_PROBE");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const std::optional<std::string> g_probe_path_text = read_probe_path();

}  // namespace

// Points into the text above, so it must stay defined after it: initialisation here runs in order
// of definition.
const char* g_probe_path = g_probe_path_text ? g_probe_path_text->c_str() : nullptr;
std::unique_ptr<SceneProbe> g_probe;
gba::GbaBus* g_probe_bus = nullptr;
std::uint32_t g_probe_passes = 0;

bool SceneProbe::on_bus_write(gba::BusWriteRegion, std::uint32_t, std::uint32_t address, std::uint8_t width,
                              std::uint32_t old_value, std::uint32_t new_value) {
  ProbeStat& s = stats_[key(g_cpu.R[15], address)];
  s.lo = std::min(s.lo, address);
  // A 4-byte write at 0x06000000 gives hi 0x06000003; one crossing a page end counts under its
  // first byte's page.
  s.hi = std::max(s.hi, address + width - 1u);
  s.n += 1;
  if (old_value != new_value) s.changed += 1;
  // User mode (0x10) sets bit 0, System mode (0x1F) bit 15.
  s.modes |= 1u << (g_cpu.cpsr & 15u);
  return false;
}

bool SceneProbe::write_report(const std::string& path, std::uint32_t passes) const {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  bool ok = std::fprintf(file, "passes %u\n", passes) > 0;
  for (const auto& [k, s] : stats_) {
    if (!ok) break;
    ok = std::fprintf(file, "pc %08X lo %08X hi %08X n %llu changed %llu modes %X\n",
                      static_cast<std::uint32_t>(k >> 32), s.lo, s.hi, static_cast<unsigned long long>(s.n),
                      static_cast<unsigned long long>(s.changed), s.modes) > 0;
  }
  // Closing comes first so that it happens even after a failed print; its result also catches
  // buffered text that could not be written.
  return std::fclose(file) == 0 && ok;
}

void probe_attach(gba::GbaBus& bus) {
  if (!g_probe) g_probe = std::make_unique<SceneProbe>();
  bus.set_write_observer(g_probe.get());
  g_probe_bus = &bus;
}

bool probe_detach() {
  if (g_probe_bus == nullptr) return false;
  g_probe_bus->set_write_observer(nullptr);
  g_probe_bus = nullptr;
  return true;
}

void probe_scene_start() {
  if (g_probe_path == nullptr) return;
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr || (bus->io.read16(kDispcnt) & 7u) != 4) return;
  probe_attach(*bus);
}

void probe_scene_end() {
  // A scene that never attached, say in another BG mode, is not counted.
  if (!probe_detach()) return;
  g_probe_passes += 1;
  // An unwritable report is skipped for this pass; the statistics go on.
  if (g_probe_passes % kReportEvery == 0 && g_probe_path != nullptr)
    (void)g_probe->write_report(g_probe_path, g_probe_passes);
}

}  // namespace vornscenehost
