#include "gba/io/gba_dma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "armv4t/bus.h"
#include "gba/cartridge/gba_save.h"
#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"

namespace gba {

namespace {

constexpr std::uint32_t kChannelStride = 12;
constexpr std::uint32_t kSad = 0x0B0;
constexpr std::uint32_t kDad = 0x0B4;
constexpr std::uint32_t kCntL = 0x0B8;
constexpr std::uint32_t kCntH = 0x0BA;

constexpr std::uint16_t kRepeat = 1u << 9;
constexpr std::uint16_t kWordUnits = 1u << 10;
constexpr std::uint16_t kIrqAtEnd = 1u << 14;
constexpr std::uint16_t kEnable = 1u << 15;

constexpr int kTimingImmediate = 0;
constexpr int kTimingSpecial = 3;
constexpr unsigned kStepIncrement = 0;
constexpr unsigned kStepDecrement = 1;
constexpr unsigned kStepReload = 3;

// The internal address registers take 28 bits of SAD and DAD.
constexpr std::uint32_t kAddressMask = 0x0FFFFFFF;
constexpr std::uint32_t kEepromPage = 0x0D;
constexpr std::uint32_t kSmallEepromBytes = 512;
// A sound FIFO refill is always four words.
constexpr std::uint32_t kFifoRefillWords = 4;

constexpr std::uint32_t reg_offset(std::uint32_t base, int channel) {
  return base + kChannelStride * static_cast<std::uint32_t>(channel);
}

unsigned destination_step(std::uint16_t control) { return (control >> 5) & 3; }
unsigned source_step(std::uint16_t control) { return (control >> 7) & 3; }
int start_timing(std::uint16_t control) { return (control >> 12) & 3; }

std::uint32_t unit_count(int channel, std::uint16_t count) {
  if (count != 0) return count;
  return channel == 3 ? 0x10000 : 0x4000;
}

// Moves an address by one unit; `reload_adds` says whether step mode 3
// counts as an increment here (it always does for destinations, and for
// sources only in an immediate or sound transfer).
std::uint32_t stepped(std::uint32_t address, unsigned mode, std::uint32_t size, bool reload_adds) {
  if (mode == kStepIncrement || (mode == kStepReload && reload_adds)) return address + size;
  if (mode == kStepDecrement) return address - size;
  return address;
}

std::optional<std::uint64_t> read_watch() { return korvane::env::unsigned_value("KORVANE_DMA_WATCH_ADDR"); }

// Each path decides on its own, at its first transfer, what to watch.
std::optional<std::uint64_t> immediate_watch() {
  static korvane::env::Cached<std::optional<std::uint64_t>> cached(read_watch);
  return cached.get();
}

std::optional<std::uint64_t> timed_watch() {
  static korvane::env::Cached<std::optional<std::uint64_t>> cached(read_watch);
  return cached.get();
}

// One channel marked busy for the length of its transfer.
class BusyChannel {
 public:
  BusyChannel(std::uint8_t& busy, int channel) : busy_(busy), bit_(static_cast<std::uint8_t>(1u << channel)) {
    busy_ |= bit_;
  }
  ~BusyChannel() { busy_ &= static_cast<std::uint8_t>(~bit_); }
  BusyChannel(const BusyChannel&) = delete;
  BusyChannel& operator=(const BusyChannel&) = delete;

