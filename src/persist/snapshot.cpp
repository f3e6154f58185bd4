#include "persist/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/file_replace.h"
#include "base/memory_map.h"
#include "gba/audio/gba_audio.h"
#include "gba/cartridge/gba_save.h"
#include "gba/io/gba_io.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/interp_pipeline.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::debug {

namespace {

constexpr size_t kRegisterFileBytes = 180;
static_assert(sizeof(ArmCpuState) == kRegisterFileBytes,
              "the CPU0 body copies the register file as one block");
constexpr uint32_t kMaxCallDepth = 1024;
constexpr uint32_t kMaxSwiContinuations = 64;
constexpr size_t kTimeBytes = 40;
// One frame of cycles: no pending charge or device horizon is ever longer.
constexpr uint64_t kMaxPendingCycles = 280896;
// Far above the largest state this program writes (the work RAMs, video
// memory, the largest save memory and the latched picture come to well under
// 1 MiB); a file beyond it is refused before it is read.
constexpr uint64_t kMaxStateBytes = 4 * 1024 * 1024;

bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// The identity as stored: cut after 40 characters, padded with zeros.
std::array<uint8_t, kIdentityBytes> identity_bytes(const char* sha1) {
  std::array<uint8_t, kIdentityBytes> out{};
  if (sha1 == nullptr) return out;
  for (size_t i = 0; i < kIdentityBytes && sha1[i] != '\0'; ++i) out[i] = static_cast<uint8_t>(sha1[i]);
  return out;
}

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void append_section(base::SnapshotWriter& w, uint32_t tag, const std::vector<uint8_t>& payload) {
  w.u32(tag);
  w.u32(static_cast<uint32_t>(payload.size()));
  w.bytes(payload.data(), payload.size());
}

template <typename Unit>
std::vector<uint8_t> unit_body(const Unit& unit) {
  base::SnapshotWriter w;
  unit.serialize(w);
  return w.take();
}

// The interpreter's fetched instruction words, appended to the CPU body:
// they cannot be derived from memory once a store has changed it.
constexpr size_t kPipelineBytes = 1 + 1 + 4 + 4 + 4 + 8;

void write_pipeline(base::SnapshotWriter& w) {
  const InterpPipeline& p = g_interp_pipeline;
  w.boolean(p.valid);
  w.boolean(p.thumb);
  w.u32(p.address);
  w.u32(p.words[0]);
  w.u32(p.words[1]);
  w.u64(p.cycles);
}

std::vector<uint8_t> cpu_body() {
  base::SnapshotWriter w;
  w.bytes(&g_cpu, kRegisterFileBytes);
  const uint32_t depth = runtime_call_stack_depth();
  const uint32_t* entries = runtime_call_stack_data();
  w.u32(depth);
  for (uint32_t i = 0; i < depth; ++i) w.u32(entries[i]);
  std::vector<RuntimeSwiContinuation> ledger;
  runtime_capture_swi_context(ledger);
  w.u32(static_cast<uint32_t>(ledger.size()));
  for (RuntimeSwiContinuation c : ledger) {
    w.u32(static_cast<uint32_t>(c));        // return address
    w.u32(static_cast<uint32_t>(c >> 32));  // SWI instruction
  }
  write_pipeline(w);
  return w.take();
}

// A body is accepted only when the unit read it whole and nothing is left.
bool read_clean(const base::SnapshotReader& r) { return r.ok && r.at_end(); }

// The video unit's own reader also drops process-wide presentation hooks
// and sets the pillarbox state, so it cannot serve as a side-effect-free
// check. This applies its reading rules to the body without storing it:
// positions the counters can reach, then the whole console image.
bool ppu_body_sound(base::SnapshotReader r) {
  const uint32_t line = r.u32();
  const uint32_t dot = r.u32();
  const uint32_t remainder = r.u32();
  const uint16_t vcount = r.u16();
  r.u64();  // frames
  r.boolean();
  if (line >= gba::GbaPpu::kLinesPerFrame || dot >= gba::GbaPpu::kDotsPerLine ||
      remainder >= gba::GbaPpu::kCyclesPerDot || vcount >= gba::GbaPpu::kLinesPerFrame) {
    return false;
  }
  if (r.remaining() < gba::GbaPpu::kConsoleImageBytes) return false;
  r.cur += gba::GbaPpu::kConsoleImageBytes;
  return read_clean(r);
}

}  // namespace

