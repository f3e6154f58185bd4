// The debug server's built-in commands, asked over loopback: the request
// helpers, the command table's order and "needs" errors, and each command's
// reply and effect on the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/cpu_state.h"
#include "gba/enhance/gba_m4a.h"
#include "gba/memory/gba_bus.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/symbol_map.h"
#include "tcp_test_support.h"

// The high-resolution frame a video unit may own.
#include "gba/enhance/gba_high_resolution_frame.h"

namespace {

using korvane::debug::TcpDebugServer;
using korvane::test::ServerThread;
using korvane::test::TcpClient;

// The message goes in unescaped, so this helper suits texts without quotes, backslashes or control
// characters. A test that expects such characters in an error has to spell out the whole reply
// itself.
std::string error_reply(const std::string& message) { return "{\"ok\":false,\"error\":\"" + message + "\"}"; }

// Gives two lower-case digits per byte with no separator, so {0x0f, 0xa0} becomes "0fa0". A count
// of zero gives an empty string.
std::string hex_of(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  // Two digits plus the terminator that snprintf writes.
  char digits[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

// A patterned machine whose step callable counts its calls.
class TcpDebugCommands : public korvane::test::ServedMachineTest {
 protected:
  // g_cpu is global, so it is cleared first and nothing carries over from an earlier test. Each
  // register then gets a value of its own, 0x1000 * i + 1: r1 is 4097 and r14 is 57345. The
  // replies expected below depend on these numbers, and cpsr reads as 1610612767 in decimal.
  TcpDebugCommands() {
    g_cpu = ArmCpuState{};
    for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0x1000u * static_cast<std::uint32_t>(i) + 1;
    g_cpu.cpsr = 0x6000001F;
    context.step = [this] {
      ++step_calls;
      // The call is counted before the comparison, so fail_step_at numbers calls from 1.
      return step_calls.load() != fail_step_at;
    };
  }
  // The server's callables use this fixture's members.
  ~TcpDebugCommands() override { disconnect(); }

  // Atomic because tests read it while the server is still up and able to call step. It counts
  // over the whole test, not per request, so a test that wants one request's steps takes the
  // difference.
  std::atomic<int> step_calls{0};
  // The number of the one step call that returns false; calls after it succeed again. The default
  // -1 is a count that step_calls does not reach, so every step succeeds.
  int fail_step_at = -1;
};

// ---------------------------------------------------------------------------
// Request and reply helpers

TEST_F(TcpDebugCommands, ExtractUintReadsTheProtocolsNumberForms) {
  struct Row {
    const char* line;
    bool found;
    std::uint64_t value;
  };
  // The less obvious rows: a leading zero does not mean octal, so 012 is 12; digits end at the
  // first character that does not fit, so 12abc is 12; 2^64 wraps round to 0 and still counts as
  // found. Spaces may stand around the colon but a tab may not, and a sign or a bare 0x is no
  // number.
  const Row rows[] = {
      {R"({"n":12})", true, 12},
      {R"({"n": "12"})", true, 12},
      {R"({"n":0x1F})", true, 31},
      {R"({"n":0XaB})", true, 171},
      {R"({"n":012})", true, 12},
      {R"({"n":12abc})", true, 12},
      {R"({"n" : 5})", true, 5},
      {R"({"n":18446744073709551616})", true, 0},
      {R"({"n":-1})", false, 0},
      {R"({"n":})", false, 0},
      {R"({"n":0x})", false, 0},
      {"{\"n\":\t7}", false, 0},
      {R"({"n"})", false, 0},
      {R"({"m":1})", false, 0},
      // The first occurrence of the key counts.
      {R"({"n":4,"n":9})", true, 4},
  };
  for (const Row& row : rows) {
    // No row expects 777, so a call that reports success without storing a value fails the
    // comparison below.
    std::uint64_t value = 777;
    // The key is passed with its quotes, so the search is for the quoted name and not for a bare
    // letter n.
    EXPECT_EQ(TcpDebugServer::extract_uint(row.line, "\"n\"", value), row.found) << row.line;
    if (row.found) {
      EXPECT_EQ(value, row.value) << row.line;
    }
  }
}

// There are no JSON escapes on the reading side: a backslash is dropped and the next character
// kept, so the two characters \n in a request give the letter n.
TEST_F(TcpDebugCommands, ExtractStringTakesTheCharacterAfterABackslashLiterally) {
  struct Row {
    const char* line;
    bool found;
    const char* value;
  };
  // An empty string counts as found, which leaves it to the commands to refuse it. A string with
  // no closing quote is not found, even when the line ends right after a backslash, and neither is
  // an unquoted value.
  const Row rows[] = {
      {R"({"path":"a\\b\"c"})", true, "a\\b\"c"},
      {R"({"path":  "x\ny"})", true, "xny"},
      {R"({"path":""})", true, ""},
      {R"({"path":"open)", false, ""},
      {R"({"path":"ends\)", false, ""},
      {R"({"path":7})", false, ""},
      {R"({"path":"x"})", true, "x"},
      {R"({"other":"x"})", false, ""},
  };
  for (const Row& row : rows) {
    std::string value = "untouched";
    EXPECT_EQ(TcpDebugServer::extract_string(row.line, "\"path\"", value), row.found) << row.line;
    // What the output holds after a failed call is left open, so only successful rows compare it.
    if (row.found) {
      EXPECT_EQ(value, row.value) << row.line;
    }
  }
}

// The two helpers treat their output differently: json_emit_hex appends a quoted string to what is
// there, while emit_error replaces the whole text.
TEST_F(TcpDebugCommands, RepliesEncodeBytesAndEscapeErrorTexts) {
  std::string out = "x";
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  TcpDebugServer::json_emit_hex(out, bytes, 4);
  // Zero bytes still add a pair of quotes, so a reply built this way stays well-formed with empty
  // data.
  TcpDebugServer::json_emit_hex(out, bytes, 0);
  EXPECT_EQ(out, "x\"000fa0ff\"\"\"");
  // The hex text from above is gone from the expected value, which shows that the error starts the
  // reply afresh.
  TcpDebugServer::emit_error(out, "C:\\saves\\\"a\".state");
  EXPECT_EQ(out, R"({"ok":false,"error":"C:\\saves\\\"a\".state"})");
  // A line break in a callable's error text must not split the reply line.
  TcpDebugServer::emit_error(out, "two\nlines");
  EXPECT_EQ(out, R"({"ok":false,"error":"two\u000alines"})");
}