 private:
  std::uint8_t& busy_;
  std::uint8_t bit_;
};

// Below EWRAM (the BIOS and the unused space after it) and past the
// cartridge save memory DMA finds nothing to read.
constexpr std::uint32_t kFirstReadable = 0x02000000;
constexpr std::uint32_t kPastReadable = 0x10000000;
constexpr std::uint32_t kIoPage = 0x04;

bool dma_readable(std::uint32_t source) { return source - kFirstReadable < kPastReadable - kFirstReadable; }

DmaClock g_dma_clock;

}  // namespace

void set_dma_clock(const DmaClock& clock) { g_dma_clock = clock; }

void GbaDma::notify_attention() const { io_.cpu_attention(); }

GbaDma::Timing::Timing(GbaDma& dma, std::uint32_t source, std::uint32_t destination, bool word,
                       std::uint32_t count) {
  const armv4t::Bus* const bus = dma.ports_.bus;
  if (count == 0 || bus == nullptr) return;
  if (g_dma_clock.available == nullptr || g_dma_clock.pass == nullptr || g_dma_clock.finish == nullptr ||
      !g_dma_clock.available(dma.io_)) {
    dma.stall_ += dma.transfer_cost(source, destination, word, count);
    dma.io_.cpu_attention();
    return;
  }
  const std::uint8_t width = word ? 4 : 2;
  clocked_ = true;
  first_ = static_cast<std::uint32_t>(bus->access_cycles(source, width, false) +
                                      bus->access_cycles(destination, width, false) + 2);
  further_ = static_cast<std::uint32_t>(bus->access_cycles(source, width, true) +
                                        bus->access_cycles(destination, width, true));
}

void GbaDma::Timing::finish() const {
  if (clocked_) g_dma_clock.finish();
}

void GbaDma::Timing::before_unit(std::uint32_t index, std::uint32_t source, std::uint32_t destination) const {
  if (!clocked_) return;
  // A unit that reads or writes an I/O register sees the devices as they
  // are when it runs.
  const bool io = (source >> 24) == kIoPage || (destination >> 24) == kIoPage;
  g_dma_clock.pass(index == 0 ? first_ : further_, io);
}

std::uint32_t GbaDma::Timing::units_in_room(std::uint32_t index, std::uint32_t units) const {
  if (!clocked_) return units;
  if (g_dma_clock.room == nullptr || units == 0) return 0;
  // A pass reaches the devices once the room is used up: the units whose
  // running total stays below it go together.
  std::int64_t room = g_dma_clock.room() - 1;
  std::uint32_t n = 0;
  if (index == 0) {
    if (room < static_cast<std::int64_t>(first_)) return 0;
    room -= first_;
    n = 1;
  }
  if (further_ == 0) return units;
  const std::int64_t more = room < 0 ? 0 : room / further_;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(units, n + more));
}

void GbaDma::Timing::pass_units(std::uint32_t index, std::uint32_t units) const {
  if (!clocked_ || units == 0) return;
  const std::uint64_t cycles =
      (index == 0 ? first_ + std::uint64_t{further_} * (units - 1) : std::uint64_t{further_} * units);
  g_dma_clock.pass(static_cast<std::uint32_t>(cycles), false);
}

std::uint32_t GbaDma::read_unit(armv4t::Bus& bus, int channel, std::uint32_t source, bool word) {
  if (dma_readable(source)) [[likely]]
    return word ? bus.read32(source) : bus.read16(source);
  // The rule is the console's memory map; a bus that is not the console's
  // (a test's plain memory) answers everywhere.
  const auto* gba_bus = dynamic_cast<const GbaBus*>(&bus);
  if (gba_bus == nullptr) return word ? bus.read32(source) : bus.read16(source);
  const Channel& ch = channels_[channel];
  // Nothing moved yet: what the CPU's prefetch left on the bus.
  const std::uint32_t held =
      ch.latched ? ch.latch : gba_bus->prefetch_word(gba_bus->open_bus_pc, gba_bus->open_bus_thumb);
  return word ? held : (held >> ((source & 2) * 8)) & 0xFFFF;
}

void GbaDma::move_unit(armv4t::Bus& bus, int channel, std::uint32_t source, std::uint32_t destination,
                       bool word) {
  const std::uint32_t value = read_unit(bus, channel, source, word);
  Channel& ch = channels_[channel];
  ch.latch = word ? value : value * 0x10001u;
  ch.latched = true;
  if (word) {
    bus.write32(destination, value);
  } else {
    bus.write16(destination, static_cast<std::uint16_t>(value));
  }
}

void GbaDma::write_control(std::uint32_t offset, std::uint16_t value) {
  const int channel = static_cast<int>((offset - kCntH) / kChannelStride);
  const std::uint16_t old = reg16(offset);
  store16(offset, value);
  if ((old & kEnable) != 0 || (value & kEnable) == 0) {
    decide_sound_io();
    return;
  }
  // The rising enable bit latches the addresses the timed and sound
  // transfers work from; an immediate transfer reads the registers again.
  channels_[channel].source = reg32(reg_offset(kSad, channel)) & kAddressMask;
  channels_[channel].destination = reg32(reg_offset(kDad, channel));
  decide_sound_io();
  if (start_timing(value) == kTimingImmediate) run_immediate(channel);
}

void GbaDma::observe_eeprom_request(std::uint32_t destination, std::uint32_t count) {
  if (destination >> 24 != kEepromPage) return;
  GbaSave* save = ports_.save;
  if (save == nullptr || !save->eeprom_observe_request_length(count)) return;
  std::fprintf(stderr,
               "[korvane:save] EEPROM part taken from the game's requests: %s (%u-bit request, %zu bytes)\n",
               save->eeprom_size == kSmallEepromBytes ? "4 Kbit" : "64 Kbit", static_cast<unsigned>(count),
               static_cast<std::size_t>(save->eeprom_size));
}

