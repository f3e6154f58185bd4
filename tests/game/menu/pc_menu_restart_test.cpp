// The restart into a match with a stand-in for the game as the program that
// is started: the new process's argument vector, environment, working
// folder, descriptors and opening file, the failures that keep the room, and
// the whole start handshake between two menu harnesses through the stand-in
// room server. A successful restart ends its process, so every restart runs
// in a child process: a fork of this test, or a harness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../room_test_support.h"
#include "game/pc_menu.h"
#include "game/vorn_game_layer.h"
#include "menu_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vornmenu;
using menu_test::MenuFixture;

constexpr std::uint32_t kToken = 3141592653u;
constexpr const char* kTokenText = "3141592653";

// What the stand-in program was started with.
struct Report {
  bool found = false;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::vector<int> fds;
  std::string opening_mode;
  std::string opening;

  // The argument after `option`, or "(none)".
  std::string after(const std::string& option) const {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == option) return args[i + 1];
    }
    return "(none)";
  }
};

// The report of the stand-in in `folder`, once it appears within `ms`.
Report wait_for_report(const fs::path& folder, int ms = 10000) {
  Report r;
  const fs::path path = folder / "restart_report.txt";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  if (!in) return r;
  r.found = true;
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string kind = line.substr(0, tab), value = line.substr(tab + 1);
    if (kind == "arg") {
      r.args.push_back(value);
    } else if (kind == "env") {
      const std::size_t eq = value.find('=');
      r.env[value.substr(0, eq)] = eq == std::string::npos ? "" : value.substr(eq + 1);
    } else if (kind == "cwd") {
      r.cwd = value;
    } else if (kind == "fd") {
      r.fds.push_back(std::atoi(value.c_str()));
    } else if (kind == "opening_mode") {
      r.opening_mode = value;
    } else if (kind == "opening") {
      r.opening += value + "\n";
    }
  }
  return r;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RestartIntoMatch : public MenuFixture {
 protected:
  void SetUp() override {
    MenuFixture::SetUp();
    base_ = fs::path(testing::TempDir()) / ("menu_restart_" + std::to_string(::getpid()));
    fs::remove_all(base_);
  }
  void TearDown() override {
    MenuFixture::TearDown();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A folder of this test's scratch space, made.
  fs::path folder(const std::string& name) {
    const fs::path dir = base_ / name;
    fs::create_directories(dir);
    return dir;
  }
  // A copy of the stand-in program as "vornkessa" in its own folder.
  fs::path program(const std::string& name) {
    const fs::path exe = folder(name) / "vornkessa";
    fs::copy_file(RESTART_PROBE_PATH, exe, fs::copy_options::overwrite_existing);
    return exe;
  }

  // Runs `setup` and restart_into_match in a forked child: its exit code (0
  // from a restart, 3 when restart_into_match returned, having written the
  // menu's screen, message, return screen and whether a client is left to
  // `status`). No assertion runs in the child.
  int restart_in_child(const std::function<void()>& setup, const fs::path& status) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      setup();
      restart_into_match();
      std::ofstream(status) << g_ui.screen << "\n"
                            << g_on.message_text << "\n"
                            << g_on.return_screen << "\n"
                            << (g_on.client != nullptr) << "\n";
      ::_exit(3);
    }
    return room_test::wait_or_kill(pid, 20000);
  }

  fs::path base_;
};

// The menu sits in room 1234 with match 99 agreed with member 7, as host
// (member 3) or guest (member 3 of host 7), with the session's token.
void agreed_match(bool hosting) {
  g_on.client = std::make_unique<vornonline::RoomClient>();
  vornonline::RoomClient& c = *g_on.client;
  c.room_code = 1234;
  c.member_id = 3;
  c.host_id = hosting ? 3 : 7;
  c.members = {{3, "me", false}, {7, "other", false}};
  c.token = kToken;
  g_on.match_id = 99;
  g_on.peer_id = 7;
  g_on.room_settings = 0;
  g_ui.screen = starting;
}

