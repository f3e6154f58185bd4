#include "gba/io/gba_timers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "gba/audio/gba_audio.h"
#include "gba/io/gba_io.h"

namespace gba {

namespace {

// SOUNDCNT_H's high byte: bit 2 picks the timer of FIFO A, bit 6 that of B.
constexpr std::uint32_t kSoundCntHHigh = 0x083;

constexpr std::uint16_t kCountUp = 1u << 2;
constexpr std::uint16_t kIrqEnable = 1u << 6;
constexpr std::uint16_t kEnable = 1u << 7;

constexpr std::uint32_t kCounterRange = 0x10000;

// A write to the control reaches the timer one cycle after the write's own
// cycle: for these two cycles a started timer holds its reload value and a
// stopped one still counts.
constexpr std::uint32_t kWriteLatency = 2;

// The control bits that exist: prescaler, count-up (not on timer 0, which
// has nothing to count), interrupt and enable. The others read back as 0.
constexpr std::uint16_t kControlBits = 0x00C7;
constexpr std::uint16_t kTimer0ControlBits = 0x00C3;

constexpr std::uint32_t counter_offset(int timer) {
  return GbaTimers::kFirst + 4u * static_cast<std::uint32_t>(timer);
}

constexpr std::uint32_t control_offset(int timer) { return counter_offset(timer) + 2; }

// A local copy of the shifts, so the counting reads them as constants of
// this file rather than through the shared header's table.
constexpr std::uint32_t kShift[4] = {kPrescaleShift[0], kPrescaleShift[1], kPrescaleShift[2],
                                     kPrescaleShift[3]};

}  // namespace

// The count and control are read and written as whole halfwords of the
// register file: the counting reads them for every timer in every slice.
// The register file is little-endian, as the host is.
static_assert(std::endian::native == std::endian::little);

// Marked inline so that the counting loops get them inlined even in a build
// of position-independent code.
inline std::uint16_t GbaTimers::counter(int timer) const {
  std::uint16_t value;
  std::memcpy(&value, io_.regs.data() + counter_offset(timer), sizeof value);
  return value;
}

inline std::uint16_t GbaTimers::control(int timer) const {
  std::uint16_t value;
  std::memcpy(&value, io_.regs.data() + control_offset(timer), sizeof value);
  return value;
}

inline void GbaTimers::set_counter(int timer, std::uint16_t value) {
  std::memcpy(io_.regs.data() + counter_offset(timer), &value, sizeof value);
}

void GbaTimers::write16(std::uint32_t offset, std::uint16_t value) {
  const int timer = static_cast<int>((offset - kFirst) / 4);
  switch (offset & 3) {
    case 0:
      write_reload(timer, value);
      return;
    case 2:
      write_control(timer, value);
      return;
    default:
      // The console never issues a halfword access at an odd address; a
      // caller that does gets each byte into the register it belongs to.
      write8(offset, static_cast<std::uint8_t>(value));
      if (offset + 1 <= kLast) write8(offset + 1, static_cast<std::uint8_t>(value >> 8));
      return;
  }
}

void GbaTimers::write8(std::uint32_t offset, std::uint8_t value) {
  const int timer = static_cast<int>((offset - kFirst) / 4);
  const bool is_control = (offset & 2) != 0;
  const std::uint16_t old = is_control ? control(timer) : reload_[timer];
  const unsigned shift = (offset & 1) * 8;
  const std::uint16_t merged =
      static_cast<std::uint16_t>((old & ~(0xFFu << shift)) | static_cast<unsigned>(value) << shift);
  if (is_control) {
    write_control(timer, merged);
  } else {
    write_reload(timer, merged);
  }
}

void GbaTimers::write_reload(int timer, std::uint16_t value) {
  // The running count is untouched: the value only matters at the next
  // start or overflow.
  reload_[timer] = value;
}

void GbaTimers::write_control(int timer, std::uint16_t value) {
  value &= timer == 0 ? kTimer0ControlBits : kControlBits;
  const std::uint16_t old = control(timer);
  const bool was_running = (old & kEnable) != 0;
  const bool runs = (value & kEnable) != 0;
  if (was_running && !runs) {
    // The timer sees its new control one cycle after the write's own
    // cycle, so a stopped timer counts on for those two cycles. Nothing
    // reads it in between (the next access is at least that far away), so
    // they are counted at once and the count then stays where it is.
    advance_stopping(timer, kWriteLatency);
  }
  io_.store16(control_offset(timer), value);
  if (!was_running && runs) {
    set_counter(timer, reload_[timer]);
    // The count holds the reload value for the same two cycles before the
    // first tick. The wait is kept where a prescaled timer gathers its
    // cycles: a timer that counts every cycle gathers none.
    const bool counts_cycles = timer == 0 || (value & kCountUp) == 0;
    prescale_[timer] = counts_cycles && (value & 3) == 0 ? kWriteLatency : 0;
  } else if (was_running && runs && ((old ^ value) & 3) != 0) {
    // A new prescaler starts gathering afresh.
    prescale_[timer] = 0;
  }
}

void GbaTimers::advance_stopping(int timer, std::uint32_t cycles) {
  // Only this timer moves, with the timers that count its overflows, as
  // tick would move them; the others are advanced by the cycle accounting.
  // A timer that counts overflows has no cycles of its own to count.
  if (timer > 0 && (control(timer) & kCountUp) != 0) return;
  std::uint64_t overflows = 0;
  for (int i = timer; i < 4; ++i) {
    const std::uint16_t control_bits = control(i);
    if ((control_bits & kEnable) == 0) break;
    if (i > timer && (control_bits & kCountUp) == 0) break;
    const std::uint64_t ticks = i == timer ? gathered_ticks(i, control_bits, cycles) : overflows;
    overflows = ticks == 0 ? 0 : count_ticks(i, control_bits, ticks, 0, 0, nullptr, cycles);
    if (overflows == 0) break;
  }
}

// The ticks `cycles` give a timer that counts cycles, consuming the cycles
// its prescaler gathers (or, on a timer that counts every cycle, the wait
// left before its first tick).
inline std::uint64_t GbaTimers::gathered_ticks(int i, std::uint16_t control_bits, std::uint32_t cycles) {
  const std::uint32_t shift = kShift[control_bits & 3];
  if (shift == 0) {
    const std::uint32_t held = std::min(prescale_[i], cycles);
    prescale_[i] -= held;
    return cycles - held;
  }
  // Every prescaler period is a power of two: the ticks are the high bits
  // of the gathered cycles and the remainder the low bits.
  const std::uint64_t acc = static_cast<std::uint64_t>(prescale_[i]) + cycles;
  prescale_[i] = static_cast<std::uint32_t>(acc & ((1u << shift) - 1));
  return acc >> shift;
}

// Whether any timer has its enable bit set: bit 7 of each control's low
// byte, read as two words of the register file, so that a machine with its
// timers stopped pays two loads per slice instead of four control tests.
inline bool GbaTimers::any_enabled() const {
  static_assert(control_offset(0) == kFirst + 2 && control_offset(2) == kFirst + 10);
  constexpr std::uint64_t kEnableBits = (std::uint64_t{kEnable} << 16) | (std::uint64_t{kEnable} << 48);
  std::uint64_t low;
  std::uint64_t high;
  std::memcpy(&low, io_.regs.data() + kFirst, sizeof low);
  std::memcpy(&high, io_.regs.data() + kFirst + 8, sizeof high);
  return ((low | high) & kEnableBits) != 0;
}

void GbaTimers::SoundClock::to(std::uint32_t offset) {
  if (offset <= at_) return;
  audio_.tick(offset - at_);
  at_ = offset;
}

void GbaTimers::tick(std::uint32_t cycles, SoundClock* sound) {
  if (!any_enabled()) return;
  // Overflows per timer in this call, so a cascade reaches through all four.
  std::uint64_t overflows[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t control_bits = control(i);
    if ((control_bits & kEnable) == 0) continue;

    const bool cascaded = i > 0 && (control_bits & kCountUp) != 0;
    // Where in this call a timer that counts cycles overflows: its first
    // overflow, then one every reload period. A cascaded timer overflows
    // inside the overflow of the timer before it.
    std::uint64_t first = 0;
    std::uint64_t period = 0;
    if (!cascaded && sound != nullptr) {
      first = cycles_to_overflow(i, control_bits, 1);
      period = static_cast<std::uint64_t>(kCounterRange - reload_[i]) << kShift[control_bits & 3];
    }
    const std::uint64_t ticks = cascaded ? overflows[i - 1] : gathered_ticks(i, control_bits, cycles);
    if (ticks == 0) continue;
    overflows[i] = count_ticks(i, control_bits, ticks, first, period, sound, cycles);
  }
}

// Moves timer i on by `ticks` and returns its overflows.
std::uint64_t GbaTimers::count_ticks(int i, std::uint16_t control_bits, std::uint64_t ticks,
                                     std::uint64_t first_overflow, std::uint64_t period, SoundClock* sound,
                                     std::uint32_t cycles) {
  // Timers 0 and 1 may clock the sound FIFOs, which must see every
  // overflow; for the others an overflow only reloads and raises the same
  // IF bit again, so whole reload periods can be counted at once.
  const bool clocks_fifos = i < 2 && io_.audio != nullptr;
  const bool steps_fifo = clocks_fifos && (io_.audio->a_timer == i || io_.audio->b_timer == i);
  std::uint32_t count_now = counter(i);
  std::uint64_t count = 0;
  while (ticks >= kCounterRange - count_now) {
    ticks -= kCounterRange - count_now;
    count_now = reload_[i];
    ++count;
    if ((control_bits & kIrqEnable) != 0) io_.interrupts.request(static_cast<std::uint16_t>(0x08u << i));
    if (clocks_fifos) {
      if (steps_fifo && sound != nullptr) {
        // The step lands in the sound slot of the overflow's own cycle.
        const std::uint64_t at = period == 0 ? cycles : first_overflow + (count - 1) * period;
        sound->to(static_cast<std::uint32_t>(std::min<std::uint64_t>(at, cycles)));
      }
      // Whether a FIFO needs refilling is judged before the overflow
      // consumes a sample from it.
      const std::uint8_t selects = io_.regs[kSoundCntHHigh];
      const bool need_a = static_cast<int>((selects >> 2) & 1) == i && io_.audio->fifo_needs_dma(0);
      const bool need_b = static_cast<int>((selects >> 6) & 1) == i && io_.audio->fifo_needs_dma(1);
      io_.audio->timer_overflow(i);
      if (need_a) io_.dma.run_sound_fifo(1);
      if (need_b) io_.dma.run_sound_fifo(2);
    } else {
      // Whole reload periods past the first overflow only reload and raise
      // the same request again.
      const std::uint64_t whole_period = kCounterRange - count_now;
      if (ticks >= whole_period) {
        const std::uint64_t whole = ticks / whole_period;
        count += whole;
        ticks -= whole * whole_period;
      }
    }
  }
  set_counter(i, static_cast<std::uint16_t>(count_now + ticks));
  return count;
}

inline std::uint64_t GbaTimers::cycles_to_overflow(int i, std::uint16_t control_bits, std::uint64_t k) const {
  const std::uint32_t shift = kShift[control_bits & 3];
  const std::uint64_t ticks =
      (kCounterRange - counter(i)) + (k - 1) * static_cast<std::uint64_t>(kCounterRange - reload_[i]);
  // A timer that counts every cycle keeps in its accumulator the wait
  // before its first tick; a prescaled one the cycles already gathered.
  if (shift == 0) return ticks + prescale_[i];
  const std::uint64_t need = ticks << shift;
  return prescale_[i] >= need ? 1 : need - prescale_[i];
}

std::uint64_t GbaTimers::first_refill_overflow(int i) const {
  const GbaAudio* audio = io_.audio;
  if (audio == nullptr) return 0;
  const std::uint8_t selects = io_.regs[kSoundCntHHigh];
  std::uint64_t first = 0;
  for (int f = 0; f < 2; ++f) {
    // The refill follows SOUNDCNT_H's select; the FIFO steps on the sound
    // unit's own, which a state may hold apart from it.
    if (static_cast<int>((selects >> (f == 0 ? 2 : 6)) & 1) != i) continue;
    if (!io_.dma.sound_refill_ready(f == 0 ? 1 : 2)) continue;
    const GbaAudio::DirectFifo& q = audio->fifo[f];
    std::uint64_t k;
    if (q.count < 4) {
      k = 1;
    } else if ((f == 0 ? audio->a_timer : audio->b_timer) != i) {
      continue;
    } else {
      // The bytes left of the word being played go first, one per step;
      // the next step loads a word, and every fourth after it another,
      // until the step after the one that leaves three words finds the
      // FIFO short.
      k = static_cast<std::uint64_t>(q.bytes_remaining) + 2 + 4 * static_cast<std::uint64_t>(q.count - 4);
    }
    first = first == 0 ? k : std::min(first, k);
  }
  return first;
}

std::uint32_t GbaTimers::cycles_until_next_work() const {
  std::uint32_t nearest = 0xFFFFFFFF;
  if (!any_enabled()) return nearest;
  const GbaAudio* audio = io_.audio;
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t control_bits = control(i);
    if ((control_bits & kEnable) == 0) continue;
    if (i > 0 && (control_bits & kCountUp) != 0) continue;
    // Every overflow counts when it requests an interrupt or drives a
    // cascade; and when timers 0 and 1 both step FIFOs, whose steps inside
    // one advance would then come out of order.
    bool every = (control_bits & kIrqEnable) != 0 ||
                 (i < 3 && (control(i + 1) & (kEnable | kCountUp)) == (kEnable | kCountUp));
    if (!every && i < 2 && audio != nullptr && audio->a_timer != audio->b_timer &&
        (control(1 - i) & kEnable) != 0) {
      every = true;
    }
    std::uint64_t k = 1;
    if (!every) {
      if (i >= 2) continue;
      k = first_refill_overflow(i);
      if (k == 0) continue;
    }
    const std::uint64_t distance = cycles_to_overflow(i, control_bits, k);
    nearest = static_cast<std::uint32_t>(std::min<std::uint64_t>({nearest, distance, 0xFFFFFFFEu}));
  }
  return nearest;
}

