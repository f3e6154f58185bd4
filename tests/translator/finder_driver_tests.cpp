// The discovery driver: the worklist over the seeds, the budget, and the
// post-pass (exclusions, order, end clamping, folding, resume points).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "finder_test_support.h"

namespace korvane::test {
namespace {

// Runs discovery from seeds to finished function list and checks what comes out. A test adds
// copies, data ranges, exclusions and seeds, sets any options, calls run once with a budget, and
// then reads the functions, counters and collisions. Functions come back sorted by entry, which is
// why many checks index them by position. The post-pass that clamps ends and folds inner entries
// is also compared, on random layouts, with a plain pairwise version of the same rules, fed from
// functions traced one at a time.
constexpr uint32_t kBxLr = 0xE12FFF1E;
constexpr uint32_t kMovR0_1 = 0xE3A00001;

TEST(FinderDriver, OneSeedYieldsItsCalleesSortedByEntryWhateverTheBudget) {
  const std::vector<uint8_t> image = load_fixture("three_callees");
  // A budget of 1 is smaller than the four functions expected, so the second round shows that
  // callees of an initial seed are not charged against it.
  for (uint64_t budget : {uint64_t{256}, uint64_t{1}}) {
    SCOPED_TRACE(budget);
    FunctionFinder f(image.data(), image.size(), kRom);
    f.add_seed(FunctionSeed{kRom, kArm, "main", 0, false, false});
    f.run(budget);
    // Everything an initial seed reaches is traced, budget or not.
    EXPECT_EQ(entries(f), (std::vector<uint32_t>{kRom, kRom + 0x14, kRom + 0x1C, kRom + 0x24}));
    EXPECT_EQ(f.functions()[0].name, "main");
    // Callees keep an order of their own, here 0x24, 0x14, 0x1C, whereas the function list is
    // sorted by entry.
    EXPECT_EQ(f.functions()[0].callees, (std::vector<uint32_t>{kRom + 0x24, kRom + 0x14, kRom + 0x1C}));
    // A function without a seed name gets one made from its entry address; the prefix here is the
    // one for ARM.
    EXPECT_EQ(f.functions()[1].name, "afunc_08000014");
    const FunctionFinder::Counters& c = f.counters();
    EXPECT_EQ(c.functions, 4u);
    EXPECT_EQ(c.arm_functions, 4u);
    EXPECT_EQ(c.initial_seeds, 1u);
    // The three origin counters split the functions between them: 1 + 3 + 0 gives the 4 counted
    // above.
    EXPECT_EQ(c.seeded_only, 1u);
    EXPECT_EQ(c.discovered_only, 3u);
    EXPECT_EQ(c.seeded_and_discovered, 0u);
  }
}

TEST(FinderDriver, ResumePointsAreEveryInstructionButTheEntryUnlessSwitchedOff) {
  const std::vector<uint8_t> four = load_fixture("thumb4");
  FunctionFinder f(four.data(), four.size(), kRom);
  f.add_seed(FunctionSeed{kRom, kThumb, "", 0, false, false});
  f.run(256);
  ASSERT_EQ(f.functions().size(), 1u);
  EXPECT_EQ(f.functions()[0].end, kRom + 8);
  // Four halfwords span 8 bytes; leaving out the entry gives 4 - 1 = 3 resume points.
  EXPECT_EQ(f.functions()[0].resume_points, (std::vector<uint32_t>{kRom + 2, kRom + 4, kRom + 6}));
  EXPECT_EQ(f.counters().resume_points, 3u);
  EXPECT_EQ(f.counters().functions_with_resume_points, 1u);

  FunctionFinder off(four.data(), four.size(), kRom);
  // The option has to be set before run, which is where the resume points are filled in.
  off.resume_every_instruction = false;
  off.add_seed(FunctionSeed{kRom, kThumb, "", 0, false, false});
  off.run(256);
  EXPECT_TRUE(off.functions()[0].resume_points.empty());
  EXPECT_EQ(off.counters().functions_with_resume_points, 0u);

  // With every instruction on, the further runs of a relative switch count
  // as well; with it off only the table's targets remain.
  ScopedEnv env{{"KORVANE_NO_JT", nullptr}};
  const std::vector<uint8_t> rel = load_fixture("thumb_reltable");
  for (bool every : {true, false}) {
    FunctionFinder r(rel.data(), rel.size(), kRom);
    r.resume_every_instruction = every;
    r.add_seed(FunctionSeed{kRom, kThumb, "", 0, false, false});
    r.run(256);
    const Function* fn = find_function(r, kRom, kThumb);
    ASSERT_NE(fn, nullptr);
    std::vector<uint32_t> want;
    if (every) {
      // Two separate runs of code: 0x02 to 0x0A gives 5 addresses and 0x10 to 0x1E gives 8. The
      // four bytes from 0x0C to 0x0F belong to neither and must yield no resume point.
      for (uint32_t a = kRom + 2; a < kRom + 0x0C; a += 2) want.push_back(a);
      for (uint32_t a = kRom + 0x10; a < kRom + 0x20; a += 2) want.push_back(a);
    } else {
      want = {kRom + 0x10, kRom + 0x14, kRom + 0x18, kRom + 0x1C};
    }
    EXPECT_EQ(fn->resume_points, want) << "every instruction: " << every;
  }
}

TEST(FinderDriver, SeedsThatNoInitialSeedReachesWaitForTheBudget) {
  // Two ARM functions with prologues in a RAM copy; only the first is
  // seeded, the second is proposed from the copy.
  Image image;
  // Each function is six words, 0x18 bytes, beginning with a push and ending with a pop into pc.
  // The second therefore starts at 0x03000020, inside the 0x40-byte copy, and nothing in the first
  // calls it.
  for (uint32_t base : {0x00u, 0x20u})
    image.arm(base, {0xE92D4010, kMovR0_1, kMovR0_1, kMovR0_1, kMovR0_1, 0xE8BD8010});
  const std::vector<uint8_t> bytes = image.bytes();
  for (uint64_t budget : {uint64_t{1}, uint64_t{10}}) {
    SCOPED_TRACE(budget);
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    f.add_code_copy(0x03000000, kRom, 0x40, "iwram code");
    f.add_seed(FunctionSeed{0x03000000, kArm, "", 0, false, false});
    f.run(budget);
    // Counts proposals, not traced functions: it is 1 even when the budget leaves the second
    // function untraced. The first function's push is not counted, as that address is already a
    // seed.
    EXPECT_EQ(f.counters().code_copy_seeds, 1u);
    ASSERT_EQ(f.functions().size(), budget == 1 ? 1u : 2u);
    // image_address is where the bytes lie in the image, while the entry stays the RAM address
    // 0x03000000.
    EXPECT_EQ(f.functions()[0].image_address, kRom);
    if (budget > 1) {
      EXPECT_EQ(f.functions()[1].image_address, kRom + 0x20);
    }
  }
}

TEST(FinderDriver, ASeedListedTwiceIsTracedOnceUnderItsFirstName) {
  const std::vector<uint8_t> image = load_fixture("three_callees");
  FunctionFinder f(image.data(), image.size(), kRom);
  f.add_seed(FunctionSeed{kRom, kArm, "first", 0, false, false});
  // Same address and mode, so this is the same function again; neither its name nor another count
  // may result from it.
  f.add_seed(FunctionSeed{kRom, kArm, "second", 0, false, false});
  f.add_seed(FunctionSeed{kRom + 0x14, kArm, "", 0, false, false});
  f.run(256);
  EXPECT_EQ(f.functions().size(), 4u);
  EXPECT_EQ(f.functions()[0].name, "first");
  EXPECT_EQ(f.counters().seeded_only, 1u);
  EXPECT_EQ(f.counters().seeded_and_discovered, 1u) << "f1 is both a seed and a callee";
}

TEST(FinderDriver, CalleesOfCopiedCodeReadTheirBytesFromTheRightPlace) {
  // Code at 0x100 runs at 0x03000000 (a 0x20-byte copy) and calls
  // 0x03000040, past the copy but at the same offset, and 0x03001000, in
  // another copy whose source is 0x200.
  Image image;
  // Branches are encoded relative to the address the code runs at, so both ends are given as RAM
  // addresses although the words are placed at 0x100.
  image.arm(0x100,
            {arm_branch(0x03000000, 0x03000040, true), arm_branch(0x03000004, 0x03001000, true), kBxLr});
  image.arm(0x140, {kMovR0_1, kBxLr});
  image.arm(0x200, {0xE3A00002, kBxLr});
  const std::vector<uint8_t> bytes = image.bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);
  f.add_code_copy(0x03000000, kRom + 0x100, 0x20, "caller");
  f.add_code_copy(0x03001000, kRom + 0x200, 0x10, "other");
  f.add_seed(FunctionSeed{0x03000000, kArm, "", 0, false, false});
  f.run(256);

