#include "app/state_slots.h"

#include <filesystem>

#include "app/input_composer.h"
#include "gba/enhance/mod_audio.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane {

std::string state_slot_path(const std::string& state_dir, const std::string& rom_path, int slot) {
  const std::string name = "state" + std::to_string(slot);
  if (!state_dir.empty()) return (std::filesystem::path(state_dir) / name).string();
  std::filesystem::path path(rom_path);
  path.replace_extension("." + name);
  return path.string();
}

void reset_after_state_load(gba::GbaBus& bus, const gba::GbaPpu& ppu, std::uint64_t* frame_sync) {
  // The loaded KEYINPUT register must show the keys held now.
  recompose_keyinput(bus.io);
  if (frame_sync != nullptr) *frame_sync = ppu.frames;
  g_runtime_cycles = 0;
  runtime_fp_reset();
  ++g_runtime_state_epoch;
  // Nothing produced before the load may be heard after it.
  bus.audio.ring_read = bus.audio.ring_write;
}

bool load_state_file(const std::string& path, const debug::SnapshotContext& ctx, std::uint64_t* frame_sync,
                     std::string* error) {
  if (!debug::load_state(path, ctx, error)) return false;
  gba_mod_audio_on_savestate_load();
  reset_after_state_load(*ctx.bus, *ctx.ppu, frame_sync);
  return true;
}

}  // namespace korvane
