// The whole road from the lobby into a match, as two players take it: two
// build/vornkessa programs in windows under a private X server, each in its
// own folder beside a "vorn_online.ini" that names the stand-in room server,
// driven through their menus over the local debug protocol. The host opens
// a room, the guest joins it by its code, the host chooses START; both
// programs restart themselves into the match, whose new processes are found
// by the output file they inherit, play the opening, run the match with
// rollback, and on SIGINT (a window close) save and leave together. Every
// process is killed and the case failed after 180 s.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "room_test_support.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 180000;
const std::string kConfig = std::string(KORVANE_FIXTURES_DIR) + "/linkcable.run.toml";

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `n` distinct free TCP ports on the loopback interface, as the system hands
// them out: every socket stays bound until all are chosen, so no two are one.
std::vector<std::uint16_t> free_ports(int n) {
  std::vector<int> sockets;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      ports.push_back(ntohs(at.sin_port));
    sockets.push_back(s);
  }
  for (const int s : sockets) ::close(s);
  return ports;
}

// Every process of the case: killed when the case ends, whatever happened.
class Processes {
 public:
  ~Processes() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    // Orphans that this process adopted as their subreaper, and the ones
    // just killed.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  void add(pid_t pid) { pids_.insert(pid); }

 private:
  std::set<pid_t> pids_;
};

// One player's program: its folder, the file that takes its standard
// output (which the restarted process inherits) and its debug connection.
struct Player {
  std::string name;
  fs::path folder;
  fs::path out, err;
  std::uint16_t port = 0;
  pid_t first = -1;
  pid_t second = -1;
  int tcp = -1;
  std::string pending;

  ~Player() {
    if (tcp >= 0) ::close(tcp);
  }