  ASSERT_EQ(entries(f), (std::vector<uint32_t>{0x03000000, 0x03000040, 0x03001000}));
  EXPECT_EQ(f.functions()[0].image_address, kRom + 0x100);
  // No copy holds 0x03000040, so the callee inherits the caller's distance between image and
  // run-time address: kRom + 0x100 + 0x40.
  EXPECT_EQ(f.functions()[1].image_address, kRom + 0x140);
  // Another copy does hold 0x03001000, and its source takes precedence over the caller's distance,
  // which would have given kRom + 0x1100.
  EXPECT_EQ(f.functions()[2].image_address, kRom + 0x200);
}

TEST(FinderDriver, EndsAreClampedAtTheNextFunctionOfTheSameModeAndOffset) {
  // Four moves and a return; seeds at 0x00 and 0x08 (ARM) and 0x04 (Thumb).
  const std::vector<uint8_t> bytes = Image().arm(0, {kMovR0_1, kMovR0_1, kMovR0_1, kMovR0_1, kBxLr}).bytes();
  FunctionFinder f(bytes.data(), bytes.size(), kRom);
  f.resume_every_instruction = false;
  f.add_seed(FunctionSeed{kRom, kArm, "a", 0, false, false});
  f.add_seed(FunctionSeed{kRom + 8, kArm, "b", 0, false, false});
  f.add_seed(FunctionSeed{kRom + 4, kThumb, "t", 0, false, false});
  f.run(256);

  const Function* a = find_function(f, kRom, kArm);
  const Function* b = find_function(f, kRom + 8, kArm);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->end, kRom + 8) << "clamped at b, not at the Thumb function between";
  // Clamping lowers end but leaves traced_end at the return, so how far the trace really went can
  // still be read: five words, 0x14 bytes.
  EXPECT_EQ(a->traced_end, kRom + 0x14);
  EXPECT_EQ(b->end, kRom + 0x14);
  EXPECT_EQ(f.functions()[1].mode, kThumb) << "sorted by entry";
}

