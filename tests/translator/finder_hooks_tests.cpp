// What the trace hands to callback discovery with the callback window left
// empty: record tables, RAM patch sites, literal and pc-relative function
// pointers and deferred call sites; and the refusal of a non-empty window.
#include <gtest/gtest.h>

#include <stdexcept>

#include "finder_test_support.h"

namespace korvane::test {
namespace {

// Traces small images and checks what the finder collects beside its function list: tentative
// callback seeds, RAM patch records and marked call sites. Inputs such as copies, data ranges,
// seeds and the window are set before tracing starts. discover_one follows a single entry and
// records the seeds it meets, while run goes on to trace them, as the first test shows with two
// finders. The last test sets a window and expects an unchanged function list.
TEST(FinderHooks, ARecordTableIndexedByALoadedByteSeedsTheHandlersItHolds) {
  ScopedEnv env{{"KORVANE_NO_JT", nullptr}};
  const std::vector<uint8_t> image = load_fixture("records");
  FunctionFinder f(image.data(), image.size(), kRom);
  f.discover_one(kRom, kArm, "", 0, false);
  ASSERT_EQ(f.callback_seeds().size(), 2u);
  EXPECT_EQ(f.callback_seeds()[0].address, kRom + 0x20);
  EXPECT_EQ(f.callback_seeds()[0].mode, kArm);
  EXPECT_EQ(f.callback_seeds()[1].address, kRom + 0x40);
  EXPECT_EQ(f.callback_seeds()[1].mode, kThumb);
  // The handlers are known just from pointer values in a table, so their seeds are tentative,
  // unlike those of an accepted switch table.
  for (const FunctionSeed& s : f.callback_seeds()) EXPECT_TRUE(s.tentative);
  EXPECT_EQ(f.counters().callback_seeds, 2u);
  EXPECT_TRUE(f.jump_table_records().empty()) << "records are not a jump table";

  // A fresh finder runs over the same image to show that tentative seeds are followed up: the ARM
  // handler at 0x20 and the Thumb one at 0x40 both become functions.
  FunctionFinder all(image.data(), image.size(), kRom);
  all.add_seed(FunctionSeed{kRom, kArm, "dispatch", 0, false, false});
  all.run(256);
  EXPECT_NE(find_function(all, kRom + 0x20, kArm), nullptr);
  EXPECT_NE(find_function(all, kRom + 0x40, kThumb), nullptr);
}

TEST(FinderHooks, RamPatchSitesAreRecordedForAStoreReplacementInReadableRam) {
  const std::vector<uint8_t> image = load_fixture("ram_patch");
  struct Case {
    const char* what;
    uint32_t offset;
    bool copy;
    bool recorded;
  };
  // The first and third rows trace the same code at offset 0, so the copy alone decides between
  // them: without it there is no word to read at the patched address. The second row has the copy
  // but patches in a load, which is not recorded.
  const Case cases[] = {
      {"store replacement over a declared copy", 0x000, true, true},
      {"load replacement", 0x040, true, false},
      {"RAM the image does not hold", 0x000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(image.data(), image.size(), kRom);
    if (c.copy) f.add_code_copy(0x03000100, kRom + 0x100, 8, "patched table");
    f.discover_one(kRom + c.offset, kArm, "", 0, false);
    ASSERT_EQ(f.ram_patch_records().size(), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    const FunctionFinder::RamPatchRecord& r = f.ram_patch_records()[0];
    EXPECT_EQ(r.patch_base, 0x03000100u);
    // The expected word encodes mov r0, #1 and the replacement str r1, [r2, #4], so the record
    // keeps both sides of the patch.
    EXPECT_EQ(r.expected_word, 0xE3A00001u);
    EXPECT_EQ(r.replacement_word, 0xE5821004u);
  }
}

TEST(FinderHooks, AnAddressOfAThumbPushLrFunctionBecomesOneCallbackSeed) {
  const std::vector<uint8_t> image = load_fixture("trace_cases");
  FunctionFinder f(image.data(), image.size(), kRom);
  f.discover_one(kRom + 0x180, kArm, "", 0, false);  // ldr r0, =0x08000300
  ASSERT_EQ(f.callback_seeds().size(), 1u);
  EXPECT_EQ(f.callback_seeds()[0].address, kRom + 0x300);
  EXPECT_EQ(f.callback_seeds()[0].mode, kThumb);
  EXPECT_TRUE(f.callback_seeds()[0].tentative);

  // The pc-relative add naming the same function, and the odd pointer,
  // change nothing: each key is issued once.
  f.discover_one(kRom + 0x1C0, kArm, "", 0, false);
  // Bit 0 marks Thumb in a pointer, so 0x08000301 reduces to address 0x08000300 in Thumb mode, the
  // key already issued.
  f.harvest_aot_reference(kRom + 0x301);
  EXPECT_EQ(f.callback_seeds().size(), 1u);
  EXPECT_EQ(f.counters().callback_seeds, 1u);

  // Code without a push {..., lr} is not proposed.
  f.harvest_aot_reference(kRom + 0x341);
  EXPECT_EQ(f.callback_seeds().size(), 1u);

  // The first finder could not show this, because the key had been issued there already; a new one
  // proves that the add alone yields the seed.
  FunctionFinder adr(image.data(), image.size(), kRom);
  adr.discover_one(kRom + 0x1C0, kArm, "", 0, false);  // add r0, pc, #...
  ASSERT_EQ(adr.callback_seeds().size(), 1u);
  EXPECT_EQ(adr.callback_seeds()[0].address, kRom + 0x300);
}

TEST(FinderHooks, AConstantMovedJustBeforeAForwardJumpMarksACallSite) {
  const uint16_t nop = 0x46C0;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    CpuMode mode;
    bool tentative_into_data;
    bool marked;
  };
  // movs r0, #3; b 0x08; movs r0, #4; bx lr; 0x08: bx lr
  const std::vector<uint8_t> forward =
      Image().thumb(0, {0x2003, thumb_branch(kRom + 2, kRom + 8), 0x2004, 0x4770, 0x4770}).bytes();
  // The branch sits at 0x50, 80 bytes after the start and past the limit of 64. Its target 0x58 is
  // still ahead, so direction is not what rules the mark out.
  Image far;
  far.thumb(0, {0x2003});
  for (uint32_t a = 2; a < 0x50; a += 2) far.thumb(a, {nop});
  far.thumb(0x50, {thumb_branch(kRom + 0x50, kRom + 0x58), nop, nop, nop, 0x4770});
  const Case cases[] = {
      {"forward jump", forward, kThumb, false, true},
      {"backward jump", Image().thumb(0, {0x2003, thumb_branch(kRom + 2, kRom)}).bytes(), kThumb, false,
       false},
      {"more than 64 bytes after the stretch began", far.bytes(), kThumb, false, false},
      {"tentative trace thrown away", forward, kThumb, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(c.image.data(), c.image.size(), kRom);
    // The range covers the branch target at 0x08, so the tentative trace runs into data and is
    // dropped together with its mark. The code is the same as in the first row.
    if (c.tentative_into_data) f.add_data_range(kRom + 8, kRom + 10, "data");
    f.discover_one(kRom, c.mode, "", 0, c.tentative_into_data);
    EXPECT_EQ(f.contextual_call_sites(), c.marked ? std::set<uint32_t>{kRom} : std::set<uint32_t>{});
  }
}

TEST(FinderHooks, AWindowOverCodeWithoutCallbacksFindsTheSameFunctions) {
  const std::vector<uint8_t> image = load_fixture("three_callees");
  const struct {
    const char* what;
    uint32_t start, end;
  } windows[] = {{"no window", 0, 0},
                 {"a window over the code", kRom, kRom + 0x100},
                 {"an inverted window", kRom + 0x100, kRom}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.what);
    FunctionFinder f(image.data(), image.size(), kRom);
    f.add_seed(FunctionSeed{kRom, kArm, "", 0, false, false});
    f.callback_window_start = w.start;
    f.callback_window_end = w.end;
    f.run(256);
    // The entries are compared in order, and the zero below shows that even a window over the code
    // proposed no callback.
    EXPECT_EQ(entries(f), (std::vector<uint32_t>{kRom, kRom + 0x14, kRom + 0x1C, kRom + 0x24}));
    EXPECT_EQ(f.counters().callback_seeds, 0u);
  }
}

}  // namespace
}  // namespace korvane::test
