#include "persist/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/file_replace.h"
#include "gba/audio/gba_audio.h"
#include "gba/cartridge/gba_save.h"
#include "gba/io/gba_io.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"

namespace korvane::debug {

namespace {

// Far above the largest state this program writes (the work RAMs, video
// memory, the largest save memory and the latched picture come to well under
// 1 MiB); a file beyond it is refused before it is read.
constexpr uint64_t kMaxStateBytes = 4 * 1024 * 1024;

// The record the sections read and write: an unbound console's own, else
// the live state staged from the runtime's globals.
ConsoleExecution& staged_execution(const SnapshotContext& ctx, ConsoleExecution& scratch) {
  if (ctx.console != nullptr && !ctx.console->bound()) return ctx.console->execution();
  return runtime_stage_execution(*ctx.bus, scratch);
}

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

std::vector<uint8_t> meta_body(const SnapshotContext& ctx) {
  base::SnapshotWriter meta;
  meta.u64(ctx.meta_steps != nullptr ? *ctx.meta_steps : 0);
  meta.u64(ctx.meta_cycles != nullptr ? *ctx.meta_cycles : 0);
  meta.u64(ctx.meta_frames != nullptr ? *ctx.meta_frames : 0);
  return meta.take();
}

}  // namespace

base::SnapshotReader section_reader(const uint8_t* data, const Span& span) {
  return base::SnapshotReader(data + span.offset, span.length);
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

  ConsoleExecution scratch;
  const ConsoleStateView view{*ctx.bus, *ctx.ppu, staged_execution(ctx, scratch)};
  const std::span<const ConsoleStateSection> sections = console_state_sections();
  base::SnapshotWriter w;
  w.reserve(kHeaderBytes + gba::GbaBus::kEwramSize + gba::GbaBus::kVramSize + 256 * 1024);
  w.bytes(kMagic, sizeof kMagic);
  w.u32(kStateVersion);
  w.bytes(identity.data(), identity.size());
  w.u32(static_cast<uint32_t>(sections.size()) + (with_mods ? 2 : 1));
  bool meta_written = false;
  for (const ConsoleStateSection& section : sections) {
    if (section.after_caller_sections && !meta_written) {
      append_section(w, kTagMeta, meta_body(ctx));
      meta_written = true;
    }
    base::SnapshotWriter body;
    section.save(view, body);
    append_section(w, section.tag, body.data);
  }
  if (!meta_written) append_section(w, kTagMeta, meta_body(ctx));
  if (with_mods) append_section(w, kTagMods, mods.data);

  *out = w.take();
  return true;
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
  const std::span<const ConsoleStateSection> sections = console_state_sections();
  for (const ConsoleStateSection& section : sections) {
    if (spans.find(section.tag) == spans.end()) return fail(error, "snapshot: missing required section");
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

  ConsoleExecution scratch;
  ConsoleStateView view{*ctx.bus, *ctx.ppu, staged_execution(ctx, scratch)};
  for (const ConsoleStateSection& section : sections) {
    std::string message = section.check(view, section_reader(data, spans.at(section.tag)));
    if (!message.empty()) return fail(error, std::move(message));
  }

  // Every body has been read once already; applying cannot fail from here.
  for (const ConsoleStateSection& section : sections) {
    base::SnapshotReader r = section_reader(data, spans.at(section.tag));
    section.apply(view, r);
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
  view.execution.timing.cycle_discount_shift = 0;
  view.execution.timing.cycle_discount_carry = 0;
  if (ctx.console != nullptr && !ctx.console->bound()) {
    // The record is the console's truth until it is bound again: what it
    // learned from the old timeline goes, and its schedule is made anew.
    view.execution.idle = RuntimeIdleState{};
    ctx.console->machine().reschedule_all();
  } else {
    runtime_reload_staged(view.execution);
  }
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
