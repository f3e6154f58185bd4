// Finder inputs, readers and code tests, driven through the finder's public
// operations over small hand-assembled images.
#include <gtest/gtest.h>

#include "finder_test_support.h"

namespace korvane::test {
namespace {

// Exercises single finder operations over images a few bytes to a few hundred bytes long: reading,
// address mapping, data range lookup, the code and prologue tests, and collision records. A test
// builds a byte vector, constructs a finder over it based at kRom, registers copies, ranges or
// seeds, and then queries it. Registration has to precede the query, and its order matters,
// because overlapping copies and overlapping ranges are settled by who was added first. The
// discovery run is not started here; seeds appear just as input to the copy scan.
constexpr uint32_t kMovR0_1 = 0xE3A00001;
constexpr uint32_t kPushR4Lr = 0xE92D4010;  // stmdb sp!, {r4, lr}
constexpr uint32_t kArmUndefined = 0xE7F000F0;
constexpr uint16_t kMovsR0_1 = 0x2001;
constexpr uint16_t kThumbUndefined = 0xE800;

TEST(FinderCodeTests, ReadersReturnZeroRatherThanReadPastTheImage) {
  // The image is a heap buffer of exactly seven bytes, so a reader that
  // reaches past it trips AddressSanitizer.
  const std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  FunctionFinder f(bytes.data(), bytes.size(), kRom);
  // This copy covers 0x03000000 up to but not including 0x03000100, where the next one starts, so
  // the two share no address and each row below tests one copy.
  f.add_code_copy(0x03000000, 0x09000000, 0x100, "source outside the image");
  f.add_code_copy(0x03000100, kRom + 4, 0x100, "source near the image end");

  struct Case {
    uint32_t address;
    uint32_t u32;
    uint16_t u16;
    bool readable4;
    bool readable2;
  };
  // Reads are little-endian and need no alignment: kRom + 3 covers 44 55 66 77 and gives
  // 0x77665544. Copy addresses are translated before the bounds check, so 0x03000100 becomes kRom
  // + 4, where three bytes are left: enough for the halfword 0x6655, too few for a word.
  const Case cases[] = {
      {kRom, 0x44332211, 0x2211, true, true},
      {kRom + 3, 0x77665544, 0x5544, true, true},
      {kRom + 4, 0, 0x6655, false, true},  // three bytes left
      {kRom + 6, 0, 0, false, false},      // one byte left
      {kRom + 7, 0, 0, false, false},      // just past the end
      {kRom - 2, 0, 0, false, false},      // just before the start
      {0x03000000, 0, 0, false, false},    // a copy whose source is outside
      {0x030000FC, 0, 0, false, false},
      {0x03000100, 0, 0x6655, false, true},  // a copy running off the end
      {0x03000102, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    EXPECT_EQ(f.read_u32(c.address), c.u32);
    EXPECT_EQ(f.read_u32_public(c.address), c.u32);
    EXPECT_EQ(f.read_u16(c.address), c.u16);
    // A failed read returns zero, which a genuine zero in the image would return too, so
    // can_read_at is what tells the two apart.
    EXPECT_EQ(f.can_read_at(c.address, 4), c.readable4);
    EXPECT_EQ(f.can_read_at(c.address, 2), c.readable2);
  }
}

TEST(FinderCodeTests, TheFirstCodeCopyHoldingAnAddressDecidesWhereItsBytesAre) {
  const std::vector<uint8_t> bytes = Image().size(0x200).bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);
  f.add_code_copy(0x03000000, kRom + 0x100, 0x40, "first");
  f.add_code_copy(0x03000020, kRom, 0x40, "overlaps the first from 0x03000020");
  f.add_code_copy(0x03001000, 0x0A000000, 0x10, "maps outside the image");
  f.add_code_copy(0x03001000, kRom, 0x10, "would map inside, but comes second");

  struct Case {
    uint32_t address;
    bool mapped;
    uint32_t source;
  };
  // 0x03000030 lies in both of the first two copies and takes the first one's source, kRom +
  // 0x130, not kRom + 0x10. 0x03000050 is past the first copy's end at 0x03000040, so the second
  // answers. At 0x03001000 the first matching copy points outside the image, and the lookup fails
  // there instead of trying the next. An image address maps to itself.
  const Case cases[] = {
      {0x03000010, true, kRom + 0x110}, {0x03000030, true, kRom + 0x130}, {0x03000050, true, kRom + 0x30},
      {0x03001000, false, 0},           {kRom + 4, true, kRom + 4},       {0x02000000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    // The marker value makes a write on the failure path visible; zero would hide one that stored
    // 0.
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(f.map_addr_to_source(c.address, &out), c.mapped);
    EXPECT_EQ(out, c.mapped ? c.source : 0xDEADBEEF) << "a failed mapping leaves the output alone";
  }
}

TEST(FinderCodeTests, DataRangesMatchRunTimeAddressesFirstInsertedFirst) {
  const std::vector<uint8_t> bytes = Image().size(0x10).bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);
  f.add_data_range(0x100, 0x200, "a");
  f.add_data_range(0x180, 0x280, "b");
  f.add_data_range(0x300, 0x300, "empty");
  f.add_data_range(0x400, 0x3F0, "inverted");
  // The copy's source, 0x100, is inside range "a", yet 0x03000000 must still find nothing: ranges
  // are compared with the address as given, before any translation.
  f.add_code_copy(0x03000000, 0x100, 0x100, "data ranges are not mapped");

  // Checks on each lookup that the yes/no query agrees with the pointer query, then returns the
  // note, or "-" when no range holds the address.
  auto note_at = [&](uint32_t a) {
    const FunctionFinder::DataRange* r = f.find_data_range(a);
    EXPECT_EQ(f.addr_in_data_range(a), r != nullptr);
    return r ? r->note : std::string("-");
  };
  EXPECT_EQ(note_at(0xFF), "-");
  EXPECT_EQ(note_at(0x100), "a");
  EXPECT_EQ(note_at(0x180), "a");
  EXPECT_EQ(note_at(0x1FF), "a");
  // Ends are exclusive: 0x1FF still belongs to "a", while 0x200 has left it and falls to "b",
  // which runs on to 0x27F.
  EXPECT_EQ(note_at(0x200), "b");
  EXPECT_EQ(note_at(0x27F), "b");
  EXPECT_EQ(note_at(0x280), "-");
  EXPECT_EQ(note_at(0x300), "-");
  // 0x3F8 lies between the swapped bounds 0x3F0 and 0x400, so it would match if an inverted range
  // were put in order instead of holding nothing.
  EXPECT_EQ(note_at(0x3F8), "-");
  EXPECT_EQ(note_at(0x03000000), "-");

  // A range added later covers only what no earlier range covers.
  f.add_data_range(0, 0x1000, "c");
  EXPECT_EQ(note_at(0x150), "a");
  // The empty range at 0x300 was added before "c" but holds no address, so it does not shadow it.
  EXPECT_EQ(note_at(0x300), "c");

  // Registering a table also adds a data range over its entries: 10 entries of 2 bytes take 0x14
  // bytes, so it ends at 0x814.
  f.add_thumb_relative_table(0x800, 2, 10, 0x7F0);
  const FunctionFinder::DataRange& t = f.data_ranges().back();
  EXPECT_EQ(t.start, 0x800u);
  EXPECT_EQ(t.end, 0x814u);
  EXPECT_EQ(t.note, "Thumb relative jump_table");
}

TEST(FinderCodeTests, CodeTestDecodesOneOrSixInstructionsInTheGivenMode) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint32_t offset;
    CpuMode mode;
    bool quick;
    bool thorough;
    int data_at = -1;  // offset of a 2-byte data range; -1: none
  };
  // Six instructions fill 0x18 bytes, exactly what the thorough test decodes, so it finishes on
  // the last byte of the image.
  const std::vector<uint8_t> six_arm =
      Image().arm(0, {kMovR0_1, kMovR0_1, kMovR0_1, kMovR0_1, kMovR0_1, kMovR0_1}).bytes();
  // The quick result depends on the first instruction alone. The thorough one fails on an
  // undefined instruction further on, but running out of image after at least one good instruction
  // still counts as code, as the first row shows.
  const Case cases[] = {
      {"one Thumb instruction, then the image ends", Image().thumb(0, {kMovsR0_1}).bytes(), 0, kThumb, true,
       true},
      {"second Thumb instruction undefined", Image().thumb(0, {kMovsR0_1, kThumbUndefined}).bytes(), 0,
       kThumb, true, false},
      {"first Thumb instruction undefined", Image().thumb(0, {kThumbUndefined, kMovsR0_1}).bytes(), 0, kThumb,
       false, false},
      {"odd Thumb address", Image().thumb(0, {kMovsR0_1, kMovsR0_1}).bytes(), 1, kThumb, false, false},
      {"ARM address not a multiple of 4", six_arm, 2, kArm, false, false},
      {"six ARM instructions", six_arm, 0, kArm, true, true},
      {"third ARM instruction undefined", Image().arm(0, {kMovR0_1, kMovR0_1, kArmUndefined}).bytes(), 0,
       kArm, true, false},
      {"ARM instruction cut by the image end", Image().size(3).bytes(), 0, kArm, false, false},
      {"first address in data", six_arm, 0, kArm, false, false, 0},
      {"only a later address in data", six_arm, 0, kArm, true, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(c.image.data(), c.image.size(), kRom);
    // Just the start address is checked against data ranges. With data at offset 4 the second ARM
    // instruction lies in data, and both tests still pass.
    if (c.data_at >= 0) f.add_data_range(kRom + c.data_at, kRom + c.data_at + 2, "data");
    EXPECT_EQ(f.looks_like_code(kRom + c.offset, c.mode, false), c.quick);
    EXPECT_EQ(f.looks_like_code(kRom + c.offset, c.mode, true), c.thorough);
  }

  // Through a code copy the test reads the copy's source.
  FunctionFinder f(six_arm.data(), six_arm.size(), kRom);
  f.add_code_copy(0x03000000, kRom, 0x18, "copy");
  EXPECT_TRUE(f.looks_like_code(0x03000000, kArm, true));
  // The copy is 0x18 bytes long, so this is the first address beyond it and there is nothing to
  // read.
  EXPECT_FALSE(f.looks_like_code(0x03000018, kArm, false));
}

TEST(FinderCodeTests, PrologueTestsLookForAFullDescendingPushOfLr) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    CpuMode mode;
    bool expected;
  };
  // The ARM test looks at the first two words, so a push in the third is out of its reach. In an
  // ARM register list bit 14 is lr: 0x4010 is r4 and lr, 0x0010 just r4. 0xE8AD4010 stores the
  // same registers but counts upwards, so it is no push. In a Thumb push lr is bit 8, set in
  // 0xB500 and 0xB5F0 and clear in 0xB410.
  const Case cases[] = {
      {"stmdb sp!, {r4, lr} first", Image().arm(0, {kPushR4Lr, kMovR0_1}).bytes(), kArm, true},
      {"stmdb sp!, {r4, lr} second", Image().arm(0, {kMovR0_1, kPushR4Lr}).bytes(), kArm, true},
      {"stmdb sp!, {r4, lr} third", Image().arm(0, {kMovR0_1, kMovR0_1, kPushR4Lr}).bytes(), kArm, false},
      {"stmdb sp!, {r4} saves no lr", Image().arm(0, {0xE92D0010, kMovR0_1}).bytes(), kArm, false},
      {"stmia sp!, {r4, lr}", Image().arm(0, {0xE8AD4010, kMovR0_1}).bytes(), kArm, false},
      {"first word unreadable", Image().size(2).bytes(), kArm, false},
      {"push {lr}", Image().thumb(0, {0xB500}).bytes(), kThumb, true},
      {"push {r4-r7, lr}", Image().thumb(0, {0xB5F0}).bytes(), kThumb, true},
      {"push {r4}", Image().thumb(0, {0xB410}).bytes(), kThumb, false},
      {"halfword cut by the image end", Image().size(1).bytes(), kThumb, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(c.image.data(), c.image.size(), kRom);
    if (c.mode == kArm)
      EXPECT_EQ(f.is_arm_func_prologue(kRom), c.expected);
    else
      EXPECT_EQ(f.is_thumb_func_prologue(kRom), c.expected);
  }
}

