// State transfers between separate qlnk_peer processes over 127.0.0.1: the
// host's blob to every seat and every seat's own blob back, through a lossy
// link simulator on the seats.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_processes.h"
#include "support/test_files.h"

namespace {

using korvane::test::SideBySideChild;
using korvane::test::TempDir;

std::vector<std::string> blob_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = out.find("blob_fnv=", at)) != std::string::npos) {
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end;
  }
  return lines;
}

TEST(QlnkPeerXfer, EveryBlobArrivesWholeAtEverySeat) {
  TempDir dir;
  auto args = [](int seat, const std::string& peer) {
    std::vector<std::string> a = {
        QLNK_PEER_PATH, "--mode",      "xfer",   "--slots", "3",     "--seat",       std::to_string(seat),
        "--bind",       "127.0.0.1:0", "--size", "8388608", "--op5", "--timeout-ms", "110000"};
    if (peer.empty()) a.push_back("--hub");
    if (!peer.empty()) a.insert(a.end(), {"--peer", peer});
    return a;
  };
  std::vector<std::unique_ptr<SideBySideChild>> peers;
  peers.push_back(std::make_unique<SideBySideChild>());
  ASSERT_TRUE(peers[0]->start(QLNK_PEER_PATH, args(0, ""), {}, dir / "seat0.err"));
  const std::string bound = peers[0]->read_line(5000);
  ASSERT_EQ(bound.rfind("bound=", 0), 0u) << bound;
  const std::string hub = "127.0.0.1:" + bound.substr(6);
  for (int seat = 1; seat < 3; ++seat) {
    peers.push_back(std::make_unique<SideBySideChild>());
    ASSERT_TRUE(peers.back()->start(QLNK_PEER_PATH, args(seat, hub), {{"QLNK_SIM_LOSS_PCT", "20"}},
                                    dir / ("seat" + std::to_string(seat) + ".err")));
  }
  std::vector<std::vector<std::string>> lines;
  for (int seat = 0; seat < 3; ++seat) {
    bool timed_out = false;
    EXPECT_EQ(peers[seat]->wait(120000, &timed_out), 0) << "seat " << seat << ": " << peers[seat]->output();
    EXPECT_FALSE(timed_out);
    lines.push_back(blob_lines(peers[seat]->output()));
  }
  // The host: its own blob, then one from each seat; each seat: the host's
  // blob, then its own.
  ASSERT_EQ(lines[0].size(), 3u);
  for (int seat = 1; seat < 3; ++seat) {
    ASSERT_EQ(lines[seat].size(), 2u) << "seat " << seat;
    EXPECT_EQ(lines[seat][0], lines[0][0]) << "seat " << seat;
    EXPECT_NE(std::find(lines[0].begin() + 1, lines[0].end(), lines[seat][1]), lines[0].end())
        << "seat " << seat;
    EXPECT_NE(lines[seat][1], lines[0][0]);
  }
  EXPECT_NE(lines[1][1], lines[2][1]);
  EXPECT_NE(lines[0][0].find("size=8388608"), std::string::npos);
}

}  // namespace
