// The miss path, the forced interpreter step, the fatal stops, the miss
// ledger and its reports.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bound_machine.h"
#include "runtime/interp_pipeline.h"
#include "runtime/miss_standin.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_yield.h"
#include "runtime/self_heal.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/runtime_iface.h"

namespace {

using korvane::SelfHealMiss;
namespace fs = std::filesystem;

constexpr uint32_t kFlagT = 1u << 5;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path temp_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

class MissPath : public testing::Test {
 protected:
  void SetUp() override {
    korvane::self_heal_reset();
    korvane::self_heal_set_persist_paths("", "");
    korvane::miss_standin_clear();
    g_cpu = ArmCpuState{};
    g_cpu.cpsr = 0x1F | kFlagT;
  }
};

TEST_F(MissPath, OddAddressIsRecordedAtTheEvenOneInTheCurrentMode) {
  runtime_dispatch_miss(0x08004001);
  const auto misses = korvane::self_heal_sorted_misses();
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0].pc, 0x08004000u);
  EXPECT_TRUE(misses[0].thumb);
  const auto& calls = korvane::miss_standin_calls();
  ASSERT_EQ(calls.back().kind, korvane::MissStandinCall::Kind::BridgeInterpret);
  EXPECT_EQ(calls.back().pc, 0x08004000u);
  EXPECT_EQ(calls.back().thumb, 1u);
  // A later miss in ARM state overwrites the mode and counts.
  g_cpu.cpsr &= ~kFlagT;
  runtime_dispatch_miss(0x08004000);
  EXPECT_FALSE(korvane::self_heal_sorted_misses()[0].thumb);
  EXPECT_EQ(korvane::self_heal_sorted_misses()[0].count, 2u);
}

TEST_F(MissPath, OnlyTheFirstMissOfAnAddressRewritesAndPrints) {
  const fs::path dir = temp_dir("miss_first");
  const std::string cov = (dir / "cov.json").string();
  EXPECT_EXIT(
      {
        setenv("KORVANE_SELFHEAL_VERBOSE", "1", 1);
        korvane::miss_path_read_switches();
        korvane::self_heal_set_persist_paths("", cov.c_str());
        runtime_dispatch_miss(0x08000100);
        fs::remove(cov);
        runtime_dispatch_miss(0x08000100);
        std::_Exit(fs::exists(cov) ? 1 : 0);
      },
      testing::ExitedWithCode(0),
      "^runtime_arm: SELF-HEAL dispatch miss for pc=0x08000100 \\(thumb\\)[^\n]*\n$");
  fs::remove_all(dir);
}

TEST_F(MissPath, NoticeIsPrintedOncePerProcess) {
  // A fresh process: an earlier test in this one may have printed it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime_dispatch_miss(0x08000100);
        runtime_dispatch_miss(0x08000200);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^self_heal: NOT_STATIC; [^\n]*\n$");
}

TEST(ForcedStep, StepThatYieldsExecutesNothing) {
  // Without a bound machine nothing runs.
  korvane::self_heal_reset();
  g_cpu = ArmCpuState{};
  g_cpu.R[15] = 0x08000000;
  runtime_force_interp_step();
  EXPECT_EQ(korvane::self_heal_interpreted_insns(), 0u);
  EXPECT_EQ(g_cpu.R[15], 0x08000000u);

  // With a machine bound, "mov r0, #1" in IWRAM runs when nothing asks to
  // yield ...
  korvane::test::BoundMachine m;
  const uint32_t pc = 0x03000100;
  m.bus->write32(pc, 0xE3A00001);
  auto run_once = [&] {
    g_cpu.cpsr = 0x1F;
    g_cpu.R[0] = 0;
    g_cpu.R[15] = pc;
    runtime_force_interp_step();
  };
  run_once();
  EXPECT_EQ(g_cpu.R[0], 1u);
  EXPECT_EQ(g_cpu.R[15], pc + 4);
  const uint64_t ran = korvane::self_heal_interpreted_insns();
  EXPECT_GT(ran, 0u);

  // ... and nothing at all happens once the yield check says to return (a
  // halted CPU yields): no register, no pc, no count, no cycles.
  m.io().halted = true;
  const uint64_t cycles = g_runtime_cycles;
  run_once();
  EXPECT_EQ(g_cpu.R[0], 0u);
  EXPECT_EQ(g_cpu.R[15], pc);
  EXPECT_EQ(korvane::self_heal_interpreted_insns(), ran);
  EXPECT_EQ(g_runtime_cycles, cycles);
}