TEST(FinderDriver, InnerEntriesFoldIntoTheirHostAsResumePoints) {
  // 0x00 host: mov; bl 0x20; bx lr. 0x10: another function. 0x20: the callee.
  const std::vector<uint8_t> bytes =
      Image()
          .arm(0x00, {kMovR0_1, arm_branch(kRom + 4, kRom + 0x20, true), kBxLr})
          .arm(0x10, {0xE3A00002, kBxLr})
          .arm(0x20, {0xE3A00003, kBxLr})
          .bytes();
  struct Case {
    const char* what;
    bool seed_between;
    std::vector<uint32_t> entries;
    uint32_t host_end;
    std::vector<uint32_t> host_resume;
  };
  // The callee at 0x20 is two words, so a host that takes it in ends at 0x28, covering the
  // untraced gap from 0x0C as well. With a function at 0x10 the host would have to grow across it,
  // so it keeps its own three words and the callee stays separate.
  const Case cases[] = {
      {"callee past the end grows the host", false, {kRom}, kRom + 0x28, {kRom + 4, kRom + 0x20}},
      {"a function between keeps the callee apart",
       true,
       {kRom, kRom + 0x10, kRom + 0x20},
       kRom + 0x0C,
       {kRom + 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    f.resume_every_instruction = false;
    f.add_seed(FunctionSeed{kRom, kArm, "host", 0, false, false});
    // The last field marks an inner entry. This one lies inside the host's own range, 0x00 to
    // 0x0C, so it folds in both cases without any growth.
    f.add_seed(FunctionSeed{kRom + 4, kArm, "", 0, false, true});
    f.add_seed(FunctionSeed{kRom + 0x20, kArm, "", 0, false, true});
    if (c.seed_between) f.add_seed(FunctionSeed{kRom + 0x10, kArm, "", 0, false, false});
    f.run(256);
    EXPECT_EQ(entries(f), c.entries);
    EXPECT_EQ(f.functions()[0].end, c.host_end);
    EXPECT_EQ(f.functions()[0].resume_points, c.host_resume);
  }
}

// The post-pass rules written out over every pair of functions, as the
// reference for the sorted sweep the finder uses.
std::vector<Function> pairwise_post_pass(std::vector<Function> fs, const std::set<uint64_t>& inner_keys) {
  // The clamping loop relies on this order: the first match after position i is then the nearest
  // later function.
  std::sort(fs.begin(), fs.end(), [](const Function& a, const Function& b) {
    return a.entry != b.entry ? a.entry < b.entry : a.mode < b.mode;
  });
  auto inner = [&](const Function& f) { return inner_keys.count(function_key(f.entry, f.mode)) != 0; };
  // Signed 64-bit, so that an image address below the entry gives a negative distance instead of
  // wrapping around.
  auto delta = [](const Function& f) {
    return static_cast<int64_t>(f.image_address) - static_cast<int64_t>(f.entry);
  };
  // Two functions can affect each other just when mode and distance agree; otherwise neighbouring
  // entries need not be neighbouring bytes.
  auto same = [&](const Function& a, const Function& b) { return a.mode == b.mode && delta(a) == delta(b); };
  // Clamping ignores inner entries on both sides: they neither cut a function short nor get cut,
  // since they may be folded away below.
  for (size_t i = 0; i < fs.size(); ++i) {
    if (inner(fs[i])) continue;
    for (size_t j = i + 1; j < fs.size(); ++j) {
      if (!same(fs[i], fs[j]) || inner(fs[j])) continue;
      // Functions sharing an entry are left alone, as clamping there would make the first one
      // empty.
      if (fs[i].entry < fs[j].entry) fs[i].end = std::min(fs[i].end, fs[j].entry);
      break;
    }
  }
  // Folding must follow clamping, because it tests against the clamped ends. Going in entry order
  // also matters: a host that grows here can contain a later inner entry.
  for (Function& f : fs) {
    if (!inner(f)) continue;
    Function* host = nullptr;
    for (Function& h : fs) {
      if (&h == &f || inner(h) || !same(h, f)) continue;
      // The host must start strictly before the inner entry and end after it; among several, the
      // one starting nearest wins.
      if (h.entry < f.entry && f.entry < h.end && (!host || h.entry > host->entry)) host = &h;
    }
    // An inner entry counts as at least four bytes long, even if its trace ended at once. The sum
    // is 64-bit so that it cannot wrap near the top of the address space.
    const uint64_t own_end = std::max<uint64_t>(f.entry + 4ull, f.end);
    // With no enclosing function, an earlier one that calls this entry may grow to include it.
    if (!host) {
      for (Function& h : fs) {
        if (&h == &f || inner(h) || !same(h, f) || h.entry >= f.entry) continue;
        if (std::find(h.callees.begin(), h.callees.end(), f.entry) == h.callees.end()) continue;
        // The growth limit is the next ordinary function after the candidate host, or the top of
        // the address space if there is none.
        uint64_t next = 0xFFFFFFFF;
        for (const Function& n : fs) {
          if (&n != &h && !inner(n) && same(n, f) && n.entry > h.entry)
            next = std::min<uint64_t>(next, n.entry);
        }
        // The callee has to fit wholly below the limit. For one spanning 0x20 to 0x28, a limit of
        // 0x28 is allowed because ends are exclusive, while 0x10 or 0x24 is not.
        if (f.entry < next && next >= own_end && (!host || h.entry > host->entry)) host = &h;
      }
      // Taking the maximum keeps a host that has already grown further from shrinking.
      if (host) host->end = static_cast<uint32_t>(std::max<uint64_t>(host->end, own_end));
    }
    if (host) {
      host->resume_points.push_back(f.entry);
      f.absorbed = true;
    }
  }
  std::vector<Function> out;
  for (Function& f : fs) {
    if (f.absorbed) continue;
    // Sorted first because unique drops just adjacent duplicates.
    std::sort(f.resume_points.begin(), f.resume_points.end());
    f.resume_points.erase(std::unique(f.resume_points.begin(), f.resume_points.end()), f.resume_points.end());
    // Clamping may have moved the end below some resume points, so those outside the final range
    // go. This runs after folding, when the ends no longer change.
    f.resume_points.erase(std::remove_if(f.resume_points.begin(), f.resume_points.end(),
                                         [&](uint32_t a) { return a < f.entry || a >= f.end; }),
                          f.resume_points.end());
    out.push_back(std::move(f));
  }
  return out;
}

TEST(FinderDriver, ClampingAndFoldingMatchThePairwiseRuleOnRandomLayouts) {
  constexpr uint32_t kSlots = 48;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(testing::Message() << "random seed " << seed);
    // The engine is seeded from the loop counter and its raw output is used directly, so a failing
    // layout can be reproduced from the number in the trace; the standard fixes this sequence,
    // unlike that of the distribution classes.
    std::mt19937 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

    // Slots of four words: moves, maybe a call, a return.
    Image image;
    std::vector<uint32_t> targets;
    for (uint32_t s = 0; s < kSlots; ++s) {
      const uint32_t at = 16 * s;
      const uint32_t body = 1 + rng() % 3;
      // The body is 1 to 3 words, so the fourth word is always a return and a trace cannot run on
      // into the next slot.
      for (uint32_t i = 0; i < 4; ++i) image.arm(at + 4 * i, {i < body ? kMovR0_1 : kBxLr});
      // The call replaces the second word, so the body must have at least two for it to overwrite
      // a move and not the return.
      if (body >= 2 && chance(40)) {
        // Mostly calls to an entry inside one of the next few slots, the
        // case where a host may grow over its callee.
        const uint32_t slot = chance(75) ? (s + 1 + rng() % 3) % kSlots : rng() % kSlots;
        // Adding 4 aims at the second word of a slot, the address where the inner seeds below are
        // placed.
        const uint32_t target = kRom + 16 * slot + (chance(70) ? 4 : 0);
        image.arm(at + 4, {arm_branch(kRom + at + 4, target, true)});
        targets.push_back(target);
      }
    }
    std::vector<FunctionSeed> seeds;
    std::set<uint64_t> inner_keys;
    for (uint32_t s = 0; s < kSlots; ++s) {
      const uint32_t start = kRom + 16 * s;
      if (chance(35)) seeds.push_back(FunctionSeed{start, kArm, "", 0, false, false});
      // A slot's second word is seeded as inner or as ordinary, not both, so the key set and the
      // finder's own flags describe the same entries.
      if (chance(45)) {
        seeds.push_back(FunctionSeed{start + 4, kArm, "", 0, false, true});
        inner_keys.insert(function_key(start + 4, kArm));
      } else if (chance(10)) {
        seeds.push_back(FunctionSeed{start + 4, kArm, "", 0, false, false});
      }
    }
    const std::vector<uint8_t> bytes = image.bytes();

    FunctionFinder finder(bytes.data(), bytes.size(), kRom);
    finder.resume_every_instruction = false;
    for (const FunctionSeed& s : seeds) finder.add_seed(s);
    // The budget must not limit anything here. Entries fall on the first or second word of 48
    // slots, at most 96 in total, far below 2^20.
    finder.run(1u << 20);

    // The same functions traced one by one, callees included, then the
    // reference post-pass.
    FunctionFinder traced(bytes.data(), bytes.size(), kRom);
    for (const FunctionSeed& s : seeds) traced.discover_one(s.address, s.mode, "", 0, false);
    // The size is read again on each pass because discover_one appends to the list, so callees of
    // callees are followed too.
    for (size_t i = 0; i < traced.functions().size(); ++i) {
      // Copied before the inner loop, since appending functions may move the list and leave a
      // reference into it dangling.
      const std::vector<uint32_t> callees = traced.functions()[i].callees;
      for (uint32_t t : callees) traced.discover_one(t, kArm, "", 0, false);
    }
    const std::vector<Function> want = pairwise_post_pass(traced.functions(), inner_keys);

    ASSERT_EQ(finder.functions().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "function " << std::hex << want[i].entry);
      EXPECT_EQ(finder.functions()[i].entry, want[i].entry);
      EXPECT_EQ(finder.functions()[i].end, want[i].end);
      EXPECT_EQ(finder.functions()[i].resume_points, want[i].resume_points);
    }
  }
}

