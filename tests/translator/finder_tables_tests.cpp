// Switch tables: bounds from compares, absolute tables read through "mov pc"
// or "bx", Thumb relative tables, and the switches that govern them.
#include <gtest/gtest.h>

#include "finder_test_support.h"

namespace korvane::test {
namespace {

// Checks how the finder reads switch tables: how many entries it expects, whether they lead to
// code, and what it keeps when a table is accepted or turned away. Several tests assemble an image
// with dispatch code, a table and target bodies at fixed offsets, trace one entry and compare the
// exact report line before looking at records, seeds, data ranges and counters. An accepted
// absolute table yields seeds for further traces, whereas a Thumb relative table extends the
// function that holds it with blocks and resume points.
constexpr uint32_t kBxLr = 0xE12FFF1E;
constexpr uint32_t kLdrR1Table = 0xE7921100;  // ldr r1, [r2, r0, lsl #2]
constexpr uint32_t kMovPcR1 = 0xE1A0F001;

// Six instructions that decode, then a return.
Image& arm_body(Image& image, uint32_t offset) {
  // The six words take 24 bytes, so a body at 0x80 ends at 0x98, below the next one at 0xA0.
  return image.arm(offset, {0xE3A00001, 0xE3A01002, 0xE0800001, 0xE3A02003, 0xE0800002, kBxLr});
}
Image& thumb_body(Image& image, uint32_t offset) {
  return image.thumb(offset, {0x2001, 0x2102, 0x1840, 0x2203, 0x1880, 0x4770});
}

// Runs one trace with table reports on and returns what went to stderr.
std::string trace_reporting(FunctionFinder& f, uint32_t entry, CpuMode mode) {
  // KORVANE_NO_JT is cleared as well, since a value from the caller's environment would switch
  // detection off and leave the captured text empty.
  ScopedEnv env{{"KORVANE_JT_REPORT", "1"}, {"KORVANE_NO_JT", nullptr}};
  testing::internal::CaptureStderr();
  f.discover_one(entry, mode, "", 0, false);
  return testing::internal::GetCapturedStderr();
}

TEST(FinderTables, ABoundedArmSwitchIsAcceptedOnlyWhenEveryCaseIsCode) {
  struct Case {
    const char* fixture;
    const char* verdict;
  };
  for (const Case& c : {Case{"switch6", "want=6 got=6 -> EMIT"}, Case{"switch5", "want=6 got=5 -> reject"}}) {
    SCOPED_TRACE(c.fixture);
    const std::vector<uint8_t> image = load_fixture(c.fixture);
    FunctionFinder f(image.data(), image.size(), kRom);
    // The first instruction loads the table address from the literal pool.
    const uint32_t table = f.read_u32(kRom + 8 + (f.read_u32(kRom) & 0xFFF));
    const std::string err = trace_reporting(f, kRom, kArm);

    char line[128];
    std::snprintf(line, sizeof line, "[jt] base=0x%08X site=0x08000010 MOVpc  bound=yes  %s\n", table,
                  c.verdict);
    EXPECT_EQ(err, line);
    // Detection is counted whatever the verdict, so a rejected table raises this counter too.
    EXPECT_EQ(f.counters().relative_tables_detected, 1u);
    const bool accepted = std::string(c.verdict).find("EMIT") != std::string::npos;
    // One bad entry discards the whole table. No record, seed or data range may remain, because
    // the bytes have not been shown to be a table.
    if (!accepted) {
      EXPECT_TRUE(f.jump_table_records().empty());
      EXPECT_TRUE(f.trace_seeds().empty());
      EXPECT_TRUE(f.data_ranges().empty());
      EXPECT_EQ(f.counters().bounded_tables_rejected, 1u);
      continue;
    }
    ASSERT_EQ(f.jump_table_records().size(), 1u);
    const FunctionFinder::JumpTableRecord& r = f.jump_table_records()[0];
    EXPECT_EQ(r.table, table);
    EXPECT_EQ(r.entry_size, 4u);
    EXPECT_EQ(r.count, 6u);
    EXPECT_EQ(r.site, kRom + 0x10);
    EXPECT_EQ(r.mode, kArm);
    EXPECT_FALSE(r.via_bx);
    EXPECT_TRUE(r.bounded);
    ASSERT_EQ(f.data_ranges().size(), 1u);
    EXPECT_EQ(f.data_ranges()[0].start, table);
    EXPECT_EQ(f.data_ranges()[0].end, table + 24);
    EXPECT_EQ(f.data_ranges()[0].note, "auto jump_table");
    ASSERT_EQ(f.trace_seeds().size(), 6u);
    // The words are ARM addresses, so they become seed addresses unchanged and in table order.
    for (uint32_t i = 0; i < 6; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "autojt_%08X_%02u", table, i);
      EXPECT_EQ(f.trace_seeds()[i].name, name);
      EXPECT_EQ(f.trace_seeds()[i].address, f.read_u32(table + 4 * i));
      EXPECT_EQ(f.trace_seeds()[i].mode, kArm);
      EXPECT_FALSE(f.trace_seeds()[i].tentative);
    }
    EXPECT_EQ(f.counters().jump_tables, 1u);
    EXPECT_EQ(f.counters().table_targets, 6u);
  }
}

TEST(FinderTables, TableDecisionsFollowTheBoundTheCodeAndTheData) {
  // add r2, pc, #0x38 (r2 = 0x40); [compare and branch]; ldr r1, [r2, r0,
  // lsl #2]; mov pc, r1. The table lies at 0x40, code at 0x80 and 0xA0.
  const uint32_t a = kRom + 0x80, b = kRom + 0xA0;
  struct Case {
    const char* what;
    std::vector<uint32_t> table;
    bool compare;      // cmp r0, #2; bcs 0x30 ahead of the load
    int seed_bound;    // bound of r0 known on entry; -1: none
    bool data;         // the table's first word is declared data
    const char* tail;  // of the report line
    uint64_t FunctionFinder::Counters::*counter;
  };
  // A bound is the highest index, so want is one more. cmp r0, #2 with bcs lets 0 and 1 through
  // and gives 2, as does a bound of 1 known on entry. A bound of 2 asks for a third entry, which
  // is 0 and not code. Without a bound one code entry is too few and two are enough, which
  // separates {a, 0} from {a, b, 0}.
  const Case cases[] = {
      {"two code entries",
       {a, b, 0},
       false,
       -1,
       false,
       "bound=no   want=0 got=2 -> EMIT",
       &FunctionFinder::Counters::jump_tables},
      {"one code entry",
       {a, 0},
       false,
       -1,
       false,
       "bound=no   want=0 got=1 -> reject",
       &FunctionFinder::Counters::unbounded_tables_rejected},
      {"first entry in data",
       {a, b},
       false,
       -1,
       true,
       "bound=no   want=0 got=0 -> overlap",
       &FunctionFinder::Counters::overlapping_tables_rejected},
      {"bound from cmp #2; bcs",
       {a, b, 0},
       true,
       -1,
       false,
       "bound=yes  want=2 got=2 -> EMIT",
       &FunctionFinder::Counters::jump_tables},
      {"bound known on entry",
       {a, b, 0},
       false,
       1,
       false,
       "bound=yes  want=2 got=2 -> EMIT",
       &FunctionFinder::Counters::jump_tables},
      {"bound one too large",
       {a, b, 0},
       false,
       2,
       false,
       "bound=yes  want=3 got=2 -> reject",
       &FunctionFinder::Counters::bounded_tables_rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    uint32_t site;
    if (c.compare) {
      image.arm(0,
                {0xE28F2038, 0xE3500002, arm_branch(kRom + 8, kRom + 0x30, false, 2), kLdrR1Table, kMovPcR1});
      // The compare and its branch move mov pc from the third instruction to the fifth, and the
      // site from 0x08 to 0x10.
      site = kRom + 0x10;
    } else {
      image.arm(0, {0xE28F2038, kLdrR1Table, kMovPcR1});
      site = kRom + 0x08;
    }
    image.arm(0x30, {kBxLr});
    // The gap up to 0x80 stays zero, and 0 lies outside an image based at 0x08000000, so words
    // after the listed entries cannot pass for code addresses.
    for (size_t i = 0; i < c.table.size(); ++i) image.arm(0x40 + 4 * static_cast<uint32_t>(i), {c.table[i]});
    arm_body(image, 0x80);
    arm_body(image, 0xA0);
    const std::vector<uint8_t> bytes = image.bytes();
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    // Covering just the first word is enough: a table that starts in declared data is refused as
    // an overlap with got=0.
    if (c.data) f.add_data_range(kRom + 0x40, kRom + 0x44, "declared");
    // Register 0 is the index the load uses, and the bound holds at the entry address, so it must
    // be in place before the trace.
    if (c.seed_bound >= 0) f.set_seed_bound(kRom, 0, static_cast<uint32_t>(c.seed_bound));

    const std::string err = trace_reporting(f, kRom, kArm);
    char line[128];
    std::snprintf(line, sizeof line, "[jt] base=0x08000040 site=0x%08X MOVpc  %s\n", site, c.tail);
    EXPECT_EQ(err, line);
    EXPECT_EQ(f.counters().*c.counter, 1u);
    const bool accepted = std::string(c.tail).find("EMIT") != std::string::npos;
    EXPECT_EQ(f.trace_seeds().size(), accepted ? 2u : 0u);
    if (accepted) {
      ASSERT_EQ(f.jump_table_records().size(), 1u);
      EXPECT_EQ(f.jump_table_records()[0].count, 2u);
      EXPECT_EQ(f.jump_table_records()[0].bounded, c.compare || c.seed_bound >= 0);
    }
  }
}

TEST(FinderTables, ATableEndingAtItsFunctionsPrologueKeepsItsZeroEntries) {
  // Table {a, 0, b, 0} at 0x00, then the function: push {r4, lr};
  // sub r2, pc, #0x1C (r2 = 0x00); ldr r1, [r2, r0, lsl #2]; mov pc, r1.
  Image image;
  // The table fills 0x00 to 0x0F and the function starts at 0x10, which leaves room for 16 / 4 = 4
  // entries. The function's start is the limit that the code itself does not give, so a zero in
  // between does not end the table.
  image.arm(0, {kRom + 0x40, 0, kRom + 0x60, 0});
  image.arm(0x10, {0xE92D4010, 0xE24F201C, kLdrR1Table, kMovPcR1});
  arm_body(image, 0x40);
  arm_body(image, 0x60);
  const std::vector<uint8_t> bytes = image.bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);

  const std::string err = trace_reporting(f, kRom + 0x10, kArm);
  EXPECT_EQ(err, "[jt] base=0x08000000 site=0x0800001C MOVpc  bound=no   want=0 got=2 -> EMIT\n");
  ASSERT_EQ(f.jump_table_records().size(), 1u);
  // The report counts the 2 entries that are code, while the record keeps all 4 slots. In the
  // report bound=no concerns the index in the code; bounded here reflects the limit set by the
  // prologue.
  EXPECT_EQ(f.jump_table_records()[0].count, 4u);
  EXPECT_TRUE(f.jump_table_records()[0].bounded);
  ASSERT_EQ(f.data_ranges().size(), 1u);
  EXPECT_EQ(f.data_ranges()[0].end, kRom + 16);
  ASSERT_EQ(f.trace_seeds().size(), 2u);
  EXPECT_EQ(f.trace_seeds()[0].name, "autojt_08000000_00");
  EXPECT_EQ(f.trace_seeds()[0].address, kRom + 0x40);
  // The suffix is the slot in the table and not a running number, so the zero skipped at slot 1
  // makes this one 02.
  EXPECT_EQ(f.trace_seeds()[1].name, "autojt_08000000_02");
  EXPECT_EQ(f.trace_seeds()[1].address, kRom + 0x60);
}

TEST(FinderTables, ATableIsReadOnceWhicheverSiteReachesIt) {
  // Two dispatchers, at 0x00 and 0x10, both reach the table at 0x40.
  Image image;
  image.arm(0x00, {0xE28F2038, kLdrR1Table, kMovPcR1});
  // At 0x10 pc reads as 0x18, and 0x18 + 0x28 = 0x40, the same table the first dispatcher reaches
  // with 0x08 + 0x38.
  image.arm(0x10, {0xE28F2028, kLdrR1Table, kMovPcR1});
  image.arm(0x40, {kRom + 0x80, kRom + 0xA0});
  arm_body(image, 0x80);
  arm_body(image, 0xA0);
  const std::vector<uint8_t> bytes = image.bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);

