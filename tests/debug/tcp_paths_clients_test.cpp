// The debug server against hostile and unlucky clients: file commands that
// name paths outside the run's state folder, and clients that hold the only
// connection without sending a request line or without reading replies.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"
#include "tcp_test_support.h"

namespace {

namespace fs = std::filesystem;
using korvane::debug::TcpDebugServer;
using korvane::test::TcpClient;
using korvane::test::TempDir;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A state folder with a sub-folder, links that stay inside and links that
// leave it, and a victim file outside it.
struct PathFolders {
  TempDir dir;
  fs::path root = fs::weakly_canonical(dir.path()) / "states";
  fs::path outside = fs::weakly_canonical(dir.path()) / "outside";

  PathFolders() {
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    write_text(outside / "victim", "user data");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(outside / "victim", root / "victim_link");
    fs::create_symlink(outside / "not_there", root / "dangling");
    fs::create_directory_symlink(root / "sub", root / "in");
    fs::create_symlink("../outside/victim", root / "sub" / "relative_out");
  }
};

TEST(TcpPaths, RequestPathsResolveOnlyInsideTheFolder) {
  PathFolders f;
  struct Case {
    const char* requested;
    const char* inside;  // the resolved path under the root, or null: refused
  };
  const std::vector<Case> cases = {
      {"s.state", "s.state"},
      {"./sub/s.state", "sub/s.state"},
      {"new/deeper/s.state", "new/deeper/s.state"},
      {"in/s.state", "sub/s.state"},
      {"/etc/passwd", nullptr},
      {"../outside/victim", nullptr},
      {"sub/../s.state", nullptr},
      {"sub/../../outside/victim", nullptr},
      {"out/victim", nullptr},
      {"out", nullptr},
      {"victim_link", nullptr},
      {"dangling", nullptr},
      {"sub/relative_out", nullptr},
      {".", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::string resolved;
    std::string why;
    const bool ok = TcpDebugServer::confine_path(f.root.string(), c.requested, resolved, why);
    if (c.inside != nullptr) {
      EXPECT_TRUE(ok) << c.requested << ": " << why;
      EXPECT_EQ(resolved, (f.root / c.inside).string()) << c.requested;
    } else {
      EXPECT_FALSE(ok) << c.requested << " -> " << resolved;
      EXPECT_FALSE(why.empty()) << c.requested;
    }
  }
  // An absolute path is refused even when it names a file inside.
  std::string resolved, why;
  EXPECT_FALSE(TcpDebugServer::confine_path(f.root.string(), (f.root / "s.state").string(), resolved, why));
  EXPECT_FALSE(TcpDebugServer::confine_path(f.root.string(), std::string("a\0b", 3), resolved, why));
}

// Over the wire: a refused path gets the bad-path reply and never reaches
// the callables, so the file outside keeps its bytes; a path inside is
// written where the folder says.
class TcpPathsServed : public korvane::test::ServedMachineTest {};

TEST_F(TcpPathsServed, FileCommandsWriteAndReadOnlyInsideTheStateFolder) {
  PathFolders f;
  std::vector<std::string> calls;
  context.savestate_save = [&](const std::string& path, std::string&) {
    calls.push_back(path);
    write_text(path, "state");
    return true;
  };
  context.savestate_load = [&](const std::string& path, std::string&) {
    calls.push_back(path);
    return fs::exists(path);
  };
  context.fp_save = [&](const std::string& path) {
    calls.push_back(path);
    write_text(path, "fp");
    return 1u;
  };
  context.path_root = f.root.string();
  TcpClient& c = connect();
  const std::string refused = R"({"ok":false,"error":"missing path"})";
  for (const std::string cmd : {"savestate_save", "savestate_load", "fp_save"}) {
    for (const std::string& path :
         {(f.outside / "victim").string(), std::string("../outside/victim"), std::string("out/victim"),
          std::string("victim_link"), std::string("dangling")}) {
      EXPECT_EQ(c.ask(R"({"cmd":")" + cmd + R"(","path":")" + path + R"("})"), refused) << cmd << " " << path;
    }
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(read_text(f.outside / "victim"), "user data");
  EXPECT_FALSE(fs::exists(f.outside / "not_there"));

  EXPECT_EQ(c.ask(R"({"cmd":"savestate_save","path":"sub/a.state"})"),
            R"({"ok":true,"saved":"sub/a.state"})");
  EXPECT_EQ(read_text(f.root / "sub" / "a.state"), "state");
  EXPECT_EQ(c.ask(R"({"cmd":"fp_save","path":"in/a.fp"})"), R"({"ok":true,"count":1})");
  EXPECT_EQ(read_text(f.root / "sub" / "a.fp"), "fp");
  EXPECT_EQ(calls, (std::vector<std::string>{(f.root / "sub" / "a.state").string(),
                                             (f.root / "sub" / "a.fp").string()}));
}

// ---------------------------------------------------------------------------
// Clients that hold the connection

// Whether the server has ended the connection: a receive sees the end of
// the stream or a reset rather than waiting (the socket's own receive
// timeout bounds the wait).
bool connection_ended(int fd) {
  char chunk[65536];
  for (;;) {
    const long n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

enum class Holder { kSilent, kDripping, kNotReading };

class TcpClients : public korvane::test::ServedMachineTest, public testing::WithParamInterface<Holder> {};

TEST_P(TcpClients, AClientHoldingTheConnectionIsDroppedAfterTheLimitAndTheNextIsServed) {
  server = std::make_unique<korvane::test::ServerThread>(context);
  const int port = server->port();
  const int limit = TcpDebugServer::kIdleLimitMs;
  TcpClient holder(port, 3 * limit);
  ASSERT_TRUE(holder.connected());
  const int fd = holder.native();
  std::atomic<bool> done{false};
  std::thread drip;
  const auto begin = Clock::now();
  switch (GetParam()) {
    case Holder::kSilent:
      break;
    case Holder::kDripping:
      // A byte every 200 ms keeps the socket busy but never ends a line.
      drip = std::thread([&] {
        const std::string text = R"({"cmd":"ping")" + std::string(1000, ' ');
        for (std::size_t i = 0; i < text.size() && !done.load(); ++i) {
          if (::send(fd, &text[i], 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
      break;
    case Holder::kNotReading:
      // Requests keep coming, so the connection is never idle, but their
      // replies (half a megabyte each) are never read.
      drip = std::thread([&] {
        const std::string request = R"({"cmd":"read_ewram","addr":0,"len":262144})"
                                    "\n";
        while (!done.load()) {
          if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<long>(request.size()))
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      break;
  }
  // The next client waits behind the holder, then is served.
  TcpClient next(port, 3 * limit);
  ASSERT_TRUE(next.connected());
  EXPECT_EQ(next.ask("ping"), R"({"ok":true,"who":"korvane_native"})");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  done.store(true);
  if (drip.joinable()) drip.join();
  // Not before the limit: the holder had its time.
  EXPECT_GE(waited, limit - 500);
  EXPECT_TRUE(connection_ended(fd));
}

INSTANTIATE_TEST_SUITE_P(Holders, TcpClients,
                         testing::Values(Holder::kSilent, Holder::kDripping, Holder::kNotReading),
                         [](const testing::TestParamInfo<Holder>& info) {
                           switch (info.param) {
                             case Holder::kSilent:
                               return std::string("Silent");
                             case Holder::kDripping:
                               return std::string("Dripping");
                             default:
                               return std::string("NotReading");
                           }
                         });

}  // namespace
