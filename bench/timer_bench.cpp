// timer_bench: timer slices per second, driven the way the cycle accounting
// drives them: ask for the distance to the next device event (timer overflow
// or sound sample event), advance the sound unit and the timers by it, and
// repeat. Four timers run: 0 and 1 clock sound FIFOs A and B, 2 is
// prescaled with its interrupt on, 3 counts the overflows of 2. The FIFOs are
// topped up with words when they run low, standing in for sound DMA.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "gba/memory/gba_bus.h"
#include "platform/platform.h"

namespace {

std::uint64_t run(gba::GbaBus& bus, std::uint64_t slices) {
  gba::GbaIo& io = bus.io;
  std::uint64_t cycles = 0;
  for (std::uint64_t s = 0; s < slices; ++s) {
    const std::uint32_t step = std::max(
        1u, std::min(io.cycles_until_next_timer_event(), bus.audio.cycles_until_next_shared_event()));
    bus.audio.tick(step);
    io.tick_timers(step);
    cycles += step;
    for (int fifo = 0; fifo < 2; ++fifo) {
      if (!bus.audio.fifo_needs_dma(fifo)) continue;
      for (int w = 0; w < 4; ++w) io.write32(fifo == 0 ? 0x0A0 : 0x0A4, static_cast<std::uint32_t>(s + w));
    }
    io.write16(0x202, io.if_reg());  // acknowledge, as a handler would
  }
  return cycles;
}

}  // namespace

int main() {
  auto bus = std::make_unique<gba::GbaBus>();
  gba::GbaIo& io = bus->io;
  io.write16(0x200, 0x0020);  // IE: timer 2
  io.write16(0x082, 0x4000);  // FIFO A on timer 0, FIFO B on timer 1
  io.write16(0x100, 0xFE00);  // 512 cycles per sample
  io.write16(0x102, 0x0080);
  io.write16(0x104, 0xFD00);  // 768 cycles per sample
  io.write16(0x106, 0x0080);
  io.write16(0x108, 0xFF00);  // prescaler 64: every 16,384 cycles
  io.write16(0x10A, 0x00C1);
  io.write16(0x10C, 0x0000);  // counts timer 2's overflows
  io.write16(0x10E, 0x0084);

  run(*bus, 100000);  // warm-up
  const std::uint64_t slices = 3000000;
  const std::uint64_t start = korvane::platform::monotonic_ns();
  volatile std::uint64_t cycles = run(*bus, slices);
  (void)cycles;
  const std::uint64_t elapsed = korvane::platform::monotonic_ns() - start;
  const double per_sec = elapsed > 0 ? static_cast<double>(slices) * 1e9 / static_cast<double>(elapsed) : 0.0;
  std::printf("timer_slices_per_sec=%.0f\n", per_sec);
  return 0;
}
