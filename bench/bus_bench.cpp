// bus_bench: guest accesses per second through the bus's virtual interface,
// as the interpreter and the bus bridge make them. A fixed mix of 8-, 16- and
// 32-bit reads and writes over EWRAM, IWRAM, palette, VRAM, cartridge ROM and
// I/O registers; the addresses come from a table built before timing starts.
// A second figure leaves the I/O registers out: the mix of a loop that works
// on memory.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "armv4t/bus.h"
#include "gba/memory/gba_bus.h"
#include "platform/platform.h"

namespace {

enum class Op : std::uint8_t { R8, R16, R32, W8, W16, W32 };

struct Access {
  Op op;
  std::uint32_t address;
};

// One pass over the table touches every region with every width.
std::vector<Access> access_mix(int regions) {
  const std::uint32_t bases[] = {0x02000000, 0x03000000, 0x05000000, 0x06000000, 0x08000000, 0x04000000};
  const std::uint32_t spans[] = {0x3FFFC, 0x7FFC, 0x3FC, 0x17FFC, 0x3FFC, 0x0FC};
  std::vector<Access> mix;
  std::uint32_t x = 0x9E3779B9u;
  for (int round = 0; round < 64; ++round) {
    for (int region = 0; region < regions; ++region) {
      for (int op = 0; op < 6; ++op) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::uint32_t offset = x % spans[region];
        // I/O writes go to the background scroll registers, which only
        // store, so the mix never starts DMA, timers or sound.
        if (op >= 3 && region == 5) offset = 0x010 + (offset & 0x0E);
        if (op == 1 || op == 4) offset &= ~1u;
        if (op == 2 || op == 5) offset &= ~3u;
        mix.push_back({static_cast<Op>(op), bases[region] + offset});
      }
    }
  }
  return mix;
}

std::uint32_t run(armv4t::Bus& bus, const std::vector<Access>& mix, int passes) {
  std::uint32_t sink = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (const Access& a : mix) {
      switch (a.op) {
        case Op::R8:
          sink += bus.read8(a.address);
          break;
        case Op::R16:
          sink += bus.read16(a.address);
          break;
        case Op::R32:
          sink += bus.read32(a.address);
          break;
        case Op::W8:
          bus.write8(a.address, static_cast<std::uint8_t>(sink));
          break;
        case Op::W16:
          bus.write16(a.address, static_cast<std::uint16_t>(sink));
          break;
        case Op::W32:
          bus.write32(a.address, sink);
          break;
      }
    }
  }
  return sink;
}

}  // namespace

int main() {
  std::vector<std::uint8_t> rom(16 * 1024);
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  auto bus = std::make_unique<gba::GbaBus>();
  bus->set_rom(rom.data(), rom.size());
  armv4t::Bus& view = *bus;
  // Every region, then the same without the I/O registers (the last one).
  for (const auto& [name, regions] :
       {std::pair{"bus_accesses_per_sec", 6}, std::pair{"bus_memory_accesses_per_sec", 5}}) {
    const std::vector<Access> mix = access_mix(regions);
    run(view, mix, 100);  // warm-up
    const int passes = 20000;
    const std::uint64_t start = korvane::platform::monotonic_ns();
    volatile std::uint32_t sink = run(view, mix, passes);
    (void)sink;
    const std::uint64_t elapsed = korvane::platform::monotonic_ns() - start;
    const double accesses = static_cast<double>(mix.size()) * passes;
    const double per_sec = elapsed > 0 ? accesses * 1e9 / static_cast<double>(elapsed) : 0.0;
    std::printf("%s=%.0f\n", name, per_sec);
  }
  return 0;
}