TEST(FatalStops, CrashLogGoesBesideAnExecutableWithAShortPath) {
  struct Case {
    std::string exe;
    std::string log;
  };
  const std::string long_dir = "/" + std::string(250, 'd') + "/";
  const Case cases[] = {
      {"/opt/k/korvane", "/opt/k/crash.log"},
      {"C:\\games\\korvane.exe", "C:\\games\\crash.log"},
      {"korvane", ""},
      {"", ""},
      {long_dir + "abcdefg", long_dir + "crash.log"},  // 259 characters
      {long_dir + "abcdefgh", ""},                     // 260 characters
  };
  for (const Case& c : cases) EXPECT_EQ(korvane::crash_log_path_for(c.exe), c.log) << c.exe.size();
}

TEST(FatalStops, UnimplementedOpAbortsWithItsLine) {
  EXPECT_DEATH(runtime_unimplemented_op(nullptr, 0x08000010),
               "runtime_arm: unimplemented op \\(null\\) at pc=0x08000010");
}

TEST(FatalStops, StrictRefusalAbortsWithItsLine) {
  EXPECT_DEATH(reject_strict_interpreter(0x08000020, "forced"),
               "runtime_arm: STRICT_STATIC forced interpreter execution for pc=0x08000020 is forbidden");
}

TEST(MissLedger, ClusteringSplitsByGapAndMode) {
  const uint32_t a = 0x08001000;
  auto run = [](std::vector<SelfHealMiss> in) { return korvane::self_heal_cluster_misses(in, 128, 3); };
  EXPECT_TRUE(run({}).empty());
  auto one = run({{a, true, 1}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].jump_table_candidate);
  auto four = run({{a, true, 1}, {a + 64, true, 1}, {a + 192, true, 1}, {a + 512, true, 1}});
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(four[0].begin, 0u);
  EXPECT_EQ(four[0].end, 3u);
  EXPECT_TRUE(four[0].jump_table_candidate);
  EXPECT_EQ(four[1].end - four[1].begin, 1u);
  EXPECT_FALSE(four[1].jump_table_candidate);
  EXPECT_EQ(run({{a, true, 1}, {a + 16, false, 1}, {a + 32, true, 1}}).size(), 3u);
}

TEST(MissLedger, ResetKeepsIdentityAndIdentityNamesFiles) {
  korvane::self_heal_set_program_identity(nullptr, nullptr, nullptr);
  korvane::self_heal_note_dispatch_miss(0x08000000, true);
  korvane::self_heal_reset();
  EXPECT_FALSE(korvane::self_heal_any_misses());
  EXPECT_NE(korvane::self_heal_frag_text().find("# game:  (unknown)\n"), std::string::npos);
  EXPECT_NE(korvane::self_heal_misses_json().find("\"program\":\"\""), std::string::npos);
  EXPECT_EQ(korvane::self_heal_file_identity("AB-1"), "AB1");
  EXPECT_EQ(korvane::self_heal_file_identity("-_-"), "unknown");
  EXPECT_EQ(korvane::self_heal_file_identity(nullptr), "unknown");
}