// ---------------------------------------------------------------------------
// Commands over loopback

TEST_F(TcpDebugCommands, MissingContextMembersAnswerWithWhatIsMissing) {
  // A default context and a server of its own are used here, because the fixture's context already
  // has a machine wired in.
  TcpDebugServer::Context empty;
  ServerThread server(empty);
  TcpClient client(server.port());
  struct Row {
    const char* command;
    const char* reply;
  };
  // The requests carry no arguments, so the rows also fix the order of checks: run_frames reports
  // the missing callback before its missing n. set_break_pc and symbol need nothing from the
  // context and get as far as their argument check.
  const Row rows[] = {
      {"run_frames", "step callback not wired"},
      {"step_inst", "step_inst callback not wired"},
      {"step", "step callback not wired"},
      {"step_to_vblank", "step callback not wired"},
      {"run_status", "no run_status"},
      {"read_oam", "bus unavailable"},
      {"read_pal", "bus unavailable"},
      {"read_vram", "bus unavailable"},
      {"read_iwram", "bus unavailable"},
      {"read_rom", "ROM unavailable"},
      {"write_mem", "bus unavailable"},
      {"read_ewram", "bus unavailable"},
      {"read_io", "bus unavailable"},
      {"matrix_state", "bus unavailable"},
      {"m4a_dump", "bus unavailable"},
      {"m4a_detect", "bus unavailable"},
      {"set_keyinput", "bus unavailable"},
      {"set_break_pc", "missing value"},
      {"symbol", "missing addr"},
      {"ppu_state", "ppu unavailable"},
      {"presentation_screenshot", "ppu unavailable"},
      {"screenshot", "ppu unavailable"},
      {"audio_samples", "bus unavailable"},
      {"audio_cap", "bus unavailable"},
      {"audio_state", "bus unavailable"},
      {"audio_trace", "bus unavailable"},
      {"runtime_trace", "runtime trace unavailable"},
      {"state_hash", "bus unavailable"},
      {"registers", "cpu unavailable"},
      {"misses", "misses_query callback not wired"},
      {"savestate_save", "savestate_save callback not wired"},
      {"fp_save", "fp_save callback not wired (insn fingerprinting unavailable)"},
      {"savestate_load", "savestate_load callback not wired"},
      {"no_such_command", "unknown command"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(client.ask(std::string("{\"cmd\":\"") + row.command + "\"}"), error_reply(row.reply))
        << row.command;
  }
  // These commands work without any wiring: absent counters read as zero, and continue and pause
  // answer with a fixed run state.
  EXPECT_EQ(client.ask(R"({"cmd":"frame"})"), R"({"ok":true,"frame":0})");
  EXPECT_EQ(client.ask(R"({"cmd":"continue"})"), R"({"ok":true,"run":"running"})");
  EXPECT_EQ(client.ask(R"({"cmd":"pause"})"), R"({"ok":true,"run":"paused"})");
  EXPECT_EQ(client.ask(R"({"cmd":"counters"})"),
            R"({"ok":true,"steps":0,"irq_entries":0,"swi_entries":0,"halt_steps":0,"vblank_irqs_raised":0,)"
            R"("cycles_elapsed":0,"last_step_cycles":0,"sync_frames":0})");
}

// A line can select a command by a quoted name that stands outside the "cmd" value. When several
// names match, the earlier table entry wins, so reordering the table changes what existing
// requests do.
TEST_F(TcpDebugCommands, TableOrderDecidesWhichCommandALineSelects) {
  context.savestate_save = [](const std::string&, std::string&) { return true; };
  TcpClient& c = connect();
  // "frame" comes before "step" in the table.
  EXPECT_EQ(c.ask(R"({"cmd":"step","frame":1})"), R"({"ok":true,"frame":1234})");
  // The reply alone could come from a step that also reports the frame; the untouched counter
  // shows that step did not run.
  EXPECT_EQ(step_calls.load(), 0);
  // The path names another command that comes first.
  const std::string registers = c.ask(R"({"cmd":"savestate_save","path":"registers"})");
  // rfind with position 0 matches only at the start, so this is a prefix test. r1 is 4097 from the
  // fixture's register pattern.
  EXPECT_EQ(registers.rfind(R"({"ok":true,"r0":1,"r1":4097,)", 0), 0u) << registers;
  // Game commands may carry "frame" without being taken for it.
  EXPECT_EQ(c.ask(R"({"cmd":"emu_step","frame":1})"), error_reply("unknown command"));
  // A name must match as a whole: "stepping" begins with "step" but does not select it.
  EXPECT_EQ(c.ask(R"({"cmd":"stepping"})"), error_reply("unknown command"));
}

// The rows share one running step count, so their order matters. The first two use calls 1 and 2,
// which makes call 3 the first step of the third row; from call 4 on, steps succeed again.
TEST_F(TcpDebugCommands, RunFramesStepsUpToNTimes) {
  fail_step_at = 3;
  context.run_on_guest = nullptr;  // this test reads the keys only after the server has stopped
  TcpClient& c = connect();
  struct Row {
    const char* request;
    const char* reply;
    int steps;
  };
  // A failed step is not counted, hence "frames":0 after one call. The limit is inclusive: 1000000
  // runs and 1000001 is refused before the first step. A negative n does not parse, so it is
  // reported as missing and not as out of range.
  const Row rows[] = {
      {R"({"cmd":"run_frames","n":0})", R"({"ok":true,"frames":0,"frame":1234})", 0},
      {R"({"cmd":"run_frames","n":2})", R"({"ok":true,"frames":2,"frame":1234})", 2},
      // The third call fails: the run stops there.
      {R"({"cmd":"run_frames","n":5})", R"({"ok":false,"frames":0,"frame":1234})", 1},
      {R"({"cmd":"run_frames","n":"7"})", R"({"ok":true,"frames":7,"frame":1234})", 7},
      {R"({"cmd":"run_frames","n": 7})", R"({"ok":true,"frames":7,"frame":1234})", 7},
      {R"({"cmd":"run_frames","n":0x10})", R"({"ok":true,"frames":16,"frame":1234})", 16},
      {R"({"cmd":"run_frames","n":1000000})", R"({"ok":true,"frames":1000000,"frame":1234})", 1000000},
      {R"({"cmd":"run_frames","n":1000001})", R"({"ok":false,"error":"n too large"})", 0},
      {R"({"cmd":"run_frames","n":-1})", R"({"ok":false,"error":"missing n"})", 0},
      {R"({"cmd":"run_frames"})", R"({"ok":false,"error":"missing n"})", 0},
      {R"({"cmd":"run_frames","n":1,"keyinput":0x7FE})", R"({"ok":true,"frames":1,"frame":1234})", 1},
  };
  for (const Row& row : rows) {
    // Taken before each request, so that row.steps can be compared with this request's calls
    // alone.
    const int before = step_calls.load();
    EXPECT_EQ(c.ask(row.request), row.reply) << row.request;
    EXPECT_EQ(step_calls.load() - before, row.steps) << row.request;
  }
  // The key register is read straight from the machine below, so the server has to be down first.
  // 0x7FE & 0x3FF gives 0x3FE.
  disconnect();
  // keyinput keeps its low ten bits.
  EXPECT_EQ(machine.bus->io.read16(0x130), 0x3FE);
}

// The keys are dealt with before the first step. Otherwise a client would see an error although
// the machine had already moved on by some frames.
TEST_F(TcpDebugCommands, RunFramesWithKeysButNoBusStepsNothing) {
  std::atomic<int> steps{0};
  // Hides the fixture's context on purpose: this one has a step callable but no bus.
  TcpDebugServer::Context context;
  context.step = [&] {
    ++steps;
    return true;
  };
  ServerThread server(context);
  TcpClient client(server.port());
  EXPECT_EQ(client.ask(R"({"cmd":"run_frames","n":3,"keyinput":1})"), error_reply("bus unavailable"));
  EXPECT_EQ(steps.load(), 0);
}

// With a bus but no set_keys, both commands must refuse and not write the key register themselves.
// run_frames must also refuse before stepping, or its frames would run with the wrong keys.
TEST_F(TcpDebugCommands, KeyCommandsWithoutTheRunsComposerChangeNothing) {
  context.set_keys = nullptr;
  const std::uint16_t keys = machine.bus->io.read16(0x130);
  std::atomic<int> steps{0};
  context.step = [&] {
    ++steps;
    return true;
  };
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"set_keyinput","value":0x3FE})"), error_reply("keys callback not wired"));
  EXPECT_EQ(c.ask(R"({"cmd":"run_frames","n":2,"keyinput":0x3FE})"), error_reply("keys callback not wired"));
  disconnect();
  EXPECT_EQ(steps.load(), 0);
  EXPECT_EQ(machine.bus->io.read16(0x130), keys);
}