// The environment a restart must mend: stale values of every variable it
// sets, an input script it must not pass on, and one of the player's own.
void stale_environment() {
  ::setenv("KORVANE_NETPLAY_OPENING", "/stale/opening", 1);
  ::setenv("KORVANE_NETPLAY_SCRIPT", "/some/script", 1);
  ::setenv("KORVANE_ONLINE_RESUME", "12345", 1);
  ::setenv("RESTART_TEST_MARK", "kept", 1);
}

// Descriptors a restart must not hand on: a file and a pipe opened without
// close-on-exec.
void leak_descriptors() {
  (void)::open("/dev/null", O_RDONLY);
  int p[2];
  (void)::pipe(p);
}

TEST_F(RestartIntoMatch, TheNewProcessGetsArgumentsEnvironmentFolderAndOpening) {
  const fs::path exe = program("host");
  const fs::path runtime = folder("runtime");
  // The old fixed name, planted by someone else, pointing at a file of ours.
  fs::create_symlink(runtime / "target.txt", runtime / "vorn_online_99_0.opening");
  { std::ofstream(runtime / "target.txt") << "keep me\n"; }

  const int code = restart_in_child(
      [&] {
        stale_environment();
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        leak_descriptors();
        agreed_match(true);
        g_exe = exe.string();
        g_server = "rooms.example:4000";
        g_name = "Ann";
        g_save_path.clear();
        g_carried = CarriedOptions{};
      },
      base_ / "status");
  ASSERT_EQ(code, 0) << read_text(base_ / "status");
  const Report r = wait_for_report(exe.parent_path());
  ASSERT_TRUE(r.found);

  EXPECT_EQ(r.args, (std::vector<std::string>{exe.string(), "--online-server", "rooms.example:4000",
                                              "--online-name", "Ann", "--online-seat", "0", "--online-peer",
                                              "7", "--online-match", "99", "--online-room", "1234"}));
  EXPECT_EQ(r.env.count("KORVANE_NETPLAY_SCRIPT"), 0u);
  EXPECT_EQ(r.env.count("KORVANE_ONLINE_RESUME") ? r.env.at("KORVANE_ONLINE_RESUME") : "", kTokenText);
  EXPECT_EQ(r.env.count("RESTART_TEST_MARK") ? r.env.at("RESTART_TEST_MARK") : "", "kept");
  EXPECT_EQ(r.cwd, exe.parent_path().string());
  EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));

  // The opening: a new private file under a random name in the runtime
  // folder, holding the 18 rows of world 0 and limit 0.
  ASSERT_EQ(r.env.count("KORVANE_NETPLAY_OPENING"), 1u);
  const fs::path opening = r.env.at("KORVANE_NETPLAY_OPENING");
  EXPECT_EQ(opening.parent_path(), runtime);
  EXPECT_TRUE(
      std::regex_match(opening.filename().string(), std::regex("vorn_online_99_0_[A-Za-z0-9]{6}\\.opening")))
      << opening;
  EXPECT_EQ(r.opening_mode, "600");
  EXPECT_EQ(r.opening, opening_text(0));
  EXPECT_EQ(std::count(r.opening.begin(), r.opening.end(), '\n'), 18);

  // The planted link and its target are as they were.
  EXPECT_TRUE(fs::is_symlink(runtime / "vorn_online_99_0.opening"));
  EXPECT_EQ(fs::read_symlink(runtime / "vorn_online_99_0.opening"), runtime / "target.txt");
  EXPECT_EQ(read_text(runtime / "target.txt"), "keep me\n");
}

