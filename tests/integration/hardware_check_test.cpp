// The hardware-check cartridge run by build/korvane interpreted and
// translated, with BIOS emulation and with the stand-in BIOS running for
// real. The cartridge leaves the number of its first failing check (0 when
// all pass) in r12 and in the EWRAM word at 0x0203FF00, and marks every
// check it starts in the EWRAM bytes from 0x0203FE00; each run dumps its
// state at exit and the test reads them from it. Every run prints each check
// of the tables in the cartridge's sources with its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "korvane_runner.h"
#include "translator/gfp_compare.h"

namespace korvane::test {
namespace {

constexpr std::uint32_t kResultOffset = 0x3FF00;   // in EWRAM
constexpr std::uint32_t kReachedOffset = 0x3FE00;  // byte n: check n started
constexpr std::uint32_t kStillRunning = 0xFFFFFFFFu;
constexpr int kFrames = 30;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The payloads of a state file by section tag (the tag's text).
std::map<std::string, std::vector<std::uint8_t>> state_sections(const std::vector<std::uint8_t>& state) {
  std::map<std::string, std::vector<std::uint8_t>> sections;
  constexpr std::size_t kHeader = 52;
  if (state.size() < kHeader) return sections;
  std::size_t at = kHeader;
  while (at + 8 <= state.size()) {
    const std::string tag(reinterpret_cast<const char*>(state.data() + at), 4);
    const std::uint32_t length = le32(state, at + 4);
    at += 8;
    if (length > state.size() - at) break;
    sections[tag].assign(state.begin() + static_cast<std::ptrdiff_t>(at),
                         state.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return sections;
}

// Every "@ CHECK <number> <description>" row of the cartridge's sources (each
// assembly file in its folder), by number.
std::map<std::uint32_t, std::string> check_table() {
  std::map<std::uint32_t, std::string> table;
  const std::regex row(R"(^@ CHECK (\d+) (.*)$)");
  std::vector<std::filesystem::path> sources;
  for (const auto& entry : std::filesystem::directory_iterator(KORVANE_HWCHECK_DIR))
    if (entry.path().extension() == ".s") sources.push_back(entry.path());
  std::sort(sources.begin(), sources.end());
  for (const auto& path : sources) {
    std::ifstream source(path);
    std::string line;
    std::smatch m;
    while (std::getline(source, line))
      if (std::regex_match(line, m, row))
        table[static_cast<std::uint32_t>(std::stoul(m[1].str()))] = m[2].str();
  }
  return table;
}

// "<number>: <description>" from the cartridge's tables.
std::string describe(std::uint32_t number) {
  const auto table = check_table();
  const auto it = table.find(number);
  return std::to_string(number) + ": " + (it != table.end() ? it->second : "(not in the cartridge's tables)");
}

struct Setup {
  const char* name;
  bool interpreted;
  bool bios_hle;
  bool bios_intro = false;  // with BIOS emulation: run the BIOS's start-up first
};

void PrintTo(const Setup& setup, std::ostream* out) { *out << setup.name; }

const Setup kSetups[] = {
    {"InterpretedWithBiosEmulation", true, true},
    {"InterpretedOnTheStandInBios", true, false},
    {"TranslatedWithBiosEmulation", false, true},
    {"TranslatedOnTheStandInBios", false, false},
    {"TranslatedWithBiosEmulationAfterTheBiosIntro", false, true, true},
};

struct CheckRun {
  ProcessResult result;
  fs::path fingerprints;
};

// Runs the cartridge with its own save file and fingerprints every
// instruction (idle elision off, so both engines record the same stream).
CheckRun run_cartridge(const KorvaneRunner& runner, const Setup& setup, const std::string& tag) {
  CheckRun run;
  run.fingerprints = runner / (tag + ".gfp");
  std::vector<std::pair<std::string, std::string>> env = {
      {"KORVANE_IDLE_ELISION", "0"},
      {"KORVANE_INSN_TRACE", "1"},
      {"KORVANE_FP_SAVE", run.fingerprints.string()},
  };
  if (setup.interpreted) env.emplace_back("KORVANE_FORCE_INTERP", "1");
  std::vector<std::string> args = {fixture("hwcheck.run.toml").string(),
                                   "--no-window",
                                   "--frames",
                                   std::to_string(kFrames),
                                   "--save",
                                   (runner / (tag + ".sav")).string(),
                                   "--dump-state",
                                   (runner / (tag + ".state")).string(),
                                   setup.bios_hle ? "--bios-hle" : "--no-bios-hle"};
  if (setup.bios_intro) args.push_back("--bios-hle-keep-intro");
  run.result = runner.run(args, env);
  return run;
}

class HardwareCheck : public ::testing::TestWithParam<Setup> {};

TEST_P(HardwareCheck, EveryCheckPasses) {
  KorvaneRunner runner;
  const CheckRun run = run_cartridge(runner, GetParam(), "run");
  ASSERT_EQ(run.result.code, 0) << run.result.err;

  const auto sections = state_sections(read_bytes(runner / "run.state"));
  ASSERT_TRUE(sections.count("CPU0") && sections.at("CPU0").size() >= 64) << "no CPU section in the state";
  ASSERT_TRUE(sections.count("BUS0") && sections.at("BUS0").size() >= kResultOffset + 4)
      << "no bus section in the state";
  const std::vector<std::uint8_t>& ewram = sections.at("BUS0");
  const std::uint32_t word = le32(ewram, kResultOffset);
  const std::uint32_t r12 = le32(sections.at("CPU0"), 12 * 4);

  // Every check with its result: the failing one, those the run marked as
  // started before it (passed), and those it never reached.
  std::vector<std::uint32_t> unreached;
  for (const auto& [number, description] : check_table()) {
    const bool reached = number < 256 && ewram[kReachedOffset + number] == number;
    const char* result = "not reached";
    if (word == kStillRunning && reached)
      result = "started (the run did not finish)";
    else if (number == word)
      result = "FAILED";
    else if (reached)
      result = "pass";
    std::cout << "check " << number << " " << GetParam().name << ": " << result << " (" << description
              << ")\n";
    if (!reached) unreached.push_back(number);
  }
  std::cout.flush();
  ASSERT_NE(word, kStillRunning) << "the checks did not finish within " << kFrames << " frames";
  EXPECT_EQ(word, 0u) << "check " << describe(word);
  EXPECT_EQ(r12, word) << "r12 and the result word disagree";
  if (word == 0) {
    EXPECT_TRUE(unreached.empty()) << "a check of the tables was never run (the first: " << unreached.front()
                                   << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HardwareCheck, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<Setup>& info) {
                           return std::string(info.param.name);
                         });

// Translated code and the interpreter run the cartridge instruction for
// instruction alike, on either BIOS.
TEST(HardwareCheck, TranslatedAndInterpretedRunsGiveTheSameFingerprints) {
  for (const bool hle : {true, false}) {
    SCOPED_TRACE(hle ? "BIOS emulation" : "stand-in BIOS");
    KorvaneRunner runner;
    const CheckRun translated = run_cartridge(runner, {"translated", false, hle}, "translated");
    ASSERT_EQ(translated.result.code, 0) << translated.result.err;
    const CheckRun interpreted = run_cartridge(runner, {"interpreted", true, hle}, "interpreted");
    ASSERT_EQ(interpreted.result.code, 0) << interpreted.result.err;

    korvane::GfpComparison comparison;
    std::string error;
    ASSERT_TRUE(korvane::gfp_compare_files(translated.fingerprints.string(),
                                           interpreted.fingerprints.string(), &comparison, &error))
        << error;
    EXPECT_EQ(comparison.divergences, 0u) << korvane::gfp_report(comparison);
    EXPECT_EQ(comparison.records_a, comparison.records_b) << korvane::gfp_report(comparison);
  }
}

}  // namespace
}  // namespace korvane::test
