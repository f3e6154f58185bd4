// Lockstep between separate qlnk_peer processes over 127.0.0.1, through the
// link simulator: each process runs its own seat and must end with the same
// fold of every delivered row.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_processes.h"
#include "support/test_files.h"

namespace {

using korvane::test::SideBySideChild;
using korvane::test::TempDir;
using Env = std::vector<std::pair<std::string, std::string>>;

const Env kPoorLink = {
    {"QLNK_SIM_LOSS_PCT", "30"}, {"QLNK_SIM_LATENCY_MS", "40"}, {"QLNK_SIM_JITTER_MS", "20"}};

std::vector<std::string> peer_args(int slots, int seat, const std::string& peer, bool hub, int ticks) {
  std::vector<std::string> args = {QLNK_PEER_PATH,
                                   "--mode",
                                   "lockstep",
                                   "--slots",
                                   std::to_string(slots),
                                   "--seat",
                                   std::to_string(seat),
                                   "--bind",
                                   "127.0.0.1:0",
                                   "--ticks",
                                   std::to_string(ticks),
                                   "--timeout-ms",
                                   "80000"};
  if (!peer.empty()) args.insert(args.end(), {"--peer", peer});
  if (hub) args.push_back("--hub");
  return args;
}

// Starts seat 0, hands its port to the other seats, and returns every
// seat's last line.
std::vector<std::string> run_match(const TempDir& dir, int slots, bool hub, int ticks, const Env& seat0_env,
                                   const Env& other_env) {
  std::vector<std::unique_ptr<SideBySideChild>> peers;
  peers.push_back(std::make_unique<SideBySideChild>());
  EXPECT_TRUE(
      peers[0]->start(QLNK_PEER_PATH, peer_args(slots, 0, "", hub, ticks), seat0_env, dir / "seat0.err"));
  const std::string bound = peers[0]->read_line(5000);
  EXPECT_EQ(bound.rfind("bound=", 0), 0u) << bound;
  if (bound.rfind("bound=", 0) != 0) return {};
  const std::string host = "127.0.0.1:" + bound.substr(6);
  for (int seat = 1; seat < slots; ++seat) {
    peers.push_back(std::make_unique<SideBySideChild>());
    EXPECT_TRUE(peers.back()->start(QLNK_PEER_PATH, peer_args(slots, seat, host, false, ticks), other_env,
                                    dir / ("seat" + std::to_string(seat) + ".err")));
  }
  std::vector<std::string> last;
  for (int seat = 0; seat < slots; ++seat) {
    bool timed_out = false;
    const int code = peers[seat]->wait(90000, &timed_out);
    EXPECT_FALSE(timed_out) << "seat " << seat;
    EXPECT_EQ(code, 0) << "seat " << seat << ": " << peers[seat]->output() << peers[seat]->error_output();
    std::string out = peers[seat]->output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    last.push_back(out.substr(out.rfind('\n') + 1));
  }
  return last;
}

TEST(QlnkPeerLockstep, TwoProcessesAgreeEveryRowOverALossyLink) {
  TempDir dir;
  const std::vector<std::string> last = run_match(dir, 2, false, 600, kPoorLink, kPoorLink);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].rfind("admitted=600 rowsum=", 0), 0u) << last[0];
  EXPECT_EQ(last[0], last[1]);
}

TEST(QlnkPeerLockstep, FourProcessesAgreeThroughTheHub) {
  TempDir dir;
  const std::vector<std::string> last = run_match(dir, 4, true, 300, {}, kPoorLink);
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[0].rfind("admitted=300 rowsum=", 0), 0u) << last[0];
  for (int seat = 1; seat < 4; ++seat) EXPECT_EQ(last[seat], last[0]) << "seat " << seat;
}

}  // namespace