// A write is all or nothing: the whole range is checked before the first byte is stored, so a
// refused request leaves no partial data behind.
TEST_F(TcpDebugCommands, WriteMemWritesOnlyRangesWhollyInsideOneMemory) {
  TcpClient& c = connect();
  const std::string out_of_range = error_reply("address range is not RAM/palette/VRAM/OAM");
  const std::string missing = error_reply("missing addr/hex");
  struct Row {
    const char* request;
    std::string reply;
  };
  // The edges tried: two bytes at 0x0203FFFF pass the end of EWRAM by one; the largest 64-bit
  // address plus one wraps to 0, so the end must not be found by plain addition; 0x01FFFFFF starts
  // one byte too early; 0x04000000 is the I/O area; 0x07000400 is the first byte after OAM. An odd
  // digit count or an empty string counts as a missing argument.
  const Row rows[] = {
      {R"({"cmd":"write_mem","addr":0x0203FFFF,"hex":"abcd"})", out_of_range},
      {R"({"cmd":"write_mem","addr":18446744073709551615,"hex":"ff"})", out_of_range},
      {R"({"cmd":"write_mem","addr":0x01FFFFFF,"hex":"ffff"})", out_of_range},
      {R"({"cmd":"write_mem","addr":0x04000000,"hex":"ff"})", out_of_range},
      {R"({"cmd":"write_mem","addr":0x07000400,"hex":"ff"})", out_of_range},
      {R"({"cmd":"write_mem","addr":0x0203FFFE,"hex":"abc"})", missing},
      {R"({"cmd":"write_mem","addr":0x0203FFFE,"hex":""})", missing},
      {R"({"cmd":"write_mem","hex":"ab"})", missing},
      {R"({"cmd":"write_mem","addr":0x02000000})", missing},
  };
  // Joins copies of all five writable memories, so one comparison shows a stray write in whichever
  // of them it landed. The copy is made inside with_machine because the server is still connected.
  const auto snapshot = [&] {
    return with_machine([&] {
      const gba::GbaBus& b = *machine.bus;
      std::vector<std::uint8_t> all(b.ewram.begin(), b.ewram.end());
      all.insert(all.end(), b.iwram.begin(), b.iwram.end());
      all.insert(all.end(), b.palette.begin(), b.palette.end());
      all.insert(all.end(), b.vram.begin(), b.vram.end());
      all.insert(all.end(), b.oam.begin(), b.oam.end());
      return all;
    });
  };
  const std::vector<std::uint8_t> before = snapshot();
  for (const Row& row : rows) EXPECT_EQ(c.ask(row.request), row.reply) << row.request;
  EXPECT_TRUE(snapshot() == before) << "a refused write changed memory";

  // Whole ranges land at their offsets; pairs read as strtoul reads them.
  // OAM's memory notes the write, so the rasterizer draws the next line from
  // the new attributes.
  const std::uint64_t oam_stamp = with_machine([&] { return machine.bus->oam.stamp(); });
  // The last two bytes of EWRAM, so the range ends exactly at the limit and must still be
  // accepted.
  EXPECT_EQ(c.ask(R"({"cmd":"write_mem","addr":0x0203FFFE,"hex":"abcd"})"),
            R"({"ok":true,"addr":33816574,"len":2})");
  // The text splits into "zz", " f", "-1" and "+a". strtoul finds no digits in the first and gives
  // 0, skips the space in the second for 0x0F, negates the third so that its low byte is 0xFF, and
  // accepts the plus sign for 0x0A. The four bytes fill OAM to its end.
  EXPECT_EQ(c.ask(R"({"cmd":"write_mem","addr":0x070003FC,"hex":"zz f-1+a"})"),
            R"({"ok":true,"addr":117441532,"len":4})");
  // Decimal for 0x06000000, the start of VRAM: addresses may be given in either base.
  EXPECT_EQ(c.ask(R"({"cmd":"write_mem","addr":100663296,"hex":"0102"})"),
            R"({"ok":true,"addr":100663296,"len":2})");
  with_machine([&] {
    const gba::GbaBus& b = *machine.bus;
    EXPECT_EQ(b.ewram[0x3FFFE], 0xAB);
    EXPECT_EQ(b.ewram[0x3FFFF], 0xCD);
    EXPECT_EQ(b.oam[0x3FC], 0x00);
    EXPECT_EQ(b.oam[0x3FD], 0x0F);
    EXPECT_EQ(b.oam[0x3FE], 0xFF);
    EXPECT_EQ(b.oam[0x3FF], 0x0A);
    EXPECT_NE(machine.bus->oam.stamp(), oam_stamp);
    EXPECT_EQ(b.vram[0], 0x01);
    EXPECT_EQ(b.vram[1], 0x02);
    return 0;
  });
}