std::uint32_t GbaTimers::cycles_until_next_event() const {
  std::uint32_t nearest = 0xFFFFFFFF;
  if (!any_enabled()) return nearest;
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t control_bits = control(i);
    if ((control_bits & kEnable) == 0) continue;
    // A cascaded timer overflows inside the step that overflows the timer
    // before it, so it sets no horizon of its own.
    if (i > 0 && (control_bits & kCountUp) != 0) continue;
    const std::uint32_t shift = kShift[control_bits & 3];
    const std::uint32_t need = (kCounterRange - counter(i)) << shift;
    // A timer that counts every cycle keeps in its accumulator the wait
    // before its first tick; a prescaled one the cycles already gathered.
    const std::uint32_t distance =
        shift == 0 ? need + prescale_[i] : (prescale_[i] >= need ? 1 : need - prescale_[i]);
    nearest = std::min(nearest, distance);
  }
  return nearest;
}

GbaTimers::State GbaTimers::state(int timer) const {
  return {reload_[timer], counter(timer), control(timer), prescale_[timer]};
}

void GbaTimers::restore(int timer, const State& state) {
  reload_[timer] = state.reload;
  set_counter(timer, state.counter);
  io_.store16(control_offset(timer), state.control);
  prescale_[timer] = state.prescale;
}

}  // namespace gba