base::SnapshotReader section_reader(const uint8_t* data, const Span& span) {
  return base::SnapshotReader(data + span.offset, span.length);
}

namespace {

constexpr uint32_t kModeMask = korvane::base::kCpsrModeMask;

// Whether code can run at `address`: the BIOS, the two work RAMs, video RAM
// or the cartridge space, with the mirrors the bus maps there.
bool code_address(uint32_t address) {
  if (korvane::base::in_bios(address)) return true;
  const uint32_t page = korvane::base::page_of(address);
  return page == korvane::base::kPageEwram || page == korvane::base::kPageIwram ||
         page == korvane::base::kPageVram || korvane::base::is_cartridge_page(page);
}

bool valid_mode(uint32_t mode) {
  switch (mode) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x17:
    case 0x1B:
    case 0x1F:
      return true;
    default:
      return false;
  }
}

// The values a run would act on: a state that passes the counts but holds a
// program counter, mode or continuation no run could have left would abort
// or run wild once loaded.
bool cpu_values_sound(const ArmCpuState& cpu, const std::vector<uint32_t>& entries,
                      const std::vector<RuntimeSwiContinuation>& ledger) {
  if (!valid_mode(cpu.cpsr & kModeMask)) return false;
  const uint32_t pc = cpu.R[15];
  const uint32_t alignment = korvane::base::cpsr_thumb(cpu.cpsr) ? 2 : 4;
  if (pc % alignment != 0 || !code_address(pc)) return false;
  for (uint32_t entry : entries)
    if (!code_address(entry & ~1u)) return false;
  for (RuntimeSwiContinuation c : ledger) {
    // The return address follows the SWI by one instruction, which tells
    // the state the SWI ran in.
    const auto ret = static_cast<uint32_t>(c);
    const auto at = static_cast<uint32_t>(c >> 32);
    const uint32_t size = ret - at;
    if ((size != 2 && size != 4) || at % size != 0 || !code_address(at) || !code_address(ret)) return false;
  }
  return true;
}

}  // namespace

bool deserialize_cpu(base::SnapshotReader& r, bool apply, bool* bad_values) {
  if (r.remaining() < kRegisterFileBytes) return false;
  ArmCpuState cpu{};
  r.bytes(&cpu, kRegisterFileBytes);

  const uint32_t depth = r.u32();
  if (!r.ok || depth > kMaxCallDepth || r.remaining() / 4 < depth) return false;
  std::vector<uint32_t> entries(depth);
  for (uint32_t& e : entries) e = r.u32();

  const uint32_t count = r.u32();
  if (!r.ok || count > kMaxSwiContinuations || r.remaining() / 8 < count) return false;
  std::vector<RuntimeSwiContinuation> ledger(count);
  for (RuntimeSwiContinuation& c : ledger) {
    const uint64_t return_address = r.u32();
    const uint64_t swi_address = r.u32();
    c = swi_address << 32 | return_address;
  }
  // A body written before the pipeline words were kept ends here; the
  // interpreter then fetches them afresh.
  InterpPipeline pipeline;
  if (r.ok && r.remaining() == kPipelineBytes) {
    pipeline.valid = r.boolean();
    pipeline.thumb = r.boolean();
    pipeline.address = r.u32();
    pipeline.words[0] = r.u32();
    pipeline.words[1] = r.u32();
    pipeline.cycles = r.u64();
  }
  if (!r.ok || !r.at_end()) return false;
  if (!cpu_values_sound(cpu, entries, ledger)) {
    if (bad_values != nullptr) *bad_values = true;
    return false;
  }

  if (apply) {
    std::memcpy(&g_cpu, &cpu, kRegisterFileBytes);
    runtime_call_stack_restore(entries.data(), depth);
    runtime_restore_swi_context(ledger);
    g_interp_pipeline = pipeline;
  }
  return true;
}