// sync_frames wins when it is set. When it is null the number comes from the video unit, which
// stands at 1234 in this fixture.
TEST_F(TcpDebugCommands, TheCurrentFrameIsTheRunLoopsThenTheVideoUnits) {
  std::uint64_t sync = 99;
  context.sync_frames = &sync;
  {
    TcpClient& c = connect();
    EXPECT_EQ(c.ask(R"({"cmd":"frame"})"), R"({"ok":true,"frame":99})");
  }
  // connect() is called again after this change, so the second request is served with the pointer
  // cleared.
  context.sync_frames = nullptr;
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"frame"})"), R"({"ok":true,"frame":1234})");
}

TEST_F(TcpDebugCommands, RegisterCommandsReadTheRegisterSource) {
  std::uint32_t last = 12;
  std::uint64_t elapsed = 3456;
  std::atomic<int> inst_calls{0};
  context.last_step_cycles = &last;
  context.cycles_elapsed = &elapsed;
  // Changes r15, so the reply shows whether pc is read after the step: 0x08000010 is 134217744.
  // The registers request has to come first, as its expected text still holds the old r15.
  context.step_inst = [&] {
    ++inst_calls;
    g_cpu.R[15] = 0x08000010;
    return true;
  };
  std::string expected_registers = R"({"ok":true)";
  for (int i = 0; i < 16; ++i)
    expected_registers += ",\"r" + std::to_string(i) + "\":" + std::to_string(0x1000 * i + 1);
  expected_registers += R"(,"cpsr":1610612767})";
  {
    TcpClient& c = connect();
    EXPECT_EQ(c.ask(R"({"cmd":"registers"})"), expected_registers);
    const std::string step = c.ask(R"({"cmd":"step_inst"})");
    EXPECT_EQ(
        step.rfind(R"({"ok":true,"pc":134217744,"frame":1234,"cycles":12,"cycles_elapsed":3456,"r0":1,)", 0),
        0u)
        << step;
    EXPECT_NE(step.find(R"(,"r14":57345,"cpsr":1610612767})"), std::string::npos) << step;
    // r15 is left out of the step reply because "pc" already carries it; the registers command
    // does list it.
    EXPECT_EQ(step.find("\"r15\""), std::string::npos) << step;
    EXPECT_EQ(inst_calls.load(), 1);
  }

  // The interpreter's register file, with its status word assembled.
  armv4t::CPUState interp{};
  for (int i = 0; i < 16; ++i) interp.r[i] = static_cast<std::uint32_t>(i);
  interp.cpsr.n = true;
  interp.cpsr.v = true;
  interp.cpsr.i = true;
  interp.cpsr.t = true;
  // The word expected below is bit 31 for n, bit 28 for v, bit 7 for i, bit 5 for t and the mode
  // in the low bits: 0x900000B2, or 2415919282.
  interp.cpsr.mode = 0x12;
  // Leaves the interpreter as the only register source, so the reply cannot come from g_cpu.
  context.arm_cpu = nullptr;
  context.interp_cpu = &interp;
  {
    TcpClient& c = connect();
    const std::string regs = c.ask(R"({"cmd":"registers"})");
    EXPECT_NE(regs.find(R"("r15":15,"cpsr":2415919282})"), std::string::npos) << regs;
  }

  // Without a source, step_inst still answers, with pc 0 and no registers.
  context.interp_cpu = nullptr;
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"step_inst"})"),
            R"({"ok":true,"pc":0,"frame":1234,"cycles":12,"cycles_elapsed":3456})");
}