TEST(FinderCodeTests, CodeCopySeedsComeOnlyFromCopiesHoldingASeedOfThatMode) {
  Image image;
  // ARM source at 0x000: mov r12, sp; stmdb sp!, {r11, r12, lr, pc} at 0x000,
  // a bare stmdb sp!, {r4} at 0x020, straight code elsewhere.
  for (uint32_t a = 0; a < 0x40; a += 4) image.arm(a, {kMovR0_1});
  // The entry is expected at the mov, 0x03000000, and not a second time at the stmdb one word
  // later.
  image.arm(0x00, {0xE1A0C00D, 0xE92DD800});
  image.arm(0x20, {0xE92D0010});
  // Thumb source at 0x100: push {lr} at 0x104, an empty push at 0x110.
  for (uint32_t a = 0x100; a < 0x140; a += 2) image.thumb(a, {kMovsR0_1});
  image.thumb(0x104, {0xB500});
  // An empty register list saves nothing, so 0x03000110 must not appear among the results.
  image.thumb(0x110, {0xB400});
  const std::vector<uint8_t> bytes = image.bytes();

  FunctionFinder f(bytes.data(), bytes.size(), kRom);
  f.add_code_copy(0x03000000, kRom, 0x40, "arm");
  f.add_code_copy(0x03000100, kRom + 0x100, 0x40, "thumb");
  f.add_code_copy(0x03000200, kRom, 0x40, "arm again, but no seed lies in it");
  // The seed needs no push at its own address. It lies somewhere in the copy and so settles which
  // mode the copy is scanned in; it is not itself returned.
  f.add_seed(FunctionSeed{0x03000030, kArm, "arm seed", 0, false, false});
  f.add_seed(FunctionSeed{0x03000100, kThumb, "thumb seed", 0, false, false});

  const std::vector<FunctionSeed> seeds = f.collect_code_copy_seeds();
  // Asserted, not just expected, because the loop below indexes three elements.
  ASSERT_EQ(seeds.size(), 3u);
  const struct {
    uint32_t address;
    CpuMode mode;
    uint32_t image;
  } want[] = {{0x03000000, kArm, kRom}, {0x03000020, kArm, kRom + 0x20}, {0x03000104, kThumb, kRom + 0x104}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seeds[i].address, want[i].address);
    EXPECT_EQ(seeds[i].mode, want[i].mode);
    EXPECT_EQ(seeds[i].image_address, want[i].image);
    EXPECT_TRUE(seeds[i].name.empty());
    // The results are guesses from a bit pattern, so they come back unnamed and marked tentative.
    EXPECT_TRUE(seeds[i].tentative);
    EXPECT_FALSE(seeds[i].inner_entry);
  }
  // A push without lr still proposes an entry, though it is no prologue.
  EXPECT_FALSE(f.is_arm_func_prologue(0x03000020));
}

