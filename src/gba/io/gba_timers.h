// The four 16-bit timers of the I/O unit, registers [0x100, 0x110): TMxCNT_L
// (0x100 + 4x) sets the reload value and reads the live count, TMxCNT_H
// (0x102 + 4x) holds the control bits: 0-1 prescaler select, 2 count-up
// (timers 1-3 count the overflows of the timer before them; timer 0 has no
// such bit), 6 interrupt on overflow (IF bits 3-6), 7 enable; the other bits
// do not exist and read back as 0. A timer loads
// its reload value when enabled and on every overflow. Overflows of timers 0
// and 1 step the Direct Sound FIFOs that select them.
//
// A control write takes effect two cycles after it (the write's own cycle
// and one more): a started timer reads its reload value until then, and a
// stopped one counts those two cycles yet. A timer that counts every cycle
// keeps the wait before its first tick in its prescaler accumulator (the
// snapshot's `prescale`), which otherwise stays 0 for it.
//
// The count and the control live in the I/O unit's register file, where a
// read finds them, and nowhere else; the reload value (write-only on the
// console) and the prescaler accumulator live here. The cycle accounting
// advances the timers lazily: it asks cycles_until_next_event, then calls
// tick with at most that distance.
#pragma once

#include <cstdint>

namespace gba {

class GbaAudio;
class GbaIo;

// Cycles per tick, by control bits 0-1. Every period is a power of two, so
// the counting uses kPrescaleShift.
inline constexpr std::uint32_t kPrescale[4] = {1, 64, 256, 1024};
inline constexpr std::uint32_t kPrescaleShift[4] = {0, 6, 8, 10};

class GbaTimers {
 public:
  static constexpr std::uint32_t kFirst = 0x100;
  static constexpr std::uint32_t kLast = 0x10F;

  // One timer as the snapshot and the diagnostics see it.
  struct State {
    std::uint16_t reload = 0;
    std::uint16_t counter = 0;
    std::uint16_t control = 0;
    // Cycles gathered towards the next tick of a prescaled timer.
    std::uint32_t prescale = 0;
  };

  explicit GbaTimers(GbaIo& io) : io_(io) {}
  GbaTimers(const GbaTimers&) = delete;
  GbaTimers& operator=(const GbaTimers&) = delete;

  // A halfword write at an offset in [kFirst, kLast]: TMxCNT_L sets the
  // reload value, TMxCNT_H the control with the start edge. A halfword at
  // an odd offset straddles two registers and is taken as its two bytes.
  void write16(std::uint32_t offset, std::uint16_t value);
  // A byte is merged into the 16-bit reload or control value it belongs to,
  // which is then written whole, so a byte can start a timer.
  void write8(std::uint32_t offset, std::uint8_t value);

  // The sound unit's clock within one advance of the timers: an overflow
  // that steps a FIFO first brings the sound unit to the overflow's cycle
  // (`to` with the cycles from the start of the advance), so that the step
  // lands in the slot it falls in even when the advance runs past it.
  class SoundClock {
   public:
    explicit SoundClock(GbaAudio& audio) : audio_(audio) {}
    void to(std::uint32_t offset);
    std::uint32_t at() const { return at_; }

   private:
    GbaAudio& audio_;
    std::uint32_t at_ = 0;
  };

  // Advances all four timers by `cycles`. Without a sound clock the sound
  // unit must already stand at the end of the advance (a FIFO step then
  // lands in the slot of the advance's end, so an advance may hold at most
  // one overflow of a timer that steps a FIFO); with one, it is brought to
  // each such overflow and left at the last.
  void tick(std::uint32_t cycles, SoundClock* sound = nullptr);
  // Cycles until the nearest overflow of a running timer that counts
  // cycles; 0xFFFFFFFF when there is none.
  std::uint32_t cycles_until_next_event() const;
  // Cycles until the nearest overflow that does more than count and step
  // FIFOs: one that requests an interrupt, starts a sound DMA transfer
  // (a FIFO short of words with its channel set up to refill it) or
  // cascades into the next timer; 0xFFFFFFFF when there is none. The
  // overflows before it change only the timers and the FIFOs, which a
  // tick with a sound clock takes at their cycles inside one advance;
  // whatever could change the answer (a timer, sound control, FIFO or DMA
  // register write) is a write the machine reschedules the timers on.
  std::uint32_t cycles_until_next_work() const;

  State state(int timer) const;
  // Sets every field of one timer; the snapshot loader checks the values.
  void restore(int timer, const State& state);

 private:
  void write_reload(int timer, std::uint16_t value);
  void write_control(int timer, std::uint16_t value);
  std::uint16_t counter(int timer) const;
  std::uint16_t control(int timer) const;
  void set_counter(int timer, std::uint16_t value);
  bool any_enabled() const;
  std::uint64_t gathered_ticks(int timer, std::uint16_t control_bits, std::uint32_t cycles);
  std::uint64_t count_ticks(int timer, std::uint16_t control_bits, std::uint64_t ticks,
                            std::uint64_t first_overflow, std::uint64_t period, SoundClock* sound,
                            std::uint32_t cycles);
  // Cycles from now to the k-th overflow (k >= 1) of timer i, which counts
  // cycles with `control_bits`.
  std::uint64_t cycles_to_overflow(int i, std::uint16_t control_bits, std::uint64_t k) const;
  // The first overflow of timer i (0 or 1) at which a FIFO it feeds asks
  // for a sound DMA transfer that would move data; 0 for none.
  std::uint64_t first_refill_overflow(int i) const;
  void advance_stopping(int timer, std::uint32_t cycles);

  GbaIo& io_;
  std::uint16_t reload_[4] = {};
  std::uint32_t prescale_[4] = {};
};

}  // namespace gba