// Each counter has a value of its own, so two swapped pointers would show in the reply.
// last_step_cycles is the one 32-bit counter and is printed between the sixth and seventh values.
TEST_F(TcpDebugCommands, CountersReadThroughTheirPointers) {
  std::uint64_t values[7] = {1, 2, 3, 4, 5, 6, 7};
  std::uint32_t last = 8;
  context.steps = &values[0];
  context.irq_entries = &values[1];
  context.swi_entries = &values[2];
  context.halt_steps = &values[3];
  context.vblank_irqs_raised = &values[4];
  context.cycles_elapsed = &values[5];
  context.sync_frames = &values[6];
  context.last_step_cycles = &last;
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"counters"})"),
            R"({"ok":true,"steps":1,"irq_entries":2,"swi_entries":3,"halt_steps":4,"vblank_irqs_raised":5,)"
            R"("cycles_elapsed":6,"last_step_cycles":8,"sync_frames":7})");
}

// A separate calculation to check the server against: each byte is XORed in and the result
// multiplied, wrapping at 64 bits. Empty input returns the starting value. Both constants and the
// order of the two operations must agree with the server's hash.
std::uint64_t reference_hash(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

TEST_F(TcpDebugCommands, StateHashCoversEachMemoryAndTheCycleCounter) {
  // All eight bytes differ, so a wrong byte order in the combined hash cannot go unnoticed. The
  // decimal form in the reply is 72623859790382856.
  g_runtime_cycles = 0x0102030405060708ull;
  const gba::GbaBus& b = *machine.bus;
  const std::uint64_t parts[5] = {
      reference_hash(b.iwram.data(), b.iwram.size()), reference_hash(b.ewram.data(), b.ewram.size()),
      reference_hash(b.vram.data(), b.vram.size()), reference_hash(b.palette.data(), b.palette.size()),
      reference_hash(b.oam.data(), b.oam.size())};
  // The overall hash is taken over six 64-bit values, not over the memories again: the five memory
  // hashes in the order of parts, then the cycle counter, each with its low byte first. That makes
  // 6 * 8 = 48 bytes.
  std::uint8_t combined[48];
  for (int v = 0; v < 6; ++v)
    for (int k = 0; k < 8; ++k)
      combined[8 * v + k] = static_cast<std::uint8_t>((v < 5 ? parts[v] : g_runtime_cycles) >> (8 * k));
  char expected[512];
  std::snprintf(
      expected, sizeof expected,
      R"({"ok":true,"cycles":72623859790382856,"iwram":"%016llx","ewram":"%016llx","vram":"%016llx",)"
      R"("pal":"%016llx","oam":"%016llx","hash":"%016llx","since_start":["cycles","hash"]})",
      static_cast<unsigned long long>(parts[0]), static_cast<unsigned long long>(parts[1]),
      static_cast<unsigned long long>(parts[2]), static_cast<unsigned long long>(parts[3]),
      static_cast<unsigned long long>(parts[4]),
      static_cast<unsigned long long>(reference_hash(combined, sizeof combined)));
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"state_hash"})"), expected);
  // The empty memory of the same size hashes differently: the pattern counts.
  EXPECT_NE(reference_hash(std::vector<std::uint8_t>(1024).data(), 1024), parts[4]);
  // The global counter is put back only once no request can read it, and so that later tests start
  // from zero.
  disconnect();
  g_runtime_cycles = 0;
}