  std::string err = trace_reporting(f, kRom, kArm);
  // The same finder traces the second site, which must add no report line and no record.
  err += trace_reporting(f, kRom + 0x10, kArm);
  EXPECT_EQ(err, "[jt] base=0x08000040 site=0x08000008 MOVpc  bound=no   want=0 got=2 -> EMIT\n");
  EXPECT_EQ(f.jump_table_records().size(), 1u);
  EXPECT_EQ(f.counters().relative_tables_detected, 2u) << "each site is still a dispatch";
}

TEST(FinderTables, ACallToABxVeneerJumpsThroughTheLoadedRegister) {
  // Thumb: ldr r2, =table; cmp r0, #1; bhi 0x10; lsls r0, r0, #2;
  // adds r0, r0, r2; ldr r1, [r0]; bl veneer; bx lr. The veneer at 0x18 is
  // "bx r1"; the table at 0x20 holds two Thumb addresses.
  const auto bl = thumb_bl(kRom + 0x0C, kRom + 0x18);
  Image image;
  image.thumb(0, {0x4A04, 0x2801, thumb_branch(kRom + 4, kRom + 0x10, 8), 0x0080, 0x1880, 0x6801, bl[0],
                  bl[1], 0x4770});
  image.arm(0x14, {kRom + 0x20});
  image.thumb(0x18, {0x4708});
  // Bit 0 selects Thumb. The seeds drop it from the address, giving 0x40 and 0x60, and carry the
  // state in their mode.
  image.arm(0x20, {kRom + 0x41, kRom + 0x61});
  thumb_body(image, 0x40);
  thumb_body(image, 0x60);
  const std::vector<uint8_t> bytes = image.bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);

  const std::string err = trace_reporting(f, kRom, kThumb);
  // The site is the bl at 0x0C and not the bx r1 at 0x18 that it reaches. cmp r0, #1 with bhi
  // leaves indices 0 and 1, so want is 2.
  EXPECT_EQ(err, "[jt] base=0x08000020 site=0x0800000C BX     bound=yes  want=2 got=2 -> EMIT\n");
  ASSERT_EQ(f.jump_table_records().size(), 1u);
  EXPECT_TRUE(f.jump_table_records()[0].via_bx);
  EXPECT_EQ(f.jump_table_records()[0].mode, kThumb);
  ASSERT_EQ(f.trace_seeds().size(), 2u);
  EXPECT_EQ(f.trace_seeds()[0].name, "autojt_08000020_00");
  EXPECT_EQ(f.trace_seeds()[0].address, kRom + 0x40);
  EXPECT_EQ(f.trace_seeds()[0].mode, kThumb);
  EXPECT_EQ(f.trace_seeds()[1].address, kRom + 0x60);
}

