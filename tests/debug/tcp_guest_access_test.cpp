// The debug server touches machine state only inside jobs that the guest
// thread runs between its own changes: replies are never torn, and under
// ThreadSanitizer any access outside a job shows as a race with the test
// guest thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_trace.h"
#include "tcp_test_support.h"

namespace {

using korvane::debug::TcpDebugServer;
using korvane::test::PatternedMachine;
using korvane::test::ServerThread;
using korvane::test::TcpClient;
using korvane::test::TestGuest;

// Every value the guest changes per turn, for the context's pointers.
struct RunLoopCounters {
  std::uint64_t steps = 0;
  std::uint64_t frames = 0;
  std::uint32_t last_step_cycles = 0;
};

// Changes everything the commands read, all to the turn number.
void change_machine(PatternedMachine& m, RunLoopCounters& counters, std::uint64_t turn) {
  const auto value = static_cast<std::uint32_t>(turn);
  for (std::uint32_t& r : g_cpu.R) r = value;
  g_cpu.cpsr = value;
  g_runtime_cycles = turn;
  gba::GbaBus& bus = *m.bus;
  bus.ewram[0] = bus.iwram[1] = bus.palette[2] = bus.vram[3] = static_cast<std::uint8_t>(turn);
  bus.oam.set(4, static_cast<std::uint8_t>(turn));
  bus.io.set_keyinput(static_cast<std::uint16_t>(turn & 0x3FF));
  bus.matrix.command = value;
  m.ppu->frames = turn;
  m.ppu->latched_frame[5] = static_cast<std::uint8_t>(turn);
  counters.steps = counters.frames = turn;
  counters.last_step_cycles = value;
  bus.audio.tick(512);
  runtime_irq_log_record(1, value, value);
}

TEST(TcpGuestAccess, RegisterRepliesAreNeverTorn) {
  PatternedMachine machine;
  RunLoopCounters counters;
  TestGuest guest([&](std::uint64_t turn) { change_machine(machine, counters, turn); });
  TcpDebugServer::Context context;
  context.arm_cpu = &g_cpu;
  context.run_on_guest = guest.as_callable();
  ServerThread server(context);
  TcpClient client(server.port());
  std::uint64_t previous = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string reply = client.ask(R"({"cmd":"registers"})");
    std::uint64_t r0 = 0;
    ASSERT_TRUE(TcpDebugServer::extract_uint(reply, "\"r0\"", r0)) << reply;
    for (int r = 1; r < 16; ++r) {
      std::uint64_t value = 0;
      ASSERT_TRUE(TcpDebugServer::extract_uint(reply, "\"r" + std::to_string(r) + "\"", value)) << reply;
      ASSERT_EQ(value, r0) << "torn registers in " << reply;
    }
    ASSERT_GE(r0, previous);
    previous = r0;
  }
  // The guest really was running meanwhile.
  EXPECT_GT(previous, 1u);
}

TEST(TcpGuestAccess, EveryCommandReadsAndWritesTheMachineInsideJobs) {
  PatternedMachine machine;
  RunLoopCounters counters;
  TestGuest guest([&](std::uint64_t turn) { change_machine(machine, counters, turn); });
  TcpDebugServer::Context context;
  context.arm_cpu = &g_cpu;
  context.bus = machine.bus;
  context.ppu = machine.ppu;
  context.set_keys = [&machine](std::uint16_t keys) { machine.bus->io.set_keyinput(keys); };
  context.steps = &counters.steps;
  context.sync_frames = &counters.frames;
  context.last_step_cycles = &counters.last_step_cycles;
  context.step = [] { return true; };
  context.step_inst = [] { return true; };
  context.savestate_load = [](const std::string&, std::string&) { return true; };
  context.runtime_trace = runtime_trace_copy_recent;
  context.run_on_guest = guest.as_callable();
  ServerThread server(context);
  TcpClient client(server.port());
  const char* requests[] = {
      R"({"cmd":"frame"})",
      R"({"cmd":"run_frames","n":2,"keyinput":5})",
      R"({"cmd":"step"})",
      R"({"cmd":"step_inst"})",
      R"({"cmd":"write_mem","addr":0x02000000,"hex":"0102"})",
      R"({"cmd":"matrix_state"})",
      R"({"cmd":"set_keyinput","value":1})",
      R"({"cmd":"set_break_pc","value":0})",
      R"({"cmd":"symbol","addr":0})",
      R"({"cmd":"screenshot"})",
      R"({"cmd":"presentation_screenshot"})",
      R"({"cmd":"state_hash"})",
      R"({"cmd":"registers"})",
      R"({"cmd":"counters"})",
      R"({"cmd":"savestate_load","path":"x"})",
      R"({"cmd":"read_oam","addr":0,"len":1024})",
      R"({"cmd":"read_pal","addr":0,"len":1024})",
      R"({"cmd":"read_vram","addr":0,"len":16})",
      R"({"cmd":"read_iwram","addr":0,"len":16})",
      R"({"cmd":"read_ewram","addr":0,"len":16})",
      R"({"cmd":"read_io","addr":0,"len":1024})",
      R"({"cmd":"ppu_state"})",
      R"({"cmd":"audio_samples","count":100})",
      R"({"cmd":"audio_cap","count":100})",
      R"({"cmd":"audio_state"})",
      R"({"cmd":"audio_trace"})",
      R"({"cmd":"runtime_trace"})",
      R"({"cmd":"cyc_anchor","pc":0})",
      R"({"cmd":"irq_cap","count":10})",
      R"({"cmd":"mmio_cap"})",
  };
  for (int round = 0; round < 20; ++round) {
    for (const char* request : requests) {
      const std::string reply = client.ask(request);
      ASSERT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << request << " -> " << reply.substr(0, 200);
    }
  }
  server.stop();
  guest.shut_down();
  g_runtime_break_pc = 0;
  korvane::runtime_logs_reset_for_tests();
}

TEST(TcpGuestAccess, AGuestThatIsGoingAwayAnswersShuttingDown) {
  PatternedMachine machine;
  RunLoopCounters counters;
  TestGuest guest([&](std::uint64_t turn) { change_machine(machine, counters, turn); });
  TcpDebugServer::Context context;
  context.arm_cpu = &g_cpu;
  context.bus = machine.bus;
  context.ppu = machine.ppu;
  context.run_on_guest = guest.as_callable();
  ServerThread server(context);
  TcpClient client(server.port());
  ASSERT_EQ(client.ask(R"({"cmd":"frame"})").rfind("{\"ok\":true", 0), 0u);
  guest.shut_down();
  for (const char* request : {R"({"cmd":"registers"})", R"({"cmd":"frame"})", R"({"cmd":"state_hash"})",
                              R"({"cmd":"write_mem","addr":0x02000000,"hex":"ff"})"}) {
    EXPECT_EQ(client.ask(request), R"({"ok":false,"error":"shutting down"})") << request;
  }
  // Commands that touch no machine state still answer.
  EXPECT_EQ(client.ask("ping"), R"({"ok":true,"who":"korvane_native"})");
  server.stop();
  EXPECT_EQ(machine.bus->ewram[0], static_cast<std::uint8_t>(guest.turns()));
}

}  // namespace