TEST_F(TcpDebugCommands, ScreenshotsSendTheLatchedFrameOrOneRenderedNow) {
  {
    TcpClient& c = connect();
    // Three bytes per pixel at console size. Both commands must send these same bytes while no
    // enlarged frame exists; they differ only in the extra fields.
    const std::string expected_data = hex_of(machine.ppu->latched_framebuffer(), 240 * 160 * 3);
    EXPECT_EQ(c.ask(R"({"cmd":"screenshot"})"),
              R"({"ok":true,"w":240,"h":160,"data":")" + expected_data + "\"}");
    EXPECT_EQ(c.ask(R"({"cmd":"presentation_screenshot"})"),
              R"({"ok":true,"w":240,"h":160,"scale":1,"affine_lines":0,"samples":0,"data":")" +
                  expected_data + "\"}");
  }
  // No frame latched yet: a frame drawn from the memories, margins included.
  disconnect();
  // The margins add 8 columns and 4 rows, so the picture grows from 240 by 160 to 248 by 164. The
  // buffer below must have exactly that size, as must the "w" and "h" in the reply.
  machine.ppu->set_view_margins(8, 0, 0, 4);
  // Forces the command to draw a fresh picture; with a latched frame it would send that one
  // instead.
  machine.ppu->latched = false;
  machine.bus->io.regs[0] = 0x03;  // mode 3: VRAM as a bitmap
  machine.bus->io.regs[1] = 0x04;  // BG2 on
  std::vector<std::uint8_t> drawn(248 * 164 * 3, 0);
  // The expected picture comes from the same renderer and the same memories, so the test checks
  // how the command sizes and feeds it, not whether the drawing is right.
  machine.ppu->render(drawn.data(), machine.bus->io.read16(0), machine.bus->io.regs.data(),
                      machine.bus->vram.data(), machine.bus->oam.data(), machine.bus->palette.data());
  TcpClient& c = connect();
  const std::string shot = c.ask(R"({"cmd":"screenshot"})");
  EXPECT_EQ(shot, R"({"ok":true,"w":248,"h":164,"data":")" + hex_of(drawn.data(), drawn.size()) + "\"}");
}

// The reply's names differ from the fields': "physical" is source, "virtual" is destination and
// "commands" is remap_count. Every field has a distinct value so that a mix-up would show.
TEST_F(TcpDebugCommands, MatrixStateListsThePageMapper) {
  gba::GbaMatrixMemory& m = machine.bus->matrix;
  m.enabled = true;
  m.command = 0x11;
  m.source = 0x200000;
  m.destination = 0x400;
  m.size = 0x800;
  m.remap_count = 3;
  for (std::uint32_t i = 0; i < 16; ++i) m.pages[i] = i * 512;
  TcpClient& c = connect();
  EXPECT_EQ(
      c.ask(R"({"cmd":"matrix_state"})"),
      R"({"ok":true,"active":true,"command":17,"physical":2097152,"virtual":1024,"size":2048,"commands":3,)"
      R"("mappings":[0,512,1024,1536,2048,2560,3072,3584,4096,4608,5120,5632,6144,6656,7168,7680]})");
}

TEST_F(TcpDebugCommands, M4aDetectListsTheDriverRoutinesOfTheAttachedImage) {
  // Zeros with one literal pool at 0x1000 naming a Thumb routine at
  // 0x03000101.
  std::vector<std::uint8_t> rom(0x2000, 0);
  const std::uint32_t pool[5] = {0x03007FF0, 0x68736D53, 0x03000101, 0x04000006, 0x350};
  // Stores each word with its low byte first, as the ARM code would read it from the image.
  for (int w = 0; w < 5; ++w)
    for (int b = 0; b < 4; ++b) rom[0x1000 + 4 * w + b] = static_cast<std::uint8_t>(pool[w] >> (8 * b));
  machine.bus->set_rom(rom.data(), rom.size());
  TcpClient& c = connect();
  // The offset 4096 is where the pool starts, counted from the start of the image. The routine
  // address 50331905 is 0x03000101, with the Thumb bit left in.
  EXPECT_EQ(c.ask(R"({"cmd":"m4a_detect"})"),
            R"({"ok":true,"sigs":[{"sound_main_off":4096,"sound_main_ram":50331905}]})");
  disconnect();
  machine.bus->set_rom(nullptr, 0);
  // With no image attached the search finds nothing, and that is a successful reply with an empty
  // list, not an error.
  EXPECT_EQ(connect().ask(R"({"cmd":"m4a_detect"})"), R"({"ok":true,"sigs":[]})");
}

