/*
 * Checks the mapper that shows a cartridge image larger than 32 MiB through a window of sixteen
 * 0x200-byte pages, some tests calling it directly and some going through the bus. Source,
 * destination and size writes just store values; writing the command is what remaps pages, so it
 * comes last in each sequence. Because an image word holds its own offset, a value read through
 * the bus tells which page was mapped there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "gba/cartridge/gba_matrix_memory.h"
#include "gba/memory/gba_bus.h"
#include "mapper_image.h"

namespace {

using korvane::test::make_bus;
using korvane::test::mapper_image;

// The four registers are consecutive words, so their distances from kCommand (0, 4, 8 and 12) are
// also the offsets that write_register takes.
constexpr std::uint32_t kRom = 0x08000000;
constexpr std::uint32_t kCommand = kRom + 0x800100;
constexpr std::uint32_t kSource = kRom + 0x800104;
constexpr std::uint32_t kDestination = kRom + 0x800108;
constexpr std::uint32_t kSize = kRom + 0x80010C;

// A mapper configured for the 48 MiB image.
gba::GbaMatrixMemory enabled_mapper() {
  gba::GbaMatrixMemory mapper;
  mapper.configure(mapper_image().data(), mapper_image().size());
  return mapper;
}

TEST(PageMapper, EnablesOnlyForImagesOver32MiBWithAnMGameCode) {
  std::vector<std::uint8_t> header(0x200, 0);
  header[0xAC] = 'M';
  gba::GbaMatrixMemory mapper;
  // The buffer holds 0x200 bytes although 32 MiB is claimed, so this relies on configure reading
  // nothing past the header.
  mapper.configure(header.data(), 0x2000000);
  EXPECT_FALSE(mapper.enabled) << "exactly 32 MiB fits the window";
  // A refused image still has its size recorded and gets the default register size, but no boot
  // mapping: page 8 stays 0 instead of 0x200.
  EXPECT_EQ(mapper.image_size, 0x2000000u);
  EXPECT_EQ(mapper.size, 0x1000u);
  EXPECT_EQ(mapper.pages[8], 0u);
  mapper.configure(nullptr, 0x3000000);
  EXPECT_FALSE(mapper.enabled);
  header[0xAC] = 'B';
  mapper.configure(header.data(), 0x3000000);
  EXPECT_FALSE(mapper.enabled);

  mapper = enabled_mapper();
  EXPECT_TRUE(mapper.enabled);
  // The boot registers describe the boot mapping: 0x1000 bytes, or 8 pages, from image offset
  // 0x200. The mapped end is source plus size, 0x200 + 0x1000 = 0x1200.
  EXPECT_EQ(mapper.source, 0x200u);
  EXPECT_EQ(mapper.destination, 0x1000u);
  EXPECT_EQ(mapper.size, 0x1000u);
  EXPECT_EQ(mapper.mapped_end, 0x1200u);
  // The lower half is one to one. The upper half starts over at the second image page: page 8 is
  // (8 - 7) * 0x200 = 0x200 and page 15 is 0x1000.
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(mapper.pages[i], i * 0x200) << i;
  for (std::uint32_t i = 8; i < 16; ++i) EXPECT_EQ(mapper.pages[i], (i - 7) * 0x200) << i;
}

TEST(PageMapper, BootMappingShowsImage0x200AtWindow0x1000) {
  auto bus = make_bus();
  bus->set_rom(mapper_image().data(), mapper_image().size());
  ASSERT_TRUE(bus->matrix.enabled);
  EXPECT_EQ(bus->read32(kRom + 0x1000), 0x200u);
  EXPECT_EQ(bus->read32(kRom + 0x20), 0x20u);
  // 0x1FFC lies in page 15, 0x1FC bytes in, so it reads 0x1000 + 0x1FC = 0x11FC.
  EXPECT_EQ(bus->read32(kRom + 0x1FFC), 0x11FCu);
  EXPECT_EQ(bus->read32(kRom + 0x2000), 0x2000u) << "past the mapped part the window is one to one";
  EXPECT_EQ(bus->read32(0x0A001000), 0x200u) << "every ROM mirror";
  EXPECT_EQ(bus->read32(kRom + 0x1800000), 0x1800000u);
}

TEST(PageMapper, CommandOneMapsSizePagesOfTheSourceAtTheDestination) {
  // 36 MiB into the image, past what the 32 MiB ROM window can show without a remap.
  constexpr std::uint32_t kS = 0x2400000;
  for (std::uint32_t command : {1u, 0x11u}) {
    SCOPED_TRACE(command);
    auto bus = make_bus();
    bus->set_rom(mapper_image().data(), mapper_image().size());
    // Copied after set_rom, so it holds the boot mapping that the untouched pages must keep.
    gba::GbaMatrixMemory before = bus->matrix;
    bus->write32(kSource, kS);
    // Destination 0x800 is page 4 (0x800 / 0x200). The size register counts pages, so 2 covers
    // pages 4 and 5.
    bus->write32(kDestination, 0x800);
    bus->write32(kSize, 2);
    bus->write32(kCommand, command);
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint32_t expected = i == 4 ? kS : i == 5 ? kS + 0x200 : before.pages[i];
      EXPECT_EQ(bus->matrix.pages[i], expected) << i;
    }
    EXPECT_EQ(bus->matrix.remap_count, 1u);
    EXPECT_EQ(bus->matrix.mapped_end, kS + 0x400);
    EXPECT_EQ(bus->read32(kRom + 0x800), kS);
    // The last word of page 5, 0x3FC bytes past the source; the next word is in page 6 and still
    // reads one to one.
    EXPECT_EQ(bus->read32(kRom + 0xBFC), kS + 0x3FC);
    EXPECT_EQ(bus->read32(kRom + 0xC00), 0xC00u);
  }
}

TEST(PageMapper, OtherCommandsAndPartialPagesLeaveThePagesAlone) {
  struct Case {
    const char* what;
    std::uint32_t destination;
    std::uint32_t size_units;
    std::uint32_t command;
  };
  // The whole command word is compared, so 0x101 is not taken for 1. A request must fit entirely:
  // 0x1800 plus 8 pages ends at 0x2800, past the 0x2000 window, and not even the pages that would
  // fit are mapped.
  const Case cases[] = {
      {"command 2", 0x800, 2, 2},
      {"command 0x101", 0x800, 2, 0x101},
      {"destination not on a page", 0x900, 2, 1},
      {"destination past the window", 0x2000, 1, 1},
      {"runs past the window", 0x1800, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gba::GbaMatrixMemory mapper = enabled_mapper();
    const gba::GbaMatrixMemory before = mapper;
    mapper.write32(kSource, 0x40000);
    mapper.write32(kDestination, c.destination);
    mapper.write32(kSize, c.size_units);
    mapper.write32(kCommand, c.command);
    EXPECT_EQ(std::vector<std::uint32_t>(mapper.pages, mapper.pages + 16),
              std::vector<std::uint32_t>(before.pages, before.pages + 16));
    EXPECT_EQ(mapper.remap_count, 0u);
    EXPECT_EQ(mapper.mapped_end, before.mapped_end);
  }
  // A size of 0 is refused when written; a zero stored size never remaps.
  gba::GbaMatrixMemory mapper = enabled_mapper();
  mapper.write32(kSize, 0);
  EXPECT_EQ(mapper.size, 0x1000u);
  // Set directly, since the register write would refuse the zero.
  mapper.size = 0;
  mapper.write32(kCommand, 1);
  EXPECT_EQ(mapper.remap_count, 0u);
}

TEST(PageMapper, AccessPastItsPageContinuesInTheImage) {
  gba::GbaMatrixMemory mapper = enabled_mapper();
  mapper.write32(kSource, 0x300000);
  mapper.write32(kDestination, 0x200);
  mapper.write32(kSize, 1);
  mapper.write32(kCommand, 1);
  ASSERT_EQ(mapper.pages[1], 0x300000u);
  std::uint64_t at = 0;
  // Just the start address is translated. These four bytes cross from page 0 into page 1, which is
  // mapped elsewhere, yet the access stays at 0x1FE and runs on in the image; an access starting
  // at 0x200 uses the new mapping.
  ASSERT_TRUE(mapper.translate(0x1FE, 4, &at));
  EXPECT_EQ(at, 0x1FEu);
  ASSERT_TRUE(mapper.translate(0x200, 4, &at));
  EXPECT_EQ(at, 0x300000u);
}

TEST(PageMapper, TranslateRefusesRangesOutsideTheImage) {
  gba::GbaMatrixMemory mapper = enabled_mapper();
  const std::uint64_t size = mapper.image_size;
  std::uint64_t at = 7;
  EXPECT_FALSE(mapper.translate(0, 4, nullptr));
  EXPECT_FALSE(mapper.translate(0, 0, &at));
  // Addresses this far up are past the window and map one to one, so the limit is the image size
  // itself: the last word fits, and one byte further does not.
  EXPECT_TRUE(mapper.translate(size - 4, 4, &at));
  EXPECT_FALSE(mapper.translate(size - 3, 4, &at));
  EXPECT_FALSE(mapper.translate(size + 1, 1, &at));
  // A page mapped past the end of the image reads nothing from it.
  mapper.pages[0] = static_cast<std::uint32_t>(size);
  EXPECT_FALSE(mapper.translate(0x10, 1, &at));
  // A refused translation leaves the output alone, so it still holds the result of the last one
  // that succeeded.
  EXPECT_EQ(at, size - 4);
}

TEST(PageMapper, HalfwordWritesReplaceTheLowHalf) {
  gba::GbaMatrixMemory mapper = enabled_mapper();
  mapper.write32(kSource, 0xFFFFFFFF);
  // The source keeps 26 bits and the destination 23. A halfword write then replaces bits 0 to 15
  // of the stored, already masked value: 0x3FFFFFF becomes 0x3FF1234.
  EXPECT_EQ(mapper.source, 0x3FFFFFFu);
  mapper.write16(kSource, 0x1234);
  EXPECT_EQ(mapper.source, 0x3FF1234u);
  mapper.write32(kDestination, 0xFFFFFFFF);
  EXPECT_EQ(mapper.destination, 0x7FFFFFu);
  mapper.write16(kDestination, 0x0800);
  EXPECT_EQ(mapper.destination, 0x7F0800u);
  mapper.write32(kCommand, 0xABCD0000);
  mapper.write16(kCommand, 0x0001);
  EXPECT_EQ(mapper.command, 0xABCD0001u);
  EXPECT_EQ(mapper.remap_count, 0u) << "the high half makes it another command";
  mapper.write32(kCommand, 0);
  mapper.write16(kCommand, 0x11);
  EXPECT_EQ(mapper.command, 0x11u);

  // Size: the high half is taken from the stored byte count.
  mapper.size = 0x1000;
  // 0x1000 has a zero high half, so the new count is 3 pages, or 3 * 0x200 = 0x600 bytes.
  mapper.write16(kSize, 3);
  EXPECT_EQ(mapper.size, 0x600u);
  mapper.size = 0x20000;
  // 0x20000 has the high half 2, which joins the written 1 as 0x20001 pages. The high half comes
  // from the byte count but is used as part of a page count.
  mapper.write16(kSize, 1);
  EXPECT_EQ(mapper.size, 0x20001u << 9);
  mapper.size = 0x200;
  mapper.write16(kSize, 0);
  EXPECT_EQ(mapper.size, 0x200u) << "zero is refused";
}

TEST(PageMapper, RegistersRepeatEvery0x40BytesOfTheirWindowOnly) {
  struct Case {
    std::uint32_t address;
    bool is_register;
  };
  // The window is offsets 0x100 to 0x1FF from 0x800000, in each ROM mirror. 0x1FC counts as a
  // register address although no register sits at 0x3C of a repeat.
  const Case cases[] = {
      {0x08800100, true},  {0x088001C4, true},  {0x0C8001FC, true},  {0x0A800100, true},
      {0x08800200, false}, {0x088000FC, false}, {0x08000100, false}, {0x08810100, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gba::GbaMatrixMemory::is_register_address(c.address), c.is_register) << std::hex << c.address;

  gba::GbaMatrixMemory mapper = enabled_mapper();
  // 0x1C4 is 0x100 + 3 * 0x40 + 4, the fourth repeat of offset 4.
  mapper.write32(0x088001C4, 0x1200);  // the source register, repeated
  EXPECT_EQ(mapper.source, 0x1200u);
  mapper.write32(0x088001D0, 0x5555);  // 0x10: no register
  mapper.write32(0x08800300, 0x5555);  // not a register address
  EXPECT_EQ(mapper.source, 0x1200u);
  EXPECT_EQ(mapper.command, 0u);

  // A mapper that was never configured ignores register writes of both widths.
  gba::GbaMatrixMemory disabled;
  disabled.write32(kSource, 0x1200);
  disabled.write16(kSource, 0x1200);
  EXPECT_EQ(disabled.source, 0u);
}

TEST(PageMapper, ByteWritesThroughTheBusChangeNothing) {
  auto bus = make_bus();
  bus->set_rom(mapper_image().data(), mapper_image().size());
  // Setup may already have counted accesses, so the test compares against this starting value.
  const std::uint64_t unmapped = bus->unmapped;
  bus->write8(kSource, 0x40);
  bus->write8(kCommand, 1);
  EXPECT_EQ(bus->matrix.source, 0x200u);
  EXPECT_EQ(bus->matrix.command, 0u);
  EXPECT_EQ(bus->unmapped, unmapped + 2);
  // The same address takes a halfword, so it was the byte width that was refused above.
  bus->write16(kSource, 0x40);
  EXPECT_EQ(bus->matrix.source, 0x40u);
}

TEST(PageMapper, DirectOperationsRemapWithoutOrWithCountingAndReset) {
  gba::GbaMatrixMemory mapper = enabled_mapper();
  // Source 0x8000, destination 0 and a size of one page. Calling remap directly maps the page
  // without counting it; the count goes up when the command register starts the remap.
  mapper.write_register(4, 0x8000);
  mapper.write_register(8, 0);
  mapper.write_register(12, 1);
  EXPECT_TRUE(mapper.remap());
  EXPECT_EQ(mapper.pages[0], 0x8000u);
  EXPECT_EQ(mapper.remap_count, 0u);
  mapper.write_register(0, 0x11);
  EXPECT_EQ(mapper.remap_count, 1u);
  // Half a page, so the destination is not aligned and remap reports failure.
  mapper.destination = 0x100;
  EXPECT_FALSE(mapper.remap());

  // A reset brings back the boot mapping and clears the count, but the mapper stays enabled for
  // the same image.
  mapper.reset();
  EXPECT_TRUE(mapper.enabled);
  EXPECT_EQ(mapper.remap_count, 0u);
  EXPECT_EQ(mapper.pages[0], 0u);
  EXPECT_EQ(mapper.pages[8], 0x200u);
  EXPECT_EQ(mapper.image_size, mapper_image().size());
}

TEST(PageMapper, SnapshotRoundTripsOverTheSameImage) {
  gba::GbaMatrixMemory mapper = enabled_mapper();
  mapper.write32(kSource, 0x2A00000);
  mapper.write32(kDestination, 0x400);
  mapper.write32(kSize, 3);
  mapper.write32(kCommand, 1);
  korvane::base::SnapshotWriter w;
  mapper.serialize(w);
  const std::vector<std::uint8_t> body = w.take();
  ASSERT_EQ(body.size(), gba::GbaMatrixMemory::kSnapshotBytes);

  // It starts with the boot mapping, so writing out the same bytes again shows that the load
  // replaced that state.
  gba::GbaMatrixMemory target = enabled_mapper();
  korvane::base::SnapshotReader r(body.data(), body.size());
  target.deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());
  korvane::base::SnapshotWriter again;
  target.serialize(again);
  EXPECT_EQ(again.data, body);

  // Another image size: the saved pages are meaningless there.
  gba::GbaMatrixMemory other;
  std::vector<std::uint8_t> header(0x200, 0);
  header[0xAC] = 'M';
  // 40 MiB is large enough to enable the mapper, so the later disabled state can come from nothing
  // but the load.
  other.configure(header.data(), 0x2800000);
  ASSERT_TRUE(other.enabled);
  korvane::base::SnapshotReader r2(body.data(), body.size());
  other.deserialize(r2);
  // The mismatch is not a stream error: the reader stays good, and the mapper turns itself off
  // while keeping its own image size.
  EXPECT_TRUE(r2.ok);
  EXPECT_FALSE(other.enabled);
  EXPECT_EQ(other.size, 0x1000u);
  EXPECT_EQ(other.pages[8], 0u) << "no boot mapping";
  EXPECT_EQ(other.image_size, 0x2800000u);
}

}  // namespace
