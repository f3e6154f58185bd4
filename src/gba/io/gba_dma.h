// The four DMA channels of the I/O unit. Per channel c, in the register file:
// SAD [0x0B0 + 12c, +4), DAD [0x0B4 + 12c, +4), the unit count CNT_L
// [0x0B8 + 12c, +2) and the control CNT_H [0x0BA + 12c, +2), whose bits are
// 5-6 destination step (increment, decrement, fixed, increment and reload),
// 7-8 source step, 9 repeat, 10 word units, 12-13 start timing (immediate,
// V-blank, H-blank, special), 14 interrupt at the end (IF bit 8 + c) and
// 15 enable. A count of 0 means the channel's whole range: 0x4000 units, or
// 0x10000 on channel 3. The registers stay in the register file, where a
// read finds them; the internal address registers and the counters live
// here.
//
// A transfer stops the CPU while it moves its block unit by unit through the
// I/O unit's `dma_bus` with its ordinary accesses (so it sees every device
// and register a game could reach). Whoever runs the CPU may install a clock
// (set_dma_clock) that lets the transfer's time pass unit by unit, so that
// the video unit, the timers and the interrupt lines move on between units
// as they do on the console; where it cannot (a transfer started by a device
// event, in the middle of the devices' own advance) the cost is gathered in
// the stall for the cycle accounting to charge afterwards. The first unit
// takes both addresses' non-sequential access time and 2 cycles to start,
// every further unit both sequential times.
//
// A channel reading where DMA cannot (below EWRAM, or no memory at all)
// gets the last unit it moved again, or, before its first, the opcode the
// CPU prefetched.
// Special timing on channels 1 and 2 refills a Direct Sound FIFO with four
// words whenever a timer overflow leaves it short; special timing on
// channels 0 and 3 never fires. Without `dma_bus` nothing moves.
//
// KORVANE_DMA_WATCH_ADDR names a guest address; every unit a transfer writes
// there is reported on standard error.
#pragma once

#include <cstdint>

#include "gba/io/gba_interrupts.h"

namespace armv4t {
class Bus;
}

namespace gba {

class GbaIo;
class GbaSave;

// What the channels use of the I/O unit that holds them: its register file,
// its interrupt lines, and the two pointers it is given after it is built
// (the bus transfers go through, the save memory). The unit itself is handed
// on only to the clock.
struct DmaPorts {
  std::uint8_t* regs;
  GbaInterrupts& interrupts;
  armv4t::Bus* const& bus;
  GbaSave* const& save;
};

// The clock a transfer's time passes on. `available` says whether the
// machine of `io` can let time pass now; `pass` charges `cycles` to the CPU
// and brings the devices up to date when they have an event to take or
// `catch_up` asks for it (the next unit reads or writes an I/O register);
// `finish` brings the devices up to date at the end of the transfer.
struct DmaClock {
  bool (*available)(const GbaIo& io) = nullptr;
  void (*pass)(std::uint32_t cycles, bool catch_up) = nullptr;
  void (*finish)() = nullptr;
  // The cycles that may pass without reaching the devices (pass brings
  // them up to date once this many have gone); null: none known, so every
  // unit passes on its own.
  std::int64_t (*room)() = nullptr;
};
void set_dma_clock(const DmaClock& clock);

class GbaDma {
 public:
  // The internal state of one channel.
  struct Channel {
    // The internal address registers, latched at the enable edge and moved
    // by timed and sound transfers.
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    // Transfers run and units moved.
    std::uint64_t runs = 0;
    std::uint64_t units = 0;
    // The last unit moved (a halfword on both halves), which a read from
    // where DMA cannot read returns; `latched` once there is one.
    std::uint32_t latch = 0;
    bool latched = false;
  };

  GbaDma(GbaIo& io, const DmaPorts& ports) : io_(io), ports_(ports) {}
  GbaDma(const GbaDma&) = delete;
  GbaDma& operator=(const GbaDma&) = delete;

  // Whether `offset` is a channel's CNT_H, whose halfword writes go to
  // write_control; every other DMA register is plain storage.
  static constexpr bool is_control(std::uint32_t offset) {
    return offset == 0x0BA || offset == 0x0C6 || offset == 0x0D2 || offset == 0x0DE;
  }
  // DMAxCNT_H halfword write at `offset`, with the enable edge.
  void write_control(std::uint32_t offset, std::uint16_t value);

