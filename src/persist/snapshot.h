// The save-state container: one file (or byte vector) holding the whole
// single-player machine as a small header and tagged sections, one per unit.
//
//   "GBAS", u32 version 6, 40-byte cartridge identity, u32 section count,
//   then per section: u32 tag, u32 payload length, payload.
//
// Loading checks everything it can before it changes anything, so a refused
// state leaves the machine, the runtime and the caller's counters as they
// were. Every operation returns true on success; on failure the error text
// (when not null) is replaced by one message beginning "snapshot: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/snapshot_stream.h"
#include "persist/mod_state.h"
#include "runtime/console.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane::debug {

using korvane::Console;

inline constexpr uint8_t kMagic[4] = {'G', 'B', 'A', 'S'};
inline constexpr uint32_t kStateVersion = 6;
inline constexpr size_t kIdentityBytes = 40;
inline constexpr size_t kHeaderBytes = 52;

// The console's own section tags (runtime/console.h) and the run's.
using korvane::kTagAudio;
using korvane::kTagBus;
using korvane::kTagCpu;
using korvane::kTagIo;
using korvane::kTagPpu;
using korvane::kTagSave;
using korvane::kTagTime;
using korvane::section_tag;
inline constexpr uint32_t kTagMeta = section_tag("META");
inline constexpr uint32_t kTagMods = section_tag("MODS");

// Filled by the caller for every save or load.
struct SnapshotContext {
  gba::GbaBus* bus = nullptr;  // required; I/O, sound and save memory are reached through it
  gba::GbaPpu* ppu = nullptr;  // required
  // The console bus and ppu belong to, when the caller has one: while it is
  // not bound its own record is saved and loaded; otherwise (and without
  // one) the runtime's live execution state is.
  Console* console = nullptr;
  // Lower-case hexadecimal SHA-1 of the running cartridge; null or empty
  // writes 40 zero bytes and disables the check on load.
  const char* rom_sha1 = nullptr;
  // A second identity that loads also accept; null or empty for none.
  const char* alt_rom_sha1 = nullptr;
  // The caller's counters stored in META; each may be null.
  uint64_t* meta_steps = nullptr;
  uint64_t* meta_cycles = nullptr;
  uint64_t* meta_frames = nullptr;
  ModStateRegistry* mods = nullptr;
};

// Where one section's payload lies in the container.
struct Span {
  size_t offset = 0;
  size_t length = 0;
};

bool save_state_bytes(std::vector<uint8_t>* out, const SnapshotContext& ctx, std::string* error);
bool load_state_bytes(const uint8_t* data, size_t size, const SnapshotContext& ctx, std::string* error);
bool save_state(const std::string& path, const SnapshotContext& ctx, std::string* error);
bool load_state(const std::string& path, const SnapshotContext& ctx, std::string* error);

using korvane::timing_within_state_bounds;

// Reads up to three u64 into the context's META targets (missing bytes read
// as zero, bytes past 24 ignored).
void deserialize_meta(base::SnapshotReader& r, const SnapshotContext& ctx);
// A fresh reader over exactly the payload of one section.
base::SnapshotReader section_reader(const uint8_t* data, const Span& span);

}  // namespace korvane::debug