TEST(MissReports, IdentityIsEscapedInJsonAndKeptToOneCommentLine) {
  korvane::self_heal_reset();
  korvane::self_heal_set_program_identity("A\"B\\C\nD", "AB-1", "00ff");
  const std::string json = korvane::self_heal_misses_json();
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_NE(json.find("\"program\":\"A\\\"B\\\\C\\u000AD\""), std::string::npos) << json;
  EXPECT_NE(korvane::self_heal_frag_text().find("# game:  A\"B\\C?D\n"), std::string::npos);
  korvane::self_heal_set_program_identity(nullptr, nullptr, nullptr);
}

TEST(MissReports, CandidateRegionIsFlaggedInProposalAndJson) {
  korvane::self_heal_reset();
  for (uint32_t pc : {0x08001000u, 0x08001040u, 0x080010C0u, 0x08001200u})
    korvane::self_heal_note_dispatch_miss(pc, true);
  const std::string frag = korvane::self_heal_frag_text();
  size_t candidates = 0, suffixed = 0, entries = 0;
  for (size_t p = 0; (p = frag.find("JUMP-TABLE CANDIDATE:", p)) != std::string::npos; ++p) ++candidates;
  for (size_t p = 0; (p = frag.find("; part of a JUMP-TABLE", p)) != std::string::npos; ++p) ++suffixed;
  for (size_t p = 0; (p = frag.find("[[extra_func]]\naddr", p)) != std::string::npos; ++p) ++entries;
  EXPECT_EQ(candidates, 1u);
  EXPECT_EQ(suffixed, 3u);
  EXPECT_EQ(entries, 4u);
  EXPECT_NE(frag.find("3 consecutive thumb misses in [0x08001000, 0x080010C0]"), std::string::npos);
  EXPECT_NE(korvane::self_heal_misses_json().find("\"jump_table_candidate_regions\":1,"), std::string::npos);
  korvane::self_heal_reset();
}