TEST_F(TcpDebugCommands, M4aDumpAnswersWithTheDriverDumpOfTheMachine) {
  // A SoundInfo pointer into the patterned IWRAM: the dump reads garbage
  // records, which is what it must describe without failing.
  machine.bus->write32(0x03007FF0, 0x03001000);
  std::string expected;
  gba::mp2k_dump_live(*machine.bus, expected);
  // Stops the test if the dump is not the live one. Without this, two identical error texts would
  // pass the comparison below. 50335744 is the pointer 0x03001000 stored above.
  ASSERT_EQ(expected.rfind("{\"ok\":true,\"sound_info\":50335744,", 0), 0u) << expected;
  EXPECT_EQ(connect().ask(R"({"cmd":"m4a_dump"})"), expected);
}

TEST_F(TcpDebugCommands, SymbolNamesTheFunctionCoveringAnAddress) {
  // Static, so the rows stay valid for as long as they are registered. The quote in the second
  // name checks that names are escaped in the reply.
  static const GbaSymbol kRows[] = {{0x08000100, "alpha"}, {0x08000200, "be\"ta"}};
  gba_symbol_register_cart(kRows, 2);
  TcpClient& c = connect();
  // The nearest symbol at or below the address is taken: 0x08000234 - 0x08000200 is 52.
  EXPECT_EQ(c.ask(R"({"cmd":"symbol","addr":0x08000234})"),
            R"({"ok":true,"addr":134218292,"name":"be\"ta","offset":52,"data_name":null,"data_offset":0})");
  // Only the low 32 bits are looked up; the reply keeps the whole value.
  EXPECT_EQ(c.ask(R"({"cmd":"symbol","addr":0x108000104})"),
            R"({"ok":true,"addr":4429185284,"name":"alpha","offset":4,"data_name":null,"data_offset":0})");
  // Below the first symbol there is nothing to name, so the name is null and the offset 0, still
  // with "ok":true.
  EXPECT_EQ(c.ask(R"({"cmd":"symbol","addr":16})"),
            R"({"ok":true,"addr":16,"name":null,"offset":0,"data_name":null,"data_offset":0})");
  disconnect();
  // The symbol table is shared by the whole process, so it is emptied for the tests that follow.
  gba_symbol_register_cart(nullptr, 0);
}

TEST_F(TcpDebugCommands, SaveStateCommandsPassTheirPathAndReportFailures) {
  std::vector<std::string> saved;
  std::vector<std::string> loaded;
  // Three outcomes by path: success, failure with a text, and failure without one. In the last
  // case the command must supply its own message.
  context.savestate_save = [&](const std::string& path, std::string& error) {
    saved.push_back(path);
    if (path == "/bad") error = "cannot write \"bad\"";
    return path != "/bad" && path != "/quiet";
  };
  context.savestate_load = [&](const std::string& path, std::string& error) {
    loaded.push_back(path);
    if (path == "/bad") return false;
    g_cpu.R[15] = 0x08000400;
    (void)error;
    return true;
  };
  // Returns the length of the path it is given. "four" therefore gives 5, which shows that the
  // root "/" was put in front before the call.
  context.fp_save = [](const std::string& path) { return static_cast<std::uint32_t>(path.size()); };
  // The callables receive the request's path inside the server's folder.
  context.path_root = "/";
  TcpClient& c = connect();
  // The reply repeats the path as the client sent it, without the root, and escapes it again.
  EXPECT_EQ(c.ask(R"({"cmd":"savestate_save","path":"a\\b\"c"})"), R"({"ok":true,"saved":"a\\b\"c"})");
  EXPECT_EQ(c.ask(R"({"cmd":"savestate_save","path":"bad"})"),
            R"({"ok":false,"error":"cannot write \"bad\""})");
  EXPECT_EQ(c.ask(R"({"cmd":"savestate_save","path":"quiet"})"), error_reply("savestate_save failed"));
  // An empty or unclosed path is refused before the callable runs, which is why neither appears in
  // saved at the end.
  EXPECT_EQ(c.ask(R"({"cmd":"savestate_save","path":""})"), error_reply("missing path"));
  EXPECT_EQ(c.ask(R"({"cmd":"savestate_save","path":"open)"), error_reply("missing path"));
  // pc is read after the load: the callable sets it to 0x08000400, which is 134218752.
  EXPECT_EQ(c.ask(R"({"cmd":"savestate_load","path":"s1"})"), R"({"ok":true,"pc":134218752,"frame":1234})");
  EXPECT_EQ(c.ask(R"({"cmd":"savestate_load","path":"bad"})"), error_reply("savestate_load failed"));
  EXPECT_EQ(c.ask(R"({"cmd":"fp_save","path":"four"})"), R"({"ok":true,"count":5})");
  EXPECT_EQ(c.ask(R"({"cmd":"fp_save"})"), error_reply("missing path"));
  // The server's callables fill both vectors without a lock, so they are compared only once it has
  // stopped.
  disconnect();
  EXPECT_EQ(saved, (std::vector<std::string>{"/a\\b\"c", "/bad", "/quiet"}));
  EXPECT_EQ(loaded, (std::vector<std::string>{"/s1", "/bad"}));
}

