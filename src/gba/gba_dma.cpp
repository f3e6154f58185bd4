// The four DMA channels of the I/O unit. Per channel c, in the register file:
// SAD [0x0B0 + 12c, +4), DAD [0x0B4 + 12c, +4), the unit count CNT_L
// [0x0B8 + 12c, +2) and the control CNT_H [0x0BA + 12c, +2), whose bits are
// 5-6 destination step (increment, decrement, fixed, increment and reload),
// 7-8 source step, 9 repeat, 10 word units, 12-13 start timing (immediate,
// V-blank, H-blank, special), 14 interrupt at the end (IF bit 8 + c) and
// 15 enable. A count of 0 means the channel's whole range: 0x4000 units, or
// 0x10000 on channel 3.
//
// A transfer is not interleaved with the CPU: the whole block moves at once,
// unit by unit through the bus's ordinary accesses (so it sees every device
// and register a game could reach), and its cost in cycles is added to
// `dma_stall` for the cycle accounting to charge. Special timing on channels
// 1 and 2 refills a Direct Sound FIFO with four words whenever a timer
// overflow leaves it short; special timing on channels 0 and 3 never fires.
//
// KORVANE_DMA_WATCH_ADDR names a guest address; every unit a transfer writes
// there is reported on standard error.
#include <cstdio>
#include <optional>

#include "gba/gba_bus.h"
#include "gba/gba_io.h"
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

}  // namespace

void GbaIo::write_dma_control(int channel, std::uint16_t value) {
  const std::uint32_t offset = reg_offset(kCntH, channel);
  const std::uint16_t old = reg16(offset);
  store16(offset, value);
  if ((old & kEnable) != 0 || (value & kEnable) == 0) return;
  // The rising enable bit latches the addresses the timed and sound
  // transfers work from; an immediate transfer reads the registers again.
  dma_source[channel] = reg32(reg_offset(kSad, channel)) & kAddressMask;
  dma_destination[channel] = reg32(reg_offset(kDad, channel));
  if (start_timing(value) == kTimingImmediate) run_immediate_dma(channel);
}

void GbaIo::observe_eeprom_request(std::uint32_t destination, std::uint32_t count) {
  if (destination >> 24 != kEepromPage) return;
  auto* bus = dynamic_cast<GbaBus*>(dma_bus);
  if (bus == nullptr || !bus->save.eeprom_observe_request_length(count)) return;
  std::fprintf(stderr,
               "[korvane:save] EEPROM part taken from the game's requests: %s (%u-bit request, %zu bytes)\n",
               bus->save.eeprom_size == kSmallEepromBytes ? "4 Kbit" : "64 Kbit",
               static_cast<unsigned>(count), static_cast<std::size_t>(bus->save.eeprom_size));
}

void GbaIo::run_immediate_dma(int channel) {
  if (dma_bus == nullptr || channel < 0 || channel > 3) return;
  if ((dma_busy_ & (1u << channel)) != 0) return;
  const BusyChannel busy(dma_busy_, channel);

  const std::uint16_t control = reg16(reg_offset(kCntH, channel));
  const bool word = (control & kWordUnits) != 0;
  const std::uint32_t size = word ? 4 : 2;
  const std::uint32_t sad = reg32(reg_offset(kSad, channel));
  const std::uint32_t dad = reg32(reg_offset(kDad, channel));
  const std::uint32_t start_source = sad & kAddressMask & ~(size - 1);
  const std::uint32_t start_destination = dad & kAddressMask & ~(size - 1);
  const std::uint32_t count = unit_count(channel, reg16(reg_offset(kCntL, channel)));

  dma_runs[channel] += 1;
  dma_units[channel] += count;
  if (channel == 3) observe_eeprom_request(start_destination, count);

  const std::optional<std::uint64_t> watch = immediate_watch();
  const unsigned src_mode = source_step(control);
  const unsigned dst_mode = destination_step(control);
  std::uint32_t source = start_source;
  std::uint32_t destination = start_destination;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (word) {
      dma_bus->write32(destination, dma_bus->read32(source));
    } else {
      dma_bus->write16(destination, dma_bus->read16(source));
    }
    if (watch && destination == static_cast<std::uint32_t>(*watch)) {
      const std::uint32_t value = word ? dma_bus->read32(destination) : dma_bus->read16(destination);
      std::fprintf(stderr,
                   "[dma-watch] ch=%d dad=0x%08X (hit 0x%08X) src=0x%08X val=0x%08X size=%u word=%u/%u "
                   "cnt_h=0x%04X\n",
                   channel, start_destination, destination, source, value, size, i, count, control);
    }
    source = stepped(source, src_mode, size, true);
    destination = stepped(destination, dst_mode, size, true);
  }

  dma_stall += dma_transfer_cost(start_source, start_destination, word, count);
  if ((control & kRepeat) == 0) {
    const std::uint32_t offset = reg_offset(kCntH, channel);
    store16(offset, reg16(offset) & static_cast<std::uint16_t>(~kEnable));
  }
  if ((control & kIrqAtEnd) != 0) request_irq(static_cast<std::uint16_t>(1u << (8 + channel)));
}