void deserialize_meta(base::SnapshotReader& r, const SnapshotContext& ctx) {
  const uint64_t steps = r.u64();
  const uint64_t cycles = r.u64();
  const uint64_t frames = r.u64();
  if (ctx.meta_steps != nullptr) *ctx.meta_steps = steps;
  if (ctx.meta_cycles != nullptr) *ctx.meta_cycles = cycles;
  if (ctx.meta_frames != nullptr) *ctx.meta_frames = frames;
}

bool save_state_bytes(std::vector<uint8_t>* out, const SnapshotContext& ctx, std::string* error) {
  if (out == nullptr) return fail(error, "snapshot: output buffer not provided");
  if (ctx.bus == nullptr || ctx.ppu == nullptr) return fail(error, "snapshot: bus/ppu not wired");
  const std::array<uint8_t, kIdentityBytes> identity = identity_bytes(ctx.rom_sha1);
  // The catalog goes into a writer of its own first: a provider that fails
  // leaves nothing else done.
  const bool with_mods = ctx.mods != nullptr && ctx.mods->provider_count() > 0;
  base::SnapshotWriter mods;
  if (with_mods) {
    std::string message;
    if (!ctx.mods->serialize(mods, &message)) {
      return fail(error, message.empty() ? std::string("snapshot: MODS serialize failed") : message);
    }
  }

  gba::GbaBus& bus = *ctx.bus;
  base::SnapshotWriter w;
  w.reserve(kHeaderBytes + gba::GbaBus::kEwramSize + gba::GbaBus::kVramSize + 256 * 1024);
  w.bytes(kMagic, sizeof kMagic);
  w.u32(kStateVersion);
  w.bytes(identity.data(), identity.size());
  w.u32(with_mods ? 9 : 8);
  append_section(w, kTagCpu, cpu_body());
  append_section(w, kTagBus, unit_body(bus));
  append_section(w, kTagIo, unit_body(bus.io));
  append_section(w, kTagAudio, unit_body(bus.audio));
  append_section(w, kTagSave, unit_body(bus.save));
  append_section(w, kTagPpu, unit_body(*ctx.ppu));

  base::SnapshotWriter meta;
  meta.u64(ctx.meta_steps != nullptr ? *ctx.meta_steps : 0);
  meta.u64(ctx.meta_cycles != nullptr ? *ctx.meta_cycles : 0);
  meta.u64(ctx.meta_frames != nullptr ? *ctx.meta_frames : 0);
  append_section(w, kTagMeta, meta.data);

  RuntimeTimingContext timing;
  runtime_capture_timing_context(timing);
  base::SnapshotWriter time;
  time.u64(timing.cycles);
  time.u64(timing.vblank_starts);
  time.u64(timing.yielded_vblank_start);
  time.u64(timing.pending_cycles);
  time.u64(static_cast<uint64_t>(timing.event_budget));
  append_section(w, kTagTime, time.data);
  if (with_mods) append_section(w, kTagMods, mods.data);

  *out = w.take();
  return true;
}

bool timing_within_state_bounds(std::uint64_t pending_cycles, std::int64_t event_budget) {
  // A negative budget reads as a huge unsigned value and is refused too.
  return pending_cycles <= kMaxPendingCycles && static_cast<uint64_t>(event_budget) <= kMaxPendingCycles;
}

