#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bound_machine.h"
#include "runtime/force_interp_bus.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_yield.h"
#include "support/scoped_env.h"

namespace korvane::test {
namespace {

constexpr uint32_t kHead = 0x08000100;
constexpr uint32_t kFlag = 0x02000000;
constexpr uint32_t kVcount = 0x04000006;

class IdleMachine : public BoundMachine {
 public:
  IdleMachine() {
    korvane::idle_reset_for_tests();
    korvane::runtime_yield_reset_for_tests();
    g_cpu.R[1] = kFlag;
    runtime_tick(1);  // settles the event budget
  }
  ~IdleMachine() { korvane::idle_reset_for_tests(); }
};

// One translated instruction: R15, fingerprint, yield check.
bool begin(uint32_t pc) {
  g_cpu.R[15] = pc;
  if (g_runtime_insn_trace != 0) runtime_insn_fp();
  return runtime_should_yield();
}

// head: ldr r0, [r1]; cmp r0, #0; beq head
// `as_lowered`: the compare and the back edge in the inline forms lowered
// text uses.
void ram_flag_iteration(bool as_lowered = false) {
  begin(kHead);
  g_cpu.R[0] = bus_read_u32(g_cpu.R[1]);
  runtime_tick(3);
  begin(kHead + 4);
  if (as_lowered)
    arm_set_nzcv_sub_inline(g_cpu.R[0], 0, g_cpu.R[0]);
  else
    arm_set_nzcv_sub(g_cpu.R[0], 0, g_cpu.R[0]);
  runtime_tick(1);
  begin(kHead + 8);
  runtime_tick(3);
  if (as_lowered)
    runtime_idle_backedge_inline(kHead);
  else
    runtime_idle_backedge(kHead);
}

// head: ldrh r0, [VCOUNT]; cmp r0, #160; bne head
void vcount_iteration() {
  begin(kHead);
  g_cpu.R[0] = bus_read_u16(kVcount);
  runtime_tick(3);
  begin(kHead + 4);
  arm_set_nzcv_sub(g_cpu.R[0], 160, g_cpu.R[0] - 160);
  runtime_tick(1);
  begin(kHead + 8);
  runtime_tick(3);
  runtime_idle_backedge(kHead);
}

// How a write reaches memory: the entry point, translated code's inline
// helper, its fast form inside a run, or the interpreter's block store.
enum class WriteRoad { kEntryPoint, kInline, kRun, kBlockStore };

void write_by(WriteRoad road, uint32_t address, uint32_t value) {
  switch (road) {
    case WriteRoad::kEntryPoint:
      bus_write_u32(address, value);
      break;
    case WriteRoad::kInline:
      mem_write_u32(address, value);
      break;
    case WriteRoad::kRun: {
      RuntimeSegment seg = {0u, 0u, 0u, 0u, 0u};
      mem_write_u32_seg(address, value, kHead, &seg);
      runtime_segment_leave(&seg);
      break;
    }
    case WriteRoad::kBlockStore: {
      const korvane::ForceInterpBus bus(g_active_bus);
      uint8_t* p = bus.write_words(address, 1);
      ASSERT_NE(p, nullptr);
      std::memcpy(p, &value, 4);
      bus.words_written(1);
      break;
    }
  }
}

// head: str r0, [r1]; b head
void writing_iteration(WriteRoad road = WriteRoad::kEntryPoint) {
  begin(kHead);
  write_by(road, g_cpu.R[1], g_cpu.R[0]);
  runtime_tick(2);
  begin(kHead + 4);
  runtime_tick(3);
  runtime_idle_backedge(kHead);
}

// head: ldrh r0, [VCOUNT]; ldr r2, [r3]; add r2, #1; str r2, [r3];
//       mov r2, #0; cmp r0, #160; bne head
// The registers come round the same every time; the count in memory does
// not.
void vcount_counting_iteration() {
  begin(kHead);
  g_cpu.R[0] = bus_read_u16(kVcount);
  runtime_tick(3);
  begin(kHead + 4);
  g_cpu.R[2] = bus_read_u32(g_cpu.R[3]);
  runtime_tick(3);
  begin(kHead + 8);
  g_cpu.R[2] += 1;
  runtime_tick(1);
  begin(kHead + 12);
  bus_write_u32(g_cpu.R[3], g_cpu.R[2]);
  runtime_tick(2);
  begin(kHead + 16);
  g_cpu.R[2] = 0;
  runtime_tick(1);
  begin(kHead + 20);
  arm_set_nzcv_sub(g_cpu.R[0], 160, g_cpu.R[0] - 160);
  runtime_tick(1);
  begin(kHead + 24);
  runtime_tick(3);
  runtime_idle_backedge(kHead);
}

TEST(IdleElision, RamFlagLoopIsSkippedFromItsThirdVisitUpToTheEvent) {
  IdleMachine m;
  ram_flag_iteration();
  ram_flag_iteration();
  EXPECT_EQ(g_idle_skipped_iters, 0u);
  ram_flag_iteration();
  EXPECT_GT(g_idle_skipped_iters, 0u);
  EXPECT_EQ(g_idle_confirmed_sites, 1u);
  EXPECT_EQ(g_idle_skipped_cycles, g_idle_skipped_iters * 7);
  ASSERT_GE(g_event_budget, 1);
  EXPECT_LE(g_event_budget, 7);
  // The next charges reach the event: the devices catch up with the clock.
  const uint64_t pending = g_pending_cycles;
  ASSERT_GT(pending, 0u);
  runtime_tick(static_cast<uint32_t>(g_event_budget));
  EXPECT_EQ(g_pending_cycles, 0u);
}

TEST(IdleElision, LoweredBackEdgeAsksTheDetectorOnlyWhileElisionIsOn) {
  IdleMachine m;
  g_idle_elision_on = 0;
  for (int i = 0; i < 3; ++i) ram_flag_iteration(true);
  EXPECT_TRUE(g_idle_sites.empty());
  EXPECT_EQ(g_idle_skipped_iters, 0u);

  // Armed, the same loop is skipped from its third visit, as with the call.
  g_idle_elision_on = 1;
  ram_flag_iteration(true);
  ram_flag_iteration(true);
  EXPECT_EQ(g_idle_skipped_iters, 0u);
  ram_flag_iteration(true);
  EXPECT_GT(g_idle_skipped_iters, 0u);
  EXPECT_EQ(g_idle_confirmed_sites, 1u);
  EXPECT_EQ(g_idle_skipped_cycles, g_idle_skipped_iters * 7);
}

TEST(IdleElision, ChangedRegisterRestartsTheConfirmation) {
  IdleMachine m;
  ram_flag_iteration();
  ram_flag_iteration();
  g_cpu.R[7] = 1;
  ram_flag_iteration();
  ram_flag_iteration();
  EXPECT_EQ(g_idle_skipped_iters, 0u);
  ram_flag_iteration();
  EXPECT_GT(g_idle_skipped_iters, 0u);
}

// A loop whose counter moves is told apart by that register alone, but the
// visit still keeps every other word: a register that changed beside the
// counter and then stands still counts as unchanged from the next visit on.
TEST(IdleElision, WorkingLoopKeepsEveryRegisterOfItsLastVisit) {
  IdleMachine m;
  g_cpu.R[4] = 1;
  ram_flag_iteration();
  g_cpu.R[4] = 2;
  ram_flag_iteration();
  g_cpu.R[4] = 3;
  g_cpu.R[9] = 5;
  ram_flag_iteration();
  // Same as the visit before, counter and R9 alike: the period is
  // learned here and the next visit skips.
  ram_flag_iteration();
  EXPECT_EQ(g_idle_skipped_iters, 0u);
  ram_flag_iteration();
  EXPECT_GT(g_idle_skipped_iters, 0u);
}

TEST(IdleElision, VcountLoopIsSkippedOnlyWithSpinElision) {
  for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env{{"KORVANE_VCOUNT_SPIN_ELISION", value}};
    IdleMachine m;
    for (int i = 0; i < 6; ++i) vcount_iteration();
    if (value == nullptr) {
      EXPECT_GT(g_idle_skipped_iters, 0u);
      EXPECT_GT(g_vcount_spin_progress, 0u);
    } else {
      EXPECT_EQ(g_idle_skipped_iters, 0u);
    }
  }
}

TEST(IdleElision, WritingLoopIsNeverSkipped) {
  for (WriteRoad road :
       {WriteRoad::kEntryPoint, WriteRoad::kInline, WriteRoad::kRun, WriteRoad::kBlockStore}) {
    SCOPED_TRACE(static_cast<int>(road));
    IdleMachine m;
    for (int i = 0; i < 10; ++i) writing_iteration(road);
    EXPECT_EQ(g_idle_skipped_iters, 0u);
  }
}

TEST(IdleElision, VcountSpinThatCountsInMemoryIsNeverSkipped) {
  IdleMachine m;
  // A loop that stores into memory between its V-count reads is not one
  // the V-count rule may take for a spin.
  constexpr uint32_t kCounter = 0x03000100;
  g_cpu.R[3] = kCounter;
  m.bus->write32(kCounter, 0);
  for (int i = 0; i < 8; ++i) vcount_counting_iteration();
  EXPECT_EQ(g_idle_skipped_iters, 0u);
  EXPECT_EQ(m.bus->read32(kCounter), 8u);
}

TEST(IdleElision, OffOnlyForExactZero) {
  for (const char* value : {"0", "00"}) {
    ScopedEnv env{{"KORVANE_IDLE_ELISION", value}};
    IdleMachine m;
    for (int i = 0; i < 4; ++i) ram_flag_iteration();
    EXPECT_EQ(g_idle_skipped_iters > 0, std::string(value) != "0") << value;
  }
}

TEST(IdleElision, ExitReportOnlyWhenSomethingWasSkipped) {
  IdleMachine m;
  testing::internal::CaptureStderr();
  korvane::idle_exit_report();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (int i = 0; i < 3; ++i) ram_flag_iteration();
  testing::internal::CaptureStderr();
  korvane::idle_exit_report();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[idle] elided ", 0), 0u);
  EXPECT_NE(err.find("over 1 skip ops across 1 site(s)\n"), std::string::npos) << err;
}

TEST(IdleElision, TimingRestoreForgetsSites) {
  IdleMachine m;
  ram_flag_iteration();
  ram_flag_iteration();
  korvane::RuntimeTimingContext ctx;
  korvane::runtime_capture_timing_context(ctx);
  korvane::runtime_reload_timing(ctx);
  EXPECT_TRUE(g_idle_sites.empty());
}

TEST(HangWatch, ThresholdIsFourUnlessAtLeastOne) {
  const struct {
    const char* value;
    int64_t seconds;
  } cases[] = {{nullptr, 4}, {"0", 4}, {"-2", 4}, {"abc", 4}, {"1", 1}, {"9x", 9}};
  for (const auto& c : cases) {
    ScopedEnv env{{"KORVANE_HANG_SECONDS", c.value}};
    EXPECT_EQ(korvane::hang_watchdog_threshold_seconds(), c.seconds) << (c.value ? c.value : "(unset)");
  }
}

class TempCwd {
 public:
  TempCwd() : old_(std::filesystem::current_path()) {
    dir_ = std::filesystem::path(testing::TempDir()) / ("hang_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~TempCwd() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  static std::string first_line(const char* name) {
    std::ifstream in(name);
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

TEST(HangWatch, ReportWritesItsFilesWithoutTouchingDevices) {
  IdleMachine m;
  TempCwd cwd;
  g_cpu.R[0] = 0x04000000;  // an object pointer into I/O: reads must not catch up
  m.bus->write32(0x0400005C, 0);
  g_pending_cycles = 5;
  const uint64_t epoch = g_idle_disturb_epoch;
  testing::internal::CaptureStderr();
  korvane::dump_hang_state("stuck");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_pending_cycles, 5u);
  EXPECT_EQ(g_idle_disturb_epoch, epoch);
  EXPECT_EQ(err.rfind("\n[hang-watchdog] stuck\n  pc=0x", 0), 0u) << err;
  EXPECT_NE(err.find("obj@r0=0x04000000  *(r0+0x5c)=0x"), std::string::npos);
  EXPECT_NE(err.find("[hang-watchdog] wrote hang_trace.csv (0 mem-write/branch records"), std::string::npos);
  EXPECT_EQ(TempCwd::first_line("hang_dump.log"), "reason=stuck");
  EXPECT_EQ(TempCwd::first_line("hang_trace.csv"),
            "seq,cycles,kind,pc,addr,value,aux,r0,r1,r2,r3,r4,r5,r12,sp,lr");
}

TEST(HangWatch, ObjectWordsAreNeverCutShort) {
  IdleMachine m;
  TempCwd cwd;
  g_cpu.R[0] = 0x02000000;
  for (uint32_t i = 0; i < 0x60; i += 4) m.bus->write32(0x02000000 + i, 0xA0000000 + i);
  testing::internal::CaptureStderr();
  korvane::dump_hang_state("words");
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t start = err.find("obj@r0=");
  const std::string obj = err.substr(start, err.find('\n', start) - start);
  EXPECT_LE(obj.size(), 255u);
  // Every word shown is whole.
  EXPECT_EQ((obj.size() - obj.find(':') - 1) % 9, 0u) << obj;
}

TEST(HangWatch, NothingWithoutABus) {
  reset_runtime_globals();
  testing::internal::CaptureStderr();
  korvane::dump_hang_state("none");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Profilers, NoProbeLineWithoutHi) {
  ScopedEnv env{{"KORVANE_CYC_LO", "0"}, {"KORVANE_CYC_HI", nullptr}};
  IdleMachine m;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) runtime_tick(4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Profilers, ProbePrintsChargesInsideTheWindow) {
  ScopedEnv env{{"KORVANE_CYC_LO", "0"}, {"KORVANE_CYC_HI", "1000000000"}};
  IdleMachine m;
  g_cpu.R[15] = 0x08000010;
  const uint64_t before = g_runtime_cycles;
  testing::internal::CaptureStderr();
  runtime_tick(4);
  const std::string err = testing::internal::GetCapturedStderr();
  char expect[128];
  std::snprintf(expect, sizeof expect, "[cycprobe] tick         [gen] +4  clk=%llu->%llu  pc=08000010",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(before + 4));
  EXPECT_NE(err.find(expect), std::string::npos) << err;
}

TEST(Profilers, PhaseReportWithoutCallsShowsZeroAverage) {
  g_prof_scanline_count = 0;
  g_prof_scanline_ns = 0;
  testing::internal::CaptureStderr();
  korvane::phase_exit_report();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[phase] render_scanline: 0 ns over 0 calls (avg 0.0 ns/call)\n");
  korvane::phase_prof_note_scanline(30);
  korvane::phase_prof_note_scanline(15);
  testing::internal::CaptureStderr();
  korvane::phase_exit_report();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[phase] render_scanline: 45 ns over 2 calls (avg 22.5 ns/call)\n");
  g_prof_scanline_count = 0;
  g_prof_scanline_ns = 0;
}

TEST(Profilers, SamplerPrintsItsHistogramAtExit) {
  // The sampler's exit report, in a child so its thread and exit handler
  // stay out of this process.
  EXPECT_EXIT(
      {
        IdleMachine m;
        korvane::start_sampler();
        for (uint32_t i = 0; i < 40; ++i) {
          g_cpu.R[15] = 0x08000000 + i * 4;
          usleep(2000);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "\\[sample\\] exit samples=");
}

}  // namespace
}  // namespace korvane::test