void GbaDma::run_immediate(int channel) {
  armv4t::Bus* const bus = ports_.bus;
  if (bus == nullptr || channel < 0 || channel > 3) return;
  if ((busy_ & (1u << channel)) != 0) return;
  const BusyChannel busy(busy_, channel);

  const std::uint16_t control = reg16(reg_offset(kCntH, channel));
  const bool word = (control & kWordUnits) != 0;
  const std::uint32_t size = word ? 4 : 2;
  const std::uint32_t sad = reg32(reg_offset(kSad, channel));
  const std::uint32_t dad = reg32(reg_offset(kDad, channel));
  const std::uint32_t start_source = sad & kAddressMask & ~(size - 1);
  const std::uint32_t start_destination = dad & kAddressMask & ~(size - 1);
  const std::uint32_t count = unit_count(channel, reg16(reg_offset(kCntL, channel)));

  channels_[channel].runs += 1;
  channels_[channel].units += count;
  if (channel == 3) observe_eeprom_request(start_destination, count);

  const std::optional<std::uint64_t> watch = immediate_watch();
  const unsigned src_mode = source_step(control);
  const unsigned dst_mode = destination_step(control);
  std::uint32_t source = start_source;
  std::uint32_t destination = start_destination;
  const Timing timing(*this, start_source, start_destination, word, count);
  // Units between memories the bus's page tables serve, while their time
  // reaches no device event, move as the bus's own accesses would move
  // them, and their time passes once.
  GbaBus* const plain = watch ? nullptr : dynamic_cast<GbaBus*>(bus);
  // Up to `room` units of N bytes, while both sides are plain memory.
  auto move_plain = [&]<unsigned N>(std::uint32_t room) {
    Channel& ch = channels_[channel];
    std::uint32_t done = 0;
    // Both sides counting up through one run of table slots each: the
    // units are one copy. Unit by unit, a destination below the source
    // never overwrites a source unit before it is read, as a forward move
    // does not; one above it and overlapping would, and goes unit by unit.
    if (room > 1 && src_mode == kStepIncrement && (dst_mode == kStepIncrement || dst_mode == kStepReload)) {
      const std::uint32_t bytes = room * N;
      const std::uint32_t last_source = source + bytes - N;
      const std::uint32_t last_destination = destination + bytes - N;
      const std::uint8_t* const from = plain->read_pointer<N>(source);
      const std::uint8_t* const from_last = plain->read_pointer<N>(last_source);
      std::uint8_t* const to = plain->write_pointer<N>(destination);
      std::uint8_t* const to_last = plain->write_pointer<N>(last_destination);
      const bool runs = from != nullptr && from_last != nullptr && to != nullptr && to_last != nullptr &&
                        last_source >> 24 == source >> 24 && last_destination >> 24 == destination >> 24 &&
                        from_last == from + (bytes - N) && to_last == to + (bytes - N) &&
                        dma_readable(source) && dma_readable(last_source);
      if (runs && (to <= from || to >= from + bytes)) {
        std::uint32_t value = 0;
        std::memcpy(&value, from_last, N);
        std::memmove(to, from, bytes);
        ch.latch = N == 4 ? value : value * 0x10001u;
        ch.latched = true;
        source += bytes;
        destination += bytes;
        return room;
      }
    }
    for (; done < room; ++done) {
      const std::uint8_t* const from = plain->read_pointer<N>(source);
      std::uint8_t* const to = plain->write_pointer<N>(destination);
      if (from == nullptr || to == nullptr || !dma_readable(source)) break;
      std::uint32_t value = 0;
      std::memcpy(&value, from, N);
      std::memcpy(to, &value, N);
      ch.latch = N == 4 ? value : value * 0x10001u;
      ch.latched = true;
      source = stepped(source, src_mode, N, true);
      destination = stepped(destination, dst_mode, N, true);
    }
    return done;
  };
  for (std::uint32_t i = 0; i < count;) {
    if (plain != nullptr) {
      const std::uint32_t room = timing.units_in_room(i, count - i);
      const std::uint32_t done =
          word ? move_plain.template operator()<4>(room) : move_plain.template operator()<2>(room);
      timing.pass_units(i, done);
      i += done;
      if (i == count) break;
    }
    timing.before_unit(i, source, destination);
    move_unit(*bus, channel, source, destination, word);
    if (watch && destination == static_cast<std::uint32_t>(*watch)) {
      const std::uint32_t value = word ? bus->read32(destination) : bus->read16(destination);
      std::fprintf(stderr,
                   "[dma-watch] ch=%d dad=0x%08X (hit 0x%08X) src=0x%08X val=0x%08X size=%u word=%u/%u "
                   "cnt_h=0x%04X\n",
                   channel, start_destination, destination, source, value, size, i, count, control);
    }
    source = stepped(source, src_mode, size, true);
    destination = stepped(destination, dst_mode, size, true);
    ++i;
  }
  timing.finish();

  if ((control & kRepeat) == 0) {
    const std::uint32_t offset = reg_offset(kCntH, channel);
    store16(offset, reg16(offset) & static_cast<std::uint16_t>(~kEnable));
  }
  if ((control & kIrqAtEnd) != 0) ports_.interrupts.request(static_cast<std::uint16_t>(1u << (8 + channel)));
}