void GbaIo::run_timed_dma(int mode) {
  if (dma_bus == nullptr) return;
  for (int channel = 0; channel < 4; ++channel) {
    const std::uint32_t control_offset = reg_offset(kCntH, channel);
    const std::uint16_t control = reg16(control_offset);
    if ((control & kEnable) == 0 || start_timing(control) != mode) continue;
    if ((dma_busy_ & (1u << channel)) != 0) continue;
    const BusyChannel busy(dma_busy_, channel);

    const bool word = (control & kWordUnits) != 0;
    const std::uint32_t size = word ? 4 : 2;
    const std::uint32_t count = unit_count(channel, reg16(reg_offset(kCntL, channel)));
    std::uint32_t source = dma_source[channel] & ~(size - 1);
    std::uint32_t destination = dma_destination[channel] & ~(size - 1);

    if (channel == 3) observe_eeprom_request(destination, count);
    dma_stall += dma_transfer_cost(source, destination, word, count);

    const std::optional<std::uint64_t> watch = timed_watch();
    const unsigned src_mode = source_step(control);
    const unsigned dst_mode = destination_step(control);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (word) {
        dma_bus->write32(destination, dma_bus->read32(source));
      } else {
        dma_bus->write16(destination, dma_bus->read16(source));
      }
      if (watch && destination == static_cast<std::uint32_t>(*watch)) {
        const std::uint32_t value = word ? dma_bus->read32(destination) : dma_bus->read16(destination);
        std::fprintf(stderr,
                     "[dma-watch:timed] mode=%d ch=%d dad=0x%08X src=0x%08X val=0x%08X size=%u word=%u/%u "
                     "cnt_h=0x%04X\n",
                     mode, channel, destination, source, value, size, i, count, control);
      }
      // A timed transfer keeps a reloading source where it is.
      source = stepped(source, src_mode, size, false);
      destination = stepped(destination, dst_mode, size, true);
    }

    dma_runs[channel] += 1;
    dma_units[channel] += count;
    dma_source[channel] = source;
    if ((control & kRepeat) != 0) {
      dma_destination[channel] =
          dst_mode == kStepReload ? reg32(reg_offset(kDad, channel)) & kAddressMask : destination;
    } else {
      dma_destination[channel] = destination;
      store16(control_offset, reg16(control_offset) & static_cast<std::uint16_t>(~kEnable));
    }
    if ((control & kIrqAtEnd) != 0) request_irq(static_cast<std::uint16_t>(1u << (8 + channel)));
  }
}

void GbaIo::run_sound_fifo_dma(int channel) {
  if (channel != 1 && channel != 2) return;
  if (dma_bus == nullptr) return;
  const std::uint16_t control = reg16(reg_offset(kCntH, channel));
  // Sound DMA moves words only; a halfword channel never feeds the FIFO.
  if ((control & kEnable) == 0 || start_timing(control) != kTimingSpecial || (control & kWordUnits) == 0) {
    return;
  }
  if ((dma_busy_ & (1u << channel)) != 0) return;
  const BusyChannel busy(dma_busy_, channel);

  std::uint32_t source = dma_source[channel];
  if (source == 0) source = reg32(reg_offset(kSad, channel)) & kAddressMask;
  std::uint32_t destination = dma_destination[channel];
  if (destination == 0) destination = reg32(reg_offset(kDad, channel));
  source &= ~3u;
  destination &= ~3u;

  dma_runs[channel] += 1;
  dma_units[channel] += kFifoRefillWords;
  dma_stall += dma_transfer_cost(source, destination, true, kFifoRefillWords);

  // The FIFO is one register: the destination never moves.
  const unsigned src_mode = source_step(control);
  for (std::uint32_t i = 0; i < kFifoRefillWords; ++i) {
    dma_bus->write32(destination, dma_bus->read32(source));
    source = stepped(source, src_mode, 4, true);
  }
  dma_source[channel] = source;
  dma_destination[channel] = destination;
  if ((control & kIrqAtEnd) != 0) request_irq(static_cast<std::uint16_t>(1u << (8 + channel)));
}

int GbaIo::dma_transfer_cost(std::uint32_t source, std::uint32_t destination, bool word,
                             std::uint32_t count) const {
  if (count == 0 || dma_bus == nullptr) return 0;
  const std::uint8_t width = word ? 4 : 2;
  const int first =
      dma_bus->access_cycles(source, width, false) + dma_bus->access_cycles(destination, width, false) + 2;
  const int further =
      dma_bus->access_cycles(source, width, true) + dma_bus->access_cycles(destination, width, true);
  return first + static_cast<int>(count - 1) * further;
}

}  // namespace gba