TEST(FinderCodeTests, CollisionsCarryTheFirstDataRangeHoldingTheAddress) {
  const std::vector<uint8_t> bytes = Image().size(0x10).bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);
  f.add_data_range(kRom, kRom + 8, "header");
  f.add_data_range(kRom + 4, kRom + 12, "later");
  // kRom + 4 lies in both ranges, and the record takes its bounds and note from "header", the one
  // added first.
  f.record_collision(kRom + 4, kRom + 0x100, "caller", "branch");
  // kRom + 12 is the exclusive end of "later", so no range holds it. The collision is still
  // recorded, with zero bounds and an empty note.
  f.record_collision(kRom + 12, 0, "lost seed", "seed");

  ASSERT_EQ(f.collisions().size(), 2u);
  const DataRangeCollision& a = f.collisions()[0];
  EXPECT_EQ(a.address, kRom + 4);
  EXPECT_EQ(a.from, kRom + 0x100);
  EXPECT_EQ(a.name, "caller");
  EXPECT_EQ(a.kind, "branch");
  EXPECT_EQ(a.range_start, kRom);
  EXPECT_EQ(a.range_end, kRom + 8);
  EXPECT_EQ(a.range_note, "header");
  const DataRangeCollision& b = f.collisions()[1];
  EXPECT_EQ(b.kind, "seed");
  EXPECT_EQ(b.range_start, 0u);
  EXPECT_EQ(b.range_end, 0u);
  EXPECT_EQ(b.range_note, "");
}

