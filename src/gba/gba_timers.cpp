#include "gba/gba_timers.h"

#include <algorithm>

#include "gba/gba_audio.h"
#include "gba/gba_io.h"

namespace gba {

namespace {

constexpr std::uint32_t kTimerBase = 0x100;
// SOUNDCNT_H's high byte: bit 2 picks the timer of FIFO A, bit 6 that of B.
constexpr std::uint32_t kSoundCntHHigh = 0x083;

constexpr std::uint16_t kCountUp = 1u << 2;
constexpr std::uint16_t kIrqEnable = 1u << 6;
constexpr std::uint16_t kEnable = 1u << 7;

constexpr std::uint32_t kCounterRange = 0x10000;

constexpr std::uint32_t counter_offset(int timer) {
  return kTimerBase + 4u * static_cast<std::uint32_t>(timer);
}

}  // namespace

void GbaIo::write_timer_reload(int timer, std::uint16_t value) {
  // The running count is untouched: the value only matters at the next
  // start or overflow.
  timer_reload[timer] = value;
  store16(counter_offset(timer), value);
}

void GbaIo::write_timer_control(int timer, std::uint16_t value) {
  const std::uint16_t old = timer_control[timer];
  timer_control[timer] = value;
  store16(counter_offset(timer) + 2, value);
  if ((old & kEnable) == 0 && (value & kEnable) != 0) {
    timer_counter[timer] = timer_reload[timer];
    timer_prescale[timer] = 0;
    store16(counter_offset(timer), timer_counter[timer]);
  }
  // Stopping keeps the count where it is.
}

void GbaIo::tick_timers(std::uint32_t cycles) {
  // Overflows per timer in this call, so a cascade reaches through all four.
  std::uint64_t overflows[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t control = timer_control[i];
    if ((control & kEnable) == 0) continue;

    std::uint64_t ticks;
    if (i > 0 && (control & kCountUp) != 0) {
      ticks = overflows[i - 1];
    } else {
      const std::uint32_t period = kPrescale[control & 3];
      const std::uint64_t acc = static_cast<std::uint64_t>(timer_prescale[i]) + cycles;
      ticks = acc / period;
      timer_prescale[i] = static_cast<std::uint32_t>(acc % period);
    }
    if (ticks == 0) continue;

    // Timers 0 and 1 may clock the sound FIFOs, which must see every
    // overflow; for the others an overflow only reloads and raises the same
    // IF bit again, so whole reload periods can be counted at once.
    const bool clocks_fifos = i < 2 && audio != nullptr;
    std::uint32_t counter = timer_counter[i];
    std::uint64_t count = 0;
    while (ticks >= kCounterRange - counter) {
      ticks -= kCounterRange - counter;
      counter = timer_reload[i];
      ++count;
      if ((control & kIrqEnable) != 0) request_irq(static_cast<std::uint16_t>(0x08u << i));
      if (clocks_fifos) {
        // Whether a FIFO needs refilling is judged before the overflow
        // consumes a sample from it.
        const std::uint8_t selects = regs[kSoundCntHHigh];
        const bool need_a = static_cast<int>((selects >> 2) & 1) == i && audio->fifo_needs_dma(0);
        const bool need_b = static_cast<int>((selects >> 6) & 1) == i && audio->fifo_needs_dma(1);
        audio->timer_overflow(i);
        if (need_a) run_sound_fifo_dma(1);
        if (need_b) run_sound_fifo_dma(2);
      } else {
        const std::uint64_t period = kCounterRange - counter;
        const std::uint64_t whole = ticks / period;
        count += whole;
        ticks -= whole * period;
      }
    }
    counter += static_cast<std::uint32_t>(ticks);
    timer_counter[i] = static_cast<std::uint16_t>(counter);
    overflows[i] = count;
    store16(counter_offset(i), timer_counter[i]);
  }
}

std::uint32_t GbaIo::cycles_until_next_timer_event() const {
  std::uint32_t nearest = 0xFFFFFFFF;
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t control = timer_control[i];
    if ((control & kEnable) == 0) continue;
    // A cascaded timer overflows inside the step that overflows the timer
    // before it, so it sets no horizon of its own.
    if (i > 0 && (control & kCountUp) != 0) continue;
    const std::uint32_t need = (kCounterRange - timer_counter[i]) * kPrescale[control & 3];
    const std::uint32_t distance = timer_prescale[i] >= need ? 1 : need - timer_prescale[i];
    nearest = std::min(nearest, distance);
  }
  return nearest;
}

}  // namespace gba
