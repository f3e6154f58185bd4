// The debug server's transport: listening, framing, the refusal of lines
// that are not requests, the command hook, quit and stop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "tcp_test_support.h"

namespace {

using korvane::debug::TcpDebugServer;
using korvane::test::LockedMachine;
using korvane::test::PatternedMachine;
using korvane::test::ServerThread;
using korvane::test::TcpClient;
using namespace std::chrono_literals;

constexpr const char* kPong = "{\"ok\":true,\"who\":\"korvane_native\"}";
constexpr const char* kRefused = "{\"ok\":false,\"error\":\"not a JSON request\"}";

// A context over a patterned machine whose hook answers one command of its
// own ("hooked") and counts every line it is offered.
struct HookedMachine {
  PatternedMachine machine;
  LockedMachine lock;
  std::atomic<int> hook_calls{0};
  std::atomic<int> step_calls{0};
  TcpDebugServer::Context context;

  HookedMachine() {
    context.arm_cpu = &g_cpu;
    context.bus = machine.bus;
    context.ppu = machine.ppu;
    context.run_on_guest = lock.as_callable();
    context.step = [this] {
      ++step_calls;
      return true;
    };
    context.command_hook = [this](const std::string& line, std::string& reply) {
      ++hook_calls;
      if (line.find("\"hooked\"") == std::string::npos) return false;
      reply = "{\"ok\":true,\"hooked\":" + std::to_string(line.size()) + "}";
      return true;
    };
  }
};

TEST(TcpDebugServer, AnswersPingInItsBareAndJsonForms) {
  HookedMachine m;
  ServerThread server(m.context);
  ASSERT_NE(server.port(), 0);
  TcpClient client(server.port());
  ASSERT_TRUE(client.connected());
  for (const char* request : {"ping", "ping\r", "{\"cmd\":\"ping\"}", "  \t{\"cmd\":\"ping\"}\r"})
    EXPECT_EQ(client.ask(request), kPong) << request;
}

TEST(TcpDebugServer, RefusesLinesThatAreNotRequestsAndClosesTheConnection) {
  HookedMachine m;
  ServerThread server(m.context);
  for (const char* line : {" ping", "", "\r", "PING", "pingx", "GET / HTTP/1.1", "Host: 127.0.0.1", "[1]"}) {
    TcpClient client(server.port());
    ASSERT_TRUE(client.connected());
    // A request after the refused line must not be answered either.
    ASSERT_TRUE(client.send(std::string(line) + "\n{\"cmd\":\"ping\"}\n"));
    EXPECT_EQ(client.read_until_closed(), std::string(kRefused) + "\n") << '"' << line << '"';
  }
  EXPECT_EQ(m.hook_calls.load(), 0);
  TcpClient again(server.port());
  EXPECT_EQ(again.ask("{\"cmd\":\"ping\"}"), kPong);
}

TEST(TcpDebugServer, BrowserPostNeverReachesItsBody) {
  HookedMachine m;
  ServerThread server(m.context);
  TcpClient client(server.port());
  ASSERT_TRUE(
      client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n"
                  "{\"cmd\":\"write_mem\",\"addr\":33554432,\"hex\":\"ff\"}\n"));
  EXPECT_EQ(client.read_until_closed(), std::string(kRefused) + "\n");
  EXPECT_EQ(m.lock.with([&] { return m.machine.bus->ewram[0]; }), 1);
  EXPECT_EQ(m.hook_calls.load(), 0);
  TcpClient next(server.port());
  EXPECT_EQ(next.ask("{\"cmd\":\"ping\"}"), kPong);
}

TEST(TcpDebugServer, RepliesFollowLineFeedsNotPackets) {
  HookedMachine m;
  ServerThread server(m.context);
  TcpClient client(server.port());
  ASSERT_TRUE(client.send("{\"cmd\":\"ping\"}\n{\"cmd\":\"frame\"}\n"));
  EXPECT_EQ(client.read_line(), kPong);
  EXPECT_EQ(client.read_line(), "{\"ok\":true,\"frame\":1234}");

  // One request over three sends: one reply, once its line feed arrives.
  ASSERT_TRUE(client.send("{\"cmd\":"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.send("\"pi"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.send("ng\"}\r\n"));
  EXPECT_EQ(client.read_line(), kPong);
  EXPECT_EQ(client.ask("{\"cmd\":\"frame\"}"), "{\"ok\":true,\"frame\":1234}");
}

TEST(TcpDebugServer, CutsOffALineLongerThanTheBuffer) {
  HookedMachine m;
  ServerThread server(m.context);
  {
    // Exactly at the limit the line is still read and answered.
    TcpClient client(server.port());
    ASSERT_TRUE(client.send("{" + std::string(262143, 'x')));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.ask(""), "{\"ok\":false,\"error\":\"unknown command\"}");
  }
  TcpClient client(server.port());
  ASSERT_TRUE(client.send("{" + std::string(262144, 'x')));
  const auto rest = client.read_until_closed();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 37u);
  EXPECT_EQ(*rest, "{\"ok\":false,\"error\":\"line too long\"}\n");
}

