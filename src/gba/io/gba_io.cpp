#include "gba/io/gba_io.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "base/snapshot_stream.h"
#include "gba/audio/gba_audio.h"
#include "gba/video/gba_ppu.h"
#include "platform/env_switch.h"
#include "runtime_iface/runtime_iface.h"

namespace gba {

namespace {

// Register offsets, in address order.
constexpr std::uint32_t kDispstat = 0x004;
constexpr std::uint32_t kVcount = 0x006;
// The diagonal of each affine background's matrix (PA and PD of BG2 and BG3).
constexpr std::uint32_t kAffineDiagonal[] = {0x020, 0x026, 0x030, 0x036};
constexpr std::uint16_t kAffineOne = 0x0100;
constexpr std::uint32_t kBg2RefFirst = 0x028;
constexpr std::uint32_t kBg2RefLast = 0x02F;
constexpr std::uint32_t kBg2RefYFirst = 0x02C;
constexpr std::uint32_t kBg3RefFirst = 0x038;
constexpr std::uint32_t kBg3RefLast = 0x03F;
constexpr std::uint32_t kBg3RefYFirst = 0x03C;
constexpr std::uint32_t kSoundFirst = 0x060;
constexpr std::uint32_t kSoundLast = 0x0AF;
constexpr std::uint32_t kSoundCntL = 0x080;
constexpr std::uint32_t kSoundCntH = 0x082;
constexpr std::uint32_t kSoundBias = 0x088;
constexpr std::uint32_t kTimerFirst = GbaTimers::kFirst;
constexpr std::uint32_t kTimerLast = GbaTimers::kLast;
constexpr std::uint32_t kSioFirst = 0x120;
constexpr std::uint32_t kSioCnt = GbaSerial::kSioCnt;
constexpr std::uint32_t kSioLast = 0x12B;
constexpr std::uint32_t kKeyInput = 0x130;
constexpr std::uint32_t kRcnt = 0x134;
constexpr std::uint32_t kIf = GbaInterrupts::kIf;
constexpr std::uint32_t kWaitcnt = 0x204;
constexpr std::uint32_t kPostFlg = 0x300;
constexpr std::uint32_t kHaltCnt = 0x301;
// A byte written here is a debug marker: it reaches the capture ring only.
constexpr std::uint32_t kCaptureMarker = 0x410;

// SOUNDCNT_H bits 12-15 are write-only triggers and bit 11 does not exist.
constexpr std::uint16_t kSoundCntHMask = 0x77FF;

constexpr std::uint32_t kLastOffset = GbaIo::kRegisterFileSize - 1;

constexpr bool in_sound_range(std::uint32_t offset) { return offset >= kSoundFirst && offset <= kSoundLast; }

// The plain-access table: which bytes a read or a write may take straight
// from or to the register file, and from them, which accesses of each width.
// A byte is left out when any path of the register dispatch (or the bus's
// notice after a write) treats an access that touches it specially, so an
// access made of plain bytes does exactly what the dispatch would.
constexpr bool plain_read_byte(std::uint32_t offset) {
  if (offset >= kDispstat && offset < kVcount + 2) return false;  // live status flags and line
  // What an attached serial device keeps itself (GbaSerial::routed).
  if ((offset >= kSioFirst && offset <= kSioLast) || (offset >= kRcnt && offset < kRcnt + 2)) return false;
  if (offset == kPostFlg) return false;
  return true;
}

constexpr bool plain_write_byte(std::uint32_t offset) {
  if (!plain_read_byte(offset)) return false;
  if ((offset >= kBg2RefFirst && offset <= kBg2RefLast) || (offset >= kBg3RefFirst && offset <= kBg3RefLast))
    return false;
  if (in_sound_range(offset)) return false;
  if (GbaDma::is_control(offset & ~1u)) return false;
  if (offset >= kTimerFirst && offset <= kTimerLast) return false;
  if (offset >= kKeyInput && offset < kKeyInput + 2) return false;
  // Interrupts, WAITCNT (the bus fixes it up), POSTFLG and HALTCNT.
  if (offset >= GbaInterrupts::kIe && offset <= kHaltCnt) return false;
  return true;
}

constexpr std::array<std::uint8_t, GbaIo::kRegisterFileSize> make_plain_access() {
  std::array<std::uint8_t, GbaIo::kRegisterFileSize> table{};
  for (std::uint32_t offset = 0; offset < GbaIo::kRegisterFileSize; ++offset) {
    std::uint8_t bits = 0;
    for (std::uint32_t log2 = 0; log2 < 3; ++log2) {
      const std::uint32_t width = 1u << log2;
      if (offset + width > GbaIo::kRegisterFileSize) break;
      bool read = true;
      bool write = true;
      for (std::uint32_t i = 0; i < width; ++i) {
        read = read && plain_read_byte(offset + i);
        write = write && plain_write_byte(offset + i);
      }
      if (read) bits |= static_cast<std::uint8_t>(GbaIo::kPlainRead << log2);
      if (write) bits |= static_cast<std::uint8_t>(GbaIo::kPlainWrite << log2);
    }
    table[offset] = bits;
  }
  return table;
}

// ---------------------------------------------------------------------------
// Unhandled-access warnings (process-wide)

constexpr unsigned kMaxWarnKeys = 64;

struct WarnedKeys {
  std::uint64_t keys[kMaxWarnKeys] = {};
  unsigned count = 0;
  bool suppression_printed = false;
};

WarnedKeys g_warned;

bool verbose_io_warnings() {
  static korvane::env::Cached<bool> cached([] { return korvane::env::on("KORVANE_VERBOSE_IO_WARNINGS"); });
  return cached.get();
}

// FNV-1a over little-endian values.
class Fnv1a {
 public:
  void byte(std::uint8_t b) { h_ = (h_ ^ b) * 0x100000001B3ull; }
  template <typename T>
  void le(T v) {
    for (unsigned i = 0; i < sizeof(T); ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0x14650FB0739D0383ull;
};

// Appends formatted text while room remains; the total never passes size - 1
// and the buffer stays terminated.
class BoundedText {
 public:
  BoundedText(char* buffer, int size) : buffer_(buffer), size_(size) {
    if (buffer_ != nullptr && size_ > 0) buffer_[0] = '\0';
  }
  bool room() const { return buffer_ != nullptr && length_ < size_ - 1; }
  template <typename... Args>
  void add(const char* format, Args... args) {
    if (!room()) return;
    const int n =
        std::snprintf(buffer_ + length_, static_cast<std::size_t>(size_ - length_), format, args...);
    if (n > 0) length_ = std::min(length_ + n, size_ - 1);
  }
  int length() const { return length_; }

 private:
  char* buffer_;
  int size_;
  int length_ = 0;
};

}  // namespace

constinit const std::array<std::uint8_t, GbaIo::kRegisterFileSize> g_io_plain_access = make_plain_access();

korvane::env::CachedSwitch g_mmio_cap_switch([] {
  return korvane::env::on("KORVANE_MMIO_CAP") || !korvane::env::text("KORVANE_MMIO_DUMP").empty();
});

bool gba_mmio_cap_enabled() { return g_mmio_cap_switch.get(); }

void MmioCaptureRing::record(std::uint32_t offset, std::uint32_t value, std::uint32_t width) {
  if (!gba_mmio_cap_enabled()) return;
  if (!ring_) {
    // Six MiB the first time anything is captured; without it the write is
    // simply not recorded.
    ring_.reset(new (std::nothrow) MmioCapEntry[kMmioCapEntries]());
    if (!ring_) return;
  }
  MmioCapEntry& e = ring_[written_ & (kMmioCapEntries - 1)];
  e.cycle = g_runtime_cycles;
  e.address = 0x04000000u + offset;
  e.value = value;
  e.width = width;
  e.pc = runtime_current_pc();
  ++written_;
}

std::uint64_t MmioCaptureRing::oldest() const {
  if (!gba_mmio_cap_enabled()) return 0;
  return std::max(written_, kMmioCapEntries) - kMmioCapEntries;
}

std::uint64_t MmioCaptureRing::query(std::uint64_t start, std::uint64_t max, MmioCapEntry* out,
                                     std::uint64_t& actual_start) const {
  actual_start = start;
  if (!gba_mmio_cap_enabled() || !ring_ || max == 0 || out == nullptr) return 0;
  start = std::max(start, oldest());
  actual_start = start;
  if (start >= written_) return 0;
  const std::uint64_t count = std::min(max, written_ - start);
  for (std::uint64_t i = 0; i < count; ++i) out[i] = ring_[(start + i) & (kMmioCapEntries - 1)];
  return count;
}

const char* dma_ram_implementation() { return "LLE (per-unit DMA bus service)"; }

// ---------------------------------------------------------------------------
// Construction

GbaIo::GbaIo() {
  store16(kKeyInput, 0x03FF);
  store16(kSoundBias, 0x0200);
  // The console powers on with the identity matrix (1.0 in 8.8 fixed point
  // on the diagonal), so an affine or bitmap picture that never sets it is
  // drawn unscaled.
  for (const std::uint32_t offset : kAffineDiagonal) store16(offset, kAffineOne);
}

GbaIo::GbaIo(armv4t::Bus* dma_bus) : GbaIo() { this->dma_bus = dma_bus; }

// ---------------------------------------------------------------------------
// Reads

std::uint16_t GbaIo::composed_dispstat() const {
  const std::uint16_t stored = reg16(kDispstat);
  if (ppu == nullptr) return stored;
  std::uint16_t flags = 0;
  if (ppu->line > 159) flags |= 1;
  if (ppu->dot > 251) flags |= 2;
  if (regs[kDispstat + 1] == ppu->vcount) flags |= 4;
  return static_cast<std::uint16_t>((stored & ~7u) | flags);
}

std::uint8_t GbaIo::read8(std::uint32_t offset) {
  if (serial.routed(offset)) {
    return static_cast<std::uint8_t>(serial.device()->read16(offset & ~1u) >> ((offset & 1) * 8));
  }
  if (offset > kLastOffset) {
    warn_unhandled(offset, 0, false, 1);
    return 0;
  }
  switch (offset) {
    case kPostFlg:
      return regs[kPostFlg] & 1;
    case kVcount:
      return ppu != nullptr ? static_cast<std::uint8_t>(ppu->vcount) : regs[kVcount];
    case kDispstat:
      return static_cast<std::uint8_t>(composed_dispstat());
    default:
      return regs[offset];
  }
}

std::uint16_t GbaIo::read16(std::uint32_t offset) {
  if (serial.routed(offset)) return serial.device()->read16(offset);
  // Compared as offset > last - (width - 1) so that an offset near 2^32
  // cannot wrap past the test.
  if (offset > kLastOffset - 1) {
    warn_unhandled(offset, 0, false, 2);
    return 0;
  }
  switch (offset) {
    case kVcount:
      return ppu != nullptr ? ppu->vcount : 0;
    case kDispstat:
      return composed_dispstat();
    default:
      return reg16(offset);
  }
}

std::uint32_t GbaIo::read32(std::uint32_t offset) {
  if (offset > kLastOffset - 3) {
    warn_unhandled(offset, 0, false, 4);
    return 0;
  }
  return read16(offset) | static_cast<std::uint32_t>(read16(offset + 2)) << 16;
}

// ---------------------------------------------------------------------------
// Writes

void GbaIo::notify_affine_write(std::uint32_t offset, std::uint32_t width) {
  if (ppu == nullptr) return;
  // Only accesses that start inside a reference-point register count.
  const std::uint32_t reach = width - 1;
  if (offset >= kBg2RefFirst && offset <= kBg2RefLast - reach) {
    ppu->note_affine_reference_write(2, offset >= kBg2RefYFirst);
  } else if (offset >= kBg3RefFirst && offset <= kBg3RefLast - reach) {
    ppu->note_affine_reference_write(3, offset >= kBg3RefYFirst);
  }
}

void GbaIo::write16(std::uint32_t offset, std::uint16_t value) { write16_commit(offset, value, true); }

void GbaIo::write16_commit(std::uint32_t offset, std::uint16_t value, bool capture) {
  // The device keeps the serial registers itself; the register file and the
  // capture ring never see them.
  if (serial.routed(offset)) {
    serial.device()->write16(offset, value, 0xFFFF);
    return;
  }
  if (offset > kLastOffset - 1) {
    warn_unhandled(offset, value, true, 2);
    return;
  }
  if (capture) mmio_capture.record(offset, value, 2);
  if (offset >= GbaInterrupts::kIe && offset <= kHaltCnt) cpu_attention();

  if (audio != nullptr && in_sound_range(offset)) {
    audio->write_io16(offset, value);
    store16(offset, offset == kSoundCntH ? static_cast<std::uint16_t>(value & kSoundCntHMask) : value);
    return;
  }
  if (offset == kSoundCntH) {
    store16(offset, value & kSoundCntHMask);
    return;
  }
  // The registers that run hardware go to the unit that owns them.
  switch (offset) {
    case kPostFlg:
      // POSTFLG and HALTCNT: the halfword store halts as the byte store does.
      write8(kPostFlg, static_cast<std::uint8_t>(value));
      write8(kHaltCnt, static_cast<std::uint8_t>(value >> 8));
      return;
    case kDispstat:
      // The three status flags belong to the video unit.
      store16(kDispstat, static_cast<std::uint16_t>((value & ~7u) | (reg16(kDispstat) & 7u)));
      return;
    case kVcount:
    case kKeyInput:
      return;
    case kSioCnt:
      serial.write_siocnt(value);
      return;
    case kIf:
      interrupts.acknowledge(value);
      return;
    default:
      break;
  }
  if (GbaDma::is_control(offset)) {
    dma.write_control(offset, value);
    return;
  }
  if (offset >= kTimerFirst && offset <= kTimerLast - 1) {
    timers.write16(offset, value);
    return;
  }
  store16(offset, value);
  notify_affine_write(offset, 2);
}

void GbaIo::write8(std::uint32_t offset, std::uint8_t value) {
  if (serial.routed(offset)) {
    const unsigned shift = (offset & 1) * 8;
    serial.device()->write16(offset & ~1u, static_cast<std::uint16_t>(value << shift),
                             static_cast<std::uint16_t>(0xFFu << shift));
    return;
  }
  if (offset == kCaptureMarker) {
    mmio_capture.record(offset, value, 1);
    return;
  }
  if (offset > kLastOffset) {
    warn_unhandled(offset, value, true, 1);
    return;
  }
  mmio_capture.record(offset, value, 1);
  // A HALTCNT store from outside the BIOS is ignored: nothing for the CPU
  // to look at either.
  if (offset == kHaltCnt && !store_from_bios) return;
  if (offset >= GbaInterrupts::kIe && offset <= kHaltCnt) cpu_attention();

  if (offset >= kTimerFirst && offset <= kTimerLast) {
    timers.write8(offset, value);
    return;
  }
  if (audio != nullptr && in_sound_range(offset)) {
    audio->write_io8(offset, value);
    regs[offset] = value;
    return;
  }
  switch (offset) {
    case kPostFlg:
      regs[offset] = value & 1;
      return;
    case kHaltCnt:
      halted = true;
      regs[offset] = value;
      return;
    case kIf:
    case kIf + 1:
      interrupts.acknowledge_byte(offset == kIf + 1, value);
      return;
    case kKeyInput:
    case kKeyInput + 1:
      return;
    default:
      regs[offset] = value;
      notify_affine_write(offset, 1);
      return;
  }
}

void GbaIo::write32(std::uint32_t offset, std::uint32_t value) {
  if (offset > kLastOffset - 3) {
    warn_unhandled(offset, value, true, 4);
    return;
  }
  mmio_capture.record(offset, value, 4);
  if (audio != nullptr && in_sound_range(offset)) {
    audio->write_io32(offset, value);
    std::uint32_t stored = value;
    if (offset == kSoundCntL) stored &= 0xFFFFu | static_cast<std::uint32_t>(kSoundCntHMask) << 16;
    for (unsigned i = 0; i < 4; ++i) regs[offset + i] = static_cast<std::uint8_t>(stored >> (8 * i));
    return;
  }
  write16_commit(offset, static_cast<std::uint16_t>(value), false);
  write16_commit(offset + 2, static_cast<std::uint16_t>(value >> 16), false);
}

std::uint16_t GbaIo::dispstat() const { return reg16(kDispstat); }

// ---------------------------------------------------------------------------
// Keypad

void GbaIo::compose_keyinput() {
  const std::uint16_t host = host_keys_blocked ? 0x3FF : host_keys;
  store16(kKeyInput, host & synth_keys & 0x3FF);
}

void GbaIo::set_keyinput(std::uint16_t keys) {
  host_keys = keys & 0x3FF;
  compose_keyinput();
}

void GbaIo::set_host_keys_blocked(bool blocked) {
  host_keys_blocked = blocked;
  compose_keyinput();
}

void GbaIo::set_synthesized_keyinput(std::uint16_t keys) {
  synth_keys = keys & 0x3FF;
  compose_keyinput();
}

void GbaIo::set_keys(std::uint16_t host, std::uint16_t synthesized) {
  host_keys = host & 0x3FF;
  synth_keys = synthesized & 0x3FF;
  compose_keyinput();
}

// ---------------------------------------------------------------------------
// Diagnostics

void GbaIo::warn_unhandled(std::uint32_t offset, std::uint32_t value, bool is_write, std::uint8_t width) {
  ++io_unhandled;
  if (!verbose_io_warnings()) return;
  const std::uint64_t key =
      static_cast<std::uint64_t>(offset) << 16 | static_cast<std::uint64_t>(width) << 8 | (is_write ? 1 : 0);
  for (unsigned i = 0; i < g_warned.count; ++i) {
    if (g_warned.keys[i] == key) return;
  }
  if (g_warned.count == kMaxWarnKeys) {
    if (!g_warned.suppression_printed) {
      g_warned.suppression_printed = true;
      std::fprintf(stderr,
                   "[gba:io] further unhandled-I/O warnings suppressed; the aggregate io_unhandled counter "
                   "remains available\n");
      std::fflush(stderr);
    }
    return;
  }
  g_warned.keys[g_warned.count++] = key;
  std::fprintf(stderr, "[gba:io] unhandled %s%u @ 0x%08x = 0x%x pc=0x%08x cycles=%llu\n",
               is_write ? "W" : "R", static_cast<unsigned>(width), 0x04000000u + offset,
               is_write ? value : 0u, runtime_current_pc(),
               static_cast<unsigned long long>(g_runtime_cycles));
  std::fflush(stderr);
}

std::uint64_t GbaIo::cosim_hash() const {
  Fnv1a h;
  for (std::uint8_t b : regs) h.byte(b);
  h.byte(halted ? 1 : 0);
  GbaTimers::State timer[4];
  for (int t = 0; t < 4; ++t) timer[t] = timers.state(t);
  for (const auto& t : timer) h.le(t.reload);
  for (const auto& t : timer) h.le(t.counter);
  for (const auto& t : timer) h.le(t.control);
  for (const auto& t : timer) h.le(t.prescale);
  for (int c = 0; c < 4; ++c) h.le(dma.channel(c).source);
  for (int c = 0; c < 4; ++c) h.le(dma.channel(c).destination);
  return h.value();
}

int GbaIo::cosim_dump(char* buffer, int size) const {
  BoundedText text(buffer, size);
  text.add("ie %04x if %04x ime %d dispstat %04x waitcnt %04x halted %d", ie(), if_reg(), ime(), dispstat(),
           reg16(kWaitcnt), halted ? 1 : 0);
  for (int t = 0; t < 4 && text.room(); ++t) {
    const GbaTimers::State timer = timers.state(t);
    text.add(" t%d_cnt %04x t%d_rld %04x t%d_ctl %04x t%d_acc %08x", t, timer.counter, t, timer.reload, t,
             timer.control, t, timer.prescale);
  }
  for (int c = 0; c < 4 && text.room(); ++c) {
    text.add(" d%d_src %08x d%d_dst %08x", c, dma.channel(c).source, c, dma.channel(c).destination);
  }
  text.add("\n");
  return text.length();
}

// ---------------------------------------------------------------------------
// Snapshot

void GbaIo::serialize(korvane::base::SnapshotWriter& w) const {
  GbaTimers::State timer[4];
  for (int t = 0; t < 4; ++t) timer[t] = timers.state(t);
  w.bytes(regs.data(), regs.size());
  w.boolean(halted);
  w.u64(io_unhandled);
  for (int c = 0; c < 4; ++c) w.u64(dma.channel(c).runs);
  for (int c = 0; c < 4; ++c) w.u64(dma.channel(c).units);
  for (const auto& t : timer) w.u16(t.reload);
  for (const auto& t : timer) w.u16(t.counter);
  for (const auto& t : timer) w.u16(t.control);
  for (const auto& t : timer) w.u32(t.prescale);
  for (int c = 0; c < 4; ++c) w.u32(dma.channel(c).source);
  for (int c = 0; c < 4; ++c) w.u32(dma.channel(c).destination);
}

void GbaIo::deserialize(korvane::base::SnapshotReader& r) {
  // Everything is read into a copy first so that a refused body leaves the
  // unit as it was.
  std::array<std::uint8_t, kRegisterFileSize> new_regs{};
  r.bytes(new_regs.data(), new_regs.size());
  const bool new_halted = r.boolean();
  const std::uint64_t new_unhandled = r.u64();
  GbaTimers::State timer[4];
  GbaDma::Channel channel[4];
  for (auto& c : channel) c.runs = r.u64();
  for (auto& c : channel) c.units = r.u64();
  for (auto& t : timer) t.reload = r.u16();
  for (auto& t : timer) t.counter = r.u16();
  for (auto& t : timer) t.control = r.u16();
  for (auto& t : timer) t.prescale = r.u32();
  for (auto& c : channel) c.source = r.u32();
  for (auto& c : channel) c.destination = r.u32();

  // A save state is outside input. An accumulator is always left below the
  // timer's prescaler period, and the longest period is 1,024 cycles; a
  // larger stored value would make the next tick count billions of
  // overflows one by one, so the body is refused.
  for (const auto& t : timer) {
    if (t.prescale >= kPrescale[3]) {
      r.fail();
      return;
    }
  }

  regs = new_regs;
  halted = new_halted;
  cpu_attention();
  io_unhandled = new_unhandled;
  // The count and control go back into the register file after it, so the
  // timer fields decide them, as they decided the timers' behaviour when the
  // state was written.
  for (int i = 0; i < 4; ++i) {
    timers.restore(i, timer[i]);
    dma.restore(i, channel[i]);
  }
}

}  // namespace gba
