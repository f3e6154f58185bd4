// The DMA watch: with KORVANE_DMA_WATCH_ADDR set, every unit a transfer
// writes to that address is reported. The switch is read once per process,
// so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "dma_test_support.h"
#include "gba/memory/gba_bus.h"

namespace {

using korvane::test::in_child;
using korvane::test::lines_of;
using korvane::test::make_bus;
using korvane::test::program_dma;
using korvane::test::StderrCapture;
namespace dma = korvane::test::dma;

constexpr std::uint32_t kEwram = 0x02000000;
constexpr std::uint32_t kVram = 0x06000000;

// Puts eight distinct halfwords at kEwram, 0x1111 up to 0x8888, so the val in a report identifies
// the unit: unit i of a halfword transfer carries 0x1111 * (i + 1).
void fill_source(gba::GbaBus& bus) {
  for (std::uint32_t i = 0; i < 8; ++i)
    bus.write16(kEwram + 2 * i, static_cast<std::uint16_t>(0x1111 * (i + 1)));
}

TEST(DmaWatch, ImmediateTransferReportsEveryUnitWrittenToTheAddress) {
  in_child("KORVANE_DMA_WATCH_ADDR", "0x06000000", [] {
    korvane::test::MachineBus bus;
    fill_source(*bus);
    StderrCapture capture;
    // With a fixed destination all eight units land on the watched address, so this transfer alone
    // accounts for eight of the nine lines expected below.
    program_dma(*bus, 3, kEwram, kVram, 8, dma::kEnable | dma::kDestFixed);
    // An incrementing destination passes the address once.
    program_dma(*bus, 3, kEwram, kVram - 4, 8, dma::kEnable | dma::kDestIncrement);
    const std::vector<std::string> lines = lines_of(capture.text());
    // Must be an ASSERT, since the checks after it index lines up to 8.
    ASSERT_EQ(lines.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(lines[i].rfind("[dma-watch] ch=3 dad=0x06000000 (hit 0x06000000)", 0), 0u) << lines[i];
    }
    EXPECT_EQ(
        lines[0],
        "[dma-watch] ch=3 dad=0x06000000 (hit 0x06000000) src=0x02000000 val=0x00001111 size=2 word=0/8 "
        "cnt_h=0x8040");
    // The source advances by the unit size: 0x02000000 + 7 * 2 = 0x0200000E, which holds 0x8888.
    EXPECT_EQ(
        lines[7],
        "[dma-watch] ch=3 dad=0x06000000 (hit 0x06000000) src=0x0200000E val=0x00008888 size=2 word=7/8 "
        "cnt_h=0x8040");
    // Here dad is the programmed start and hit the address reached. Unit 2 gets there, as
    // 0x05FFFFFC + 2 * 2 = 0x06000000.
    EXPECT_EQ(
        lines[8],
        "[dma-watch] ch=3 dad=0x05FFFFFC (hit 0x06000000) src=0x02000004 val=0x00003333 size=2 word=2/8 "
        "cnt_h=0x8000");
  });
}

TEST(DmaWatch, TimedTransferReportsWithItsMode) {
  in_child("KORVANE_DMA_WATCH_ADDR", "100663296", [] {  // 0x06000000 in decimal
    korvane::test::MachineBus bus;
    fill_source(*bus);
    // V-blank timing leaves the channel armed until run_timed_dma below. The control value is
    // 0x8000 | 0x1000 | 0x0400 | 0x0040 = 0x9440.
    program_dma(*bus, 1, kEwram, kVram, 2, dma::kEnable | dma::kVblank | dma::kWord | dma::kDestFixed);
    StderrCapture capture;
    bus->io.run_timed_dma(1);
    const std::vector<std::string> lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 2u);
    // A word unit joins two source halfwords, the lower address in the low half: 0x1111 and 0x2222
    // read as 0x22221111.
    EXPECT_EQ(lines[0],
              "[dma-watch:timed] mode=1 ch=1 dad=0x06000000 src=0x02000000 val=0x22221111 size=4 word=0/2 "
              "cnt_h=0x9440");
    EXPECT_EQ(lines[1],
              "[dma-watch:timed] mode=1 ch=1 dad=0x06000000 src=0x02000004 val=0x44443333 size=4 word=1/2 "
              "cnt_h=0x9440");
  });
}

TEST(DmaWatch, UnsetOrUnreadableAddressWatchesNothing) {
  // The cast lets the list deduce one element type; a bare nullptr beside a string literal would
  // not compile.
  for (const char* value : {static_cast<const char*>(nullptr), "vram"}) {
    in_child("KORVANE_DMA_WATCH_ADDR", value, [] {
      korvane::test::MachineBus bus;
      StderrCapture capture;
      // Both transfers write to kVram repeatedly, so the empty output cannot come from missing the
      // address.
      program_dma(*bus, 3, kEwram, kVram, 8, dma::kEnable | dma::kDestFixed);
      program_dma(*bus, 1, kEwram, kVram, 8, dma::kEnable | dma::kVblank | dma::kDestFixed);
      bus->io.run_timed_dma(1);
      EXPECT_EQ(capture.text(), "");
    });
  }
}

}  // namespace
