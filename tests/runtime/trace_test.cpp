/*
 * Exercises the runtime's recorders: the event ring and its text dump, the environment switches
 * that abort at a chosen event, the instruction fingerprints, and the IRQ and SWI logs. The
 * recorders take cycles and registers from globals, so a test sets those first, records, then
 * reads back through a copy, a query, a saved file or captured stderr. The trace switches are read
 * at process start and again by runtime_trace_reset, so the environment has to be in place before
 * the reset. This state is process-wide; fixtures and TraceSession put it back, and runs that end
 * the process happen in a death-test child.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "runtime_iface/symbol_map.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace {

using korvane::test::file_exists;
using korvane::test::read_file;
using korvane::test::ScopedEnv;
using korvane::test::TempPath;

// Every switch that turns tracing on, unset, so the surroundings of the test
// run cannot change what a test sees.
const std::initializer_list<std::pair<const char*, const char*>> kQuietTraceEnv = {
    {"KORVANE_RUNTIME_TRACE", nullptr},
    {"KORVANE_TRACE_ON_DISPATCH_MISS", nullptr},
    {"KORVANE_ABORT_ON_BIOS_WRITE", nullptr},
    {"KORVANE_ABORT_ON_MEM_WRITE_ADDR", nullptr},
    {"KORVANE_ABORT_ON_MEM_READ_HIGH", nullptr},
    {"KORVANE_ABORT_AFTER_BRANCHES", nullptr},
    {"KORVANE_ABORT_ON_BRANCH_PC", nullptr},
    {"KORVANE_ABORT_ON_MEM_WRITE_MIN_FRAME", nullptr},
    {"KORVANE_ABORT_ON_MEM_WRITE_VALUE", nullptr},
    {"KORVANE_TRACE_DUMP_DEPTH", nullptr},
    {"KORVANE_INSN_TRACE", nullptr},
    {"KORVANE_SWI_LOG", nullptr},
};

// With these rows 0x08000124 prints as main_loop+0x24 and 0x03000010 as g_state+0x10. The data
// row's size 0 means 32 bytes, so it ends at 0x0300001F.
const GbaSymbol kCode[] = {{0x08000100, "main_loop"}, {0x08000400, "vblank_wait"}};
const GbaDataSymbol kData[] = {{0x03000000, 0, "g_state"}};

void register_symbols() {
  gba_symbol_register_cart(kCode, 2);
  gba_data_symbol_register_cart(kData, 1);
}

void unregister_symbols() {
  gba_symbol_register_cart(nullptr, 0);
  gba_data_symbol_register_cart(nullptr, 0);
}

// An emptied ring with tracing switched on, as the debug server does it;
// everything is put back when the test ends.
class TraceSession {
 public:
  // The order matters: the reset sets the enable flag from the environment, which is quiet here,
  // so the flag can only be raised by hand afterwards.
  TraceSession() {
    runtime_trace_reset();
    g_runtime_trace_enabled = 1;
    g_cpu = ArmCpuState{};
  }
  // Runs before env_ is destroyed, so this reset still reads the quiet environment and picks up no
  // switch from the surroundings.
  ~TraceSession() {
    unregister_symbols();
    runtime_trace_reset();
    g_runtime_trace_enabled = 0;
    g_cpu = ArmCpuState{};
  }

 private:
  // As a member it is set up before the constructor body, so the first reset already sees the
  // switches unset.
  ScopedEnv env_{kQuietTraceEnv};
};

TEST(TraceRing, EventsCarrySeqCyclesAndRegisters) {
  TraceSession session;
  // Each register holds 0x100 plus its number, so two swapped fields show up: r12 must read 0x10C
  // and lr 0x10E.
  for (uint32_t i = 0; i < 16; ++i) g_cpu.R[i] = 0x100 + i;
  g_cpu.cpsr = 0x6000001F;
  // Larger than 32 bits can hold, so a cycle count cut to a narrower field would fail.
  g_runtime_cycles = 123456789012ull;
  runtime_trace_event(korvane::kTraceMemWrite, 0x08000124, 0x03000010, 0x1234, 2);
  runtime_trace_event(korvane::kTraceBranch, 0x08000128, 0x08000400, 0, 0);

  RuntimeTraceEntry out[4]{};
  // The return value is the number of entries written, here 2 although there is room for 4, with
  // the older event first.
  ASSERT_EQ(runtime_trace_copy_recent(out, 4), 2u);
  const RuntimeTraceEntry& e = out[0];
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(out[1].seq, 2u);
  EXPECT_EQ(e.cycles, 123456789012ull);
  EXPECT_EQ(e.kind, korvane::kTraceMemWrite);
  EXPECT_EQ(e.pc, 0x08000124u);
  EXPECT_EQ(e.cpsr, 0x6000001Fu);
  EXPECT_EQ(e.addr, 0x03000010u);
  EXPECT_EQ(e.value, 0x1234u);
  EXPECT_EQ(e.aux, 2u);
  const uint32_t regs[] = {e.r0, e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr};
  const uint32_t want[] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x10C, 0x10D, 0x10E};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(regs[i], want[i]) << "register " << i;
  // Pins the size of an entry, so a field added or widened does not go unnoticed.
  EXPECT_EQ(sizeof(RuntimeTraceEntry), 80u);
}

TEST(TraceRing, DumpPrintsTheNewestEventsWithSymbols) {
  TraceSession session;
  register_symbols();
  g_cpu.cpsr = 0x6000001F;
  for (uint32_t i = 0; i < 16; ++i) g_cpu.R[i] = i;
  g_cpu.R[13] = 0x03007F00;
  g_cpu.R[14] = 0x08000101;
  // The dump looks up addr among the data symbols only: 0x08000100 gets a name as pc but none as
  // addr.
  runtime_trace_event(korvane::kTraceDispatch, 0x08000100, 0x08000100, 0, 0);
  runtime_trace_event(korvane::kTraceMemWrite, 0x08000124, 0x03000010, 0x1234, 2);
  // Kind 42 has no name and prints as "unknown". Neither address gets a symbol: no code row lies
  // at or below 0x10, and 0x04000000 is past the end of g_state.
  runtime_trace_event(42, 0x00000010, 0x04000000, 1, 0xABC);

  testing::internal::CaptureStderr();
  runtime_trace_dump_recent(10);
  const std::string dump = testing::internal::GetCapturedStderr();
  const std::string regs =
      " r0=0x00000000 r1=0x00000001 r2=0x00000002 r3=0x00000003 r4=0x00000004 r5=0x00000005 r12=0x0000000C "
      "sp=0x03007F00 lr=0x08000101\n";
  EXPECT_EQ(
      dump,
      "runtime_trace: last 3 event(s)\n"
      "  #1 dispatch pc=0x08000100 <main_loop+0x0> cpsr=0x6000001F addr=0x08000100 value=0x00000000 aux=0x0" +
          regs +
          "  #2 mem_w    pc=0x08000124 <main_loop+0x24> cpsr=0x6000001F addr=0x03000010 <g_state+0x10> "
          "value=0x00001234 aux=0x2" +
          regs + "  #3 unknown  pc=0x00000010 cpsr=0x6000001F addr=0x04000000 value=0x00000001 aux=0xABC" +
          regs);

  testing::internal::CaptureStderr();
  runtime_trace_dump_recent(1);
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // test. Asking for one event must give the newest, #3.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("runtime_trace: last 1 event(s)\n  #3 unknown ", 0),
            0u);
}

TEST(TraceRing, KeepsTheNewest4096Of4097Events) {
  TraceSession session;
  // One event more than the ring holds, so number 1 is overwritten. Index k then holds sequence
  // number k + 2, and pc is four times that number: the last is 4097 * 4 = 0x4004.
  for (uint32_t i = 1; i <= 4097; ++i) runtime_trace_event(korvane::kTraceBranch, i * 4, 0, 0, 0);
  std::vector<RuntimeTraceEntry> out(5000);
  ASSERT_EQ(runtime_trace_copy_recent(out.data(), 5000), 4096u);
  for (uint32_t k = 0; k < 4096; ++k) {
    ASSERT_EQ(out[k].seq, k + 2) << "index " << k;
    ASSERT_EQ(out[k].pc, (k + 2) * 4);
  }
  // A small limit picks the newest entries but still lists them oldest first: 4096, then 4097.
  ASSERT_EQ(runtime_trace_copy_recent(out.data(), 2), 2u);
  EXPECT_EQ(out[0].seq, 4096u);
  EXPECT_EQ(out[1].seq, 4097u);

  testing::internal::CaptureStderr();
  // Asking for more than is held prints what there is, 4096 events starting at #2.
  runtime_trace_dump_recent(5000);
  const std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump.rfind("runtime_trace: last 4096 event(s)\n  #2 branch ", 0), 0u);
  EXPECT_NE(dump.find("\n  #4097 branch   pc=0x00004004"), std::string::npos);
}

TEST(TraceRing, RecordsAndCopiesNothingWhileOff) {
  TraceSession session;
  runtime_trace_event(korvane::kTraceBranch, 0x100, 0, 0, 0);
  g_runtime_trace_enabled = 0;
  runtime_trace_event(korvane::kTraceBranch, 0x200, 0, 0, 0);
  RuntimeTraceEntry out[4]{};
  EXPECT_EQ(runtime_trace_copy_recent(out, 4), 0u) << "copying reports nothing while tracing is off";
  // Raising the flag without a reset leaves the ring as it was, so the event recorded before the
  // pause can be read again.
  g_runtime_trace_enabled = 1;
  EXPECT_EQ(runtime_trace_copy_recent(nullptr, 4), 0u);
  EXPECT_EQ(runtime_trace_copy_recent(out, 0), 0u);
  ASSERT_EQ(runtime_trace_copy_recent(out, 4), 1u);
  EXPECT_EQ(out[0].pc, 0x100u);
  runtime_trace_event(korvane::kTraceBranch, 0x300, 0, 0, 0);
  ASSERT_EQ(runtime_trace_copy_recent(out, 4), 2u);
  EXPECT_EQ(out[1].seq, 2u) << "an event dropped while off takes no sequence number";
}

TEST(TraceRing, ResetEmptiesTheRingAndReadsTheSwitchesAgain) {
  TraceSession session;
  struct Case {
    const char* name;
    const char* value;
    uint32_t trace_enabled;
  };
  // For KORVANE_RUNTIME_TRACE the empty value, "0" and even "01" are off, while "yes" is on.
  // KORVANE_TRACE_ON_DISPATCH_MISS counts when merely present, even empty, and
  // KORVANE_ABORT_ON_BIOS_WRITE is on even at "0".
  const Case cases[] = {
      {"KORVANE_RUNTIME_TRACE", "1", 1},
      {"KORVANE_RUNTIME_TRACE", "yes", 1},
      {"KORVANE_RUNTIME_TRACE", "0", 0},
      {"KORVANE_RUNTIME_TRACE", "01", 0},
      {"KORVANE_RUNTIME_TRACE", "", 0},
      {"KORVANE_TRACE_ON_DISPATCH_MISS", "", 1},
      {"KORVANE_ABORT_ON_BIOS_WRITE", "0", 1},
      {"KORVANE_ABORT_ON_MEM_WRITE_ADDR", "0x03000000", 1},
      {"KORVANE_ABORT_ON_MEM_READ_HIGH", "1", 1},
      {"KORVANE_ABORT_ON_MEM_READ_HIGH", "0", 0},  // an on/off switch: "0" and "" are off
      {"KORVANE_ABORT_ON_MEM_READ_HIGH", "", 0},
      {"KORVANE_ABORT_AFTER_BRANCHES", "10", 1},
      {"KORVANE_ABORT_ON_BRANCH_PC", "0x08000000", 1},
      {"KORVANE_ABORT_ON_MEM_WRITE_VALUE", "1", 0},  // a filter alone turns nothing on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << "=\"" << c.value << "\"");
    // Gives the reset something to clear in each case: one held event and a cycle count that is
    // not zero.
    g_runtime_trace_enabled = 1;
    runtime_trace_event(korvane::kTraceDispatch, 0x100, 0x100, 0, 0);
    g_runtime_cycles = 99;
    {
      // The variable exists only during the reset, so the checks below see what the reset stored,
      // not a later look at the environment.
      ScopedEnv env{{c.name, c.value}};
      runtime_trace_reset();
    }
    EXPECT_EQ(g_runtime_trace_enabled, c.trace_enabled);
    EXPECT_EQ(g_runtime_cycles, 0u);
    // Copying reports nothing while tracing is off, so without this line the count of 0 would not
    // prove that the ring is empty.
    g_runtime_trace_enabled = 1;
    RuntimeTraceEntry out[2]{};
    EXPECT_EQ(runtime_trace_copy_recent(out, 2), 0u);
    // Numbering starts over too: the first event after a reset is number 1 again.
    runtime_trace_event(korvane::kTraceDispatch, 0x100, 0x100, 0, 0);
    ASSERT_EQ(runtime_trace_copy_recent(out, 2), 1u);
    EXPECT_EQ(out[0].seq, 1u);
  }
}

TEST(TraceRing, SwitchIsReadAtProcessStart) {
  // The threadsafe style starts the test program anew for the child, so its start-up code reads
  // the variable set below. A plain fork would inherit the value this process read earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* value;
    int enabled;
  };
  const Case cases[] = {{"KORVANE_RUNTIME_TRACE", "1", 1},
                        {"KORVANE_RUNTIME_TRACE", "0", 0},
                        {"KORVANE_ABORT_ON_MEM_READ_HIGH", "1", 1},
                        {"KORVANE_ABORT_ON_MEM_READ_HIGH", "0", 0},
                        {"KORVANE_INSN_TRACE", "1", 0}};
  for (const Case& c : cases) {
    ScopedEnv env{kQuietTraceEnv};
    env.set(c.name, c.value);
    // The flag comes back as exit code 10 or 11, which cannot be mistaken for an ordinary exit
    // with 0 or 1. KORVANE_INSN_TRACE leaves the event ring off, hence its expected 0.
    EXPECT_EXIT(std::exit(static_cast<int>(g_runtime_trace_enabled) + 10),
                testing::ExitedWithCode(c.enabled + 10), "")
        << c.name << "=" << c.value;
  }
}

TEST(TraceRing, KindNamesAndLongSymbolTexts) {
  TraceSession session;
  // The index is the kind number. Both ends, 0 and 10, lie outside the named kinds and share the
  // text that 0xFFFFFFFF gets.
  const char* names[] = {"unknown", "dispatch", "exchange", "swi",           "mem_w",  "branch",
                         "irq",     "call",     "mem_r",    "code_mismatch", "unknown"};
  for (uint32_t kind = 0; kind <= 10; ++kind)
    EXPECT_STREQ(korvane::runtime_trace_kind_name(kind), names[kind]);
  EXPECT_STREQ(korvane::runtime_trace_kind_name(0xFFFFFFFF), "unknown");

  const std::string long_name(200, 'x');
  // The row keeps a pointer into long_name, so the string has to live until the dump has been
  // printed.
  const GbaSymbol rows[] = {{0x08000000, long_name.c_str()}};
  gba_symbol_register_cart(rows, 1);
  runtime_trace_event(korvane::kTraceCall, 0x08000010, 0, 0, 1);
  testing::internal::CaptureStderr();
  runtime_trace_dump_recent(1);
  const std::string dump = testing::internal::GetCapturedStderr();
  // The text " <name+0x10>" is cut to 95 characters: " <" and 93 of the name.
  const std::string expected = "pc=0x08000010 <" + std::string(93, 'x') + " cpsr=";
  // The offset and the closing bracket are lost in the cut, but the cpsr field must still follow
  // directly, so a long name cannot swallow the rest of the line.
  EXPECT_NE(dump.find(expected), std::string::npos) << dump;
}

// ---- abort switches ----

struct Event {
  // The first five go to runtime_trace_event as arguments; vblanks does not, run_events stores it
  // in g_runtime_vblank_starts before the event.
  uint32_t kind, pc, addr, value, aux;
  uint64_t vblanks;
};

// Filler that fills the ring without counting as branches, so a case can hold more events than its
// dump prints.
std::vector<Event> dispatches(int n) {
  std::vector<Event> events;
  for (int i = 0; i < n; ++i)
    events.push_back({korvane::kTraceDispatch, 0x08000800u + 4 * i, 0x08000800u + 4 * i, 0, 0, 0});
  return events;
}

// The pc grows by 4 per branch, so the pc in an abort message tells which branch stopped the run:
// the 201st is 0x08000100 + 200 * 4 = 0x08000420.
std::vector<Event> branches(int n, uint32_t first_pc = 0x08000100) {
  std::vector<Event> events;
  for (int i = 0; i < n; ++i)
    events.push_back({korvane::kTraceBranch, first_pc + 4u * i, 0x08000400, 0, 0, 0});
  return events;
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// env is laid over the quiet switches, and first_lines is literal text that the child's stderr
// must begin with; whatever follows it is not compared.
struct AbortCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<Event> events;
  const char* first_lines;  // nullptr: the run must not abort
};

// The death-test matcher takes a regular expression, while the expected texts contain characters
// such as brackets and plus signs. "event(s)" becomes "event\(s\)" and matches itself.
std::string escape_regex(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::strchr("\\^$.|?*+()[]{}", ch)) out += '\\';
    out += ch;
  }
  return out;
}

// Runs inside the child. The reset comes first because it arms the switches from the environment,
// and with no switch set it leaves tracing off.
void run_events(const std::vector<Event>& events) {
  runtime_trace_reset();
  register_symbols();
  for (const Event& e : events) {
    g_runtime_vblank_starts = e.vblanks;
    runtime_trace_event(e.kind, e.pc, e.addr, e.value, e.aux);
  }
}

TEST(TraceAbort, SwitchesStopAtTheirEventWithTheirMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The four events up to kRomRead's high-store neighbour and kRomRead itself sit on the limits: a
  // store at 0x3FFE is in the BIOS region and one at 0x4000 is not; a read at 0x0E000000 is high
  // and one at 0x0DFFFFFF is not.
  const Event kBiosStore{korvane::kTraceMemWrite, 0x08000100, 0x3FFE, 0xBEEF, 2, 0};
  const Event kRomStore{korvane::kTraceMemWrite, 0x08000100, 0x4000, 0xBEEF, 2, 0};
  const Event kHighRead{korvane::kTraceMemRead, 0x08000100, 0x0E000000, 0xFF, 1, 0};
  const Event kHighStore{korvane::kTraceMemWrite, 0x08000100, 0x0E000000, 0xFF, 1, 0};
  const Event kRomRead{korvane::kTraceMemRead, 0x08000100, 0x0DFFFFFF, 0xFF, 1, 0};
  // A store to the watched address 0x03000010, with only the value and the V-blank count left open
  // for the filters to judge.
  auto watched = [](uint32_t value, uint64_t vblanks) {
    return Event{korvane::kTraceMemWrite, 0x08000124, 0x03000010, value, 4, vblanks};
  };

  // A countdown of N lets N branches pass and stops at the next, so 2 stops at the third branch,
  // pc 0x08000108. The stopping event is already in the ring when the dump is made: two dispatches
  // and three branches give "last 5". The countdown prints at most 96 events, the other switches
  // 160 unless a depth is set. Addresses may be hex, decimal or octal: 134217988 is 0x08000104,
  // and both 50331664 and 0300000020 are 0x03000010.
  const AbortCase cases[] = {
      {"countdown 0 stops at the first branch",
       {{"KORVANE_ABORT_AFTER_BRANCHES", "0"}},
       branches(3),
       "runtime_trace: branch abort at pc=0x08000100 target=0x08000400\n"
       "runtime_trace: last 1 event(s)\n"
       "  #1 branch   pc=0x08000100 <main_loop+0x0> "},
      {"countdown 2 stops at the third branch",
       {{"KORVANE_ABORT_AFTER_BRANCHES", "2"}},
       dispatches(2) + branches(5),
       "runtime_trace: branch abort at pc=0x08000108 target=0x08000400\nruntime_trace: last 5 event(s)\n"},
      {"branch abort dumps 96",
       {{"KORVANE_ABORT_AFTER_BRANCHES", "200"}},
       dispatches(150) + branches(201),
       "runtime_trace: branch abort at pc=0x08000420 target=0x08000400\nruntime_trace: last 96 event(s)\n"},
      {"a negative countdown is no countdown",
       {{"KORVANE_ABORT_AFTER_BRANCHES", "-1"}},
       branches(5),
       nullptr},
      {"branch pc stops at its branch and dumps 160",
       {{"KORVANE_ABORT_ON_BRANCH_PC", "0x08000104"}},
       dispatches(200) + branches(3),
       "runtime_trace: branch-pc abort at pc=0x08000104 target=0x08000400\nruntime_trace: last 160 "
       "event(s)\n"},
      {"the countdown comes before the branch pc",
       {{"KORVANE_ABORT_AFTER_BRANCHES", "0"}, {"KORVANE_ABORT_ON_BRANCH_PC", "0x08000100"}},
       branches(1),
       "runtime_trace: branch abort at pc=0x08000100 "},
      {"the branch pc applies while the countdown runs",
       {{"KORVANE_ABORT_AFTER_BRANCHES", "5"}, {"KORVANE_ABORT_ON_BRANCH_PC", "134217988"}},
       branches(3),
       "runtime_trace: branch-pc abort at pc=0x08000104 target=0x08000400\nruntime_trace: last 2 event(s)\n"},
      {"BIOS-region store",
       {{"KORVANE_ABORT_ON_BIOS_WRITE", ""}},
       {kRomStore, kBiosStore},
       "runtime_trace: generated BIOS-region write pc=0x08000100 addr=0x00003FFE value=0x0000BEEF width=2\n"
       "runtime_trace: last 2 event(s)\n"},
      {"BIOS-region reads are not stores",
       {{"KORVANE_ABORT_ON_BIOS_WRITE", ""}},
       {{korvane::kTraceMemRead, 0x08000100, 0x0, 0, 4, 0}},
       nullptr},
      {"a value filter that does not match",
       {{"KORVANE_ABORT_ON_MEM_WRITE_ADDR", "0x03000010"}, {"KORVANE_ABORT_ON_MEM_WRITE_VALUE", "0x5678"}},
       {watched(0x1234, 0)},
       nullptr},
      {"a matching value filter",
       {{"KORVANE_ABORT_ON_MEM_WRITE_ADDR", "0x03000010"}, {"KORVANE_ABORT_ON_MEM_WRITE_VALUE", "0x5678"}},
       {watched(0x1234, 0), watched(0x5678, 0)},
       "runtime_trace: mem-write-addr abort pc=0x08000124 <main_loop+0x24> addr=0x03000010 <g_state+0x10> "
       "value=0x00005678 width=4 (vblanks=0)\n"},
      {"the watched store waits for the V-blank minimum",
       {{"KORVANE_ABORT_ON_MEM_WRITE_ADDR", "0x03000010"}, {"KORVANE_ABORT_ON_MEM_WRITE_MIN_FRAME", "2"}},
       {watched(0x1234, 0), watched(0x1234, 1), watched(0x1234, 2)},
       "runtime_trace: mem-write-addr abort pc=0x08000124 <main_loop+0x24> addr=0x03000010 <g_state+0x10> "
       "value=0x00001234 width=4 (vblanks=2)\nruntime_trace: last 3 event(s)\n"},
      {"an octal address; unset depth dumps 160",
       {{"KORVANE_ABORT_ON_MEM_WRITE_ADDR", "0300000020"}},
       dispatches(200) + std::vector<Event>{watched(7, 0)},
       "runtime_trace: mem-write-addr abort pc=0x08000124 <main_loop+0x24> addr=0x03000010 <g_state+0x10> "
       "value=0x00000007 width=4 (vblanks=0)\nruntime_trace: last 160 event(s)\n"},
      {"depth 0 dumps 160",
       {{"KORVANE_ABORT_ON_MEM_WRITE_ADDR", "50331664"}, {"KORVANE_TRACE_DUMP_DEPTH", "0"}},
       dispatches(200) + std::vector<Event>{watched(7, 0)},
       "runtime_trace: mem-write-addr abort pc=0x08000124 <main_loop+0x24> addr=0x03000010 <g_state+0x10> "
       "value=0x00000007 width=4 (vblanks=0)\nruntime_trace: last 160 event(s)\n"},
      {"the dump depth",
       {{"KORVANE_ABORT_ON_MEM_WRITE_ADDR", "0x03000010"}, {"KORVANE_TRACE_DUMP_DEPTH", "3"}},
       dispatches(10) + std::vector<Event>{watched(7, 0)},
       "runtime_trace: mem-write-addr abort pc=0x08000124 <main_loop+0x24> addr=0x03000010 <g_state+0x10> "
       "value=0x00000007 width=4 (vblanks=0)\nruntime_trace: last 3 event(s)\n"},
      {"only branches count for the branch switches",
       {{"KORVANE_ABORT_ON_BRANCH_PC", "0x08000124"}, {"KORVANE_ABORT_AFTER_BRANCHES", "0"}},
       {watched(1, 0), {korvane::kTraceCall, 0x08000124, 0, 0, 1, 0}},
       nullptr},
      {"a high read",
       {{"KORVANE_ABORT_ON_MEM_READ_HIGH", "1"}},
       dispatches(200) + std::vector<Event>{kHighStore, kRomRead, kHighRead},
       "runtime_trace: high mem-read abort pc=0x08000100 addr=0x0E000000 value=0x000000FF width=1\n"
       "runtime_trace: last 160 event(s)\n"},
      {"a high store is no high read",
       {{"KORVANE_ABORT_ON_MEM_READ_HIGH", "1"}},
       {kHighStore, kRomRead},
       nullptr},
      // The high-read switch is on/off: "0" and the empty value are off,
      // even with tracing on for another reason.
      {"a high read with the switch at 0",
       {{"KORVANE_ABORT_ON_MEM_READ_HIGH", "0"}, {"KORVANE_RUNTIME_TRACE", "1"}},
       {kHighRead},
       nullptr},
      {"a high read with the switch empty",
       {{"KORVANE_ABORT_ON_MEM_READ_HIGH", ""}, {"KORVANE_RUNTIME_TRACE", "1"}},
       {kHighRead},
       nullptr},
  };

  for (const AbortCase& c : cases) {
    // Starting from the quiet set in each round keeps one case's switches out of the next.
    ScopedEnv env{kQuietTraceEnv};
    for (const auto& [name, value] : c.env) env.set(name, value);
    if (c.first_lines) {
      // abort() ends the child with SIGABRT. The leading ^ ties the match to the start of stderr,
      // so the reason must be printed before the event dump.
      EXPECT_EXIT(run_events(c.events), testing::KilledBySignal(SIGABRT), "^" + escape_regex(c.first_lines))
          << c.what;
    } else {
      // A run that survives its events has to end by itself with 0; an unexpected abort ends in a
      // signal and fails the case.
      EXPECT_EXIT(
          {
            run_events(c.events);
            std::exit(0);
          },
          testing::ExitedWithCode(0), "")
          << c.what;
    }
  }
}

TEST(TraceAbort, NothingAbortsWhileTracingIsOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env{kQuietTraceEnv};
  // Countdown 0 would stop at the very first branch. The reset below arms it and turns tracing on,
  // so the flag has to be cleared after the reset, not before.
  env.set("KORVANE_ABORT_AFTER_BRANCHES", "0");
  EXPECT_EXIT(
      {
        runtime_trace_reset();
        g_runtime_trace_enabled = 0;
        runtime_trace_event(korvane::kTraceBranch, 0x08000100, 0x08000400, 0, 0);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---- fingerprints ----

class Fingerprints : public testing::Test {
 protected:
  // A ring of 64 is ample for these tests; those that need another size set it themselves.
  void SetUp() override {
    korvane::runtime_fp_set_capacity_for_tests(64);
    g_cpu = ArmCpuState{};
  }
  void TearDown() override {
    korvane::runtime_fp_set_capacity_for_tests(0);
    g_cpu = ArmCpuState{};
    g_runtime_cycles = 0;
    g_runtime_insn_trace = 0;
  }
  // Records one fingerprint at pc with registers that tell it apart.
  static void record(uint32_t pc, uint64_t cycles) {
    // runtime_insn_fp takes no arguments and reads g_cpu and g_runtime_cycles, so both are filled
    // first. R0 to R14 hold pc plus their number, which lets a check work out a whole record from
    // its pc.
    for (uint32_t r = 0; r < 15; ++r) g_cpu.R[r] = pc + r;
    g_cpu.R[15] = pc;
    // Mixing in the pc makes cpsr differ between records as well: pc 0x08000102 gives 0x8800013D.
    g_cpu.cpsr = 0x8000003F ^ pc;
    g_runtime_cycles = cycles;
    runtime_insn_fp();
  }
  ScopedEnv env_{kQuietTraceEnv};
};

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down, so the bytes 78 56 34 12 give 0x12345678. The cast matters: a
  // plain char of 0x80 or more may be negative, and its sign bits would overwrite the upper bytes.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

uint64_t le64(const std::string& bytes, size_t at) {
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return le32(bytes, at) | uint64_t{le32(bytes, at + 4)} << 32;
}

TEST_F(Fingerprints, GfpFileHoldsHeaderAndRecordsOldestFirst) {
  record(0x08000100, 10);
  // Needs more than 32 bits, so the upper half of the stored cycle count is checked too.
  record(0x08000102, 0x123456789ull);
  record(0x08000104, 30);
  TempPath path("fp.gfp");
  ASSERT_EQ(runtime_fp_save_file(path.c_str()), 3u);
  const std::string bytes = read_file(path.c_str());
  // A 16-byte header, made of the magic, the record size at 4 and the record count at 8, then 80
  // bytes for each record: 256 bytes for three.
  ASSERT_EQ(bytes.size(), 16u + 80u * 3);
  EXPECT_EQ(bytes.substr(0, 4), "GFP1");
  EXPECT_EQ(le32(bytes, 4), 80u);
  EXPECT_EQ(le64(bytes, 8), 3u);
  // Within a record, cycles are at 0, pc at 8, cpsr at 12, R0 to R14 from 16 on, and R15 at 16 +
  // 15 * 4 = 76.
  const size_t rec = 16 + 80;  // the second record
  EXPECT_EQ(le64(bytes, rec), 0x123456789ull);
  EXPECT_EQ(le32(bytes, rec + 8), 0x08000102u);
  EXPECT_EQ(le32(bytes, rec + 12), 0x8000003Fu ^ 0x08000102u);
  for (int r = 0; r < 15; ++r) EXPECT_EQ(le32(bytes, rec + 16 + 4 * r), 0x08000102u + r) << "R" << r;
  EXPECT_EQ(le32(bytes, rec + 76), 0x08000102u) << "R15 again at the end";
  EXPECT_EQ(le32(bytes, 16 + 8), 0x08000100u);
  EXPECT_EQ(le32(bytes, 16 + 160 + 8), 0x08000104u);
}

TEST_F(Fingerprints, RingKeepsTheNewestUpToItsSize) {
  korvane::runtime_fp_set_capacity_for_tests(4);
  // Six records go into four places: pcs 0x100 and 0x200 are lost, and 0x300 to 0x600 remain with
  // cycles 2 to 5.
  for (uint32_t i = 0; i < 6; ++i) record(0x100 * (i + 1), i);
  EXPECT_EQ(runtime_fp_count(), 4u);
  uint64_t cycles[8];
  EXPECT_EQ(runtime_fp_query_pc(0x100, 8, cycles), 0u) << "the oldest were overwritten";
  EXPECT_EQ(runtime_fp_query_pc(0x200, 8, cycles), 0u);
  ASSERT_EQ(runtime_fp_query_pc(0x300, 8, cycles), 1u);
  EXPECT_EQ(cycles[0], 2u);
  TempPath path("ring.gfp");
  ASSERT_EQ(runtime_fp_save_file(path.c_str()), 4u);
  const std::string bytes = read_file(path.c_str());
  // The file starts at the oldest record still held, not at the ring's first slot, so record k
  // carries cycle count k + 2.
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(le64(bytes, 16 + 80 * k), k + 2) << "record " << k;

  runtime_fp_reset();
  EXPECT_EQ(runtime_fp_count(), 0u);
  EXPECT_EQ(runtime_fp_save_file(path.c_str()), 0u);
}

TEST_F(Fingerprints, TailCsvWritesTheNewestRowsOldestFirst) {
  for (uint32_t i = 0; i < 3; ++i) record(0x08000100 + 2 * i, 1000 + i);
  struct Case {
    uint32_t max, rows;
  };
  // A limit of 0 means no limit and gives all three rows; 5 is more than is held and also gives
  // three.
  for (const Case c : {Case{0, 3}, Case{5, 3}, Case{3, 3}, Case{2, 2}}) {
    SCOPED_TRACE(testing::Message() << "max " << c.max);
    TempPath path("tail.csv");
    ASSERT_EQ(runtime_fp_save_tail_csv(path.c_str(), c.max), c.rows);
    const std::string text = read_file(path.c_str());
    const std::string header = "idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15\n";
    ASSERT_EQ(text.rfind(header, 0), 0u);
    // One line more than the rows, because the header ends in a newline too.
    EXPECT_EQ(static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n')), c.rows + 1);
    // The first row is the oldest of the newest `rows`.
    const uint32_t pc = 0x08000100 + 2 * (3 - c.rows);
    char row[400];
    // The idx column counts from 0 in the file, whatever was left out. With a limit of 2 the first
    // row is the second record: cycles 1001, pc 0x08000102.
    int at = std::snprintf(row, sizeof row, "0,%u,0x%08X,0x%08X", 1000 + (3 - c.rows), pc, 0x8000003Fu ^ pc);
    for (uint32_t r = 0; r < 16; ++r)
      at += std::snprintf(row + at, sizeof row - at, ",0x%08X", r < 15 ? pc + r : pc);
    EXPECT_EQ(text.substr(header.size(), at + 1), std::string(row) + "\n");
  }
}

TEST_F(Fingerprints, QueryListsCyclesOfOnePcOldestFirst) {
  uint64_t cycles[4] = {};
  EXPECT_EQ(runtime_fp_query_pc(0x100, 4, cycles), 0u) << "nothing held";
  record(0x100, 10);
  record(0x200, 20);
  record(0x100, 30);
  record(0x100, 40);
  ASSERT_EQ(runtime_fp_query_pc(0x100, 4, cycles), 3u);
  EXPECT_EQ(cycles[0], 10u);
  EXPECT_EQ(cycles[1], 30u);
  EXPECT_EQ(cycles[2], 40u);
  uint64_t two[2] = {};
  // When the buffer is too small the query keeps the oldest matches, 10 and 30. That is the
  // opposite of the copy and tail functions, which keep the newest.
  ASSERT_EQ(runtime_fp_query_pc(0x100, 2, two), 2u);
  EXPECT_EQ(two[1], 30u);
  // No room, no buffer and an unknown pc each give 0, although matching records for 0x100 are
  // held.
  EXPECT_EQ(runtime_fp_query_pc(0x100, 0, cycles), 0u);
  EXPECT_EQ(runtime_fp_query_pc(0x100, 4, nullptr), 0u);
  EXPECT_EQ(runtime_fp_query_pc(0x300, 4, cycles), 0u);
}

TEST_F(Fingerprints, SavesWriteNoFileWhenThereIsNothingOrNowhereToWrite) {
  TempPath path("none.gfp");
  EXPECT_EQ(runtime_fp_save_file(path.c_str()), 0u);
  EXPECT_EQ(runtime_fp_save_tail_csv(path.c_str(), 0), 0u);
  // TempPath removed any old file of this name, so a file found here could only come from one of
  // the two saves.
  EXPECT_FALSE(file_exists(path.c_str()));

  // With a record held, the zeros below come from the path and not from an empty ring.
  record(0x100, 1);
  const std::string missing_dir = testing::TempDir() + "korvane_no_such_dir/x.gfp";
  EXPECT_EQ(runtime_fp_save_file(missing_dir.c_str()), 0u);
  EXPECT_EQ(runtime_fp_save_tail_csv(missing_dir.c_str(), 0), 0u);
  EXPECT_EQ(runtime_fp_save_file(nullptr), 0u);
  EXPECT_EQ(runtime_fp_save_tail_csv(nullptr, 0), 0u);
}

TEST_F(Fingerprints, ResetSetsInstructionTracingFromItsSwitch) {
  struct Case {
    const char* value;
    uint32_t on;
  };
  for (const Case c : {Case{nullptr, 0}, Case{"", 0}, Case{"0", 0}, Case{"1", 1}, Case{"on", 1}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Puts a record in the ring before each reset, so the count of 0 further down shows that the
    // reset removed it.
    record(0x100, 1);
    ScopedEnv env{{"KORVANE_INSN_TRACE", c.value}};
    runtime_trace_reset();
    EXPECT_EQ(g_runtime_insn_trace, c.on);
    EXPECT_EQ(runtime_fp_count(), 0u) << "reset empties the fingerprint ring";
  }
}

TEST_F(Fingerprints, FailedAllocationSwitchesInstructionTracingOff) {
  // The child is started anew in this style, so its sanitizer reads the options set below at its
  // own start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sanitizer runtime would report the failure instead of returning null.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // Added behind the options already set, so those stay in force.
  asan += ":allocator_may_return_null=1:max_allocation_size_mb=1024";
  ScopedEnv env{{"ASAN_OPTIONS", asan.c_str()}};
  // The child exits with 0 only if the failed allocation cleared the flag and left no record; a
  // crash ends in a signal and fails the test.
  EXPECT_EXIT(
      {
        korvane::runtime_fp_set_capacity_for_tests(0xFFFFFFFF);  // 320 GiB cannot be had
        g_runtime_insn_trace = 1;
        runtime_insn_fp();
        std::exit(g_runtime_insn_trace == 0 && runtime_fp_count() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- IRQ and SWI logs ----

class IrqSwiLogs : public testing::Test {
 protected:
  void SetUp() override { korvane::runtime_logs_reset_for_tests(); }
  // The tests set the cycle count and the halt flag directly, and the log reset is not relied on
  // to clear them.
  void TearDown() override {
    korvane::runtime_logs_reset_for_tests();
    g_runtime_cycles = 0;
    g_runtime_irq_from_halt = 0;
  }
  ScopedEnv env_{kQuietTraceEnv};
};

TEST_F(IrqSwiLogs, IrqLogRecordsEveryEntryWithTheHaltFlag) {
  const struct {
    uint64_t cycles;
    uint32_t src, ret, cpsr, halt;
  } irqs[] = {{100, 0x1, 0x08000200, 0x6000001F, 1},
              {280896, 0x8, 0x08000344, 0x0000003F, 0},
              {5000000000ull, 0x2001, 0x03000010, 0x80000010, 1}};
  for (const auto& i : irqs) {
    // The cycle count and the halt flag are not arguments; the log takes both from these globals
    // at the moment of recording.
    g_runtime_cycles = i.cycles;
    g_runtime_irq_from_halt = i.halt;
    runtime_irq_log_record(i.src, i.ret, i.cpsr);
  }
  EXPECT_EQ(runtime_irq_log_count(), 3u);

  RuntimeIrqLogEntry out[4]{};
  // Room for two of three entries gives the newest two, so out[0] is the second IRQ.
  ASSERT_EQ(runtime_irq_log_copy_recent(out, 2), 2u);
  EXPECT_EQ(out[0].cycles, 280896u);
  EXPECT_EQ(out[1].src, 0x2001u);
  EXPECT_EQ(out[1].from_halt, 1u);
  EXPECT_EQ(sizeof(RuntimeIrqLogEntry), 24u);

  TempPath path("irq.csv");
  ASSERT_EQ(runtime_irq_log_save_file(path.c_str()), 3u);
  EXPECT_EQ(read_file(path.c_str()),
            "seq,cycles,src,ret,cpsr,from_halt\n"
            "0,100,0x0001,0x08000200,0x6000001f,1\n"
            "1,280896,0x0008,0x08000344,0x0000003f,0\n"
            "2,5000000000,0x2001,0x03000010,0x80000010,1\n");
}

TEST_F(IrqSwiLogs, IrqLogKeepsTheNewestOfItsSize) {
  const uint32_t total = korvane::kIrqLogSize + 3;
  // The source field carries the running number, so it shows which entries survive: 0, 1 and 2 are
  // overwritten and the first one held is 3.
  for (uint32_t i = 0; i < total; ++i) runtime_irq_log_record(i, 0, 0);
  EXPECT_EQ(runtime_irq_log_count(), korvane::kIrqLogSize);
  // Ten places more than the log holds, so the count returned is limited by the log and not by the
  // buffer.
  std::vector<RuntimeIrqLogEntry> out(korvane::kIrqLogSize + 10);
  ASSERT_EQ(runtime_irq_log_copy_recent(out.data(), static_cast<uint32_t>(out.size())), korvane::kIrqLogSize);
  EXPECT_EQ(out[0].src, 3u);
  EXPECT_EQ(out[korvane::kIrqLogSize - 1].src, total - 1);
}

TEST_F(IrqSwiLogs, EmptyOrUnwritableLogsReportNothing) {
  TempPath path("empty.csv");
  RuntimeIrqLogEntry out[1];
  EXPECT_EQ(runtime_irq_log_copy_recent(out, 1), 0u);
  EXPECT_EQ(runtime_irq_log_save_file(path.c_str()), 0u);
  EXPECT_EQ(runtime_swi_log_save_file(path.c_str()), 0u);
  EXPECT_FALSE(file_exists(path.c_str()));

  // One entry is held from here on, so the zeros below are due to the missing buffer, the zero
  // limit and the unwritable path.
  runtime_irq_log_record(1, 2, 3);
  EXPECT_EQ(runtime_irq_log_copy_recent(nullptr, 1), 0u);
  EXPECT_EQ(runtime_irq_log_copy_recent(out, 0), 0u);
  const std::string missing_dir = testing::TempDir() + "korvane_no_such_dir/irq.csv";
  EXPECT_EQ(runtime_irq_log_save_file(missing_dir.c_str()), 0u);
}

TEST_F(IrqSwiLogs, SwiLogIsArmedOnceAtTheFirstSwi) {
  TempPath path("swi.csv");
  {
    // Not present at the first SWI: the log stays off for the run, even when
    // the variable appears later.
    runtime_swi_log_record(5, 0x08000100, 1, 2, 3, 0x08000101, 0);
    ScopedEnv env{{"KORVANE_SWI_LOG", path.c_str()}};
    runtime_swi_log_record(5, 0x08000100, 1, 2, 3, 0x08000101, 0);
    // The second call found the variable set and still recorded nothing, because the first call
    // had already settled the matter.
    EXPECT_EQ(runtime_swi_log_save_file(path.c_str()), 0u);
    EXPECT_FALSE(file_exists(path.c_str()));
  }
  // Forgets that decision, so the next SWI looks at the environment again.
  korvane::runtime_logs_reset_for_tests();
  {
    ScopedEnv env{{"KORVANE_SWI_LOG", ""}};  // present is enough
    g_runtime_cycles = 77;
    runtime_swi_log_record(0x05, 0x08000102, 0x1, 0x2, 0x3, 0x08000101, 0x00000001);
    g_runtime_cycles = 12345678901ull;
    // The imm column is decimal, unlike the registers: 0x060000 appears as 393216.
    runtime_swi_log_record(0x060000, 0x080001F0, 0xFFFFFFFF, 0x10, 0x0, 0x03007F00, 0x80000000);
  }
  runtime_swi_log_record(0x0B, 0, 0, 0, 0, 0, 0);  // armed for the rest of the run
  // The third row was recorded after the variable was gone again. It repeats the cycle count of
  // the second because g_runtime_cycles was not changed in between.
  ASSERT_EQ(runtime_swi_log_save_file(path.c_str()), 3u);
  EXPECT_EQ(read_file(path.c_str()),
            "seq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n"
            "0,77,5,0x08000102,0x00000001,0x00000002,0x00000003,0x08000101,0x00000001\n"
            "1,12345678901,393216,0x080001f0,0xffffffff,0x00000010,0x00000000,0x03007f00,0x80000000\n"
            "2,12345678901,11,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000\n");
}

}  // namespace