  // Started by a rising enable bit with start timing 0; reads SAD and DAD
  // from the register file.
  void run_immediate(int channel);
  // Runs every enabled channel whose start timing is `mode` (1 V-blank,
  // 2 H-blank), from its internal address registers.
  void run_timed(int mode);
  // Whether any channel has its enable bit set.
  bool any_enabled() const;
  // Whether an enabled channel starts at `mode` (1 V-blank, 2 H-blank).
  bool any_timed(int mode) const;
  // Whether a sound FIFO transfer, as a timer overflow would start it now,
  // could read an I/O register or write one other than the two FIFOs. The
  // machine asks at every slice while DMA is enabled, so the answer is
  // worked out where what it depends on changes (a control write, a sound
  // transfer moving its source, a restore) and kept with the two control
  // words it was worked out from: a byte write to a control, which passes
  // write_control by, makes them differ and the answer is worked out
  // again. While a sound channel's internal address is 0, the transfer
  // starts from SAD or DAD, which a store may change unseen: that case is
  // worked out at every call.
  bool sound_transfer_touches_io() const {
    const std::uint32_t controls = sound_controls();
    if (controls == sound_io_.controls && !sound_io_.live) [[likely]]
      return sound_io_.touches;
    return decide_sound_io();
  }
  // Moves four words into sound FIFO A (channel 1) or B (channel 2).
  void run_sound_fifo(int channel);
  // Whether run_sound_fifo(channel) would move words now: the channel is
  // enabled with special timing in word units.
  bool sound_refill_ready(int channel) const;
  // Cycles of a transfer of `count` units through `dma_bus`'s wait states.
  int transfer_cost(std::uint32_t source, std::uint32_t destination, bool word, std::uint32_t count) const;

  // Cycles of transfers not yet charged to the CPU.
  std::int32_t stall() const { return stall_; }
  // Hands the stall to the cycle accounting and clears it.
  std::int32_t take_stall() {
    const std::int32_t taken = stall_;
    stall_ = 0;
    return taken;
  }
  // Adds cycles to the stall, for a test that stands in for a transfer.
  void add_stall(std::int32_t cycles) {
    stall_ += cycles;
    notify_attention();
  }

  // Replaces the stall, for a state loader; the stall is never negative.
  void set_stall(std::int32_t cycles) {
    stall_ = cycles;
    notify_attention();
  }

  const Channel& channel(int c) const { return channels_[c]; }
  // Sets one channel's internal state; the snapshot loader uses it.
  void restore(int c, const Channel& state) {
    channels_[c] = state;
    decide_sound_io();
  }

 private:
  // The I/O unit's attention listener, out of line: the I/O unit holds this
  // unit and is not complete here.
  void notify_attention() const;

  // The control words of channels 1 and 2, side by side.
  std::uint32_t sound_controls() const {
    return reg16(0x0C6) | static_cast<std::uint32_t>(reg16(0x0D2)) << 16;
  }
  // Works sound_transfer_touches_io out from the registers and keeps it.
  bool decide_sound_io() const;
  bool compute_sound_io() const;

  // The word-aligned addresses a sound channel's next refill starts from:
  // where the last one stopped, or the registers' for the first.
  struct SoundStart {
    std::uint32_t source;
    std::uint32_t destination;
  };
  SoundStart sound_start(int channel) const;

  // Tells the save memory how many units a channel-3 transfer sends to the
  // EEPROM window.
  void observe_eeprom_request(std::uint32_t destination, std::uint32_t count);

  // The time of one transfer: passed unit by unit on the clock when it is
  // available, else gathered in the stall.
  class Timing {
   public:
    Timing(GbaDma& dma, std::uint32_t source, std::uint32_t destination, bool word, std::uint32_t count);
    // After the last unit.
    void finish() const;
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;
    // Before unit `index` moves between `source` and `destination`.
    void before_unit(std::uint32_t index, std::uint32_t source, std::uint32_t destination) const;
    bool clocked() const { return clocked_; }
    // Of the `units` units from `index` on, how many may pass in one go:
    // those whose cycles, one after the other, never reach the devices.
    std::uint32_t units_in_room(std::uint32_t index, std::uint32_t units) const;
    // The time of `units` units from `index` on, none of which reaches an
    // I/O register, as before_unit would pass it unit by unit.
    void pass_units(std::uint32_t index, std::uint32_t units) const;

   private:
    bool clocked_ = false;
    std::uint32_t first_ = 0;
    std::uint32_t further_ = 0;
  };
  // Moves one unit from `source` to `destination` for `channel`.
  void move_unit(armv4t::Bus& bus, int channel, std::uint32_t source, std::uint32_t destination, bool word);
  std::uint32_t read_unit(armv4t::Bus& bus, int channel, std::uint32_t source, bool word);

  // Little-endian halfwords and words of the register file.
  std::uint16_t reg16(std::uint32_t offset) const {
    return static_cast<std::uint16_t>(ports_.regs[offset] | ports_.regs[offset + 1] << 8);
  }
  std::uint32_t reg32(std::uint32_t offset) const {
    return reg16(offset) | static_cast<std::uint32_t>(reg16(offset + 2)) << 16;
  }
  void store16(std::uint32_t offset, std::uint16_t value) {
    ports_.regs[offset] = static_cast<std::uint8_t>(value);
    ports_.regs[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  }

  GbaIo& io_;
  DmaPorts ports_;
  Channel channels_[4];
  std::int32_t stall_ = 0;
  // Channels whose transfer is under way, one bit each. A transfer may write
  // DMA registers and so start another channel from inside it; a channel
  // never starts again inside its own transfer, which bounds the nesting at
  // four and ends a transfer that keeps re-enabling itself.
  std::uint8_t busy_ = 0;
  // The kept answer of sound_transfer_touches_io.
  struct SoundIo {
    std::uint32_t controls = 0;
    bool touches = false;
    bool live = false;
  };
  mutable SoundIo sound_io_;
};

}  // namespace gba