bool load_state_bytes(const uint8_t* data, size_t size, const SnapshotContext& ctx, std::string* error) {
  if (ctx.bus == nullptr || ctx.ppu == nullptr) return fail(error, "snapshot: bus/ppu not wired");
  if (data == nullptr || size == 0) return fail(error, "snapshot: empty/unreadable memory state");
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return fail(error, "snapshot: bad magic (not a GBAS file)");
  }
  uint8_t version_bytes[4] = {};
  for (size_t i = 0; i < 4 && 4 + i < size; ++i) version_bytes[i] = data[4 + i];
  const uint32_t version = read_u32(version_bytes);
  if (version != kStateVersion) {
    return fail(error, "snapshot: version mismatch (file v" + std::to_string(version) + ", runtime v" +
                           std::to_string(kStateVersion) + ")");
  }
  // A header cut short is that, whatever its identity bytes would say.
  if (size < kHeaderBytes) return fail(error, "snapshot: truncated header");
  if (has_text(ctx.rom_sha1)) {
    std::array<uint8_t, kIdentityBytes> stored{};
    for (size_t i = 0; i < kIdentityBytes && 8 + i < size; ++i) stored[i] = data[8 + i];
    const bool matches = stored == identity_bytes(ctx.rom_sha1) ||
                         (has_text(ctx.alt_rom_sha1) && stored == identity_bytes(ctx.alt_rom_sha1));
    if (!matches)
      return fail(error, "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)");
  }
  const uint32_t count = read_u32(data + 48);
  // In 64 bits: a count near 2^32 must not wrap into a small product.
  if (uint64_t{count} * 8 > uint64_t{size - kHeaderBytes})
    return fail(error, "snapshot: impossible section count");

  std::unordered_map<uint32_t, Span> spans;
  size_t pos = kHeaderBytes;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 8) return fail(error, "snapshot: truncated section header");
    const uint32_t tag = read_u32(data + pos);
    const uint32_t length = read_u32(data + pos + 4);
    pos += 8;
    if (length > size - pos) return fail(error, "snapshot: section overruns file");
    if (!spans.emplace(tag, Span{pos, length}).second) return fail(error, "snapshot: duplicate section");
    pos += length;
  }
  if (pos != size) return fail(error, "snapshot: trailing container data");
  for (uint32_t tag : {kTagCpu, kTagBus, kTagIo, kTagAudio, kTagSave, kTagPpu, kTagTime}) {
    if (spans.find(tag) == spans.end()) return fail(error, "snapshot: missing required section");
  }

  const bool active_mods = ctx.mods != nullptr && ctx.mods->provider_count() > 0;
  const auto mods = spans.find(kTagMods);
  if (active_mods && mods == spans.end())
    return fail(error, "snapshot: missing MODS section for active mod catalog");
  if (mods != spans.end()) {
    ModStateRegistry empty;
    const ModStateRegistry& registry = ctx.mods != nullptr ? *ctx.mods : empty;
    std::string message;
    base::SnapshotReader r = section_reader(data, mods->second);
    if (!registry.preflight(r, &message)) {
      if (message.empty()) return fail(error, "snapshot: MODS preflight failed");
      return fail(error, message.rfind("snapshot: ", 0) == 0 ? message : "snapshot: " + message);
    }
  }

  const Span time_span = spans.at(kTagTime);
  if (time_span.length != kTimeBytes) return fail(error, "snapshot: invalid timing section size");
  RuntimeTimingContext timing;
  {
    base::SnapshotReader r = section_reader(data, time_span);
    timing.cycles = r.u64();
    timing.vblank_starts = r.u64();
    timing.yielded_vblank_start = r.u64();
    timing.pending_cycles = r.u64();
    timing.event_budget = static_cast<int64_t>(r.u64());
  }
  if (!timing_within_state_bounds(timing.pending_cycles, timing.event_budget)) {
    return fail(error, "snapshot: invalid pending device timing");
  }

  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagCpu));
    bool bad_values = false;
    if (!deserialize_cpu(r, false, &bad_values)) {
      return fail(error, bad_values ? "snapshot: invalid CPU payload" : "snapshot: invalid CPU continuation");
    }
  }
  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagAudio));
    gba::GbaAudio scratch(gba::GbaAudio::WithoutCapture{});
    scratch.deserialize(r);
    if (!read_clean(r)) return fail(error, "snapshot: invalid audio payload");
  }

  // The remaining unit bodies are decoded into scratch units set up like the
  // live ones (same cartridge image, same save memory), so that a short or
  // damaged body is refused here rather than half applied below.
  gba::GbaBus& bus = *ctx.bus;
  {
    auto scratch = std::make_unique<gba::GbaBus>();
    scratch->rom = bus.rom;
    scratch->rom_size = bus.rom_size;
    scratch->matrix.configure(bus.rom, bus.rom_size);
    scratch->rtc.configure(bus.rom, bus.rom_size);
    base::SnapshotReader r = section_reader(data, spans.at(kTagBus));
    scratch->deserialize(r);
    if (!read_clean(r)) return fail(error, "snapshot: invalid bus payload");
  }
  {
    auto scratch = std::make_unique<gba::GbaIo>();
    base::SnapshotReader r = section_reader(data, spans.at(kTagIo));
    scratch->deserialize(r);
    if (!read_clean(r)) return fail(error, "snapshot: invalid I/O payload");
  }
  {
    auto scratch = std::make_unique<gba::GbaSave>(bus.save);
    base::SnapshotReader r = section_reader(data, spans.at(kTagSave));
    scratch->deserialize(r);
    if (!read_clean(r)) return fail(error, "snapshot: invalid save payload");
    // The save memory belongs to the cartridge, not to the state: another
    // backend or size would be flushed over the cartridge's battery file in
    // a shape later runs refuse.
    const gba::GbaSave& live = bus.save;
    if (scratch->sram_enabled != live.sram_enabled || scratch->flash_enabled != live.flash_enabled ||
        scratch->eeprom_enabled != live.eeprom_enabled ||
        (live.sram_enabled && scratch->sram_size != live.sram_size) ||
        (live.flash_enabled && scratch->flash_size != live.flash_size)) {
      return fail(error, "snapshot: save memory type differs from this cartridge's");
    }
  }
  if (!ppu_body_sound(section_reader(data, spans.at(kTagPpu))))
    return fail(error, "snapshot: invalid video payload");

  // Every body has been read once already; applying cannot fail from here.
  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagCpu));
    deserialize_cpu(r, true);
  }
  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagBus));
    bus.deserialize(r);
  }
  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagIo));
    bus.io.deserialize(r);
    bus.refresh_waitstates();
  }
  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagAudio));
    bus.audio.deserialize(r);
  }
  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagSave));
    bus.save.deserialize(r);
  }
  {
    base::SnapshotReader r = section_reader(data, spans.at(kTagPpu));
    ctx.ppu->deserialize(r);
  }
  if (const auto meta = spans.find(kTagMeta); meta != spans.end()) {
    base::SnapshotReader r = section_reader(data, meta->second);
    deserialize_meta(r, ctx);
  }
  // A MODS section is restored only into registered providers. The check
  // above accepted these bytes, so a failure can only be a provider breaking
  // its contract, with the machine already half replaced: nothing sound is
  // left to return to.
  if (active_mods) {
    base::SnapshotReader r = section_reader(data, mods->second);
    std::string message;
    if (!ctx.mods->restore(r, &message)) {
      std::fprintf(stderr, "snapshot: MODS restore failed after its check passed: %s\n", message.c_str());
      std::abort();
    }
  }
  timing.cycle_discount_shift = 0;
  timing.cycle_discount_carry = 0;
  runtime_restore_timing_context(timing);
  return true;
}