TEST(FinderDriver, AnExcludedAddressRemovesEveryModeThere) {
  const std::vector<uint8_t> image = load_fixture("thumb4");
  FunctionFinder f(image.data(), image.size(), kRom);
  f.add_seed(FunctionSeed{kRom, kArm, "", 0, false, false});
  f.add_seed(FunctionSeed{kRom, kThumb, "", 0, false, false});
  f.add_exclude(kRom, "not code");
  f.run(256);
  EXPECT_TRUE(f.functions().empty());
  // Counts the removed functions, not the excluded addresses: one exclusion takes out both the ARM
  // and the Thumb function.
  EXPECT_EQ(f.counters().excluded, 2u);
  EXPECT_EQ(f.exclusions().at(kRom), "not code");
}

TEST(FinderDriver, NoSeedsMeansNoFunctionsAndZeroCounters) {
  const std::vector<uint8_t> image = load_fixture("thumb4");
  FunctionFinder f(image.data(), image.size(), kRom);
  f.run(256);
  EXPECT_TRUE(f.functions().empty());
  const FunctionFinder::Counters zero{};
  // Comparing raw bytes covers each counter without naming it, so one added later is checked as
  // well.
  EXPECT_EQ(std::memcmp(&f.counters(), &zero, sizeof zero), 0);
}