TEST(FinderTables, ACompareAndBranchBoundsTheIndexWhereTheBranchGoes) {
  struct Case {
    const char* what;
    std::vector<uint32_t> code;
    bool bound;
    uint8_t reg;
    uint32_t value;
  };
  const uint32_t target = kRom + 0x40;
  // bls keeps r0 at most 5 and bcc keeps r3 below 5, so the bounds are 5 and 4. No unsigned value
  // is below 0, so cmp #0 with bcc has no highest index to give. In the last row the mov changes
  // neither flags nor r0, yet no bound is recorded, because the compare must come right before the
  // branch.
  const Case cases[] = {
      {"cmp r0, #5; bls", {0xE3500005, arm_branch(kRom + 4, target, false, 9)}, true, 0, 5},
      {"cmp r3, #5; bcc", {0xE3530005, arm_branch(kRom + 4, target, false, 3)}, true, 3, 4},
      {"cmp r0, #0; bcc", {0xE3500000, arm_branch(kRom + 4, target, false, 3)}, false, 0, 0},
      {"cmp r0, #5; beq", {0xE3500005, arm_branch(kRom + 4, target, false, 0)}, false, 0, 0},
      {"cmp r0, #5; bhi bounds the fall-through",
       {0xE3500005, arm_branch(kRom + 4, target, false, 8)},
       false,
       0,
       0},
      {"an instruction between",
       {0xE3500005, 0xE3A01000, arm_branch(kRom + 8, target, false, 9)},
       false,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    for (size_t i = 0; i < c.code.size(); ++i) image.arm(4 * static_cast<uint32_t>(i), {c.code[i]});
    image.arm(4 * static_cast<uint32_t>(c.code.size()), {kBxLr});
    image.arm(0x40, {kBxLr});
    const std::vector<uint8_t> bytes = image.bytes();
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    f.discover_one(kRom, kArm, "", 0, false);
    auto it = f.seed_bounds().find(target);
    // Bounds are keyed by branch target, so the bhi row finds nothing here: its limit holds on the
    // path not taken.
    ASSERT_EQ(it != f.seed_bounds().end(), c.bound);
    if (c.bound) {
      EXPECT_EQ(it->second.reg, c.reg);
      EXPECT_EQ(it->second.bound, c.value);
    }
  }
}

TEST(FinderTables, ThumbRelativeTablesBecomeFurtherRunsAndResumePoints) {
  const std::vector<uint8_t> image = load_fixture("thumb_reltable");
  ScopedEnv env{{"KORVANE_NO_JT", nullptr}};

  {
    SCOPED_TRACE("detected from cmp, ldrb, lsl and add pc");
    FunctionFinder f(image.data(), image.size(), kRom);
    f.discover_one(kRom, kThumb, "", 0, false);
    ASSERT_EQ(f.functions().size(), 1u);
    const Function& fn = f.functions()[0];
    // The first run stops where the table begins. The cases behind the table stay part of this
    // function as blocks and do not become functions of their own.
    EXPECT_EQ(fn.end, kRom + 0x0C);
    EXPECT_EQ(fn.resume_points, (std::vector<uint32_t>{kRom + 0x10, kRom + 0x14, kRom + 0x18, kRom + 0x1C}));
    ASSERT_EQ(fn.blocks.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(fn.blocks[i].start, kRom + 0x10 + 4 * i);
      EXPECT_EQ(fn.blocks[i].end, kRom + 0x14 + 4 * i);
    }
    ASSERT_EQ(f.jump_table_records().size(), 1u);
    const FunctionFinder::JumpTableRecord& r = f.jump_table_records()[0];
    EXPECT_EQ(r.table, kRom + 0x0C);
    EXPECT_EQ(r.entry_size, 1u);
    EXPECT_EQ(r.count, 4u);
    // The add at 0x0A reads pc as 0x0E, the base the entries are measured from. Four one-byte
    // entries fill 0x0C to 0x0F, and the first case follows at 0x10.
    EXPECT_EQ(r.site, kRom + 0x0A);
    EXPECT_EQ(r.mode, kThumb);
    EXPECT_TRUE(r.bounded);
    ASSERT_EQ(f.data_ranges().size(), 1u);
    EXPECT_EQ(f.data_ranges()[0].start, kRom + 0x0C);
    EXPECT_EQ(f.data_ranges()[0].end, kRom + 0x10);
    EXPECT_EQ(f.data_ranges()[0].note, "auto Thumb relative jump_table");
    EXPECT_EQ(f.counters().table_targets, 4u);
  }
  {
    SCOPED_TRACE("an entry pointing into the table drops it");
    FunctionFinder f(image.data(), image.size(), kRom);
    f.discover_one(kRom + 0x40, kThumb, "", 0, false);
    ASSERT_EQ(f.functions().size(), 1u);
    // The function itself is still found; what goes is the whole table, with its resume points,
    // blocks, data range and record.
    EXPECT_TRUE(f.functions()[0].resume_points.empty());
    EXPECT_TRUE(f.functions()[0].blocks.empty());
    EXPECT_TRUE(f.data_ranges().empty());
    EXPECT_TRUE(f.jump_table_records().empty());
  }
  {
    SCOPED_TRACE("no bound: only a declared table is read");
    FunctionFinder f(image.data(), image.size(), kRom);
    f.discover_one(kRom + 0x80, kThumb, "", 0, false);
    EXPECT_TRUE(f.functions()[0].resume_points.empty());

    FunctionFinder declared(image.data(), image.size(), kRom);
    // The arguments are table address, entry size, count and base. Declared before the trace, they
    // supply the count of 3 that the code does not reveal.
    declared.add_thumb_relative_table(kRom + 0x88, 1, 3, kRom + 0x8A);
    declared.discover_one(kRom + 0x80, kThumb, "", 0, false);
    EXPECT_EQ(declared.functions()[0].resume_points,
              (std::vector<uint32_t>{kRom + 0x8C, kRom + 0x90, kRom + 0x94}));
    EXPECT_EQ(declared.functions()[0].blocks.size(), 3u);
    EXPECT_EQ(declared.data_ranges().size(), 1u) << "only the declaration's own range";
    EXPECT_TRUE(declared.jump_table_records().empty());
  }
}

TEST(FinderTables, KorvaneNoJtSwitchesDetectionOffEvenWhenSetEmpty) {
  {
    ScopedEnv env{{"KORVANE_NO_JT", nullptr}};
    EXPECT_TRUE(jump_table_detection_enabled());
  }
  // Presence counts, not the value. This setting lasts to the end of the test, so the three
  // finders below run with detection off.
  ScopedEnv env{{"KORVANE_NO_JT", ""}};
  EXPECT_FALSE(jump_table_detection_enabled());

  const std::vector<uint8_t> sw = load_fixture("switch6");
  FunctionFinder a(sw.data(), sw.size(), kRom);
  a.discover_one(kRom, kArm, "", 0, false);
  EXPECT_TRUE(a.jump_table_records().empty());
  EXPECT_TRUE(a.trace_seeds().empty());
  // Zero here differs from a rejection, where the table is still counted as detected.
  EXPECT_EQ(a.counters().relative_tables_detected, 0u);

  const std::vector<uint8_t> rel = load_fixture("thumb_reltable");
  FunctionFinder b(rel.data(), rel.size(), kRom);
  b.discover_one(kRom, kThumb, "", 0, false);
  EXPECT_TRUE(b.functions()[0].resume_points.empty());

  // A declared table is an input, not a detection: it still applies.
  FunctionFinder c(rel.data(), rel.size(), kRom);
  // The base 0x0E is the pc value that the add at 0x0A reads, so the declaration describes the
  // same table that detection would find.
  c.add_thumb_relative_table(kRom + 0x0C, 1, 4, kRom + 0x0E);
  c.discover_one(kRom, kThumb, "", 0, false);
  EXPECT_EQ(c.functions()[0].resume_points.size(), 4u);
}

TEST(FinderTables, KorvaneJtReportCountsAsOnWhenSetEmpty) {
  ScopedEnv env{{"KORVANE_JT_REPORT", ""}};
  EXPECT_TRUE(jt_report_enabled());
  // This guard sits inside the scope of the first and is destroyed before it, so the settings are
  // undone in reverse order.
  ScopedEnv unset{{"KORVANE_JT_REPORT", nullptr}};
  EXPECT_FALSE(jt_report_enabled());
}

}  // namespace
}  // namespace korvane::test
