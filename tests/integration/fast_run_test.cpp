// Translated code with tracing off, where runs of straight-line code take
// their fast form (one test and one charge per run): each cartridge run
// translated as it ships, translated with every run held in its
// per-instruction form (KORVANE_SLOW_SEGMENTS), and interpreted. The
// fingerprint comparison cannot see the fast form, which instruction
// tracing switches off; here the interrupt log (the cycle, source, return
// address and CPSR of every interrupt entry), the final frame and, between
// the two translated runs, the whole machine state at exit must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

struct Cartridge {
  const char* config;
  int frames;
  // Translated strictly (a dispatch miss stops the run); the hardware checks
  // copy code to RAM that only the interpreter runs.
  bool strict;
  // Leaves the number of its first failing check (0: all passed) in EWRAM.
  bool checks;
  // Takes interrupts, so that an empty log means a broken run.
  bool interrupts;
};

constexpr std::size_t kCheckResultOffset = 0x3FF00;  // in EWRAM

void PrintTo(const Cartridge& cart, std::ostream* out) { *out << cart.config; }

// The demo's timers, H-blank and V-blank interrupts, DMA and halts; xlate's
// handler; the hardware checks, whose DMA, timer and interrupt checks start
// devices with I/O writes inside straight-line code; the CPU benchmark,
// whose loops load and store through one base register at a time and meet
// the video unit's events in the middle of their runs many times a frame;
// the first-person view, whose BIOS divisions go round in runs of the
// BIOS's own translated code.
const Cartridge kCartridges[] = {
    {"demo.toml", 300, true, false, true},       {"xlate.run.toml", 120, true, false, true},
    {"hwcheck.run.toml", 30, false, true, true}, {"cpu_bench.run.toml", 20, true, false, false},
    {"raycast.toml", 120, true, false, true},
};

struct UntracedRun {
  ProcessResult result;
  std::vector<std::uint8_t> irqs;
  std::vector<std::uint8_t> picture;
  std::vector<std::uint8_t> state;
};

UntracedRun run_untraced(const KorvaneRunner& runner, const Cartridge& cart, const std::string& tag,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  const fs::path irqs = runner / (tag + ".irq.csv");
  const fs::path picture = runner / (tag + ".png");
  const fs::path state = runner / (tag + ".state");
  std::vector<std::pair<std::string, std::string>> env = {{"KORVANE_IDLE_ELISION", "0"},
                                                          {"KORVANE_IRQ_LOG", irqs.string()}};
  env.insert(env.end(), extra.begin(), extra.end());
  UntracedRun run;
  run.result = runner.run(
      {fixture(cart.config).string(), "--no-window", "--frames", std::to_string(cart.frames), "--save",
       (runner / (tag + ".sav")).string(), "--dump-png", picture.string(), "--dump-state", state.string()},
      env);
  run.irqs = read_bytes(irqs);
  run.picture = read_bytes(picture);
  run.state = read_bytes(state);
  return run;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The state file's sections by tag. The bus section ends with the clock
// chip, which saves the host's wall time; only its memories and access
// state before that are kept.
std::map<std::string, std::vector<std::uint8_t>> machine_sections(const std::vector<std::uint8_t>& state) {
  constexpr std::size_t kHeader = 52;
  constexpr std::size_t kBusBeforeClock = 0x40000 + 0x8000 + 0x400 + 0x18000 + 0x400 + 4 + 1 + 8;
  std::map<std::string, std::vector<std::uint8_t>> sections;
  std::size_t at = kHeader;
  while (state.size() >= kHeader && at + 8 <= state.size()) {
    const std::string tag(reinterpret_cast<const char*>(state.data() + at), 4);
    const std::uint32_t length = le32(state, at + 4);
    at += 8;
    if (length > state.size() - at) break;
    std::size_t kept = length;
    if (tag == "BUS0") kept = std::min<std::size_t>(length, kBusBeforeClock);
    sections[tag].assign(state.begin() + static_cast<std::ptrdiff_t>(at),
                         state.begin() + static_cast<std::ptrdiff_t>(at + kept));
    at += length;
  }
  return sections;
}

class FastRuns : public ::testing::TestWithParam<Cartridge> {};

TEST_P(FastRuns, TakeEveryInterruptWhereThePerInstructionFormAndTheInterpreterDo) {
  const Cartridge& cart = GetParam();
  KorvaneRunner runner;
  std::vector<std::pair<std::string, std::string>> translated;
  if (cart.strict) translated.emplace_back("KORVANE_STRICT_STATIC", "1");
  const UntracedRun fast = run_untraced(runner, cart, "fast", translated);
  ASSERT_EQ(fast.result.code, 0) << fast.result.err;
  EXPECT_NE(fast.result.err.find("cpu_backend=static-recompiled\n"), std::string::npos);
  translated.emplace_back("KORVANE_SLOW_SEGMENTS", "1");
  const UntracedRun slow = run_untraced(runner, cart, "slow", translated);
  ASSERT_EQ(slow.result.code, 0) << slow.result.err;
  const UntracedRun interpreted = run_untraced(runner, cart, "interpreted", {{"KORVANE_FORCE_INTERP", "1"}});
  ASSERT_EQ(interpreted.result.code, 0) << interpreted.result.err;

  if (cart.interrupts) {
    ASSERT_FALSE(fast.irqs.empty()) << "no interrupt was logged";
  }
  EXPECT_TRUE(fast.irqs == slow.irqs) << "the interrupt logs of the two translated forms differ";
  EXPECT_TRUE(fast.irqs == interpreted.irqs) << "the interrupt logs of translation and interpreter differ";
  ASSERT_FALSE(fast.picture.empty());
  EXPECT_TRUE(fast.picture == slow.picture) << "the final frames differ";
  EXPECT_TRUE(fast.picture == interpreted.picture) << "the final frames differ";
  const auto fast_state = machine_sections(fast.state);
  ASSERT_TRUE(fast_state.count("BUS0") && fast_state.count("CPU0")) << "no machine state was dumped";
  const auto slow_state = machine_sections(slow.state);
  if (cart.checks) {
    ASSERT_GE(fast_state.at("BUS0").size(), kCheckResultOffset + 4);
    EXPECT_EQ(le32(fast_state.at("BUS0"), kCheckResultOffset), 0u) << "a hardware check failed";
  }
  for (const auto& [tag, bytes] : fast_state) {
    ASSERT_TRUE(slow_state.count(tag)) << tag;
    EXPECT_TRUE(bytes == slow_state.at(tag)) << "the " << tag << " sections at exit differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Cartridges, FastRuns, ::testing::ValuesIn(kCartridges),
                         [](const ::testing::TestParamInfo<Cartridge>& info) {
                           std::string name = info.param.config;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace korvane::test
