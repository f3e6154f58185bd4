// Tracing one function: the extent of the sweep, the targets it notes, the
// seeds it proposes and the register facts behind computed targets.
#include <gtest/gtest.h>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "finder_test_support.h"

namespace korvane::test {
namespace {

// An expected seed, with its address as an offset from kRom, so a case row can be read against the
// fixture's layout. The checks add kRom before they compare.
struct SeedAt {
  uint32_t offset;
  CpuMode mode;
};

// The shapes of trace_cases.s, each traced on its own.
TEST(FinderTrace, EachShapeEndsWhereItsControlFlowSaysAndNotesItsTargets) {
  const std::vector<uint8_t> image = load_fixture("trace_cases");
  struct Case {
    const char* what;
    uint32_t offset;
    CpuMode mode;
    const char* name;
    // Offset just past the last instruction that belongs to the run. For the undefined case, the
    // words at 0x100 and 0x104 are kept and the bad one at 0x108 is left out.
    uint32_t end;
    // Targets in the function's own mode, including the address after a return that may fall
    // through: bxne lr at 0x004 ends the run at 0x008 and notes 0x008 as a callee.
    std::vector<uint32_t> callees;
    // Targets in the other mode, which come out as trace seeds and not as callees. Offset 0x300
    // shows both: the Thumb pop at 0x080 lists it as a callee, while the ARM shapes at 0x040 and
    // 0x0C0 seed it.
    std::vector<SeedAt> cross_mode;
    bool has_indirect;
  };
  const Case cases[] = {
      {"bxne lr mid-function", 0x000, kArm, "afunc_08000000", 0x008, {0x008}, {}, true},
      {"mov lr, pc; bx r3", 0x040, kArm, "afunc_08000040", 0x04C, {0x04C}, {{0x300, kThumb}}, true},
      {"push {r0, lr}; pop {r0, pc}", 0x080, kThumb, "tfunc_08000080", 0x088, {0x300}, {}, true},
      {"ldr pc with an odd literal", 0x0C0, kArm, "afunc_080000C0", 0x0C4, {}, {{0x300, kThumb}}, true},
      {"undefined third instruction", 0x100, kArm, "afunc_08000100", 0x108, {}, {}, false},
      {"branch as first instruction", 0x140, kArm, "afunc_08000140", 0x144, {0x100}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(image.data(), image.size(), kRom);
    // This flag governs literals that merely name code. The ldr pc case still gives its Thumb seed
    // with the flag off, because there the literal is the branch target itself.
    f.follow_ldr_pc_literals = false;
    // The empty name asks for a generated one (afunc_ or tfunc_ plus the address), the 0 means the
    // bytes sit at the entry address itself, and the final false makes the trace firm and not
    // tentative.
    f.discover_one(kRom + c.offset, c.mode, "", 0, false);
    ASSERT_EQ(f.functions().size(), 1u);
    const Function& fn = f.functions()[0];
    EXPECT_EQ(fn.entry, kRom + c.offset);
    EXPECT_EQ(fn.image_address, kRom + c.offset);
    EXPECT_EQ(fn.name, c.name);
    EXPECT_EQ(fn.end, kRom + c.end);
    EXPECT_EQ(fn.traced_end, fn.end);
    std::vector<uint32_t> callees;
    for (uint32_t t : c.callees) callees.push_back(kRom + t);
    EXPECT_EQ(fn.callees, callees);
    ASSERT_EQ(f.trace_seeds().size(), c.cross_mode.size());
    for (size_t i = 0; i < c.cross_mode.size(); ++i) {
      EXPECT_EQ(f.trace_seeds()[i].address, kRom + c.cross_mode[i].offset);
      EXPECT_EQ(f.trace_seeds()[i].mode, c.cross_mode[i].mode);
      // A target reached by a branch is certain, so its seed is firm. Seeds taken from plain
      // literals are tentative instead.
      EXPECT_FALSE(f.trace_seeds()[i].tentative);
    }
    EXPECT_EQ(fn.has_indirect, c.has_indirect);
    // Of the six shapes, the one at 0x100 alone is cut off by an undefined instruction. The others
    // end at a branch or return and must leave this counter at zero.
    EXPECT_EQ(f.counters().undefined_stops, c.offset == 0x100 ? 1u : 0u);
    EXPECT_TRUE(f.collisions().empty());
  }
}

TEST(FinderTrace, ARunStopsSilentlyAfter4096InstructionsOrAtTheImageEnd) {
  // One instruction more than the limit, so a sweep without the limit would end four bytes later
  // (two for Thumb) and fail the end check.
  Image arm;
  for (uint32_t i = 0; i < 4097; ++i) arm.arm(4 * i, {0xE1A00000});  // mov r0, r0
  Image thumb;
  for (uint32_t i = 0; i < 4097; ++i) thumb.thumb(2 * i, {0x46C0});  // mov r8, r8
  // Two ARM words and half of a third.
  const std::vector<uint8_t> cut = Image().arm(0, {0xE3A00001, 0xE3A00002}).thumb(8, {0x0003}).bytes();

  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    CpuMode mode;
    uint32_t end;
  };
  // The expected ends are 4096 * 4 = 0x4000 bytes for ARM and 4096 * 2 = 0x2000 for Thumb. The cut
  // image has 10 bytes, and a third ARM word would need 12, so that run ends at 8.
  const Case cases[] = {
      {"4,097 ARM no-ops", arm.bytes(), kArm, kRom + 4096 * 4},
      {"4,097 Thumb no-ops", thumb.bytes(), kThumb, kRom + 4096 * 2},
      {"image ends inside an instruction", cut, kArm, kRom + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(c.image.data(), c.image.size(), kRom);
    f.discover_one(kRom, c.mode, "", 0, false);
    ASSERT_EQ(f.functions().size(), 1u);
    EXPECT_EQ(f.functions()[0].end, c.end);
    // Running into the limit or the image end is no branch, so the address where the sweep stopped
    // must not turn up as a callee.
    EXPECT_TRUE(f.functions()[0].callees.empty());
    EXPECT_TRUE(f.collisions().empty());
  }
}

TEST(FinderTrace, LoopsAndCallsAreNotedWithoutEndingTheRun) {
  // ARM: mov r0, #3; subs r0, r0, #1; bne 4; bl 0x20; bx lr ... 0x20: bx lr
  const std::vector<uint8_t> arm =
      Image()
          .arm(0, {0xE3A00003, 0xE2500001, arm_branch(kRom + 8, kRom + 4, false, 1),
                   arm_branch(kRom + 12, kRom + 0x20, true), 0xE12FFF1E})
          .arm(0x20, {0xE12FFF1E})
          .bytes();
  FunctionFinder a(arm.data(), arm.size(), kRom);
  a.discover_one(kRom, kArm, "", 0, false);
  ASSERT_EQ(a.functions().size(), 1u);
  // Five words, 0x00 to 0x13: neither the conditional branch at 8 nor the call at 12 closes the
  // run. The unconditional bx lr at 0x10 does.
  EXPECT_EQ(a.functions()[0].end, kRom + 0x14);
  // The loop head at 4 is listed beside the called function at 0x20, although it lies inside the
  // run.
  EXPECT_EQ(a.functions()[0].callees, (std::vector<uint32_t>{kRom + 4, kRom + 0x20}));

  // Thumb: a BL pair to 0x40, then a first half with no second half.
  const auto bl = thumb_bl(kRom, kRom + 0x40);
  // 0xF000 at offset 4 is followed by mov r0, #1, so it forms no pair and must give no target. The
  // sweep carries on to bx lr at 8, which puts the end at 10.
  const std::vector<uint8_t> thumb =
      Image().thumb(0, {bl[0], bl[1], 0xF000, 0x2001, 0x4770}).thumb(0x40, {0x4770}).bytes();
  FunctionFinder t(thumb.data(), thumb.size(), kRom);
  t.discover_one(kRom, kThumb, "", 0, false);
  ASSERT_EQ(t.functions().size(), 1u);
  EXPECT_EQ(t.functions()[0].end, kRom + 10);
  EXPECT_EQ(t.functions()[0].callees, (std::vector<uint32_t>{kRom + 0x40}));
}

TEST(FinderTrace, ATentativeTraceThatMeetsDataLeavesNothingBehind) {
  // 0x240 loads literals and stores a handler into the interrupt vector
  // before it returns at 0x24C, which the data range covers.
  const std::vector<uint8_t> image = load_fixture("trace_cases");
  FunctionFinder f(image.data(), image.size(), kRom);
  f.add_data_range(kRom + 0x24C, kRom + 0x250, "data");

  // The final true makes the trace tentative. It has already passed the literals and the vector
  // store when it reaches the data, so everything gathered up to there has to be dropped, not just
  // the function.
  f.discover_one(kRom + 0x240, kArm, "", 0, true);
  EXPECT_TRUE(f.functions().empty());
  EXPECT_TRUE(f.collisions().empty());
  EXPECT_TRUE(f.trace_seeds().empty());
  EXPECT_TRUE(f.tentative_trace_seeds().empty());
  EXPECT_TRUE(f.callback_seeds().empty());

  // The entry is free to be traced again, now for real.
  f.discover_one(kRom + 0x240, kArm, "", 0, false);
  ASSERT_EQ(f.functions().size(), 1u);
  // A firm trace keeps the three words swept before the data and reports the collision, where the
  // tentative one vanished without a report.
  EXPECT_EQ(f.functions()[0].end, kRom + 0x24C);
  ASSERT_EQ(f.collisions().size(), 1u);
  const DataRangeCollision& c = f.collisions()[0];
  EXPECT_EQ(c.address, kRom + 0x24C);
  EXPECT_EQ(c.from, kRom + 0x240);
  EXPECT_EQ(c.name, "afunc_08000240");
  EXPECT_EQ(c.kind, "branch");
  EXPECT_EQ(c.range_note, "data");
}

TEST(FinderTrace, EntriesOutsideTheImageOrTracedBeforeAddNothing) {
  const std::vector<uint8_t> image = load_fixture("trace_cases");
  FunctionFinder f(image.data(), image.size(), kRom);
  // With no image address the entry itself is looked up in the image, and 0x03000000 lies outside
  // it. The second call names the address one past the last byte, where there is nothing to read.
  f.discover_one(0x03000000, kArm, "", 0, false);
  f.discover_one(0x03000000, kArm, "", kRom + static_cast<uint32_t>(image.size()), false);
  EXPECT_TRUE(f.functions().empty());

  // A RAM entry with an explicit image address reads its bytes there.
  f.discover_one(0x03000000, kArm, "", kRom + 0x100, false);
  ASSERT_EQ(f.functions().size(), 1u);
  EXPECT_EQ(f.functions()[0].name, "afunc_03000000");
  EXPECT_EQ(f.functions()[0].image_address, kRom + 0x100);
  // The end is counted in run addresses: the bytes come from 0x08000100, whose run is two words
  // long, so it is 0x03000000 + 8.
  EXPECT_EQ(f.functions()[0].end, 0x03000008u);

  // A different name does not make it a different function: the entry was traced before and is
  // skipped.
  f.discover_one(0x03000000, kArm, "again", kRom + 0x100, false);
  EXPECT_EQ(f.functions().size(), 1u);
}

TEST(FinderTrace, LiteralsThatNameCodeBecomeTentativeSeeds) {
  const std::vector<uint8_t> image = load_fixture("trace_cases");
  struct Case {
    const char* what;
    uint32_t offset;
    bool follow;
    // Literals examined, which can exceed the seeds they give. At 0x240 there are two literals, a
    // RAM address and an odd handler address, and the handler alone becomes a seed, with bit 0
    // cleared and the mode set to Thumb.
    uint64_t literals;
    std::vector<SeedAt> seeds;
  };
  const Case cases[] = {
      {"odd literal of a Thumb function", 0x200, true, 1, {{0x340, kThumb}}},
      {"the same with literals not followed", 0x200, false, 0, {}},
      {"even literal of Thumb code: no ARM prologue there", 0x180, true, 1, {}},
      {"RAM address and Thumb handler", 0x240, true, 2, {{0x340, kThumb}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(image.data(), image.size(), kRom);
    f.follow_ldr_pc_literals = c.follow;
    f.discover_one(kRom + c.offset, kArm, "", 0, false);
    EXPECT_EQ(f.counters().ldr_pc_literals, c.literals);
    EXPECT_EQ(f.counters().ldr_pc_seeds, c.seeds.size());
    ASSERT_EQ(f.tentative_trace_seeds().size(), c.seeds.size());
    for (size_t i = 0; i < c.seeds.size(); ++i) {
      EXPECT_EQ(f.tentative_trace_seeds()[i].address, kRom + c.seeds[i].offset);
      EXPECT_EQ(f.tentative_trace_seeds()[i].mode, c.seeds[i].mode);
      EXPECT_TRUE(f.tentative_trace_seeds()[i].tentative);
    }
  }
}

TEST(FinderTrace, AHandlerStoredIntoTheInterruptVectorIsSeededOnce) {
  const std::vector<uint8_t> image = load_fixture("trace_cases");
  FunctionFinder f(image.data(), image.size(), kRom);
  f.discover_one(kRom + 0x240, kArm, "", 0, false);
  // The handler at 0x340 is the one that the literal test above gets as a tentative seed. Storing
  // it into the vector proves that it is code, so this list holds it as a firm one.
  ASSERT_EQ(f.callback_seeds().size(), 1u);
  const FunctionSeed& s = f.callback_seeds()[0];
  EXPECT_EQ(s.address, kRom + 0x340);
  EXPECT_EQ(s.mode, kThumb);
  EXPECT_FALSE(s.tentative) << "the vector slot names a real handler";
  EXPECT_EQ(f.counters().callback_seeds, 1u);
  // The key joins address and mode, so the same handler can be recognised wherever its store is
  // met.
  EXPECT_TRUE(f.issued_callback_keys().count(function_key(kRom + 0x340, kThumb)));

  // The same store met again, in a RAM copy of the code, issues nothing new.
  f.add_code_copy(0x03000000, kRom + 0x240, 0x18, "copy");
  // The entry now needs no explicit image address, because the registered copy maps 0x03000000 to
  // its source at 0x08000240.
  f.discover_one(0x03000000, kArm, "", 0, false);
  EXPECT_EQ(f.functions().size(), 2u);
  EXPECT_EQ(f.callback_seeds().size(), 1u);
  EXPECT_EQ(f.counters().callback_seeds, 1u);
}

TEST(FinderTrace, MayClobberRegisterFollowsTheKindOfInstruction) {
  struct Case {
    const char* what;
    uint32_t encoding;
    bool thumb;
    // Bit r is set when register r may change. For ldr r1, [r2], #4 that is 0x0006: the loaded r1
    // and the written-back base r2.
    uint16_t mask;
  };
  // Calls and swi run code the decoder cannot see, so all sixteen bits are expected. Flag-only
  // instructions and bx give 0, and a store gives its base when it writes back.
  const Case cases[] = {
      {"bl", 0xEB000000, false, 0xFFFF},
      {"Thumb bl first half", 0xF000, true, 0xFFFF},
      {"cmp r0, #1", 0xE3500001, false, 0},
      {"bx r3", 0xE12FFF13, false, 0},
      {"mov r3, r4", 0xE1A03004, false, 1u << 3},
      {"ldr r1, [r2], #4", 0xE4921004, false, 1u << 1 | 1u << 2},
      {"str r1, [r2, #4]!", 0xE5A21004, false, 1u << 2},
      {"str r1, [r2, #4]", 0xE5821004, false, 0},
      {"ldmia r0!, {r1, r2}", 0xE8B00006, false, 1u << 0 | 1u << 1 | 1u << 2},
      {"stmdb sp!, {r4, lr}", 0xE92D4010, false, 1u << 13},
      {"umull r0, r1, r2, r3", 0xE0810392, false, 1u << 0 | 1u << 1},
      {"swi", 0xEF000000, false, 0xFFFF},
      {"msr cpsr_f, r0", 0xE128F000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const armv4t::Instr in = c.thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(c.encoding), 0)
                                     : armv4t::ArmDecoder::decode(c.encoding, 0);
    uint16_t mask = 0;
    // Asking for all sixteen registers catches a register reported by mistake as well as one that
    // was missed.
    for (uint8_t r = 0; r < 16; ++r) {
      if (may_clobber_register(in, r)) mask |= static_cast<uint16_t>(1u << r);
    }
    EXPECT_EQ(mask, c.mask);
  }
}

}  // namespace
}  // namespace korvane::test