TEST(MissReports, EmptyLedgerGivesTheSingleFullyStaticLine) {
  const fs::path dir = temp_dir("miss_empty");
  const std::string frag = (dir / "p.frag").string();
  const std::string cov = (dir / "c.json").string();
  korvane::self_heal_reset();
  korvane::self_heal_set_persist_paths("", "");
  testing::internal::CaptureStdout();
  korvane::self_heal_write_report(frag.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0\n");
  EXPECT_FALSE(fs::exists(frag));
  ASSERT_TRUE(korvane::self_heal_write_coverage_json(cov.c_str()));
  const std::string json = read_file(cov);
  EXPECT_NE(json.find("\"coverage\":\"FULLY_STATIC\""), std::string::npos);
  EXPECT_NE(json.find("\"phase\":\"exit\",\"misses\":[]}\n"), std::string::npos);
  EXPECT_FALSE(korvane::self_heal_write_coverage_json(""));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp");
  fs::remove_all(dir);
}

TEST(MissReports, AbortSignalRewritesWithPhaseAbortOnlyOnce) {
  const fs::path dir = temp_dir("miss_abort");
  const std::string cov = (dir / "c.json").string();
  EXPECT_EXIT(
      {
        korvane::self_heal_reset();
        korvane::self_heal_set_persist_paths("", cov.c_str());
        korvane::self_heal_note_dispatch_miss(0x08000000, false);
        korvane::self_heal_persist("running");
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(read_file(cov).find("\"phase\":\"abort\""), std::string::npos);
  EXPECT_NE(read_file(cov).find("\"pc\":\"0x08000000\""), std::string::npos);
  // Once the abort-time rewrite has run, a further signal writes nothing.
  fs::remove(cov);
  EXPECT_EXIT(
      {
        korvane::self_heal_set_persist_paths("", cov.c_str());
        korvane::self_heal_flush_before_abort();
        fs::remove(cov);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_FALSE(fs::exists(cov));
  fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(ForcedStep, StoresIntoTheNextTwoInstructionWordsComeTooLate) {
  korvane::self_heal_reset();
  korvane::test::BoundMachine m;
  // str r1, [pc, #-4] over the next word, mov r0, #1, str r1, [pc] over
  // the word after next, mov r0, r0, add r0, r0, #4; r1 = mov r0, #2.
  const uint32_t pc = 0x03000200;
  const uint32_t code[] = {0xE50F1004, 0xE3A00001, 0xE58F1000, 0xE1A00000, 0xE2800004};
  auto load = [&] {
    for (uint32_t i = 0; i < 5; ++i) m.bus->write32(pc + 4 * i, code[i]);
  };
  auto run = [&](uint32_t steps) {
    for (uint32_t i = 0; i < steps; ++i) runtime_force_interp_step();
  };
  load();
  korvane::interp_pipeline_flush();
  g_cpu = ArmCpuState{};
  g_cpu.cpsr = 0x1F;
  g_cpu.R[1] = 0xE3A00002;
  g_cpu.R[15] = pc;
  run(5);
  EXPECT_EQ(m.bus->read32(pc + 4), 0xE3A00002u) << "the stores landed";
  EXPECT_EQ(m.bus->read32(pc + 16), 0xE3A00002u);
  EXPECT_EQ(g_cpu.R[0], 5u) << "but the words already fetched ran";
  EXPECT_EQ(g_cpu.R[15], pc + 20);

  // A jump refills: the stored words run.
  g_cpu.R[15] = pc;
  korvane::interp_pipeline_flush();
  run(5);
  EXPECT_EQ(g_cpu.R[0], 2u);

  // Anything that ran in between (cycles passed) also refetches: the first
  // store is seen, the second, made after that, again comes too late.
  load();
  korvane::interp_pipeline_flush();
  g_cpu.R[15] = pc;
  run(1);
  runtime_tick(1);
  run(4);
  EXPECT_EQ(g_cpu.R[0], 6u);
}

}  // namespace

namespace {

// Interpreter-only mode's run of forced steps: the same instructions and
// cycles as single forced steps, ending at the step after which the frame
// loop has something to do.
class ForcedSteps : public testing::Test {
 protected:
  // mov r2, #0x04000000; add r0, r0, #1; add r0, r0, #1; b to the first add;
  // strb r2, [r2, #0x301] (HALTCNT) sits after the loop.
  static constexpr uint32_t kPc = 0x03000300;
  static constexpr uint32_t kCode[] = {0xE3A02301, 0xE2800001, 0xE2800001, 0xEAFFFFFC, 0xE5C22301};

  void SetUp() override {
    korvane::self_heal_reset();
    for (uint32_t i = 0; i < 5; ++i) m.bus->write32(kPc + 4 * i, kCode[i]);
    g_force_interp = 1;
    start();
  }
  void TearDown() override {
    g_force_interp = 0;
    g_runtime_break_pc = 0;
  }
  void start(uint32_t pc = kPc) {
    korvane::interp_pipeline_flush();
    g_cpu = ArmCpuState{};
    g_cpu.cpsr = 0x1F;
    g_cpu.R[15] = pc;
  }

  korvane::test::BoundMachine m;
  uint64_t steps = 0;
  const uint64_t unchanged = 0;
};

TEST_F(ForcedSteps, RunMatchesSingleStepsAndCountsEachStep) {
  const uint64_t cycles_before = g_runtime_cycles;
  for (int i = 0; i < 9; ++i) runtime_force_interp_step();
  const ArmCpuState single = g_cpu;
  const uint64_t single_cycles = g_runtime_cycles - cycles_before;
  const uint64_t single_insns = korvane::self_heal_interpreted_insns();

  korvane::self_heal_reset();
  start();
  const uint64_t batch_before = g_runtime_cycles;
  korvane::miss_path_guest_steps(9, &unchanged, &steps);
  EXPECT_EQ(steps, 9u);
  EXPECT_EQ(std::memcmp(&g_cpu, &single, sizeof single), 0);
  EXPECT_EQ(g_cpu.R[0], 6u);
  EXPECT_EQ(g_runtime_cycles - batch_before, single_cycles);
  EXPECT_EQ(korvane::self_heal_interpreted_insns(), single_insns);
}

// A run drops the status bits the interpreter does not model and sets the
// BIOS-readable flag at its first step, as every single step does, however
// the state arrived; later steps of the run find both as the last one left.
TEST_F(ForcedSteps, RunStartsFromTheStateAsASingleStepFindsIt) {
  // The program's own path, which a test's record of forced steps would
  // leave for the one that observes every step.
  korvane::miss_standin_stop();
  ASSERT_TRUE(korvane::miss_standin_idle());
  auto arrive = [&] {
    start();
    // With nothing for the yield check to do, the run's first step does not
    // ask it, and nothing else sets the state right.
    runtime_should_yield();
    ASSERT_EQ(g_runtime_yield_work, 0u);
    g_cpu.cpsr |= 0x0FFFFF00u;
    m.bus->bios_readable = true;
  };
  arrive();
  for (int i = 0; i < 9; ++i) runtime_force_interp_step();
  const ArmCpuState single = g_cpu;

  arrive();
  korvane::miss_path_guest_steps(9, &unchanged, &steps);
  EXPECT_EQ(std::memcmp(&g_cpu, &single, sizeof single), 0);
  EXPECT_EQ(g_cpu.cpsr, 0x1Fu);
  EXPECT_FALSE(m.bus->bios_readable);
}

TEST_F(ForcedSteps, RunEndsWhereTheLoopWouldAct) {
  // The watched counter moves with the first step's cycles.
  korvane::miss_path_guest_steps(100, &g_runtime_cycles, &steps);
  EXPECT_EQ(steps, 1u);
  EXPECT_EQ(g_cpu.R[15], kPc + 4);

  // A step that yields (a break address) ends the run and executes nothing.
  // The address is set as the debugger sets it, with the attention check.
  start();
  steps = 0;
  g_runtime_break_pc = kPc + 8;
  korvane::runtime_recheck_attention();
  korvane::miss_path_guest_steps(100, &unchanged, &steps);
  EXPECT_EQ(steps, 3u);
  EXPECT_EQ(g_cpu.R[0], 1u);
  EXPECT_EQ(g_cpu.R[15], kPc + 8);
  g_runtime_break_pc = 0;

  // A HALTCNT store from RAM code halts nothing: only the BIOS halts the
  // CPU, so the run goes on to its step limit.
  start(kPc + 16);
  g_cpu.R[2] = 0x04000000;
  steps = 0;
  korvane::miss_path_guest_steps(100, &unchanged, &steps);
  EXPECT_EQ(steps, 100u);
  EXPECT_FALSE(m.io().halted);
}

// Stands for the second add: adds 100 and goes on after it.
bool add_hundred(uint32_t, uint32_t, ArmCpuState* cpu) {
  cpu->R[0] += 100;
  cpu->R[15] += 4;
  return true;
}

TEST_F(ForcedSteps, RunOffersEveryStepToEnabledPlugins) {
  korvane::function_entry_plugins_reset_for_tests();
  ASSERT_EQ(gba_mod_register_function_entry_plugin("add", kPc + 8, 0, &add_hundred), 1);
  // Registered but not enabled: the run does not see it.
  korvane::miss_path_guest_steps(5, &unchanged, &steps);
  EXPECT_EQ(g_cpu.R[0], 3u);
  EXPECT_EQ(gba_mod_function_hook_hits(), 0u);

  // mov, add, the plugin, b, add, the plugin.
  start();
  steps = 0;
  ASSERT_TRUE(gba_mod_set_function_hook_enabled("add", 1));
  korvane::miss_path_guest_steps(6, &unchanged, &steps);
  EXPECT_EQ(steps, 6u);
  EXPECT_EQ(g_cpu.R[0], 202u);
  EXPECT_EQ(g_cpu.R[15], kPc + 12);
  EXPECT_EQ(gba_mod_function_hook_hits(), 2u);
  korvane::function_entry_plugins_reset_for_tests();
}

}  // namespace
