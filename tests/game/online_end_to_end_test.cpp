// A whole room match between two build/vornkessa processes under a private
// X server: the stand-in room server as a child process, one player hosting
// a room from the command line and the other joining it by its code, their
// netplay datagrams carried through the server by the relay bridges, once
// over a clean relay and once over one that drops a tenth of the pieces.
// Every process is killed and the case failed after 120 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "room_test_support.h"
#include "support/child_processes.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::SideBySideChild;
using korvane::test::TempDir;
using room_test::ServerProcess;

constexpr int kLimitMs = 120000;
const std::string kConfig = std::string(KORVANE_FIXTURES_DIR) + "/linkcable.run.toml";

// The program keeps the player's settings beside itself, so each case runs
// a link to it in its own folder.
std::string program_in(const TempDir& dir) {
  const fs::path program = dir / fs::path(VORNKESSA_BINARY).filename();
  std::error_code ec;
  if (!fs::exists(program)) fs::create_hard_link(VORNKESSA_BINARY, program, ec);
  if (ec) fs::copy_file(VORNKESSA_BINARY, program, ec);
  return program.string();
}

bool server_logged(const ServerProcess& server, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (server.stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One match between a host and a guest through a server that drops `loss`
// per cent of the relayed pieces.
void play_room_match(const char* loss) {
  {
    SCOPED_TRACE(std::string("relay loss ") + loss);
    TempDir dir;
    ServerProcess server({"--port", "0", "--codes-from", "1000", "--relay-loss", loss});
    ASSERT_NE(server.port(), 0) << server.first_line();
    const std::string program = program_in(dir);
    const fs::path a = dir / "a.paired", b = dir / "b.paired";
    const auto args = [&](const std::string& role, const std::string& code, const fs::path& checkpoint) {
      std::vector<std::string> v = {program, kConfig, "--online-server", server.address(), role};
      if (!code.empty()) v.push_back(code);
      v.insert(v.end(), {"--frames", "600", "--netplay-checkpoint", checkpoint.string()});
      return v;
    };
    SideBySideChild host, guest;
    ASSERT_TRUE(host.start(program, args("--online-host", "", a), {}, dir / "host.err"));
    ASSERT_TRUE(server_logged(server, "created room 1000", 20000)) << server.stderr_text();
    ASSERT_TRUE(guest.start(program, args("--online-join", "1000", b), {}, dir / "guest.err"));

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    const auto left = [&] {
      return static_cast<int>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                 .count()));
    };
    bool host_late = false, guest_late = false;
    const int host_code = host.wait(left(), &host_late);
    const int guest_code = guest.wait(left(), &guest_late);
    const std::string host_err = host.error_output(), guest_err = guest.error_output();
    EXPECT_FALSE(host_late);
    EXPECT_FALSE(guest_late);
    EXPECT_EQ(host_code, 0) << host_err;
    EXPECT_EQ(guest_code, 0) << guest_err;
    EXPECT_NE(host_err.find("online: in room 1000 (host)"), std::string::npos) << host_err;
    EXPECT_NE(guest_err.find("online: in room 1000 (guest)"), std::string::npos) << guest_err;
    const std::regex starts("online: match [0-9a-f]{8} starts \\(peer [0-9]+\\)");
    EXPECT_TRUE(std::regex_search(host_err, starts)) << host_err;
    EXPECT_TRUE(std::regex_search(guest_err, starts)) << guest_err;
    EXPECT_NE(host.output().find("netplay agreed tick=600"), std::string::npos) << host.output();
    EXPECT_NE(guest.output().find("netplay agreed tick=600"), std::string::npos) << guest.output();
    const std::vector<std::uint8_t> pair = korvane::test::read_bytes(a);
    EXPECT_FALSE(pair.empty());
    EXPECT_EQ(korvane::test::read_bytes(b), pair);
  }
}

TEST(OnlineEndToEnd, AHostAndAGuestPlayAMatchThroughTheRoomServer) { play_room_match("0"); }

TEST(OnlineEndToEnd, AHostAndAGuestPlayAMatchThroughALossyRoomServer) { play_room_match("10"); }

}  // namespace
