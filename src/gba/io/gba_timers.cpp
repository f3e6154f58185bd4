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
  io_.store16(control_offset(timer), value);
  if ((old & kEnable) == 0 && (value & kEnable) != 0) {
    set_counter(timer, reload_[timer]);
    prescale_[timer] = 0;
  }
  // Stopping keeps the count where it is.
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

void GbaTimers::tick(std::uint32_t cycles) {
  if (!any_enabled()) return;
  // Overflows per timer in this call, so a cascade reaches through all four.
  std::uint64_t overflows[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t control_bits = control(i);
    if ((control_bits & kEnable) == 0) continue;

    std::uint64_t ticks;
    if (i > 0 && (control_bits & kCountUp) != 0) {
      ticks = overflows[i - 1];
    } else {
      // Every prescaler period is a power of two: the ticks are the high
      // bits of the gathered cycles and the remainder the low bits.
      const std::uint32_t shift = kShift[control_bits & 3];
      const std::uint64_t acc = static_cast<std::uint64_t>(prescale_[i]) + cycles;
      ticks = acc >> shift;
      prescale_[i] = static_cast<std::uint32_t>(acc & ((1u << shift) - 1));
    }
    if (ticks == 0) continue;

    // Timers 0 and 1 may clock the sound FIFOs, which must see every
    // overflow; for the others an overflow only reloads and raises the same
    // IF bit again, so whole reload periods can be counted at once.
    const bool clocks_fifos = i < 2 && io_.audio != nullptr;
    std::uint32_t count_now = counter(i);
    std::uint64_t count = 0;
    while (ticks >= kCounterRange - count_now) {
      ticks -= kCounterRange - count_now;
      count_now = reload_[i];
      ++count;
      if ((control_bits & kIrqEnable) != 0) io_.interrupts.request(static_cast<std::uint16_t>(0x08u << i));
      if (clocks_fifos) {
        // Whether a FIFO needs refilling is judged before the overflow
        // consumes a sample from it.
        const std::uint8_t selects = io_.regs[kSoundCntHHigh];
        const bool need_a = static_cast<int>((selects >> 2) & 1) == i && io_.audio->fifo_needs_dma(0);
        const bool need_b = static_cast<int>((selects >> 6) & 1) == i && io_.audio->fifo_needs_dma(1);
        io_.audio->timer_overflow(i);
        if (need_a) io_.dma.run_sound_fifo(1);
        if (need_b) io_.dma.run_sound_fifo(2);
      } else {
        // Only a step longer than a whole reload period, which the cycle
        // accounting never takes, gets here with ticks to divide.
        const std::uint64_t period = kCounterRange - count_now;
        if (ticks >= period) {
          const std::uint64_t whole = ticks / period;
          count += whole;
          ticks -= whole * period;
        }
      }
    }
    set_counter(i, static_cast<std::uint16_t>(count_now + ticks));
    overflows[i] = count;
  }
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
    const std::uint32_t need = (kCounterRange - counter(i)) << kShift[control_bits & 3];
    const std::uint32_t distance = prescale_[i] >= need ? 1 : need - prescale_[i];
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
