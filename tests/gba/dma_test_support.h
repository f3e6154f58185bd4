// Fixtures shared by the DMA and serial-port tests: a bus with plain memory
// and the interface's default timing, the way a game programs a channel, and
// a child process for the cases that set switches read once per process.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "armv4t/bus.h"
#include "gba/memory/gba_bus.h"
#include "support/child_process.h"

namespace korvane::test {

// 64 KiB of memory mirrored over the whole address space. It keeps every
// timing question at the interface's default, so a transfer of n units costs
// 4 + 2 (n - 1) cycles.
class FlatBus : public armv4t::Bus {
 public:
  static constexpr std::uint32_t kMask = 0xFFFF;
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kMask + 1);

  std::uint8_t read8(std::uint32_t a) override { return memory[a & kMask]; }
  std::uint16_t read16(std::uint32_t a) override {
    return static_cast<std::uint16_t>(read8(a) | read8(a + 1) << 8);
  }
  std::uint32_t read32(std::uint32_t a) override {
    return read16(a) | static_cast<std::uint32_t>(read16(a + 2)) << 16;
  }
  void write8(std::uint32_t a, std::uint8_t v) override { memory[a & kMask] = v; }
  void write16(std::uint32_t a, std::uint16_t v) override {
    write8(a, static_cast<std::uint8_t>(v));
    write8(a + 1, static_cast<std::uint8_t>(v >> 8));
  }
  void write32(std::uint32_t a, std::uint32_t v) override {
    write16(a, static_cast<std::uint16_t>(v));
    write16(a + 2, static_cast<std::uint16_t>(v >> 16));
  }
};

// DMAxCNT_H bits.
namespace dma {
constexpr std::uint16_t kDestIncrement = 0 << 5;
constexpr std::uint16_t kDestDecrement = 1 << 5;
constexpr std::uint16_t kDestFixed = 2 << 5;
constexpr std::uint16_t kDestReload = 3 << 5;
constexpr std::uint16_t kSrcIncrement = 0 << 7;
constexpr std::uint16_t kSrcDecrement = 1 << 7;
constexpr std::uint16_t kSrcFixed = 2 << 7;
constexpr std::uint16_t kSrcMode3 = 3 << 7;
constexpr std::uint16_t kRepeat = 1 << 9;
constexpr std::uint16_t kWord = 1 << 10;
constexpr std::uint16_t kVblank = 1 << 12;
constexpr std::uint16_t kHblank = 2 << 12;
constexpr std::uint16_t kSpecial = 3 << 12;
constexpr std::uint16_t kIrq = 1 << 14;
constexpr std::uint16_t kEnable = 1 << 15;
}  // namespace dma

constexpr std::uint32_t dma_register(int channel, std::uint32_t offset) {
  return 0xB0u + 12u * static_cast<std::uint32_t>(channel) + offset;
}

// Programs a channel through halfword writes to the I/O page, control last,
// as a game does.
inline void program_dma(gba::GbaBus& bus, int channel, std::uint32_t source, std::uint32_t destination,
                        std::uint16_t count, std::uint16_t control) {
  const std::uint32_t io = 0x04000000;
  bus.write16(io + dma_register(channel, 0), static_cast<std::uint16_t>(source));
  bus.write16(io + dma_register(channel, 2), static_cast<std::uint16_t>(source >> 16));
  bus.write16(io + dma_register(channel, 4), static_cast<std::uint16_t>(destination));
  bus.write16(io + dma_register(channel, 6), static_cast<std::uint16_t>(destination >> 16));
  bus.write16(io + dma_register(channel, 8), count);
  bus.write16(io + dma_register(channel, 10), control);
}

// The same for an I/O unit on its own.
inline void program_dma(gba::GbaIo& io, int channel, std::uint32_t source, std::uint32_t destination,
                        std::uint16_t count, std::uint16_t control) {
  io.write32(dma_register(channel, 0), source);
  io.write32(dma_register(channel, 4), destination);
  io.write16(dma_register(channel, 8), count);
  io.write16(dma_register(channel, 10), control);
}

}  // namespace korvane::test