TEST(TcpDebugServer, OffersEveryRequestToTheHookFirst) {
  HookedMachine m;
  ServerThread server(m.context);
  TcpClient client(server.port());
  // The hook sees the line without its carriage return.
  EXPECT_EQ(client.ask("{\"cmd\":\"hooked\"}\r"), "{\"ok\":true,\"hooked\":16}");
  // A declined line goes down the built-in table.
  EXPECT_EQ(client.ask("{\"cmd\":\"step\"}"), "{\"ok\":true,\"frame\":1234}");
  EXPECT_EQ(m.hook_calls.load(), 2);
  EXPECT_EQ(m.step_calls.load(), 1);
}

TEST(TcpDebugServer, AFailingCallableEndsOnlyItsRequest) {
  HookedMachine m;
  m.context.step = []() -> bool { throw std::runtime_error("worker \"gone\""); };
  m.context.misses = []() -> std::string { throw 7; };
  ServerThread server(m.context);
  TcpClient client(server.port());
  EXPECT_EQ(client.ask("{\"cmd\":\"step\"}"), "{\"ok\":false,\"error\":\"worker \\\"gone\\\"\"}");
  EXPECT_EQ(client.ask("{\"cmd\":\"misses\"}"), "{\"ok\":false,\"error\":\"request failed\"}");
  EXPECT_EQ(client.ask("ping"), kPong);
}

TEST(TcpDebugServer, QuitEndsRunAndTheListeningSocket) {
  HookedMachine m;
  ServerThread server(m.context);
  const int port = server.port();
  {
    TcpClient client(port);
    ASSERT_TRUE(client.send("{\"cmd\":\"quit\"}\n"));
    EXPECT_EQ(client.read_until_closed(), "{\"ok\":true,\"bye\":true}\n");
  }
  server.join();
  EXPECT_EQ(server.result(), 1);
  EXPECT_EQ(server.server().stop_requested.load(), 0);
  TcpClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST(TcpDebugServer, StopFromAnotherThreadEndsRunPromptly) {
  HookedMachine m;
  {
    // Blocked in accept.
    ServerThread server(m.context);
    std::this_thread::sleep_for(20ms);
    EXPECT_LT(server.stop(), 1000ms);
    EXPECT_EQ(server.result(), 1);
  }
  {
    // Blocked in a receive from a client that sends nothing.
    ServerThread server(m.context);
    TcpClient client(server.port());
    EXPECT_EQ(client.ask("ping"), kPong);
    EXPECT_LT(server.stop(), 1000ms);
    EXPECT_EQ(server.result(), 1);
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_EQ(server.server().listen_socket.load(), korvane::platform::kInvalidSocket);
    EXPECT_EQ(server.server().client_socket.load(), korvane::platform::kInvalidSocket);
    // Stopping again, after run, is harmless.
    server.server().stop();
  }
}

TEST(TcpDebugServer, StopBeforeRunStillPrintsTheListeningLine) {
  TcpDebugServer server;
  server.stop();
  testing::internal::CaptureStdout();
  const bool result = server.run(0, TcpDebugServer::Context{});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result);
  EXPECT_EQ(out.rfind("native: tcp_debug_server listening on 127.0.0.1:", 0), 0u) << out;
  EXPECT_NE(out.find('\n'), std::string::npos);
  EXPECT_EQ(server.listen_socket.load(), korvane::platform::kInvalidSocket);
}

TEST(TcpDebugServer, FailsWhenItsPortIsTaken) {
  HookedMachine m;
  ServerThread first(m.context);
  TcpDebugServer second;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(second.run(first.port(), m.context));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tcp_debug_server: bind 127.0.0.1:" + std::to_string(first.port()) + " failed\n");
}

// Runs a command line and returns its exit code and standard output.
std::pair<int, std::string> run_tool(const std::string& command) {
  korvane::test::ToolRun run = korvane::test::run_command(command);
  return {run.status, std::move(run.out)};
}

TEST(TcpDebugServer, TcpSendToolPrintsRepliesAndFailsWithoutAServer) {
  int free_port = 0;
  {
    HookedMachine m;
    ServerThread server(m.context);
    const auto [code, out] = run_tool(std::string(TCP_SEND_PATH) + " " + std::to_string(server.port()) +
                                      " '{\"cmd\":\"ping\"}' ping");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, std::string(kPong) + "\n" + kPong + "\n");
    free_port = server.port();
  }
  // The stopped server's port has nothing listening on it any more.
  const auto [code, out] = run_tool(std::string(TCP_SEND_PATH) + " " + std::to_string(free_port) +
                                    " '{\"cmd\":\"ping\"}' 2>/dev/null");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
}

}  // namespace
