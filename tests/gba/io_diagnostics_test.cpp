// The I/O unit's diagnostics: the rate-limited warnings about accesses
// outside the register file, and the process-wide capture ring of I/O writes.
// Both read their environment switch once per process and keep process-wide
// state, so every case runs in a child process of its own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "gba/io/gba_io.h"
#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"
#include "runtime_iface/runtime_iface.h"
#include "support/child_process.h"

namespace {

using korvane::test::in_child;
using korvane::test::lines_of;

using korvane::test::make_bus;
using korvane::test::StderrCapture;

// The tests compare the whole line, so a change of wording in the I/O unit has to be made here
// too.
const char kSuppressed[] =
    "[gba:io] further unhandled-I/O warnings suppressed; the aggregate io_unhandled counter remains "
    "available";

// A key is made of offset, width and direction, not of the value: the second W2 at 0x500 prints
// nothing although it carries 0x1111 instead of 0xBEEF. The count of 6 takes in the repeats and
// counts a 32-bit read once, not as two halves.
TEST(IoWarnings, EachDistinctAccessIsReportedOnce) {
  in_child("KORVANE_VERBOSE_IO_WARNINGS", "1", [] {
    gba::GbaIo io;
    // These process-wide values supply the pc= and cycles= parts of the expected lines.
    g_cpu.R[15] = 0x08001234;
    g_runtime_cycles = 777;
    StderrCapture capture;
    io.read32(0x400);
    io.read32(0x400);
    io.read32(0x400);
    io.write16(0x500, 0xBEEF);
    io.write16(0x500, 0x1111);
    io.read8(0x500);  // same offset, other width and direction: a key of its own
    const std::vector<std::string> lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[gba:io] unhandled R4 @ 0x04000400 = 0x0 pc=0x08001234 cycles=777");
    EXPECT_EQ(lines[1], "[gba:io] unhandled W2 @ 0x04000500 = 0xbeef pc=0x08001234 cycles=777");
    EXPECT_EQ(lines[2], "[gba:io] unhandled R1 @ 0x04000500 = 0x0 pc=0x08001234 cycles=777");
    EXPECT_EQ(io.io_unhandled, 6u);
  });
}

TEST(IoWarnings, AfterSixtyFourKeysOneSuppressionLineFollows) {
  in_child("KORVANE_VERBOSE_IO_WARNINGS", "1", [] {
    gba::GbaIo io;
    StderrCapture capture;
    // The 70 offsets make 70 keys, of which the first 64 get a line each. Offset 0x410 is among
    // them and is counted like the rest, since the marker exception is tested for a write, not a
    // read.
    for (std::uint32_t k = 0; k < 70; ++k) io.read8(0x400 + k);
    io.read8(0x400);  // already reported
    io.write8(0x2000, 1);
    const std::vector<std::string> lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 65u);
    for (std::size_t i = 0; i < 64; ++i) {
      ASSERT_EQ(lines[i].rfind("[gba:io] unhandled R1 @ 0x04", 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines[64], kSuppressed);
    // 70 reads, one repeated read and one write make 72, though only 64 of them were reported.
    EXPECT_EQ(io.io_unhandled, 72u) << "the count goes on after the warnings stop";
  });
}

// The set of reported keys belongs to the process and the counter to the machine. The second bus
// therefore prints nothing for a key the first one used, yet still counts its own access.
TEST(IoWarnings, WarningsAreSharedByEveryMachineOfTheProcess) {
  in_child("KORVANE_VERBOSE_IO_WARNINGS", "1", [] {
    auto first = make_bus();
    auto second = make_bus();
    StderrCapture capture;
    first->read16(0x04000400);
    second->read16(0x04000400);
    EXPECT_EQ(lines_of(capture.text()).size(), 1u);
    EXPECT_EQ(first->io.io_unhandled, 1u);
    EXPECT_EQ(second->io.io_unhandled, 1u);
  });
}

// A byte write to offset 0x410 lies outside the register file but is exempt from both the warning
// and the count.
TEST(IoWarnings, CaptureMarkerByteIsNeverReported) {
  in_child("KORVANE_VERBOSE_IO_WARNINGS", "1", [] {
    gba::GbaIo io;
    StderrCapture capture;
    io.write8(0x410, 0x42);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(io.io_unhandled, 0u);
  });
}

TEST(IoWarnings, SwitchIsOnOnlyWhenSetNonEmptyAndNotStartingWithZero) {
  in_child("KORVANE_VERBOSE_IO_WARNINGS", nullptr, [] {
    struct Case {
      const char* value;
      bool prints;
    };
    // Only the first character decides: "0yes" is off, while " 0" is on because it starts with a
    // space.
    const Case cases[] = {{nullptr, false}, {"", false},   {"0", false}, {"0yes", false},
                          {"1", true},      {"yes", true}, {" 0", true}};
    std::uint32_t offset = 0x1000;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
      if (c.value != nullptr) {
        setenv("KORVANE_VERBOSE_IO_WARNINGS", c.value, 1);
      } else {
        unsetenv("KORVANE_VERBOSE_IO_WARNINGS");
      }
      // The switch is cached, so without this reset the later cases would see the answer read for
      // an earlier one.
      korvane::env::reset_cache_for_tests();
      gba::GbaIo io;
      StderrCapture capture;
      // Each case takes a new offset. Using one again could print nothing because its key was
      // already reported, which would look like a switch that is off.
      io.read8(offset++);
      EXPECT_EQ(!capture.text().empty(), c.prints);
      EXPECT_EQ(io.io_unhandled, 1u);
    }
  });
}

TEST(MmioCapture, RingKeepsTheNewestWritesAndOverwritesTheOldest) {
  in_child("KORVANE_MMIO_CAP", "1", [] {
    gba::GbaIo io;
    // One write more than the ring holds, so exactly one entry is overwritten. Write numbers start
    // at 0 and go on growing, which leaves 1 as the oldest number held.
    const std::uint64_t writes = gba::kMmioCapEntries + 1;
    for (std::uint64_t i = 0; i < writes; ++i) io.write32(0x010, static_cast<std::uint32_t>(i));
    EXPECT_EQ(io.mmio_capture.total(), writes);
    EXPECT_EQ(io.mmio_capture.oldest(), 1u);

    gba::MmioCapEntry out[2] = {};
    // Starts at a value no query here should return, which proves that query sets it.
    std::uint64_t actual = 99;
    EXPECT_EQ(io.mmio_capture.query(0, 2, out, actual), 2u);
    EXPECT_EQ(actual, 1u) << "the start is raised to the oldest write held";
    EXPECT_EQ(out[0].value, 1u);
    EXPECT_EQ(out[1].value, 2u);
    // Write 262,144 took the place of write 0 in entry 0.
    EXPECT_EQ(io.mmio_capture.query(gba::kMmioCapEntries, 5, out, actual), 1u);
    EXPECT_EQ(actual, gba::kMmioCapEntries);
    EXPECT_EQ(out[0].value, static_cast<std::uint32_t>(gba::kMmioCapEntries));
  });
}

TEST(MmioCapture, EntryRecordsCycleAddressValueWidthAndProgramCounter) {
  in_child("KORVANE_MMIO_CAP", "1", [] {
    auto bus = make_bus();
    g_cpu.R[15] = 0x0800ABCC;
    // The value does not fit in 32 bits, so a cycle cut to 32 bits on its way into the ring would
    // show.
    g_runtime_cycles = 123456789012ull;
    bus->write8(0x04000050, 0x3F);
    g_runtime_cycles += 4;
    bus->write16(0x04000052, 0x1010);
    bus->write32(0x04000010, 0xDEADBEEF);  // one entry, not two halves
    bus->write8(0x04000102, 0x80);         // one entry, not the merged halfword too
    bus->write8(0x04000410, 0x42);         // the marker byte
    bus->write16(0x04000500, 0x1111);      // outside the page: not recorded
    bus->write16(0x04000204, 0xFFFF);      // the WAITCNT fix-up is not a guest write
    // A commit made straight on the unit leaves no entry. With the write to 0x500 also left out,
    // the eight writes above and this one give a total of 6.
    bus->io.write16_commit(0x008, 1, false);
    ASSERT_EQ(bus->io.mmio_capture.total(), 6u);

    gba::MmioCapEntry out[8] = {};
    std::uint64_t actual = 0;
    ASSERT_EQ(bus->io.mmio_capture.query(0, 8, out, actual), 6u);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(out[0].cycle, 123456789012ull);
    EXPECT_EQ(out[0].address, 0x04000050u);
    EXPECT_EQ(out[0].value, 0x3Fu);
    EXPECT_EQ(out[0].width, 1u);
    EXPECT_EQ(out[0].pc, 0x0800ABCCu);
    EXPECT_EQ(out[1].cycle, 123456789016ull);
    EXPECT_EQ(out[1].width, 2u);
    EXPECT_EQ(out[2].value, 0xDEADBEEFu);
    EXPECT_EQ(out[2].width, 4u);
    EXPECT_EQ(out[3].address, 0x04000102u);
    EXPECT_EQ(out[3].width, 1u);
    EXPECT_EQ(out[4].address, 0x04000410u);
    EXPECT_EQ(out[4].value, 0x42u);
    EXPECT_EQ(out[5].address, 0x04000204u);
    EXPECT_EQ(out[5].value, 0xFFFFu);
  });
}

// Two machines in one process keep apart what their guests wrote.
TEST(MmioCapture, EachIoUnitKeepsItsOwnWrites) {
  // The switch is shared by the process but the ring is not: the first write of b is its number 0,
  // whatever a has recorded.
  in_child("KORVANE_MMIO_CAP", "1", [] {
    gba::GbaIo a, b;
    a.write16(0x010, 1);
    a.write16(0x012, 2);
    b.write16(0x014, 3);
    EXPECT_EQ(a.mmio_capture.total(), 2u);
    ASSERT_EQ(b.mmio_capture.total(), 1u);
    gba::MmioCapEntry out[2] = {};
    std::uint64_t actual = 0;
    ASSERT_EQ(b.mmio_capture.query(0, 2, out, actual), 1u);
    EXPECT_EQ(out[0].address, 0x04000014u);
    EXPECT_EQ(out[0].value, 3u);
  });
}

TEST(MmioCapture, QueryHandsBackNothingForEmptyRequests) {
  in_child("KORVANE_MMIO_CAP", "1", [] {
    gba::MmioCapEntry out[4] = {};
    std::uint64_t actual = 0;
    gba::GbaIo io;
    EXPECT_EQ(io.mmio_capture.query(0, 4, out, actual), 0u) << "no ring before the first write";
    for (std::uint32_t i = 0; i < 3; ++i) io.write16(0x010, static_cast<std::uint16_t>(i));
    EXPECT_EQ(io.mmio_capture.query(0, 0, out, actual), 0u);
    EXPECT_EQ(io.mmio_capture.query(0, 4, nullptr, actual), 0u);
    // A start past the newest write is handed back unchanged, not lowered to the total of 3.
    EXPECT_EQ(io.mmio_capture.query(7, 4, out, actual), 0u);
    EXPECT_EQ(actual, 7u);
    EXPECT_EQ(io.mmio_capture.query(1, 1, out, actual), 1u);
    EXPECT_EQ(out[0].value, 1u);
    // Ten are asked for, but only writes 1 and 2 remain, so the result is 2 and stays within the
    // four entries of the buffer.
    EXPECT_EQ(io.mmio_capture.query(1, 10, out, actual), 2u);
    EXPECT_EQ(io.mmio_capture.oldest(), 0u);
  });
}

TEST(MmioCapture, NothingIsRecordedWhileCaptureIsOff) {
  in_child("KORVANE_MMIO_CAP", "0", [] {
    // The dump variable turns capture on by itself, so one inherited from the parent's environment
    // must be removed first.
    unsetenv("KORVANE_MMIO_DUMP");
    gba::GbaIo io;
    io.write16(0x010, 1);
    io.write8(0x410, 1);
    EXPECT_FALSE(gba::gba_mmio_cap_enabled());
    EXPECT_EQ(io.mmio_capture.total(), 0u);
    EXPECT_EQ(io.mmio_capture.oldest(), 0u);
    gba::MmioCapEntry out[1];
    std::uint64_t actual = 0;
    EXPECT_EQ(io.mmio_capture.query(3, 1, out, actual), 0u);
    EXPECT_EQ(actual, 3u);
  });
}

// The two switches follow different rules. KORVANE_MMIO_CAP is off when it starts with 0, while a
// non-empty KORVANE_MMIO_DUMP is on, even as "0". One of them being on is enough, so a CAP of "0"
// does not veto a dump.
TEST(MmioCapture, EitherSwitchTurnsCaptureOn) {
  in_child("KORVANE_MMIO_CAP", nullptr, [] {
    struct Case {
      const char* cap;
      const char* dump;
      bool on;
    };
    const Case cases[] = {
        {nullptr, nullptr, false}, {"", nullptr, false},        {"0", nullptr, false},
        {"1", nullptr, true},      {"on", nullptr, true},       {nullptr, "", false},
        {nullptr, "0", true},      {nullptr, "mmio.csv", true}, {"0", "mmio.csv", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "CAP " << (c.cap ? c.cap : "(unset)") << " DUMP " << (c.dump ? c.dump : "(unset)"));
      if (c.cap)
        setenv("KORVANE_MMIO_CAP", c.cap, 1);
      else
        unsetenv("KORVANE_MMIO_CAP");
      if (c.dump)
        setenv("KORVANE_MMIO_DUMP", c.dump, 1);
      else
        unsetenv("KORVANE_MMIO_DUMP");
      korvane::env::reset_cache_for_tests();
      EXPECT_EQ(gba::gba_mmio_cap_enabled(), c.on);
    }
  });
}

// The bus stores writes to registers that are storage in place while it
// knows capture is off; that knowledge must not outlive the switch it came
// from, nor start before the switch is first read.
TEST(MmioCapture, BusWritesToStorageRegistersFollowTheSwitchAcrossCacheResets) {
  in_child("KORVANE_MMIO_CAP", "0", [] {
    unsetenv("KORVANE_MMIO_DUMP");
    korvane::env::reset_cache_for_tests();
    auto bus = make_bus();
    // The switch is still unread at this point, so the bus has to find out its state before it may
    // take the direct path.
    bus->write16(0x04000010, 0x0101);  // before anything read the switch
    bus->write32(0x04000014, 0x02020202);
    EXPECT_EQ(bus->io.mmio_capture.total(), 0u);
    setenv("KORVANE_MMIO_CAP", "1", 1);
    korvane::env::reset_cache_for_tests();
    // These must be recorded although the bus learned earlier that capture was off; the reset has
    // to cancel that knowledge.
    bus->write8(0x04000018, 0x03);
    bus->write16(0x0400001A, 0x0404);
    EXPECT_EQ(bus->io.mmio_capture.total(), 2u);
    setenv("KORVANE_MMIO_CAP", "0", 1);
    korvane::env::reset_cache_for_tests();
    bus->write32(0x04000010, 0x05050505);
    // The total stays at 2 because turning capture off stops new entries and does not empty the
    // ring.
    EXPECT_EQ(bus->io.mmio_capture.total(), 2u);
    // The registers hold the right values whether a write went through capture or was stored in
    // place.
    EXPECT_EQ(bus->io.reg32(0x010), 0x05050505u);
    EXPECT_EQ(bus->io.reg16(0x018), 0x0003u);
    EXPECT_EQ(bus->io.reg16(0x01A), 0x0404u);
  });
}

TEST(MmioCapture, DecisionIsKeptForTheProcess) {
  in_child("KORVANE_MMIO_CAP", "1", [] {
    EXPECT_TRUE(gba::gba_mmio_cap_enabled());
    // No cache reset follows, so the first answer stands although the variable is gone.
    unsetenv("KORVANE_MMIO_CAP");
    EXPECT_TRUE(gba::gba_mmio_cap_enabled());
  });
}

}  // namespace
