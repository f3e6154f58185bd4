// The preparation of a room match from the "--online-" options, against
// build/tools/room_server as a child process. Cases that change the
// environment, and the host and the guest of one room (each keeps a
// process-wide bridge), run in child processes of their own.
#include "game/online_match.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "game/relay_bridge.h"
#include "room_test_support.h"

namespace {

using room_test::pump_until;
using room_test::ServerProcess;
using vornonline::RoomClient;
using Args = std::vector<std::string>;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string temp_path(const std::string& name) {
  return std::string(::testing::TempDir()) + "online_" + std::to_string(::getpid()) + "_" + name;
}

// A session the server keeps after its client went away without BYE, as
// the process that restarts into a match leaves it.
struct KeptSession {
  std::uint32_t token = 0;
  std::uint32_t member = 0;
};
KeptSession keep_session(const ServerProcess& server) {
  RoomClient c;
  if (!c.connect(server.address(), "resumer", "vornadv-test", 0)) return {};
  if (!pump_until({&c}, [&] { return c.state != 1; }) || c.state != 2) return {};
  KeptSession kept{c.token, c.member_id};
  c.abandon();
  return kept;
}

// The eight arguments a started bridge appends, checked against its ports.
void expect_netplay_tail(const Args& args, const std::string& seat, const std::string& session) {
  ASSERT_GE(args.size(), 9u);
  const Args tail(args.end() - 8, args.end());
  EXPECT_EQ(tail[0], "--netplay-bind");
  EXPECT_EQ(tail[2], "--netplay-peer");
  EXPECT_EQ(tail[4], "--netplay-seat");
  EXPECT_EQ(tail[5], seat);
  EXPECT_EQ(tail[6], "--netplay-session");
  EXPECT_EQ(tail[7], session);
  ASSERT_TRUE(vornonline::g_bridge);
  EXPECT_EQ(tail[1], "127.0.0.1:" + std::to_string(vornonline::g_bridge->netplay_port));
  EXPECT_EQ(tail[3], "127.0.0.1:" + std::to_string(vornonline::g_bridge->bridge_port));
  EXPECT_NE(vornonline::g_bridge->netplay_port, vornonline::g_bridge->bridge_port);
}

TEST(OnlinePrepare, WithoutARequestTheArgumentsStayAsTheyAre) {
  const std::vector<Args> cases = {
      {},
      {"vornkessa"},
      {"vornkessa", "--frames", "3"},
      {"vornkessa", "--online-name", "Zed", "--online-server", "127.0.0.1:1"},
      {"vornkessa", "--online-join", "-4"},
      // A value option without its value is an ordinary argument.
      {"vornkessa", "--frames", "3", "--online-join"},
  };
  for (const Args& c : cases) {
    Args args = c;
    std::string error;
    EXPECT_TRUE(vornonline::prepare_online_match(args, "vornadv-test", &error)) << error;
    EXPECT_EQ(args, c);
    EXPECT_FALSE(vornonline::g_bridge);
  }
}

TEST(OnlinePrepare, RefusalsNameTheirCause) {
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  struct Case {
    Args options;
    std::string error;  // empty: any error but "a room code has four digits"
  };
  const std::vector<Case> cases = {
      {{"--online-join", "999"}, "a room code has four digits"},
      {{"--online-join", "10000"}, "a room code has four digits"},
      {{"--online-join", "0"}, "a room code has four digits"},
      // 1000 is a room code; the server has no such room.
      {{"--online-join", "1000", "--online-server", server.address()}, ""},
      {{"--online-resume", "5", "--online-peer", "7", "--online-match", "0"}, "incomplete match details"},
      {{"--online-resume", "5", "--online-peer", "0", "--online-match", "9"}, "incomplete match details"},
      {{"--online-resume", "12345", "--online-peer", "7", "--online-match", "9", "--online-server",
        server.address()},
       "the room was gone when the game restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    Args args = {"vornkessa", "--frames", "5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string error;
    EXPECT_FALSE(vornonline::prepare_online_match(args, "vornadv-test", &error));
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error, "a room code has four digits");
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The online options were taken; nothing else was.
    EXPECT_EQ(args, (Args{"vornkessa", "--frames", "5"}));
    EXPECT_FALSE(vornonline::g_bridge);
  }
}

TEST(OnlinePrepare, AResumedMatchTakesItsRoomWithoutAskingTheServer) {
  RoomClient c;
  c.member_id = 4;
  vornonline::adopt_resumed_room(c, 1, 7, 0);
  EXPECT_EQ(c.host_id, 7u);
  EXPECT_EQ(c.room_code, 1);
  vornonline::adopt_resumed_room(c, 0, 7, 1234);
  EXPECT_EQ(c.host_id, 4u);
  EXPECT_EQ(c.room_code, 1234);
}

TEST(OnlinePrepare, ResumeStartsTheBridgeAndNeverPrintsTheToken) {
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  const KeptSession kept = keep_session(server);
  ASSERT_NE(kept.token, 0u);
  Args args = {"vornkessa",
               "--online-server",
               server.address(),
               "--online-resume",
               std::to_string(kept.token),
               "--online-seat",
               "1",
               "--online-peer",
               "7",
               "--online-match",
               "99",
               "--online-room",
               "0",
               "--frames",
               "5"};
  std::string error;
  ::testing::internal::CaptureStderr();
  const bool ok = vornonline::prepare_online_match(args, "vornadv-test", &error);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(Args(args.begin(), args.begin() + 3), (Args{"vornkessa", "--frames", "5"}));
  ASSERT_EQ(args.size(), 11u);
  expect_netplay_tail(args, "1", "99");
  EXPECT_NE(printed.find("online: resuming room session at "), std::string::npos) << printed;
  EXPECT_NE(printed.find("online: back in the room, match 00000063 (seat 1)"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(std::to_string(kept.token)), std::string::npos) << printed;
  vornonline::g_bridge.reset();
}

TEST(OnlinePrepare, ATokenFromTheEnvironmentResumesAndLeavesTheEnvironment) {
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  const KeptSession kept = keep_session(server);
  ASSERT_NE(kept.token, 0u);
  const std::string log = temp_path("env.err");
  const auto child = [&] {
    ::setenv("KORVANE_ONLINE_RESUME", std::to_string(kept.token).c_str(), 1);
    const int saved = ::dup(2);
    if (std::freopen(log.c_str(), "w", stderr) == nullptr) std::_Exit(10);
    Args args = {"vornkessa", "--online-server", server.address(), "--online-peer", "7", "--online-match",
                 "99"};
    std::string error;
    const bool ok = vornonline::prepare_online_match(args, "vornadv-test", &error);
    std::fflush(stderr);
    ::dup2(saved, 2);
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", error.c_str());
      std::_Exit(11);
    }
    if (std::getenv("KORVANE_ONLINE_RESUME") != nullptr) std::_Exit(12);
    // A child started now does not inherit it either.
    if (std::system("test -z \"${KORVANE_ONLINE_RESUME+set}\"") != 0) std::_Exit(13);
    if (args.size() != 9 || args[6] != "0" || args[8] != "99") std::_Exit(14);
    if (read_text(log).find(std::to_string(kept.token)) != std::string::npos) std::_Exit(15);
    vornonline::g_bridge.reset();
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// One prepare_online_match in a child process, its stderr and its result
// in files.
class Player {
 public:
  Player(const std::string& tag, const Args& options)
      : err_(temp_path(tag + ".err")), out_(temp_path(tag + ".out")) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (std::freopen(err_.c_str(), "w", stderr) == nullptr) std::_Exit(10);
    Args args = {"vornkessa"};
    args.insert(args.end(), options.begin(), options.end());
    std::string error;
    const bool ok = vornonline::prepare_online_match(args, "vornadv-test", &error);
    std::ofstream out(out_);
    out << (ok ? "ok" : "failed: " + error) << "\n";
    for (const std::string& a : args) out << a << "\n";
    out.close();
    std::fflush(stderr);
    vornonline::g_bridge.reset();
    std::_Exit(ok ? 0 : 1);
  }
  ~Player() { wait(0); }

  // The exit code, or -1 when it had to be killed after `ms`.
  int wait(int ms) {
    if (pid_ <= 0) return code_;
    code_ = room_test::wait_or_kill(pid_, ms);
    pid_ = -1;
    return code_;
  }
  std::string err() const { return read_text(err_); }
  Args result() const {
    std::ifstream in(out_);
    Args lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string err_, out_;
  pid_t pid_ = -1;
  int code_ = -1;
};

bool server_logged(const ServerProcess& server, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (server.stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OnlinePrepare, AHostAndAGuestMeetInARoomAndAgreeOnTheMatch) {
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  Player host("host", {"--online-server", server.address(), "--online-name", "Ann", "--online-host"});
  ASSERT_TRUE(server_logged(server, "created room 1000")) << server.stderr_text();
  Player guest("guest", {"--online-server", server.address(), "--online-join", "1000", "--frames", "9"});
  EXPECT_EQ(host.wait(20000), 0) << host.err();
  EXPECT_EQ(guest.wait(20000), 0) << guest.err();
  const Args h = host.result(), g = guest.result();
  ASSERT_EQ(h.size(), 10u) << host.err();
  ASSERT_EQ(g.size(), 12u) << guest.err();
  EXPECT_EQ(h[0], "ok");
  EXPECT_EQ(g[0], "ok");
  EXPECT_EQ(h[1], "vornkessa");
  EXPECT_EQ(h[7], "0");
  EXPECT_EQ((Args{g[1], g[2], g[3]}), (Args{"vornkessa", "--frames", "9"}));
  EXPECT_EQ(g[9], "1");
  EXPECT_EQ(h[9], g[11]);  // one match id
  EXPECT_NE(h[9], "0");
  EXPECT_NE(host.err().find("online: connecting to " + server.address()), std::string::npos);
  EXPECT_NE(host.err().find("online: in room 1000 (host)"), std::string::npos) << host.err();
  EXPECT_NE(guest.err().find("online: in room 1000 (guest)"), std::string::npos) << guest.err();
  char line[64];
  std::snprintf(line, sizeof line, "online: match %08x starts (peer ",
                static_cast<unsigned>(std::stoul(h[9])));
  EXPECT_NE(host.err().find(line), std::string::npos) << host.err();
  EXPECT_NE(guest.err().find(line), std::string::npos) << guest.err();
}

TEST(OnlinePrepare, AGuestWhoseRoomClosesFails) {
  ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  RoomClient host;
  ASSERT_TRUE(host.connect(server.address(), "host", "vornadv-test", 0));
  ASSERT_TRUE(pump_until({&host}, [&] { return host.state == 2; }));
  host.create_room(2);
  ASSERT_TRUE(pump_until({&host}, [&] { return host.room_code != 0; }));
  Player guest("closed", {"--online-server", server.address(), "--online-join", "1000"});
  ASSERT_TRUE(pump_until(
      {&host}, [&] { return host.members.size() == 2; }, 10000));
  host.leave_room();
  EXPECT_EQ(guest.wait(10000), 1) << guest.err();
  ASSERT_FALSE(guest.result().empty());
  EXPECT_EQ(guest.result()[0], "failed: the room closed");
}

}  // namespace
