// Callback discovery: the effects of a call on its caller, the RAM store
// roots, the harvesters of stored and literal pointers and of pointer
// tables, and the contextual analysis of callees from known arguments. The
// guest code is assembled from tests/fixtures/callbacks/.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "finder_test_support.h"

namespace korvane {
namespace {

using test::kArm;
using test::kRom;
using test::kThumb;

// Reads a whole fixture into memory. A missing or empty file fails the expectation without
// stopping the test, so the caller carries on with an empty image and further failures may follow
// from that first one.
std::vector<uint8_t> load_callbacks(const std::string& name) {
  const std::string path = std::string(KORVANE_FIXTURES_DIR) + "/callbacks/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line could be
  // parsed as the declaration of a function named bytes.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << "fixture " << path << " is missing or empty";
  return bytes;
}

// A finder over a fixture with the callback window over its first 4 KiB.
struct WindowFinder {
  // The finder is given only a pointer and a size, so each test keeps the image vector alive for
  // as long as it uses the finder. With window false, both bounds keep the values FunctionFinder
  // gives them, which the tests use as the state of having no window.
  explicit WindowFinder(const std::vector<uint8_t>& image, bool window = true)
      : f(image.data(), image.size(), kRom) {
    if (window) {
      f.callback_window_start = kRom;
      f.callback_window_end = kRom + 0x1000;
    }
  }
  // Gathers the callback seeds into a set, so expectations depend neither on the order of issue
  // nor on repeats. Since a repeated seed would vanish here, tests that care about duplicates also
  // check the counters. Each seed must be tentative as well.
  std::set<std::pair<uint32_t, CpuMode>> seeds() const {
    std::set<std::pair<uint32_t, CpuMode>> out;
    for (const FunctionSeed& s : f.callback_seeds()) {
      EXPECT_TRUE(s.tentative) << std::hex << s.address;
      out.insert({s.address, s.mode});
    }
    return out;
  }
  FunctionFinder f;
};

using Seeds = std::set<std::pair<uint32_t, CpuMode>>;

TEST(FinderCallEffects, EachFunctionShapeGivesItsEffects) {
  const std::vector<uint8_t> image = load_callbacks("effects");
  struct Case {
    const char* what;
    uint32_t offset;
    CpuMode mode;
    // An empty {} in the table stands for a default ThumbCallEffects, the answer expected wherever
    // no effects can be given, such as recursion or a bad entry.
    FunctionFinder::ThumbCallEffects want;
  };
  // Bit n of the preserved mask stands for Rn, and 0x7FFF has bits 0 to 14 set. Returning through
  // r0 clears bit 0, giving 0x7FFE. With two returns a register must survive on both, so the masks
  // are intersected: 0x7FF9 lacks bits 1 and 2. The store at 0x080 loses no register, so only the
  // separate stack flag tells it from a harmless function. Offset 0x202 is a valid halfword
  // address but not a multiple of 4, which ARM code needs.
  const Case cases[] = {
      {"push {r4-r7, lr} ... pop {r4-r7, pc}", 0x000, kThumb, {true, 0x7FFE, false}},
      {"push {lr}; pop {r0}; bx r0 returns through r0", 0x040, kThumb, {true, 0x7FFE, false}},
      {"str r0, [sp, #4] writes the caller's frame", 0x080, kThumb, {true, 0x7FFF, true}},
      {"the same store below a lowered sp does not", 0x0C0, kThumb, {true, 0x7FFF, false}},
      {"a function that calls itself", 0x100, kThumb, {}},
      {"the caller of a function that calls itself", 0x140, kThumb, {}},
      {"two returns: the masks of both", 0x180, kThumb, {true, 0x7FF9, false}},
      {"an endless loop never returns", 0x1C0, kThumb, {}},
      {"bx pc continues in ARM state", 0x200, kThumb, {true, 0x7FF7, false}},
      {"an ARM entry that is not word aligned", 0x202, kArm, {}},
      {"an entry outside the image", 0x10000, kThumb, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new finder for each case keeps anything learned about one function from affecting the
    // next.
    WindowFinder w(image);
    const FunctionFinder::ThumbCallEffects e = w.f.thumb_call_effects(kRom + c.offset, c.mode, 0);
    EXPECT_EQ(e.ok, c.want.ok);
    EXPECT_EQ(e.preserved, c.want.preserved) << std::hex << e.preserved;
    EXPECT_EQ(e.writes_caller_stack, c.want.writes_caller_stack);
  }
  // Only a function that keeps R4-R11 and SP and leaves the caller's frame
  // alone counts as a well-behaved handler.
  WindowFinder w(image);
  // The first function loses only R0, which a handler may change. The second keeps every register
  // in its mask but writes the caller's frame, and the third has no known effects because its
  // callee is recursive, so both are refused.
  EXPECT_TRUE(w.f.well_behaved(kRom + 0x000));
  EXPECT_FALSE(w.f.well_behaved(kRom + 0x080));
  EXPECT_FALSE(w.f.well_behaved(kRom + 0x140));
}

TEST(FinderCallEffects, StoreRootsNameTheRamAddressTheLiteralLoaded) {
  const std::vector<uint8_t> image = load_callbacks("effects");
  WindowFinder w(image);
  // The function is named by its even address, not by a Thumb pointer with bit 0 set; the odd
  // address 0x241 for the same place gives no roots.
  EXPECT_EQ(w.f.thumb_ram_store_roots(kRom + 0x240), std::vector<uint32_t>{0x03001000});
  EXPECT_TRUE(w.f.thumb_ram_store_roots(kRom + 0x280).empty()) << "a cartridge address is no RAM object";
  EXPECT_TRUE(w.f.thumb_ram_store_roots(kRom + 0x241).empty()) << "odd address";
  // The same function gave a root above, so the absent window is the only reason for the empty
  // result.
  WindowFinder off(image, false);
  EXPECT_TRUE(off.f.thumb_ram_store_roots(kRom + 0x240).empty()) << "outside the window";
}

TEST(FinderCallbacks, OnlyShortLeavesThatReturnOnEveryPathAreCallbackLeaves) {
  const std::vector<uint8_t> image = load_callbacks("harvest");
  // The two branch cases mark the boundary: a forward branch can still reach a return on every
  // path and is accepted, while a backward one could loop and is refused. Offsets are even
  // function addresses, without the Thumb bit.
  const struct {
    const char* what;
    uint32_t offset;
    bool leaf;
  } cases[] = {
      {"movs r0, #1; bx lr", 0x000, true},
      {"push {lr} at the start", 0x020, false},
      {"a call", 0x040, false},
      {"a backward branch", 0x060, false},
      {"mov r8, r0", 0x080, false},
      {"a forward branch around a store", 0x0A0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowFinder w(image);
    EXPECT_EQ(w.f.is_thumb_callback_leaf(kRom + c.offset), c.leaf);
  }
  WindowFinder off(image, false);
  EXPECT_FALSE(off.f.is_thumb_callback_leaf(kRom)) << "no leaf without a window";
}

TEST(FinderCallbacks, StoredValuesBecomeSeedsOnlyInsideTheWindow) {
  const std::vector<uint8_t> image = load_callbacks("harvest");
  WindowFinder w(image);
  // Stored values are given as they would sit in memory, with bit 0 marking Thumb. The seed drops
  // that bit: 0x101 becomes address 0x100 in Thumb mode.
  w.f.harvest_stored_callback(kRom + 0x101);  // a Thumb function start
  w.f.harvest_stored_callback(kRom + 0x001);  // a callback leaf
  w.f.harvest_stored_callback(kRom + 0x081);  // neither
  w.f.harvest_stored_callback(kRom + 0x100);  // even: no Thumb pointer
  w.f.harvest_stored_callback(kRom + 0x101);  // again: nothing new
  EXPECT_EQ(w.seeds(), (Seeds{{kRom + 0x100, kThumb}, {kRom + 0x000, kThumb}}));
  // Five calls give two seeds. The set above would hide a second issue of 0x100, so the counter is
  // what proves that the repeated pointer was ignored.
  EXPECT_EQ(w.f.counters().callback_seeds, 2u);

  WindowFinder off(image, false);
  off.f.harvest_stored_callback(kRom + 0x101);
  EXPECT_TRUE(off.seeds().empty());
}

TEST(FinderCallbacks, LiteralsPointingAtTablesIssueTheirEntriesInTheDecidedModes) {
  const std::vector<uint8_t> image = load_callbacks("harvest");
  struct Case {
    const char* what;
    // The address of the table itself, as a literal in code would hold it, not the address of a
    // function.
    uint32_t literal;
    Seeds want;
    uint64_t tables;
  };
  // The mode is settled for a table as a whole. Odd words make Thumb entries, while words that are
  // multiples of 4 can be ARM entries. A first word that is even but not a multiple of 4 fits
  // neither. In the mixed table the valid ARM entries are dropped too, since one entry of the
  // other kind rejects the table.
  const Case cases[] = {
      {"three odd words naming Thumb functions",
       kRom + 0x200,
       {{kRom + 0x100, kThumb}, {kRom + 0x140, kThumb}, {kRom + 0x180, kThumb}},
       1},
      {"a first word even but not a multiple of 4", kRom + 0x220, {}, 0},
      {"four ARM functions with prologues",
       kRom + 0x240,
       {{kRom + 0x300, kArm}, {kRom + 0x340, kArm}, {kRom + 0x380, kArm}, {kRom + 0x3C0, kArm}},
       1},
      {"ARM functions mixed with a Thumb function start", kRom + 0x260, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowFinder w(image);
    w.f.harvest_aot_reference(c.literal);
    EXPECT_EQ(w.seeds(), c.want);
    EXPECT_EQ(w.f.counters().tables_harvested, c.tables);
    // Every function in the accepted tables has a prologue, so this counter equals the number of
    // expected seeds, and it is zero for a rejected table.
    EXPECT_EQ(w.f.counters().table_seeds_with_prologue, c.want.size());
    EXPECT_EQ(w.f.counters().callback_seeds, 0u) << "table seeds have counters of their own";
  }
}

TEST(FinderCallbacks, WithoutAWindowALiteralSeedsOnlyTheThumbFunctionItNames) {
  const std::vector<uint8_t> image = load_callbacks("harvest");
  WindowFinder off(image, false);
  off.f.harvest_aot_reference(kRom + 0x141);
  // The same literal again must leave both the seeds and the count of 1 below unchanged.
  off.f.harvest_aot_reference(kRom + 0x141);
  off.f.harvest_aot_reference(kRom + 0x200);  // a table, but no window to read it in
  off.f.harvest_aot_reference(kRom + 0x001);  // a leaf without a prologue
  EXPECT_EQ(off.seeds(), (Seeds{{kRom + 0x140, kThumb}}));
  // A function named directly by a literal counts as a callback seed, unlike the entries of a
  // harvested table, which leave this counter at zero.
  EXPECT_EQ(off.f.counters().callback_seeds, 1u);
  EXPECT_EQ(off.f.counters().tables_harvested, 0u);
}

TEST(FinderContext, KnownArgumentsRevealTheHandlersACalleeRegistersOrCalls) {
  const std::vector<uint8_t> image = load_callbacks("context");
  using Flow = FunctionFinder::CallbackFlow;
  struct Case {
    const char* what;
    uint32_t callee;
    // Bit n says that values[n] is the known content of Rn: 0x1 is r0, 0x2 is r1 and 0x8 is r3.
    // The other values are only filler, so a zero there does not mean that the register holds
    // zero.
    uint8_t mask;
    std::array<uint32_t, 4> values;
    Seeds want;
  };
  // With r1 = 3 and r0 unknown, r0 & r1 can be anything from 0 to 3, so four table entries are
  // followed; with r1 = 1 only 0 and 1 remain. The compare cases need the exact set: r0 = 5 must
  // give 0x300 alone and r0 = 4 must give 0x340 alone, so following both sides of a decided branch
  // would fail. In the second case the value is 0x303, an odd pointer whose target 0x302 is no
  // function.
  const Case cases[] = {
      {"str r0, [r1] with r0 a Thumb function",
       0x000,
       0x1,
       {kRom + 0x301, 0, 0, 0},
       {{kRom + 0x300, kThumb}}},
      {"str r0, [r1] with r0 no function", 0x000, 0x1, {kRom + 0x302 + 1, 0, 0, 0}, {}},
      {"a bx r3 veneer with r3 known", 0x060, 0x8, {0, 0, 0, kRom + 0x381}, {{kRom + 0x380, kThumb}}},
      {"a bx r3 veneer with r3 unknown", 0x060, 0x1, {7, 0, 0, 0}, {}},
      {"a table entry called through the veneer, and the entry before it",
       0x080,
       0x1,
       {1, 0, 0, 0},
       {{kRom + 0x340, kThumb}, {kRom + 0x300, kThumb}}},
      {"ands r0, r1 with r1 = 3 follows 3, 2, 1 and 0",
       0x0C0,
       0x2,
       {0, 3, 0, 0},
       {{kRom + 0x300, kThumb}, {kRom + 0x340, kThumb}, {kRom + 0x380, kThumb}, {kRom + 0x3C0, kThumb}}},
      {"ands r0, r1 with r1 = 1 follows 1 and 0",
       0x0C0,
       0x2,
       {0, 1, 0, 0},
       {{kRom + 0x300, kThumb}, {kRom + 0x340, kThumb}}},
      {"cmp r0, #5 with r0 = 5 takes the branch", 0x100, 0x1, {5, 0, 0, 0}, {{kRom + 0x300, kThumb}}},
      {"cmp r0, #5 with r0 = 4 falls through", 0x100, 0x1, {4, 0, 0, 0}, {{kRom + 0x340, kThumb}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowFinder w(image);
    w.f.harvest_contextual_callbacks(kRom + c.callee, c.mask, c.values, 0, false, Flow::CallSite);
    EXPECT_EQ(w.seeds(), c.want);
  }

  // Nothing happens without a window.
  WindowFinder off(image, false);
  // These are the arguments of the first case, which gives a seed when a window is set.
  off.f.harvest_contextual_callbacks(kRom, 0x1, {kRom + 0x301, 0, 0, 0}, 0, false, Flow::CallSite);
  EXPECT_TRUE(off.seeds().empty());
}

TEST(FinderContext, ABranchContextRunsWithNothingKnown) {
  const std::vector<uint8_t> image = load_callbacks("context");
  WindowFinder w(image);
  // Nothing known: cmp r0, #5 decides nothing, so both stores are seen.
  w.f.harvest_contextual_callbacks(kRom + 0x100, 0, {0, 0, 0, 0}, 0, true,
                                   FunctionFinder::CallbackFlow::CallSite);
  EXPECT_EQ(w.seeds(), (Seeds{{kRom + 0x300, kThumb}, {kRom + 0x340, kThumb}}));
  // Without the branch-context flag an empty mask has nothing to start from.
  WindowFinder plain(image);
  plain.f.harvest_contextual_callbacks(kRom + 0x100, 0, {0, 0, 0, 0}, 0, false,
                                       FunctionFinder::CallbackFlow::CallSite);
  EXPECT_TRUE(plain.seeds().empty());
}

TEST(FinderContext, AnExhaustedContextBudgetIsReportedOnceAndSkipsFurtherContexts) {
  const std::vector<uint8_t> image = load_callbacks("context");
  WindowFinder w(image);
  // Capturing starts before the first context and ends only after the last, so the text compared
  // below covers the other flow as well.
  testing::internal::CaptureStderr();
  // Distinct contexts of a callee that stores nothing: only the budget fills.
  for (uint32_t v = 0; v < 262144 + 2; ++v)
    w.f.harvest_contextual_callbacks(kRom + 0x040, 0x1, {v, 0, 0, 0}, 0, false,
                                     FunctionFinder::CallbackFlow::CallSite);
  // The budget is per flow: the next flow still runs.
  w.f.harvest_contextual_callbacks(kRom, 0x1, {kRom + 0x301, 0, 0, 0}, 0, false,
                                   FunctionFinder::CallbackFlow::ByteDomainCallSite);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
      "[finder] callback call-site analysis budget exhausted; additional contexts remain unexamined\n";
  // The whole captured text must match, so a second report or any other output on stderr fails the
  // test.
  EXPECT_EQ(err, line);
  EXPECT_EQ(w.seeds(), (Seeds{{kRom + 0x300, kThumb}}));
}

// ---------------------------------------------------------------------------
// Referenced callback tables, over hand-made images.

// A Thumb function with a prologue: push {r4, lr} ... pop {r4, pc}.
void thumb_function(test::Image& img, uint32_t offset) {
  // Six halfwords take 12 bytes, so functions placed 0x40 apart do not overlap.
  img.thumb(offset, {0xB510, 0x2400, 0x3001, 0x2102, 0x2203, 0xBD10});
}
// A RAM leaf that stores into the IWRAM object 0x03000100: ldr r0, [pc, #4];
// str r1, [r0]; bx lr; with its literal.
constexpr uint32_t kLeafSlot = 0x03000100;
void ram_leaf(test::Image& img, uint32_t offset) {
  // The load reads its literal relative to the instruction address plus 4. For a leaf at 0x200
  // that is 0x204 + 4 = 0x208, where the next line puts the word; the final zero halfword pads the
  // code to those 8 bytes. The leaf must start on a multiple of 4 for this to hold.
  img.thumb(offset, {0x4801, 0x6001, 0x4770, 0x0000});
  img.arm(offset + 8, {kLeafSlot});
}

// Where a table lies decides how much evidence it needs. The window ends at 0x800, so a table at
// 0x1000 is outside it and one at 0x600 is inside, where words could as well be code.
TEST(FinderCallbackTables, PointerTablesAreAcceptedByTheirPlaceAndEntries) {
  constexpr uint32_t kWindowEnd = kRom + 0x800;
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // offset, word
    bool leaf_at_0x200 = false;
    bool data_over_0x600 = false;
    Seeds want;
    uint64_t tables;
  };
  // Bit 0 is set in all four, so they are Thumb pointers to the functions at 0x100, 0x140, 0x180
  // and 0x1C0.
  const uint32_t f0 = kRom + 0x101, f1 = kRom + 0x141, f2 = kRom + 0x181, f3 = kRom + 0x1C1;
  // The word at 0x400 is the reference that leads to a table. Two entries suffice outside the
  // window, but the same two at 0x600 are refused unless that range is declared as data. Inside,
  // four distinct entries pass, while f0, f1, f2, f0 gives nothing at all. In the leaf case the
  // pair at 0x420 is not counted as a table, yet it yields 0x140 because the leaf beside it is
  // already known from the table at 0x1000. In the last case both tables count, but their shared
  // functions are issued once.
  const Case cases[] = {
      {"two function starts in a table outside the window",
       {{0x400, kRom + 0x1000}, {0x1000, f0}, {0x1004, f1}},
       false,
       false,
       {{kRom + 0x100, kThumb}, {kRom + 0x140, kThumb}},
       1},
      {"four distinct function starts in a table inside the window",
       {{0x400, kRom + 0x600}, {0x600, f0}, {0x604, f1}, {0x608, f2}, {0x60C, f3}},
       false,
       false,
       {{kRom + 0x100, kThumb}, {kRom + 0x140, kThumb}, {kRom + 0x180, kThumb}, {kRom + 0x1C0, kThumb}},
       1},
      {"inside the window, a repeated entry",
       {{0x400, kRom + 0x600}, {0x600, f0}, {0x604, f1}, {0x608, f2}, {0x60C, f0}},
       false,
       false,
       {},
       0},
      {"inside the window, two entries only",
       {{0x400, kRom + 0x600}, {0x600, f0}, {0x604, f1}},
       false,
       false,
       {},
       0},
      {"two entries inside big data",
       {{0x400, kRom + 0x600}, {0x600, f0}, {0x604, f1}},
       false,
       true,
       {{kRom + 0x100, kThumb}, {kRom + 0x140, kThumb}},
       1},
      {"a RAM leaf and a function, then the leaf beside another function",
       {{0x400, kRom + 0x1000}, {0x1000, kRom + 0x201}, {0x1004, f0}, {0x420, kRom + 0x201}, {0x424, f1}},
       true,
       false,
       {{kRom + 0x200, kThumb}, {kRom + 0x100, kThumb}, {kRom + 0x140, kThumb}},
       1},
      {"one address in two tables",
       {{0x400, kRom + 0x1000},
        {0x404, kRom + 0x1008},
        {0x1000, f0},
        {0x1004, f1},
        {0x1008, f1},
        {0x100C, f0}},
       false,
       false,
       {{kRom + 0x100, kThumb}, {kRom + 0x140, kThumb}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Image img;
    // The size reaches past the window's end at 0x800, leaving room for the tables at 0x1000 and
    // 0x1008.
    img.size(0x1100);
    for (uint32_t off : {0x100u, 0x140u, 0x180u, 0x1C0u}) thumb_function(img, off);
    if (c.leaf_at_0x200) ram_leaf(img, 0x200);
    for (const auto& [offset, word] : c.words) img.arm(offset, {word});
    const std::vector<uint8_t>& image = img.bytes();

    FunctionFinder f(image.data(), image.size(), kRom);
    f.callback_window_start = kRom;
    f.callback_window_end = kWindowEnd;
    // The range has to be known before collecting, since it changes how the table at 0x600 is
    // judged.
    if (c.data_over_0x600) f.add_data_range(kRom + 0x600, kRom + 0x700, "big data");
    const std::vector<FunctionSeed> seeds = f.collect_referenced_callback_seeds();
    Seeds got;
    for (const FunctionSeed& s : seeds) {
      EXPECT_TRUE(s.tentative);
      got.insert({s.address, s.mode});
    }
    EXPECT_EQ(got.size(), seeds.size()) << "each address is issued once";
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(f.counters().callback_tables, c.tables);
    EXPECT_EQ(f.counters().callback_seeds, seeds.size());

    // The same image in a new finder whose window was never set, so even the tables accepted above
    // must give nothing.
    FunctionFinder off(image.data(), image.size(), kRom);
    EXPECT_TRUE(off.collect_referenced_callback_seeds().empty()) << "nothing without a window";
    EXPECT_EQ(off.counters().callback_tables, 0u);
  }
}

// ---------------------------------------------------------------------------
// Copy loops and relative calls, seen by the trace.

TEST(FinderCopyLoops, ALoopCopyingThumbPointersToRamSeedsThem) {
  const std::vector<uint8_t> image = load_callbacks("copyloop");
  // The trace knows the first word the loop loads and stores, so the
  // stored-pointer rule proposes it whatever the loop; only the loop's own
  // run reaches the second word, and counts a table.
  const Seeds first_only{{kRom + 0x100, kThumb}};
  const struct {
    const char* what;
    uint32_t offset;
    Seeds want;
    uint64_t tables;
  } cases[] = {
      {"two pointers copied to IWRAM", 0x000, {{kRom + 0x100, kThumb}, {kRom + 0x140, kThumb}}, 1},
      {"a three-instruction loop without a compare", 0x040, first_only, 0},
      {"a copy that reaches the interrupt vector slot", 0x080, first_only, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowFinder w(image);
    // Only this one function is traced, without running the worklist, so the seeds seen afterwards
    // come from the loop itself and not from functions found later.
    w.f.discover_one(kRom + c.offset, kThumb, "", 0, false);
    EXPECT_EQ(w.seeds(), c.want);
    EXPECT_EQ(w.f.counters().callback_tables, c.tables);
  }
  // This is the loop that seeds two functions above. Without a window even its first pointer is
  // not proposed, so the stored-pointer rule is off too.
  WindowFinder off(image, false);
  off.f.discover_one(kRom, kThumb, "", 0, false);
  EXPECT_TRUE(off.seeds().empty()) << "copy loops are read only inside a window";
}

TEST(FinderCopyLoops, CallsThroughATableOfSelfRelativeOffsetsFindTheHandlers) {
  const std::vector<uint8_t> image = load_callbacks("relative");
  // Both passes use the same image and the same starting seed, so the window alone decides whether
  // the offsets are recorded and the two handlers are found.
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "no window");
    WindowFinder w(image, window);
    w.f.add_seed(FunctionSeed{kRom, kThumb, "", 0, false, false});
    w.f.run(256);
    EXPECT_EQ(w.f.relative_call_offsets(), window ? (std::set<uint32_t>{0, 4}) : std::set<uint32_t>{});
    EXPECT_EQ(test::find_function(w.f, kRom + 0x100, kThumb) != nullptr, window);
    EXPECT_EQ(test::find_function(w.f, kRom + 0x140, kThumb) != nullptr, window);
  }
  // A table whose first entry is no function is no table of handlers, even
  // when a later entry names one.
  WindowFinder w(image);
  w.f.add_seed(FunctionSeed{kRom + 0x080, kThumb, "", 0, false, false});
  w.f.run(256);
  // The call's offsets are recorded here as well, so it was recognised as a relative call; what
  // stops the search is the table's first entry.
  EXPECT_EQ(w.f.relative_call_offsets(), (std::set<uint32_t>{0, 4}));
  EXPECT_EQ(test::find_function(w.f, kRom + 0x1C0, kThumb), nullptr);
}

// Phase 2 of the image scan: a pointer to a leaf that stores into the same
// RAM object as an accepted table's entry is adopted once the worklist runs
// dry, unless it was a seed already.
TEST(FinderCallbackTables, ALeafSharingARamObjectWithATableEntryIsAdoptedLate) {
  test::Image img;
  // Both functions built below load the same base, 0x03000200. The leaf stores at base + 4 =
  // 0x03000204, so the match rests on the RAM object and not on an identical store address.
  img.size(0x1100);
  // 0x100: push {r4, lr}; ldr r3, =0x03000200; str r0, [r3]; pop {r4, pc}
  img.thumb(0x100, {0xB510, 0x4B01, 0x6018, 0xBD10}).arm(0x108, {0x03000200});
  thumb_function(img, 0x140);
  // 0x300: ldr r3, =0x03000200; str r1, [r3, #4]; bx lr
  img.thumb(0x300, {0x4B01, 0x6059, 0x4770, 0x0000}).arm(0x308, {0x03000200});
  // The word at 0x400 leads to the table at 0x1000, outside the window, where two entries are
  // enough. The word at 0x420 is a lone pointer to the leaf, which is no table and has no known
  // leaf beside it to confirm it.
  img.arm(0x400, {kRom + 0x1000}).arm(0x420, {kRom + 0x301});
  img.arm(0x1000, {kRom + 0x101, kRom + 0x141});
  const std::vector<uint8_t>& image = img.bytes();

  for (const bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "the leaf is a seed" : "the leaf is no seed");
    FunctionFinder f(image.data(), image.size(), kRom);
    f.callback_window_start = kRom;
    f.callback_window_end = kRom + 0x800;
    // One of the table's two functions is a seed from the start, so the table adds only 0x100 to
    // the callback count. Adopting the leaf raises it to 2; when the leaf was seeded too, it stays
    // at 1.
    f.add_seed(FunctionSeed{kRom + 0x140, kThumb, "", 0, false, false});
    if (seeded) f.add_seed(FunctionSeed{kRom + 0x300, kThumb, "", 0, false, false});
    f.run(256);
    EXPECT_NE(test::find_function(f, kRom + 0x100, kThumb), nullptr) << "the table's new entry";
    // The leaf is found in both passes, so this check cannot tell adoption from seeding; the
    // callback count below does.
    EXPECT_NE(test::find_function(f, kRom + 0x300, kThumb), nullptr);
    EXPECT_EQ(f.counters().callback_tables, 1u);
    // The table's entry, and the adopted leaf unless it was seeded.
    EXPECT_EQ(f.counters().callback_seeds, seeded ? 1u : 2u);
  }
}

}  // namespace
}  // namespace korvane
