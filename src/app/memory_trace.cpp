#include "app/memory_trace.h"

#include <algorithm>
#include <cstring>

#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"

namespace korvane {

namespace {

constexpr const char* kDefaultTraceFile = "korvane_trace.jsonl";

// Where each memory of the machine sits in the guest's address space.
constexpr std::uint32_t kEwramBase = 0x02000000;
constexpr std::uint32_t kIwramBase = 0x03000000;
constexpr std::uint32_t kIoBase = 0x04000000;
constexpr std::uint32_t kPaletteBase = 0x05000000;
constexpr std::uint32_t kVramBase = 0x06000000;
constexpr std::uint32_t kOamBase = 0x07000000;

// Bytes compared at once before looking at single bytes: most of memory does
// not change from one frame to the next.
constexpr std::uint64_t kChunk = 64;

// An address bound: unset or empty keeps the default; anything else must
// start with a number (C base prefixes allowed).
bool read_bound(const char* name, std::uint64_t* value, std::string* error) {
  const char* text = env::raw(name);
  if (text == nullptr || *text == '\0') return true;
  const std::optional<std::uint64_t> parsed = env::parse_unsigned(text);
  if (!parsed) {
    if (error != nullptr) *error = std::string("invalid ") + name + ": " + text;
    return false;
  }
  *value = *parsed;
  return true;
}

}  // namespace

std::optional<MemoryTraceSettings> read_memory_trace_settings(std::string* error) {
  const char* path = env::raw("KORVANE_WRAM_TRACE");
  if (path == nullptr) return std::nullopt;
  MemoryTraceSettings settings;
  settings.path = *path != '\0' ? path : kDefaultTraceFile;
  if (!read_bound("KORVANE_WRAM_TRACE_LO", &settings.lo, error) ||
      !read_bound("KORVANE_WRAM_TRACE_HI", &settings.hi, error)) {
    return std::nullopt;
  }
  return settings;
}

MemoryTrace::~MemoryTrace() {
  if (file_ != nullptr) std::fclose(file_);
}

bool MemoryTrace::open(const MemoryTraceSettings& settings) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(settings.path.c_str(), "w");
  lo_ = settings.lo;
  hi_ = settings.hi;
  regions_.clear();
  primed_ = false;
  steps_ = 0;
  return file_ != nullptr;
}

void MemoryTrace::add_trace_region(std::uint32_t base, const std::uint8_t* host, std::uint64_t size) {
  if (host == nullptr || size == 0) return;
  if (hi_ < base || lo_ >= base + size) return;
  TraceRegion region;
  region.base = base;
  region.host = host;
  region.size = size;
  region.previous.assign(size, 0);
  regions_.push_back(std::move(region));
}

void MemoryTrace::add_bus_regions(const gba::GbaBus& bus) {
  add_trace_region(kEwramBase, bus.ewram.data(), bus.ewram.size());
  add_trace_region(kIwramBase, bus.iwram.data(), bus.iwram.size());
  add_trace_region(kIoBase, bus.io.regs.data(), bus.io.regs.size());
  add_trace_region(kPaletteBase, bus.palette.data(), bus.palette.size());
  add_trace_region(kVramBase, bus.vram.data(), bus.vram.size());
  add_trace_region(kOamBase, bus.oam.data(), bus.oam.size());
}

void MemoryTrace::wram_trace_frame() {
  if (file_ == nullptr) return;
  for (TraceRegion& region : regions_) {
    std::uint8_t* copy = region.previous.data();
    for (std::uint64_t start = 0; start < region.size; start += kChunk) {
      const std::uint64_t length = std::min(kChunk, region.size - start);
      if (std::memcmp(region.host + start, copy + start, length) == 0) continue;
      for (std::uint64_t i = start; i < start + length; ++i) {
        const std::uint8_t now = region.host[i];
        if (now == copy[i]) continue;
        const std::uint64_t address = region.base + i;
        if (primed_ && address >= lo_ && address <= hi_) {
          std::fprintf(file_, "{\"f\":%llu,\"adr\":\"0x%08x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}\n",
                       static_cast<unsigned long long>(steps_), static_cast<unsigned>(address), copy[i], now);
        }
        copy[i] = now;
      }
    }
  }
  primed_ = true;
  ++steps_;
  std::fflush(file_);
}

}  // namespace korvane
