// Each translated cartridge run twice by build/korvane: through its
// translated program (strict, so a dispatch miss stops the run instead of
// letting the interpreter cover for it) and with the reference interpreter
// forced. Both runs fingerprint every instruction with idle elision off;
// the two streams must agree record for record, and the final frames must
// be the same picture.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "korvane_runner.h"
#include "translator/gfp_compare.h"

namespace korvane::test {
namespace {

struct Cartridge {
  const char* config;  // run configuration the build writes beside the image
  int frames;
  // The fingerprints must reach this far: every frame of a cartridge that
  // keeps running; xlate_ram halts for good with interrupts off within its
  // first frame, after its last instruction.
  uint64_t min_cycles;
  // Strict runs stop at a dispatch miss; the others let the interpreter
  // bridge run what has no translation, and must still match.
  bool strict = true;
  // The test's name when two entries share a configuration.
  const char* name = nullptr;
  // Key states replayed from the given frames (an input replay file).
  const char* replay = nullptr;
  // Every n-th fingerprint is kept (KORVANE_FP_EVERY), so that a cartridge
  // busy every frame fits the ring over the whole run.
  int fp_every = 1;
  // A cartridge still busy when the frame limit comes: the interpreter
  // stops at the instruction that ends the last frame, translated code at
  // its next yield check, so the translated stream may run on a little.
  bool busy_at_end = false;
};

void PrintTo(const Cartridge& cart, std::ostream* out) { *out << cart.config; }

constexpr uint64_t kCyclesPerFrame = 280896;
// The runtime's fingerprint ring (its newest records are saved).
constexpr uint64_t kFingerprintRingRecords = 8388608;

// The demo's three scenes, and xlate's V-blank handler over as many frames;
// the fingerprint ring holds all of it, so both streams begin at the reset.
const Cartridge kCartridges[] = {
    {"demo.toml", 300, 299 * kCyclesPerFrame},
    {"xlate.run.toml", 300, 299 * kCyclesPerFrame},
    {"xlate_ram.run.toml", 30, 1000},
    // The callback cartridge halts after its one pass over the handlers.
    {"cbcart.toml", 30, 1000},
    // The hardware-check cartridge leaves its RAM routines to the bridge.
    {"hwcheck.run.toml", 30, 29 * kCyclesPerFrame, false},
    // The bridge loop's main loop never leaves the bridge: the frame limit
    // and the replayed keys reach it inside the bridge, at the same
    // instruction as in the interpreter.
    {"bridge_loop.run.toml", 30, 29 * kCyclesPerFrame, false},
    {"bridge_loop.run.toml", 30, 29 * kCyclesPerFrame, false, "bridge_loop_replay",
     "# korvane-keyinput-v1\n3,0x3FE\n10,0x3F7\n29,0x3FF\n30,0x3FD\n"},
    // The first-person view runs its column loop from IWRAM and its ray
    // casting in Thumb code from ROM all frame long: about 56,000
    // instructions a frame, so one fingerprint in 16 is kept.
    {"raycast.toml", 600, 599 * kCyclesPerFrame, true, nullptr, nullptr, 16, true},
    // The same walk driven from the keypad: every key pattern the script
    // does not use, and a wall walked into.
    {"raycast.toml", 120, 119 * kCyclesPerFrame, true, "raycast_keys",
     "# korvane-keyinput-v1\n0,0x3BF\n40,0x39F\n70,0x37F\n90,0x3EF\n", 16, true},
};

struct TracedRun {
  ProcessResult result;
  fs::path fingerprints;
  fs::path picture;
};

TracedRun run_traced(const KorvaneRunner& runner, const Cartridge& cart, const std::string& tag,
                     bool interpreted) {
  TracedRun run;
  run.fingerprints = runner / (tag + ".gfp");
  run.picture = runner / (tag + ".png");
  std::vector<std::pair<std::string, std::string>> env = {
      {"KORVANE_IDLE_ELISION", "0"},
      {"KORVANE_INSN_TRACE", "1"},
      {"KORVANE_FP_SAVE", run.fingerprints.string()},
  };
  if (cart.replay != nullptr) {
    const fs::path replay = runner / "keys.txt";
    write_text(replay, cart.replay);
    env.emplace_back("KORVANE_INPUT_REPLAY", replay.string());
  }
  if (cart.fp_every > 1) env.emplace_back("KORVANE_FP_EVERY", std::to_string(cart.fp_every));
  if (interpreted)
    env.emplace_back("KORVANE_FORCE_INTERP", "1");
  else if (cart.strict)
    env.emplace_back("KORVANE_STRICT_STATIC", "1");
  run.result =
      runner.run({fixture(cart.config).string(), "--no-window", "--frames", std::to_string(cart.frames),
                  "--save", (runner / (tag + ".sav")).string(), "--dump-png", run.picture.string()},
                 env);
  return run;
}

class TranslatedEquivalence : public ::testing::TestWithParam<Cartridge> {};

TEST_P(TranslatedEquivalence, TranslatedRunMatchesTheInterpreterInstructionByInstruction) {
  const Cartridge& cart = GetParam();
  KorvaneRunner runner;
  const TracedRun translated = run_traced(runner, cart, "translated", false);
  ASSERT_EQ(translated.result.code, 0) << translated.result.err;
  EXPECT_NE(translated.result.err.find("cpu_backend=static-recompiled\n"), std::string::npos);
  EXPECT_NE(
      translated.result.out.find("fp_ring_saved path=\"" + translated.fingerprints.string() + "\" records="),
      std::string::npos)
      << translated.result.out;
  const TracedRun interpreted = run_traced(runner, cart, "interpreted", true);
  ASSERT_EQ(interpreted.result.code, 0) << interpreted.result.err;
  // Both end on the frame the limit names.
  const std::string end = "bounded_run start_frame=0 end_frame=" + std::to_string(cart.frames) + " ";
  EXPECT_NE(translated.result.out.find(end), std::string::npos) << translated.result.out;
  EXPECT_NE(interpreted.result.out.find(end), std::string::npos) << interpreted.result.out;

  korvane::GfpComparison comparison;
  std::string error;
  ASSERT_TRUE(korvane::gfp_compare_files(translated.fingerprints.string(), interpreted.fingerprints.string(),
                                         &comparison, &error))
      << error;
  EXPECT_EQ(comparison.divergences, 0u) << korvane::gfp_report(comparison);
  if (cart.busy_at_end) {
    // A yield check comes within a few thousand instructions.
    constexpr uint64_t kYieldSlackInstructions = 8192;
    EXPECT_GE(comparison.records_a, comparison.records_b) << korvane::gfp_report(comparison);
    EXPECT_LE(comparison.records_a - comparison.records_b, kYieldSlackInstructions / cart.fp_every)
        << korvane::gfp_report(comparison);
  } else {
    EXPECT_EQ(comparison.records_a, comparison.records_b) << korvane::gfp_report(comparison);
  }
  // The whole run was compared, not a prefix, and the ring kept all of it:
  // a full ring has dropped the run's beginning.
  EXPECT_GT(comparison.up_to_cycle, cart.min_cycles) << korvane::gfp_report(comparison);
  EXPECT_LT(comparison.records_a, kFingerprintRingRecords) << "the fingerprint ring overflowed";

  const std::vector<std::uint8_t> a = read_bytes(translated.picture);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == read_bytes(interpreted.picture)) << "the final frames differ";
}

INSTANTIATE_TEST_SUITE_P(Cartridges, TranslatedEquivalence, ::testing::ValuesIn(kCartridges),
                         [](const ::testing::TestParamInfo<Cartridge>& info) {
                           if (info.param.name != nullptr) return std::string(info.param.name);
                           std::string name = info.param.config;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

TEST(NativePrograms, ACartridgeWithoutItsProgramRunsThroughTheMissPath) {
  // The xlate fixture with one byte of its header logo changed: the same
  // code, but not the image its program was generated from, so no program
  // is selected and every address is a dispatch miss.
  KorvaneRunner runner;
  std::vector<std::uint8_t> image = read_bytes(fixture("xlate.gba"));
  ASSERT_GT(image.size(), 0x10u);
  image[0x10] ^= 0xFF;
  const fs::path other = runner / "other.gba";
  write_bytes(other, image);

  const ProcessResult bridged = runner.run_cartridge(other, {"--no-window", "--frames", "5"});
  ASSERT_EQ(bridged.code, 0) << bridged.err;
  EXPECT_NE(bridged.err.find("self_heal: NOT_STATIC;"), std::string::npos) << bridged.err;

  const ProcessResult strict =
      runner.run_cartridge(other, {"--no-window", "--frames", "5"}, {{"KORVANE_STRICT_STATIC", "1"}});
  EXPECT_NE(strict.code, 0);
  EXPECT_NE(strict.err.find("STRICT_STATIC dispatch miss for pc=0x08000000 (arm)"), std::string::npos)
      << strict.err;
}

}  // namespace
}  // namespace korvane::test
