// The four 16-bit timers of the I/O unit, registers [0x100, 0x110): TMxCNT_L
// (0x100 + 4x) sets the reload value and reads the live count, TMxCNT_H
// (0x102 + 4x) holds the control bits: 0-1 prescaler select, 2 count-up
// (timers 1-3 count the overflows of the timer before them; timer 0 ignores
// the bit), 6 interrupt on overflow (IF bits 3-6), 7 enable. A timer loads
// its reload value when enabled and on every overflow. Overflows of timers 0
// and 1 step the Direct Sound FIFOs that select them.
//
// The state lives in gba::GbaIo; this file's source holds the register
// handling and the counting. The cycle accounting advances the timers lazily:
// it asks cycles_until_next_timer_event, then calls tick_timers with at most
// that distance.
#pragma once

#include <cstdint>

namespace gba {

// Cycles per tick, by control bits 0-1.
inline constexpr std::uint32_t kPrescale[4] = {1, 64, 256, 1024};

}  // namespace gba