  bool start(const std::string& server, const fs::path& runtime) {
    fs::create_directories(folder);
    const fs::path program = folder / "vornkessa";
    std::error_code ec;
    fs::create_hard_link(VORNKESSA_BINARY, program, ec);
    if (ec) fs::copy_file(VORNKESSA_BINARY, program, ec);
    if (ec) return false;
    std::ofstream(folder / "vorn_online.ini") << "name=" << name << "\nserver=" << server << "\n";
    first = ::fork();
    if (first == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(127);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      const std::string port_text = std::to_string(port);
      ::execl(program.c_str(), program.c_str(), kConfig.c_str(), "--tcp-observe", port_text.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return first > 0;
  }

  // Connects to the program's debug server within `ms`.
  bool connect(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(port);
      if (::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        tcp = s;
        return true;
      }
      ::close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The reply line to one "vorn_menu" request, or empty within 5 s.
  std::string request(const std::string& fields) {
    const std::string line = "{\"cmd\":\"vorn_menu\"" + fields + "}\n";
    if (tcp < 0 || ::send(tcp, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {};
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (pending.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{tcp, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(tcp, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending.find('\n');
    if (end == std::string::npos) return {};
    const std::string reply = pending.substr(0, end);
    pending.erase(0, end + 1);
    return reply;
  }
  void key(const std::string& name) {
    request(",\"key\":\"" + name + "\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string until(const std::function<bool(const std::string&)>& done, int ms) {
    const auto stop = Clock::now() + std::chrono::milliseconds(ms);
    std::string reply;
    while (Clock::now() < stop) {
      reply = request("");
      if (done(reply)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reply;
  }
  // What the player's processes printed so far, both streams.
  std::string printed() const { return text_of(out) + text_of(err); }
};

int number(const std::string& reply, const char* key) {
  const std::string quoted = std::string("\"") + key + "\":";
  const std::size_t at = reply.find(quoted);
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + quoted.size());
}

// The process other than `except` whose standard output is `file`.
pid_t process_writing_to(const fs::path& file, pid_t except) {
  const std::string wanted = fs::absolute(file).string();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == except) continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(fs::path("/proc") / entry->d_name / "fd" / "1", ec);
    if (!ec && target.string() == wanted) found = pid;
  }
  ::closedir(proc);
  return found;
}

// Waits for child `pid` to end within `ms`: its exit code, or -1.
int exit_code(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool printed_within(const Player& p, const std::string& text, const Clock::time_point& until) {
  while (p.printed().find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(OnlineRestartEndToEnd, TwoPlayersGoFromTheLobbyIntoARollbackMatchAndLeaveTogether) {
  const auto until = Clock::now() + std::chrono::milliseconds(kLimitMs);
  const auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
  };
  // The restarted programs outlive the ones that started them; as their
  // subreaper this process can wait for them and reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  room_test::ServerProcess server({"--port", "0", "--codes-from", "1000"});
  ASSERT_NE(server.port(), 0) << server.first_line();
  Processes all;
  Player host, guest;
  host.name = "Host";
  guest.name = "Guest";
  for (Player* p : {&host, &guest}) {
    p->folder = dir / p->name;
    p->out = dir / (p->name + ".out");
    p->err = dir / (p->name + ".err");
  }
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime);
  const std::vector<std::uint16_t> ports = free_ports(2);
  ASSERT_EQ(ports.size(), 2u);
  host.port = ports[0];
  guest.port = ports[1];
  ASSERT_TRUE(host.start(server.address(), runtime));
  all.add(host.first);
  ASSERT_TRUE(guest.start(server.address(), runtime));
  all.add(guest.first);
  ASSERT_TRUE(host.connect(std::min(left(), 60000))) << host.printed();
  ASSERT_TRUE(guest.connect(std::min(left(), 60000))) << guest.printed();

  // The host opens a room. The pointer of each menu is pinned to a corner
  // outside every row: the X server's real pointer may rest over one of
  // the windows, where it would move that menu's cursor.
  ASSERT_EQ(number(host.request(",\"open\":\"online\",\"mx\":0,\"my\":0"), "screen"), 2) << host.printed();
  host.key("ok");  // HOST A GAME
  const std::string opened =
      host.until([](const std::string& r) { return number(r, "screen") == 6 && number(r, "room") == 1000; },
                 std::min(left(), 20000));
  ASSERT_EQ(number(opened, "room"), 1000) << opened << host.printed();

  // The guest joins it by its code.
  ASSERT_EQ(number(guest.request(",\"open\":\"online\",\"mx\":0,\"my\":0"), "screen"), 2) << guest.printed();
  guest.key("down");
  guest.key("down");
  guest.key("ok");  // JOIN BY CODE
  ASSERT_EQ(number(guest.request(""), "screen"), 4);
  guest.request(",\"text\":\"1000\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  guest.key("enter");
  const std::string joined =
      guest.until([](const std::string& r) { return number(r, "screen") == 6 && number(r, "members") == 2; },
                  std::min(left(), 20000));
  ASSERT_EQ(number(joined, "members"), 2) << joined << guest.printed();
  ASSERT_EQ(number(host.until([](const std::string& r) { return number(r, "members") == 2; },
                              std::min(left(), 10000)),
                   "members"),
            2);

  // The host chooses START.
  host.key("down");
  host.key("down");
  const std::string at_start = host.request("");
  ASSERT_EQ(number(at_start, "cursor"), 2) << at_start;
  host.key("ok");

  // Both programs restart themselves and end.
  EXPECT_EQ(exit_code(host.first, std::min(left(), 60000)), 0) << host.printed();
  EXPECT_EQ(exit_code(guest.first, std::min(left(), 60000)), 0) << guest.printed();
  for (Player* p : {&host, &guest}) {
    while (p->second <= 0 && Clock::now() < until) {
      p->second = process_writing_to(p->out, p->first);
      if (p->second <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(p->second, 0) << p->name << " has no new process\n" << p->printed();
    all.add(p->second);
  }

  // The new processes take the room session over, play the opening and
  // start the match with rollback.
  for (const char* text :
       {"online: back in the room, match", "netplay opening: 3424 ticks in", "ROLLBACK start"}) {
    EXPECT_TRUE(printed_within(host, text, until)) << text << "\n" << host.printed();
    EXPECT_TRUE(printed_within(guest, text, until)) << text << "\n" << guest.printed();
  }
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // A window close on both: save and leave.
  ::kill(host.second, SIGINT);
  ::kill(guest.second, SIGINT);
  EXPECT_EQ(exit_code(host.second, left()), 0) << host.printed();
  EXPECT_EQ(exit_code(guest.second, left()), 0) << guest.printed();
  EXPECT_NE(host.printed().find("netplay agreed tick="), std::string::npos) << host.printed();
  EXPECT_NE(guest.printed().find("netplay agreed tick="), std::string::npos) << guest.printed();

  const auto paired = [](const Player& p) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(p.folder / "netplay", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("session-", 0) == 0 && entry.path().extension() == ".paired")
        files.push_back(entry.path());
    }
    return files;
  };
  const std::vector<fs::path> h = paired(host), g = paired(guest);
  ASSERT_EQ(h.size(), 1u);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(h[0].filename(), g[0].filename()) << "one match id";
  const std::string bytes = text_of(h[0]);
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(text_of(g[0]), bytes);
}

}  // namespace
