#include "gba/enhance/gba_m4a.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/checksums.h"
#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"

namespace gba {

namespace {

// Where the driver keeps the SoundInfo pointer, and the words of its
// literal pool.
constexpr std::uint32_t kSoundInfoPointer = 0x03007FF0;
constexpr std::uint32_t kSoundInfoIdent = 0x68736D53;  // "Smsh"
constexpr std::uint32_t kVcount = 0x04000006;
constexpr std::uint32_t kPoolConstant = 0x350;
constexpr std::uint64_t kPoolBytes = 20;
constexpr std::size_t kMaxSigs = 4;

// The fingerprint window and where the routine's address sits after it.
constexpr std::uint64_t kWindowBytes = 48;
constexpr std::uint64_t kWindowSpan = 52;
constexpr std::uint64_t kRoutineWordAt = 116;

// SoundInfo and channel record layout.
constexpr std::uint32_t kChannels = 12;
constexpr std::uint32_t kFirstChannel = 80;
constexpr std::uint32_t kChannelBytes = 64;

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool in_work_ram(std::uint32_t address) { return korvane::base::in_work_ram(address); }

// Work RAM or the cartridge space, where sample data can live.
bool in_wave_region(std::uint64_t address) {
  if (address > 0xFFFFFFFFu) return false;
  const auto a = static_cast<std::uint32_t>(address);
  return korvane::base::in_work_ram(a) || korvane::base::in_cartridge(a);
}

// The detection cache. It also keys on the CRC-32 of the whole image: a
// machine rebuilt with another cartridge of the same size may get the same
// buffer address, and must not be handed the previous cartridge's driver.
struct DetectCache {
  std::mutex lock;
  bool valid = false;
  std::vector<Mp2kSig> cached;
  const std::uint8_t* cached_rom = nullptr;
  std::uint64_t cached_len = 0;
  std::uint32_t cached_crc = 0;
  std::optional<std::uint32_t> fingerprint;
};

DetectCache& cache() {
  static DetectCache instance;
  return instance;
}

void scan_literal_pools(const std::uint8_t* rom, std::uint64_t size, std::vector<Mp2kSig>& out) {
  for (std::uint64_t off = 0; off + kPoolBytes <= size; off += 4) {
    const std::uint8_t* p = rom + off;
    if (load32(p) != kSoundInfoPointer || load32(p + 4) != kSoundInfoIdent || load32(p + 12) != kVcount ||
        load32(p + 16) != kPoolConstant)
      continue;
    const std::uint32_t routine = load32(p + 8);
    // A Thumb entry has bit 0 set; an ARM entry is word-aligned.
    if (!in_work_ram(routine) || ((routine & 1) == 0 && (routine & 3) != 0)) continue;
    bool known = false;
    for (const Mp2kSig& s : out) known = known || s.routine_address == routine;
    if (known) continue;
    out.push_back({off, routine});
    if (out.size() == kMaxSigs) return;
  }
}

void search_fingerprint(const std::uint8_t* rom, std::uint64_t size, std::uint32_t fingerprint,
                        std::vector<Mp2kSig>& out) {
  for (std::uint64_t i = 0; i + kWindowSpan <= size; i += 2) {
    // The driver's fingerprint is the CRC register without its final
    // inversion.
    if (~korvane::base::crc32(rom + i, kWindowBytes) != fingerprint) continue;
    // Only the first equal window counts. When the routine's address would
    // lie past the end of the image, the image is cut short and holds no
    // usable driver.
    if (i + kRoutineWordAt + 4 > size) return;
    const std::uint32_t routine = load32(rom + i + kRoutineWordAt);
    if (in_work_ram(routine)) out.push_back({i, routine});
    return;
  }
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Every piece of the dump fits this buffer: the longest, a channel record
// with every number at its widest, is under 256 bytes.
void appendf(std::string& out, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::vector<Mp2kSig> mp2k_detect(const std::uint8_t* rom, std::uint64_t size) {
  DetectCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  const std::uint32_t crc = rom != nullptr ? korvane::base::crc32(rom, size) : 0;
  if (c.valid && rom == c.cached_rom && size == c.cached_len && crc == c.cached_crc) return c.cached;

  std::vector<Mp2kSig> found;
  if (rom != nullptr && size >= kPoolBytes) {
    scan_literal_pools(rom, size, found);
    if (found.empty() && size >= kWindowSpan && c.fingerprint.has_value())
      search_fingerprint(rom, size, *c.fingerprint, found);
  }
  c.cached = found;
  c.cached_rom = rom;
  c.cached_len = size;
  c.cached_crc = crc;
  c.valid = true;
  return found;
}

void mp2k_set_fingerprint(std::optional<std::uint32_t> fingerprint) {
  DetectCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  c.fingerprint = fingerprint;
  c.valid = false;
}

void mp2k_dump_live(GbaBus& bus, std::string& text) {
  const std::uint32_t p = bus.read32(kSoundInfoPointer);
  if (!in_work_ram(p)) {
    appendf(text,
            "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x%08x out of RAM\",\"sound_info\":%u}",
            p, p);
    return;
  }
  const std::uint32_t ident = bus.read32(p);
  std::uint32_t max_chans = bus.read8(p + 6);
  if (max_chans == 0) max_chans = 1;
  if (max_chans > kChannels) max_chans = kChannels;
  // The driver holds the identity plus one while its main routine runs.
  appendf(text,
          "{\"ok\":true,\"sound_info\":%u,\"ident\":%u,\"live\":%s,\"master_vol\":%u,\"reverb\":%u,"
          "\"max_chans\":%u,\"pcm_freq\":%u,\"spv\":%u,\"channels\":[",
          p, ident, bool_text(ident == kSoundInfoIdent + 1), bus.read8(p + 7) & 15u, bus.read8(p + 5) & 127u,
          max_chans, bus.read32(p + 20), bus.read32(p + 16));

  bool any_corrupt = false;
  // All twelve records, whatever the maximum says: a corrupt maximum must
  // not hide a corrupt record.
  for (std::uint32_t i = 0; i < kChannels; ++i) {
    const std::uint32_t r = p + kFirstChannel + kChannelBytes * i;
    const std::uint32_t status = bus.read8(r);
    const std::uint32_t type = bus.read8(r + 1);
    const std::uint32_t count = bus.read32(r + 24);
    const std::uint32_t wav = bus.read32(r + 36);
    const bool active = (status & 0xC7) != 0;
    const bool region_ok = in_wave_region(wav);
    bool header_ok = false;
    bool loop = false;
    std::uint32_t wav_size = 0;
    std::uint32_t wav_loop = 0;
    // The header is read only where a wave can be, so a garbage address in
    // an idle record touches no device.
    if (region_ok) {
      loop = (bus.read16(wav + 2) & 0xC000) != 0;
      wav_loop = bus.read32(wav + 8);
      wav_size = bus.read32(wav + 12);
      header_ok = wav_size >= 1 && wav_size <= 0x1000000 && wav_size >= wav_loop;
    }
    bool corrupt = false;
    if (active && (type & 7) == 0) {
      const std::uint64_t end = static_cast<std::uint64_t>(wav) + count;
      corrupt = !region_ok || !header_ok || !in_wave_region(end);
    }
    any_corrupt = any_corrupt || corrupt;
    appendf(text,
            "%s{\"ch\":%d,\"active\":%s,\"status\":%u,\"type\":%u,\"vol_r\":%u,\"vol_l\":%u,\"env\":%u,"
            "\"count\":%u,\"freq\":%u,\"wav\":%u,\"wav_region_ok\":%s,\"wav_hdr_ok\":%s,\"wav_size\":%u,"
            "\"wav_loop\":%u,\"loop\":%s,\"corrupt\":%s}",
            i == 0 ? "" : ",", static_cast<int>(i), bool_text(active), status, type, bus.read8(r + 2),
            bus.read8(r + 3), bus.read8(r + 9), count, bus.read32(r + 32), wav, bool_text(region_ok),
            bool_text(header_ok), wav_size, wav_loop, bool_text(loop), bool_text(corrupt));
  }
  appendf(text, "],\"any_corrupt\":%s}", bool_text(any_corrupt));
}

}  // namespace gba