TEST_F(RestartIntoMatch, EveryValueIsOneElementAndTheRunsAssetOptionsComeAlong) {
  const fs::path work = folder("work");
  fs::create_directories(work / "cfg");
  { std::ofstream(work / "cfg" / "run.toml") << "# a run's own configuration\n"; }
  const struct {
    const char* what;
    bool hosting;
    std::vector<std::string> command_line;  // empty: not installed
    std::string server, name;
    std::vector<std::string> tail;  // after the "--online-" options
  } cases[] = {
      {"a guest with quotes, backslashes and spaces in its values", false, {}, "my server:1", "a \"b\\", {}},
      {"installed from a command line with asset options",
       true,
       {"prog", "cfg/run.toml", "--rom", "r.gba", "--rom-sha1", "X", "--tcp-observe", "5000"},
       "127.0.0.1:27893",
       "Bo",
       {"--config", (work / "cfg/run.toml").string(), "--rom", (work / "r.gba").string(), "--rom-sha1", "X"}},
      {"installed with every carried option, the last of each counting",
       true,
       {"prog", "--config", "cfg/run.toml", "--bios", "b.bin", "--save", "s.sav", "--save-path", "a.sav",
        "--save-path", "p.sav", "--bios-sha1", "Y", "--rom-sha1", "Z", "--frames", "10"},
       "127.0.0.1:27893",
       "Bo",
       {"--config", (work / "cfg/run.toml").string(), "--bios", (work / "b.bin").string(), "--save",
        (work / "s.sav").string(), "--save-path", (work / "p.sav").string(), "--rom-sha1", "Z", "--bios-sha1",
        "Y"}},
      {"a configuration file that does not exist stays behind",
       true,
       {"prog", "--config", "cfg/none.toml", "--rom", "/abs/r.gba"},
       "127.0.0.1:27893",
       "Bo",
       {"--rom", "/abs/r.gba"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(n++);
    const fs::path exe = program(name);
    const fs::path temp = folder(name + "_tmp");
    const int code = restart_in_child(
        [&] {
          ::unsetenv("XDG_RUNTIME_DIR");
          ::setenv("TMPDIR", temp.c_str(), 1);
          if (!c.command_line.empty()) {
            fs::current_path(work);
            std::vector<std::string> args = c.command_line;
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            vorn_menu_install(nullptr, static_cast<int>(argv.size()), argv.data(), "b");
          }
          agreed_match(c.hosting);
          g_exe = exe.string();
          g_server = c.server;
          g_name = c.name;
        },
        base_ / "status");
    ASSERT_EQ(code, 0) << read_text(base_ / "status");
    const Report r = wait_for_report(exe.parent_path());
    ASSERT_TRUE(r.found);
    std::vector<std::string> expected = {exe.string(),
                                         "--online-server",
                                         c.server,
                                         "--online-name",
                                         c.name,
                                         "--online-seat",
                                         c.hosting ? "0" : "1",
                                         "--online-peer",
                                         "7",
                                         "--online-match",
                                         "99",
                                         "--online-room",
                                         "1234"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(r.args, expected);
    for (const std::string& a : r.args) EXPECT_EQ(a.find(kTokenText), std::string::npos) << a;
    // The opening went to the system's temporary folder, named for the seat.
    ASSERT_EQ(r.env.count("KORVANE_NETPLAY_OPENING"), 1u);
    const fs::path opening = r.env.at("KORVANE_NETPLAY_OPENING");
    EXPECT_EQ(opening.parent_path(), temp);
    EXPECT_EQ(opening.filename().string().rfind(c.hosting ? "vorn_online_99_0_" : "vorn_online_99_1_", 0),
              0u);
  }
}

TEST_F(RestartIntoMatch, AnOpeningOrProgramThatCannotBeMadeKeepsTheRoom) {
  const struct {
    const char* what;
    bool folders_exist;
    bool program_exists;
  } cases[] = {
      {"neither the runtime nor the temporary folder exists", false, true},
      {"the program is not there", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "fail" + std::to_string(n++);
    const fs::path exe = program(name);
    if (!c.program_exists) fs::remove(exe);
    const fs::path runtime = base_ / (name + "_runtime");
    if (c.folders_exist) fs::create_directories(runtime);
    const fs::path status = base_ / (name + ".status");
    const int code = restart_in_child(
        [&] {
          ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
          ::setenv("TMPDIR", (base_ / "no_such_tmp").c_str(), 1);
          agreed_match(true);
          g_exe = exe.string();
        },
        status);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(read_text(status), "9\nCOULD NOT RESTART THE GAME\n6\n1\n");
    EXPECT_FALSE(fs::exists(exe.parent_path() / "restart_report.txt")) << "the program never ran";
    if (c.folders_exist) {
      EXPECT_TRUE(fs::is_empty(runtime)) << "the opening of a failed restart is removed";
    }
  }
}

// build/tools/menu_harness as a child process, fed request lines on its
// standard input; its replies are read from its standard output.
class Harness {
 public:
  Harness(const fs::path& exe, const fs::path& runtime, const fs::path& err) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(127);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::execl(MENU_HARNESS_PATH, MENU_HARNESS_PATH, "--exe", exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Harness() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) room_test::wait_or_kill(pid_, 5000);
    if (out_ >= 0) ::close(out_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The reply to one request line, or empty when none came within 5 s.
  std::string request(const std::string& fields) {
    const std::string line = "{\"cmd\":\"vorn_menu\"" + fields + "}\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos) return {};
    const std::string reply = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return reply;
  }
  // A key for the next input frame, and time for a few frames to take it.
  void key(const std::string& name) {
    request(",\"key\":\"" + name + "\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Asks for the state until `done` holds or `ms` have passed, pumping
  // `other` (a bare room client, when not null) meanwhile; the last reply.
  std::string until(const std::function<bool(const std::string&)>& done, int ms = 10000,
                    vornonline::RoomClient* other = nullptr) {
    const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string reply;
    while (std::chrono::steady_clock::now() < stop) {
      reply = request("");
      if (done(reply)) break;
      if (other != nullptr) {
        other->wait_and_pump(30);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    }
    return reply;
  }
  // Its exit code once it ends within `ms` (-1 when killed).
  int wait(int ms) {
    const int code = room_test::wait_or_kill(pid_, ms);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

int number(const std::string& reply, const char* key) {
  const std::string quoted = std::string("\"") + key + "\":";
  const std::size_t at = reply.find(quoted);
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + quoted.size());
}

const auto screen_is = [](int screen) {
  return [screen](const std::string& reply) { return number(reply, "screen") == screen; };
};

class LobbyHandshake : public RestartIntoMatch {
 protected:
  void SetUp() override {
    RestartIntoMatch::SetUp();
    // A harness that restarts ends at once; a request written after that
    // must fail, not end this test.
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ::signal(SIGPIPE, old_pipe_);
    RestartIntoMatch::TearDown();
  }
  // A player's folder: the stand-in program beside a "vorn_online.ini" that
  // names the server.
  fs::path player(const std::string& name, const std::string& server) {
    const fs::path exe = program(name);
    std::ofstream(exe.parent_path() / "vorn_online.ini") << "name=" << name << "\nserver=" << server << "\n";
    return exe;
  }
  // The host opens the online menu and a room.
  static std::string host_a_room(Harness& host) {
    EXPECT_EQ(number(host.request(",\"open\":\"online\""), "screen"), lobby);
    host.key("ok");  // HOST A GAME
    return host.until(
        [](const std::string& r) { return number(r, "screen") == room && number(r, "room") == 1000; });
  }
  // The host, in a room of two, moves to START and chooses it.
  static void choose_start(Harness& host) {
    host.key("down");
    host.key("down");
    const std::string reply = host.request("");
    EXPECT_EQ(number(reply, "cursor"), 2) << reply;
    EXPECT_NE(reply.find("\"START\""), std::string::npos) << reply;
    host.key("ok");
  }

  void (*old_pipe_)(int) = SIG_DFL;
};

TEST_F(LobbyHandshake, BothPlayersRestartIntoOneMatch) {
  room_test::ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  const fs::path host_exe = player("Host", server.address());
  const fs::path guest_exe = player("Guest", server.address());
  const fs::path runtime = folder("runtime");
  Harness host(host_exe, runtime, base_ / "host.err");
  Harness guest(guest_exe, runtime, base_ / "guest.err");

  ASSERT_EQ(number(host_a_room(host), "room"), 1000) << read_text(base_ / "host.err");
  EXPECT_EQ(number(guest.request(",\"open\":\"online\""), "screen"), lobby);
  guest.key("down");
  guest.key("down");
  guest.key("ok");  // JOIN BY CODE
  EXPECT_EQ(number(guest.request(""), "screen"), code_entry);
  guest.request(",\"text\":\"1000\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  guest.key("enter");
  const std::string joined = guest.until(
      [](const std::string& r) { return number(r, "screen") == room && number(r, "members") == 2; });
  ASSERT_EQ(number(joined, "members"), 2) << joined;
  ASSERT_EQ(number(host.until([](const std::string& r) { return number(r, "members") == 2; }), "members"), 2);
  choose_start(host);

  EXPECT_EQ(host.wait(20000), 0) << read_text(base_ / "host.err");
  EXPECT_EQ(guest.wait(20000), 0) << read_text(base_ / "guest.err");
  const Report h = wait_for_report(host_exe.parent_path());
  const Report g = wait_for_report(guest_exe.parent_path());
  ASSERT_TRUE(h.found);
  ASSERT_TRUE(g.found);
  EXPECT_EQ(h.after("--online-seat"), "0");
  EXPECT_EQ(g.after("--online-seat"), "1");
  EXPECT_EQ(h.after("--online-match"), g.after("--online-match"));
  EXPECT_NE(h.after("--online-match"), "0");
  EXPECT_EQ(h.after("--online-room"), "1000");
  EXPECT_EQ(g.after("--online-room"), "1000");
  EXPECT_EQ(h.after("--online-name"), "Host");
  EXPECT_EQ(h.after("--online-server"), server.address());
  EXPECT_EQ(fs::path(h.env.at("KORVANE_NETPLAY_OPENING")).filename().string().rfind("vorn_online_", 0), 0u);

  // Each token resumes its own session, whose member is the one the other
  // side names as its peer.
  const auto resumed_member = [&](const Report& r) -> std::string {
    if (r.env.count("KORVANE_ONLINE_RESUME") == 0) return "(no token)";
    const auto token = static_cast<std::uint32_t>(std::stoul(r.env.at("KORVANE_ONLINE_RESUME")));
    vornonline::RoomClient c;
    if (!c.connect(server.address(), r.after("--online-name"), "vornadv-menuharness00000", token))
      return "(no connection)";
    room_test::pump_until({&c}, [&] { return c.state != 1; });
    if (c.state != 2 || c.token != token) return "(not resumed)";
    const std::string id = std::to_string(c.member_id);
    c.abandon();
    return id;
  };
  EXPECT_EQ(resumed_member(h), g.after("--online-peer"));
  EXPECT_EQ(resumed_member(g), h.after("--online-peer"));
  EXPECT_NE(h.after("--online-peer"), g.after("--online-peer"));
}

TEST_F(LobbyHandshake, AGuestThatNeverAnswersIsGivenUpAfterFifteenSeconds) {
  room_test::ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  Harness host(player("Host", server.address()), folder("runtime"), base_ / "host.err");
  ASSERT_EQ(number(host_a_room(host), "room"), 1000) << read_text(base_ / "host.err");

  // A bare room client joins and stays, but never answers the offer.
  vornonline::RoomClient silent;
  ASSERT_TRUE(silent.connect(server.address(), "Silent", "b", 0));
  ASSERT_TRUE(room_test::pump_until({&silent}, [&] { return silent.state == 2; }));
  silent.join_room(1000);
  ASSERT_TRUE(room_test::pump_until({&silent}, [&] { return silent.in_room(); }));
  ASSERT_EQ(number(host.until([](const std::string& r) { return number(r, "members") == 2; }, 10000, &silent),
                   "members"),
            2);

  choose_start(host);
  const auto chosen = std::chrono::steady_clock::now();
  EXPECT_EQ(number(host.request(""), "screen"), starting);
  const std::string given_up = host.until(screen_is(message), 25000, &silent);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - chosen)
          .count();
  ASSERT_EQ(number(given_up, "screen"), message) << given_up;
  EXPECT_GE(waited, 14500) << "the host waits out its 15 s";
  host.key("ok");
  EXPECT_EQ(number(host.until(screen_is(room), 5000, &silent), "screen"), room);
  silent.disconnect();
}

}  // namespace