// The enable bit is the top bit of each control word's high byte.
bool GbaDma::any_enabled() const {
  const std::uint8_t* const regs = ports_.regs;
  constexpr std::uint32_t kHigh = kCntH + 1;
  return ((regs[kHigh] | regs[kHigh + kChannelStride] | regs[kHigh + 2 * kChannelStride] |
           regs[kHigh + 3 * kChannelStride]) &
          (kEnable >> 8)) != 0;
}

bool GbaDma::any_timed(int mode) const {
  for (int channel = 0; channel < 4; ++channel) {
    const std::uint16_t control = reg16(reg_offset(kCntH, channel));
    if ((control & kEnable) != 0 && start_timing(control) == mode) return true;
  }
  return false;
}

// Inline in both callers: the machine asks sound_transfer_touches_io at
// every slice while DMA is enabled.
[[gnu::always_inline]] inline GbaDma::SoundStart GbaDma::sound_start(int channel) const {
  std::uint32_t source = channels_[channel].source;
  if (source == 0) source = reg32(reg_offset(kSad, channel)) & kAddressMask;
  std::uint32_t destination = channels_[channel].destination;
  if (destination == 0) destination = reg32(reg_offset(kDad, channel));
  return {source & ~3u, destination & ~3u};
}

bool GbaDma::decide_sound_io() const {
  sound_io_.controls = sound_controls();
  sound_io_.touches = compute_sound_io();
  sound_io_.live = false;
  constexpr std::uint16_t kSoundControl = kEnable | (kTimingSpecial << 12) | kWordUnits;
  for (int channel = 1; channel <= 2; ++channel) {
    if ((reg16(reg_offset(kCntH, channel)) & kSoundControl) != kSoundControl) continue;
    if (channels_[channel].source == 0 || channels_[channel].destination == 0) sound_io_.live = true;
  }
  return sound_io_.touches;
}

bool GbaDma::compute_sound_io() const {
  constexpr std::uint32_t kIoPage = 0x04;
  constexpr std::uint32_t kFifoA = 0x040000A0;
  constexpr std::uint32_t kSpan = 4 * kFifoRefillWords;
  // Enabled, with special timing, in words: each control tested with one
  // mask.
  constexpr std::uint16_t kSoundControl = kEnable | (kTimingSpecial << 12) | kWordUnits;
  // The source steps by at most a refill either way, which may take it
  // across a page: from where it starts it reaches the I/O page when it
  // lies within a refill of it, one range test.
  constexpr std::uint32_t kReachFirst = (kIoPage << 24) - kSpan;
  constexpr std::uint32_t kReach = (1u << 24) + 2 * kSpan;
  for (int channel = 1; channel <= 2; ++channel) {
    if ((reg16(reg_offset(kCntH, channel)) & kSoundControl) != kSoundControl) continue;
    // The addresses run_sound_fifo would start from.
    const auto [source, destination] = sound_start(channel);
    if (source - kReachFirst < kReach) return true;
    // FIFO A and FIFO B differ in bit 2 only.
    if ((destination >> 24) == kIoPage && (destination & ~4u) != kFifoA) return true;
  }
  return false;
}

