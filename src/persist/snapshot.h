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

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane::debug {

inline constexpr uint8_t kMagic[4] = {'G', 'B', 'A', 'S'};
inline constexpr uint32_t kStateVersion = 6;
inline constexpr size_t kIdentityBytes = 40;
inline constexpr size_t kHeaderBytes = 52;

// A tag is stored in reading order, so its first character is the low byte.
constexpr uint32_t section_tag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}
inline constexpr uint32_t kTagCpu = section_tag("CPU0");
inline constexpr uint32_t kTagBus = section_tag("BUS0");
inline constexpr uint32_t kTagIo = section_tag("IO_0");
inline constexpr uint32_t kTagAudio = section_tag("AUD0");
inline constexpr uint32_t kTagSave = section_tag("SAV0");
inline constexpr uint32_t kTagPpu = section_tag("PPU0");
inline constexpr uint32_t kTagMeta = section_tag("META");
inline constexpr uint32_t kTagTime = section_tag("TIME");
inline constexpr uint32_t kTagMods = section_tag("MODS");

// Filled by the caller for every save or load.
struct SnapshotContext {
  gba::GbaBus* bus = nullptr;  // required; I/O, sound and save memory are reached through it
  gba::GbaPpu* ppu = nullptr;  // required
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

// Whether restored timing values lie within what a state may hold: no
// pending charge and no event budget beyond one frame of cycles. The state
// loader refuses a timing section outside these bounds, and so does every
// other reader of timing values from outside (the replay's timing record).
bool timing_within_state_bounds(std::uint64_t pending_cycles, std::int64_t event_budget);

// Reads a CPU0 body: false on any size or count out of range, a short read
// or bytes left over. With `apply` set and the body sound, the register file,
// the call-return stack and the SWI continuations are replaced; with `apply`
// clear nothing changes. A sound body whose values no run could have left
// (a program counter misaligned or where no code runs, a mode that is none
// of the seven, an unmappable call-return entry or SWI continuation) is
// refused too, and sets `bad_values` when given.
bool deserialize_cpu(base::SnapshotReader& r, bool apply, bool* bad_values = nullptr);
// Reads up to three u64 into the context's META targets (missing bytes read
// as zero, bytes past 24 ignored).
void deserialize_meta(base::SnapshotReader& r, const SnapshotContext& ctx);
// A fresh reader over exactly the payload of one section.
base::SnapshotReader section_reader(const uint8_t* data, const Span& span);

}  // namespace korvane::debug
