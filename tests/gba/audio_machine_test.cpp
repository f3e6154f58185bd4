// The sound unit inside the machine: guest writes through the bus, timer 0
// stepping FIFO A and sound DMA refilling it, with the machine advancing its
// devices as the runtime has it do.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "bus_test_support.h"
#include "gba/audio/gba_audio.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"

namespace {

using korvane::test::drain_all;
using korvane::test::DrainedFrame;
using korvane::test::make_bus;

constexpr std::uint32_t kIo = 0x04000000;
constexpr std::uint32_t kEwram = 0x02000000;

std::int8_t table_byte(int i) { return static_cast<std::int8_t>(i * 37 + 5); }

TEST(GbaAudioMachine, DmaFedFifoPlaysItsTableByteByByte) {
  constexpr int kBytes = 128;
  korvane::test::MachineBus bus;
  for (int w = 0; w < kBytes / 4; ++w) {
    std::uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(table_byte(4 * w + b))) << (8 * b);
    }
    bus->write32(kEwram + 4u * w, word);
  }
  bus->write8(kIo + 0x84, 0x80);
  bus->write16(kIo + 0x82, 0x0A04);  // FIFO A full volume, left, timer 0, queue cleared
  bus->write8(kIo + 0x89, 0x40);     // 4 slots per event
  // DMA 1: EWRAM to FIFO A, words, repeat, sound timing, fixed destination.
  bus->write32(kIo + 0xBC, kEwram);
  bus->write32(kIo + 0xC0, kIo + 0xA0);
  bus->write16(kIo + 0xC6, 0xB640);
  // Timer 0: one overflow per 1,024 cycles, one byte per sample event.
  bus->write16(kIo + 0x100, 0xFC00);
  bus->write16(kIo + 0x102, 0x0080);

  std::vector<int> left;
  for (int chunk = 0; chunk < 40; ++chunk) {
    bus.machine->advance(4096);
    for (const DrainedFrame& f : drain_all(bus->audio)) {
      if (f.rate != 65536) continue;
      EXPECT_EQ(f.right, 0);
      left.push_back(f.left);
    }
  }
  // Event 0 holds two frames at this rate, events 1 and 2 are silent: the
  // first overflow found FIFO A empty, played nothing and only then had it
  // refilled. From event 3 on each event plays one table byte.
  ASSERT_GE(left.size(), 10u + 4u * (kBytes - 8));
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(left[i], 0) << "frame " << i;
  for (int j = 0; j < kBytes - 8; ++j) {
    for (int s = 0; s < 4; ++s) {
      ASSERT_EQ(left[10 + 4 * j + s], table_byte(j) * 4 * 48) << "byte " << j << " slot " << s;
    }
  }
}

TEST(GbaAudioMachine, AttachingACartridgeWithoutADriverLeavesTheMixerOnTheHardwarePath) {
  const std::vector<std::uint8_t> rom = korvane::test::synthetic_rom();
  EXPECT_TRUE(gba::mp2k_detect(rom.data(), rom.size()).empty());
  auto bus = make_bus();
  bus->shadow_mixer_requested = true;
  bus->set_rom(rom.data(), rom.size());
  EXPECT_FALSE(bus->audio.shadow_armed);
  std::uint32_t pcs[4] = {};
  EXPECT_EQ(bus->audio.shadow_hook_pcs(pcs, 4), 0u);

  // No driver has stored a SoundInfo pointer: the dump says so.
  std::string text = "[";
  gba::mp2k_dump_live(*bus, text);
  EXPECT_EQ(text,
            R"([{"ok":true,"live":false,"reason":"SoundInfo ptr 0x00000000 out of RAM","sound_info":0})");
}

TEST(GbaAudioMachine, AttachingACartridgeWithADriverArmsTheRemixOverTheMachinesMemory) {
  // A driver literal pool naming a Thumb routine in IWRAM; the image size
  // differs from the other cases so the detector's cache does not answer.
  std::vector<std::uint8_t> rom = korvane::test::synthetic_rom(0x2400);
  const std::uint32_t pool[5] = {0x03007FF0, 0x68736D53, 0x03000401, 0x04000006, 0x350};
  for (int k = 0; k < 5; ++k) {
    for (int i = 0; i < 4; ++i) rom[0x1000 + 4 * k + i] = static_cast<std::uint8_t>(pool[k] >> (8 * i));
  }
  auto bus = make_bus();
  bus->shadow_mixer_requested = true;
  bus->set_rom(rom.data(), rom.size());
  EXPECT_TRUE(bus->audio.shadow_armed);
  std::uint32_t pcs[4] = {};
  ASSERT_EQ(bus->audio.shadow_hook_pcs(pcs, 4), 1u);
  EXPECT_EQ(pcs[0], 0x03000400u);
  // The re-mix reads the machine's own work RAM.
  EXPECT_EQ(bus->audio.shadow_view.iwram, bus->iwram.data());
  EXPECT_EQ(bus->audio.shadow_view.ewram, bus->ewram.data());
  EXPECT_EQ(bus->audio.shadow_view.rom_size, rom.size());
}

}  // namespace