void GbaDma::run_timed(int mode) {
  armv4t::Bus* const bus = ports_.bus;
  if (bus == nullptr) return;
  // Every H-blank and V-blank asks; with no channel enabled at all there is
  // nothing to look at channel by channel.
  if (!any_enabled()) return;
  for (int channel = 0; channel < 4; ++channel) {
    const std::uint32_t control_offset = reg_offset(kCntH, channel);
    const std::uint16_t control = reg16(control_offset);
    if ((control & kEnable) == 0 || start_timing(control) != mode) continue;
    if ((busy_ & (1u << channel)) != 0) continue;
    const BusyChannel busy(busy_, channel);

    const bool word = (control & kWordUnits) != 0;
    const std::uint32_t size = word ? 4 : 2;
    const std::uint32_t count = unit_count(channel, reg16(reg_offset(kCntL, channel)));
    std::uint32_t source = channels_[channel].source & ~(size - 1);
    std::uint32_t destination = channels_[channel].destination & ~(size - 1);

    if (channel == 3) observe_eeprom_request(destination, count);
    const Timing timing(*this, source, destination, word, count);

    const std::optional<std::uint64_t> watch = timed_watch();
    const unsigned src_mode = source_step(control);
    const unsigned dst_mode = destination_step(control);
    for (std::uint32_t i = 0; i < count; ++i) {
      timing.before_unit(i, source, destination);
      move_unit(*bus, channel, source, destination, word);
      if (watch && destination == static_cast<std::uint32_t>(*watch)) {
        const std::uint32_t value = word ? bus->read32(destination) : bus->read16(destination);
        std::fprintf(stderr,
                     "[dma-watch:timed] mode=%d ch=%d dad=0x%08X src=0x%08X val=0x%08X size=%u word=%u/%u "
                     "cnt_h=0x%04X\n",
                     mode, channel, destination, source, value, size, i, count, control);
      }
      // A timed transfer keeps a reloading source where it is.
      source = stepped(source, src_mode, size, false);
      destination = stepped(destination, dst_mode, size, true);
    }
    timing.finish();

    channels_[channel].runs += 1;
    channels_[channel].units += count;
    channels_[channel].source = source;
    if ((control & kRepeat) != 0) {
      channels_[channel].destination =
          dst_mode == kStepReload ? reg32(reg_offset(kDad, channel)) & kAddressMask : destination;
    } else {
      channels_[channel].destination = destination;
      store16(control_offset, reg16(control_offset) & static_cast<std::uint16_t>(~kEnable));
    }
    if ((control & kIrqAtEnd) != 0)
      ports_.interrupts.request(static_cast<std::uint16_t>(1u << (8 + channel)));
  }
}

bool GbaDma::sound_refill_ready(int channel) const {
  if ((channel != 1 && channel != 2) || ports_.bus == nullptr) return false;
  const std::uint16_t control = reg16(reg_offset(kCntH, channel));
  return (control & kEnable) != 0 && start_timing(control) == kTimingSpecial && (control & kWordUnits) != 0;
}

void GbaDma::run_sound_fifo(int channel) {
  if (channel != 1 && channel != 2) return;
  armv4t::Bus* const bus = ports_.bus;
  if (bus == nullptr) return;
  const std::uint16_t control = reg16(reg_offset(kCntH, channel));
  // Sound DMA moves words only; a halfword channel never feeds the FIFO.
  if ((control & kEnable) == 0 || start_timing(control) != kTimingSpecial || (control & kWordUnits) == 0) {
    return;
  }
  if ((busy_ & (1u << channel)) != 0) return;
  const BusyChannel busy(busy_, channel);

  auto [source, destination] = sound_start(channel);

  channels_[channel].runs += 1;
  channels_[channel].units += kFifoRefillWords;
  const Timing timing(*this, source, destination, true, kFifoRefillWords);

  // The FIFO is one register: the destination never moves.
  const unsigned src_mode = source_step(control);
  for (std::uint32_t i = 0; i < kFifoRefillWords; ++i) {
    timing.before_unit(i, source, destination);
    move_unit(*bus, channel, source, destination, true);
    source = stepped(source, src_mode, 4, true);
  }
  timing.finish();
  channels_[channel].source = source;
  channels_[channel].destination = destination;
  decide_sound_io();
  if ((control & kIrqAtEnd) != 0) ports_.interrupts.request(static_cast<std::uint16_t>(1u << (8 + channel)));
}

int GbaDma::transfer_cost(std::uint32_t source, std::uint32_t destination, bool word,
                          std::uint32_t count) const {
  const armv4t::Bus* const bus = ports_.bus;
  if (count == 0 || bus == nullptr) return 0;
  const std::uint8_t width = word ? 4 : 2;
  const int first =
      bus->access_cycles(source, width, false) + bus->access_cycles(destination, width, false) + 2;
  const int further = bus->access_cycles(source, width, true) + bus->access_cycles(destination, width, true);
  return first + static_cast<int>(count - 1) * further;
}

}  // namespace gba