TEST_F(TcpDebugCommands, RunControlCommandsCallTheirCallables) {
  std::atomic<int> resumes{0};
  std::atomic<int> pauses{0};
  context.resume = [&] { ++resumes; };
  context.pause = [&] { ++pauses; };
  context.run_status = [] { return std::string(R"({"ok":true,"run":"stepping","parked":true})"); };
  context.misses = [] { return std::string(R"({"ok":true,"misses":[]})"); };
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"continue"})"), R"({"ok":true,"run":"running"})");
  EXPECT_EQ(c.ask(R"({"cmd":"resume"})"), R"({"ok":true,"run":"running"})");
  // With run_status wired, pause passes its text on unchanged; the fixed "paused" reply is only
  // for a context without it. A client can thus see that the machine is still stepping.
  EXPECT_EQ(c.ask(R"({"cmd":"pause"})"), R"({"ok":true,"run":"stepping","parked":true})");
  EXPECT_EQ(c.ask(R"({"cmd":"run_status"})"), R"({"ok":true,"run":"stepping","parked":true})");
  EXPECT_EQ(c.ask(R"({"cmd":"misses"})"), R"({"ok":true,"misses":[]})");
  // "continue" and "resume" are two names for one action, so the callable ran twice.
  EXPECT_EQ(resumes.load(), 2);
  EXPECT_EQ(pauses.load(), 1);
}

TEST_F(TcpDebugCommands, KeyAndBreakCommandsSetTheMachine) {
  TcpClient& c = connect();
  // Only the low ten bits are kept: 0xFC01 & 0x3FF is 0x001. The break address is likewise cut to
  // 32 bits, so 0x108000120 becomes 0x08000120.
  EXPECT_EQ(c.ask(R"({"cmd":"set_keyinput","value":0xFC01})"), R"({"ok":true})");
  EXPECT_EQ(c.ask(R"({"cmd":"set_break_pc","value":0x108000120})"), R"({"ok":true})");
  EXPECT_EQ(c.ask(R"({"cmd":"set_keyinput"})"), error_reply("missing value"));
  with_machine([&] {
    EXPECT_EQ(machine.bus->io.read16(0x130), 0x001);
    EXPECT_EQ(g_runtime_break_pc, 0x08000120u);
    // The break address is global and would otherwise stay set for later tests.
    g_runtime_break_pc = 0;
    return 0;
  });
}

// Says yes whatever the arguments, so no line is held back and the test below can expect all 160
// in affine_lines.
bool redraw_both_affine_layers(int, int) { return true; }

TEST_F(TcpDebugCommands, PresentationScreenshotSendsTheHighResolutionFrame) {
  gba::GbaPpu& ppu = *machine.ppu;
  gba::GbaBus& bus = *machine.bus;
  bus.io.regs[0] = 0x02;  // mode 2
  bus.io.regs[1] = 0x04;  // BG2 on
  bus.vram[0] = 1;        // map cell 0 uses tile 1
  // Tile 1 is the second block of 64 bytes, one byte per pixel, all set to colour 3. Palette
  // entries take two bytes, so colour 3 starts at palette[6].
  std::fill(bus.vram.begin() + 64, bus.vram.begin() + 128, std::uint8_t{3});
  bus.palette[6] = 0x1F;
  // A factor of 2 doubles both sides to 480 by 320. It must be set before the lines are drawn,
  // because the enlarged frame is filled along with them.
  ppu.set_internal_resolution(2, redraw_both_affine_layers);
  // The lines are drawn by hand, outside the unit's line timing, which
  // would keep a layer enabled just now hidden for its first lines.
  ppu.io_registers = nullptr;
  for (std::uint32_t line = 0; line < 160; ++line) {
    ppu.render_scanline(line, bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
                        bus.palette.data());
  }
  // Marks the picture as finished once all lines are in, so the plain screenshot below sends it
  // and does not draw a new one.
  ppu.mark_framebuffer_latched();
  const gba::GbaHighResolutionFrame& frame = *ppu.high_resolution;
  // These checks use ASSERT because the code below reads through the pointer and relies on a
  // complete frame.
  ASSERT_NE(frame.pixels(), nullptr);
  ASSERT_EQ(frame.affine_lines, 160u);
  const std::string data = hex_of(frame.pixels(), 480 * 320 * 3);
  // 480 * 320 pixels of three bytes are 460800 bytes, and each takes two digits.
  ASSERT_EQ(data.size(), 921600u);
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"presentation_screenshot"})"),
            R"({"ok":true,"w":480,"h":320,"scale":2,"affine_lines":160,"samples":)" +
                std::to_string(frame.samples) + R"(,"data":")" + data + "\"}");
  // The plain screenshot stays at console resolution.
  const std::string shot = c.ask(R"({"cmd":"screenshot"})");
  // Compares just the first 28 characters, up to the quote that opens the next field, so the
  // picture itself plays no part here.
  EXPECT_EQ(shot.substr(0, 28), R"({"ok":true,"w":240,"h":160,")");
  disconnect();
  // Back to console resolution, after the server has stopped and can no longer read the enlarged
  // frame.
  ppu.set_internal_resolution(1, nullptr);
}

}  // namespace