bool save_state(const std::string& path, const SnapshotContext& ctx, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!save_state_bytes(&bytes, ctx, error)) return false;
  // A save state's temporary file is always its path with ".tmp" appended,
  // so an interrupted write leaves one known file behind.
  const base::ReplaceWrite written = base::write_file_replacing(path, bytes, ".tmp");
  switch (written.step) {
    case base::ReplaceWrite::Step::kDone:
      return true;
    case base::ReplaceWrite::Step::kOpen:
      return fail(error, "snapshot: cannot open for write: " + written.temporary);
    case base::ReplaceWrite::Step::kWrite:
      return fail(error, "snapshot: write failed: " + written.temporary + " (" + written.error + ")");
    case base::ReplaceWrite::Step::kRefused:
    case base::ReplaceWrite::Step::kReplace:
      break;
  }
  return fail(error, "snapshot: " + written.error);
}

bool load_state(const std::string& path, const SnapshotContext& ctx, std::string* error) {
  const base::WholeFile file = base::read_whole_file(path, kMaxStateBytes);
  switch (file.failure) {
    case base::WholeFile::Failure::kNone:
      break;
    case base::WholeFile::Failure::kNotRegular:
    case base::WholeFile::Failure::kTooLarge:
      return fail(error, "snapshot: " + file.error);
    case base::WholeFile::Failure::kOpen:
      return fail(error, "snapshot: cannot open for read: " + path);
    case base::WholeFile::Failure::kRead:
      return fail(error, "snapshot: read failed: " + path);
  }
  if (file.bytes.empty()) return fail(error, "snapshot: empty/unreadable: " + path);
  return load_state_bytes(file.bytes.data(), file.bytes.size(), ctx, error);
}

}  // namespace korvane::debug