TEST(FinderDriver, DataAtASeedIsReportedAndGuessesIntoDataLeaveNothing) {
  const std::vector<uint8_t> image = load_fixture("trace_cases");
  {
    SCOPED_TRACE("a seed inside data");
    FunctionFinder f(image.data(), image.size(), kRom);
    f.add_data_range(kRom + 0x100, kRom + 0x104, "table");
    f.add_seed(FunctionSeed{kRom + 0x100, kArm, "lost", 0, false, false});
    f.run(256);
    // The same spot is reported twice: once for the seed, with no source address, and once by the
    // trace when it meets the data.
    ASSERT_EQ(f.collisions().size(), 2u);
    EXPECT_EQ(f.collisions()[0].kind, "seed");
    EXPECT_EQ(f.collisions()[0].from, 0u);
    EXPECT_EQ(f.collisions()[0].name, "lost");
    EXPECT_EQ(f.collisions()[1].kind, "branch");
    ASSERT_EQ(f.functions().size(), 1u) << "still traced; the trace stops at the data";
    // The trace stops before its first instruction, so the function is kept with its end equal to
    // its entry.
    EXPECT_EQ(f.functions()[0].end, kRom + 0x100);
  }
  {
    SCOPED_TRACE("a literal guess running into data");
    FunctionFinder f(image.data(), image.size(), kRom);
    // The range begins 8 bytes into the code at 0x340, which is reached just as a guess from the
    // function at 0x200. When that trace runs into data, both the function and its collision are
    // dropped.
    f.add_data_range(kRom + 0x348, kRom + 0x350, "data");
    f.add_seed(FunctionSeed{kRom + 0x200, kArm, "", 0, false, false});
    f.run(256);
    EXPECT_EQ(entries(f), (std::vector<uint32_t>{kRom + 0x200}));
    EXPECT_TRUE(f.collisions().empty());
  }
  {
    SCOPED_TRACE("the same function seeded for real");
    FunctionFinder f(image.data(), image.size(), kRom);
    f.add_data_range(kRom + 0x348, kRom + 0x350, "data");
    f.add_seed(FunctionSeed{kRom + 0x200, kArm, "", 0, false, false});
    // Seeding the address turns the guess into a stated entry: the function is kept, ends where
    // the data starts, and its one collision is reported.
    f.add_seed(FunctionSeed{kRom + 0x340, kThumb, "", 0, false, false});
    f.run(256);
    EXPECT_EQ(entries(f), (std::vector<uint32_t>{kRom + 0x200, kRom + 0x340}));
    EXPECT_EQ(f.functions()[1].end, kRom + 0x348);
    EXPECT_EQ(f.collisions().size(), 1u);
  }
}

}  // namespace
}  // namespace korvane::test