TEST(FinderCodeTests, ThumbRamLeafStoresIntoRamAndReturnsInsideTheCallbackWindow) {
  struct Case {
    const char* what;
    uint16_t second;
    bool expected;
  };
  // The load puts the literal 0x03001000 in r0, so str r1, [r0] is a store into RAM. A leaf has to
  // make such a store, and r4 is a register that a callee must preserve.
  const Case cases[] = {
      {"stores through the literal's RAM address", 0x6001, true},  // str r1, [r0]
      {"never stores", 0x3101, false},                             // adds r1, #1
      {"writes r4", 0x2401, false},                                // movs r4, #1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ldr r0, [pc, #4]; <second>; bx lr; <pad>; .word 0x03001000
    const std::vector<uint8_t> bytes =
        Image().thumb(0, {0x4801, c.second, 0x4770, 0}).arm(8, {0x03001000}).bytes();
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    uint32_t ram = 0;
    EXPECT_FALSE(f.is_thumb_ram_leaf(kRom, &ram)) << "the default window [0, 0) holds nothing";
    // The window is compared with the address of the code, not with the RAM address it stores to,
    // so it is set around kRom.
    f.callback_window_start = kRom;
    f.callback_window_end = kRom + 0x100;
    EXPECT_EQ(f.is_thumb_ram_leaf(kRom, &ram), c.expected);
    // On rejection the output keeps its initial zero, even in the rows where the literal was a RAM
    // address.
    EXPECT_EQ(ram, c.expected ? 0x03001000u : 0u);
  }
}

}  // namespace
}  // namespace korvane::test
