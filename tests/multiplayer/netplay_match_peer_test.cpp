// Whole matches between netplay_match_peer processes on 127.0.0.1: a
// rollback pair through the link simulator with forced mispredictions and
// its resume from the stored pair, four lockstep seats through a lossy link
// of which one asks to save and leave, and a cartridge without a linked
// translation. Seat 0 binds port 0 and prints the port it got; every process
// has a time-out of its own and is waited for a bounded time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_processes.h"
#include "support/test_files.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
const std::filesystem::path kFixtures(KORVANE_FIXTURES_DIR);

struct Peer {
  std::vector<std::string> args;
  Env env;
};

struct PeerRun {
  int code = -1;
  std::string out;
  std::string err;
  bool logged(const std::string& text) const { return err.find(text) != std::string::npos; }
  // The "match agreed" line, or empty.
  std::string agreed() const {
    const std::size_t at = out.find("match agreed tick=");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }
  long long replay() const {
    const std::size_t at = out.find(" replay=");
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + 8));
  }
};

std::vector<std::string> base_args(uint32_t players, uint32_t seat) {
  return {NETPLAY_MATCH_PEER_PATH,
          "--rom",
          (kFixtures / "linkcable.gba").string(),
          "--bios",
          (kFixtures / "bios.bin").string(),
          "--players",
          std::to_string(players),
          "--seat",
          std::to_string(seat),
          "--session",
          "7",
          "--bind",
          "127.0.0.1:0",
          "--timeout-seconds",
          "150"};
}

// Starts seat 0, points every other seat at the port it printed, and
// collects them all.
std::vector<PeerRun> run_match(const TempDir& dir, const std::vector<Peer>& peers) {
  std::vector<SideBySideChild> children(peers.size());
  std::vector<PeerRun> runs(peers.size());
  EXPECT_TRUE(children[0].start(NETPLAY_MATCH_PEER_PATH, peers[0].args, peers[0].env, dir / "seat0.err"));
  const std::string bound = children[0].read_line(20000);
  EXPECT_EQ(bound.rfind("bound=", 0), 0u) << bound;
  if (bound.rfind("bound=", 0) != 0) return runs;
  for (size_t seat = 1; seat < peers.size(); ++seat) {
    std::vector<std::string> args = peers[seat].args;
    args.insert(args.end(), {"--peer", "127.0.0.1:" + bound.substr(6)});
    EXPECT_TRUE(children[seat].start(NETPLAY_MATCH_PEER_PATH, args, peers[seat].env,
                                     dir / ("seat" + std::to_string(seat) + ".err")));
  }
  for (size_t seat = 0; seat < peers.size(); ++seat) {
    bool timed_out = false;
    runs[seat].code = children[seat].wait(180000, &timed_out);
    EXPECT_FALSE(timed_out) << "seat " << seat;
    runs[seat].out = children[seat].output();
    runs[seat].err = children[seat].error_output();
  }
  return runs;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(NetplayMatchPeer, ARollbackPairAgreesThroughMispredictionsAndResumesFromItsFiles) {
  TempDir dir;
  const Env link = {{"QLNK_SIM_LATENCY_MS", "40"}, {"QLNK_SIM_JITTER_MS", "20"}};
  Env mispredicting = link;
  mispredicting.push_back({"GBA_RB_FORCE_MISPREDICT", "7"});
  const auto pair = [&](const std::string& tag, const std::vector<std::string>& extra0,
                        const std::vector<std::string>& extra1) {
    return run_match(
        dir, {{with(base_args(2, 0),
                    with({"--rollback", "--checkpoint", (dir / (tag + "a.paired")).string()}, extra0)),
               link},
              {with(base_args(2, 1),
                    with({"--rollback", "--checkpoint", (dir / (tag + "b.paired")).string()}, extra1)),
               mispredicting}});
  };

  const std::vector<PeerRun> first = pair("", {"--finish", "900"}, {"--finish", "900"});
  for (size_t seat = 0; seat < first.size(); ++seat) {
    SCOPED_TRACE("seat " + std::to_string(seat));
    const PeerRun& r = first[seat];
    EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(r.agreed().rfind("match agreed tick=900 ", 0), 0u) << r.out;
    EXPECT_TRUE(r.logged("ROLLBACK start slot="));
    EXPECT_TRUE(r.logged("RESIM episode #"));
    EXPECT_TRUE(r.logged("RB committed epoch="));
  }
  EXPECT_GT(first[1].replay(), 0);
  const std::vector<uint8_t> a = read_bytes(dir / "a.paired");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, read_bytes(dir / "b.paired"));

  // The resumed match starts through the checkpoint agreement of tick 0.
  const std::vector<PeerRun> second =
      pair("resumed-", {"--resume", (dir / "a.paired").string(), "--finish", "300"},
           {"--resume", (dir / "b.paired").string(), "--finish", "300"});
  for (size_t seat = 0; seat < second.size(); ++seat) {
    SCOPED_TRACE("resumed seat " + std::to_string(seat));
    EXPECT_EQ(second[seat].code, 0) << second[seat].err.substr(
        second[seat].err.size() > 3000 ? second[seat].err.size() - 3000 : 0);
    EXPECT_EQ(second[seat].agreed().rfind("match agreed tick=300 ", 0), 0u) << second[seat].out;
    // No starting-state transfer: the state came from the file.
    EXPECT_FALSE(second[seat].logged("op=4 "));
  }
  const std::vector<uint8_t> resumed = read_bytes(dir / "resumed-a.paired");
  EXPECT_FALSE(resumed.empty());
  EXPECT_EQ(resumed, read_bytes(dir / "resumed-b.paired"));
  EXPECT_NE(resumed, a);
}

// The seats that admit the boundary's last tick stop asking for admission;
// a seat that lost one of their confirms of that tick must still get it.
TEST(NetplayMatchPeer, FourLockstepSeatsOverALossyLinkLeaveWithOnePair) {
  TempDir dir;
  const Env lossy = {{"QLNK_SIM_LOSS_PCT", "20"}};
  std::vector<Peer> peers;
  for (uint32_t seat = 0; seat < 4; ++seat) {
    std::vector<std::string> args = with(
        base_args(4, seat), {"--lockstep", "--checkpoint", (dir / ("s" + std::to_string(seat))).string()});
    if (seat == 2) args = with(args, {"--leave-at", "400"});
    peers.push_back({args, seat == 0 ? Env{} : lossy});
  }
  const std::vector<PeerRun> runs = run_match(dir, peers);
  ASSERT_EQ(runs.size(), 4u);
  for (uint32_t seat = 0; seat < 4; ++seat) {
    SCOPED_TRACE("seat " + std::to_string(seat));
    EXPECT_EQ(runs[seat].code, 0) << runs[seat].err.substr(
        runs[seat].err.size() > 3000 ? runs[seat].err.size() - 3000 : 0);
    EXPECT_FALSE(runs[seat].agreed().empty()) << runs[seat].out;
    EXPECT_EQ(runs[seat].agreed(), runs[0].agreed());
  }
  const std::vector<uint8_t> pair = read_bytes(dir / "s0");
  EXPECT_FALSE(pair.empty());
  for (uint32_t seat = 1; seat < 4; ++seat)
    EXPECT_EQ(read_bytes(dir / ("s" + std::to_string(seat))), pair) << "seat " << seat;
}

TEST(NetplayMatchPeer, AnImageWithoutItsTranslationEndsBeforeAnyDatagram) {
  TempDir dir;
  std::vector<uint8_t> rom = read_bytes(kFixtures / "linkcable.gba");
  ASSERT_FALSE(rom.empty());
  rom.back() ^= 0xFF;
  write_bytes(dir / "changed.gba", rom);
  std::vector<std::string> args = base_args(2, 0);
  args[2] = (dir / "changed.gba").string();
  SideBySideChild child;
  ASSERT_TRUE(child.start(NETPLAY_MATCH_PEER_PATH, args, {}, dir / "err"));
  bool timed_out = false;
  EXPECT_EQ(child.wait(20000, &timed_out), 1);
  EXPECT_FALSE(timed_out);
  // Nothing was bound, so nothing was sent.
  EXPECT_EQ(child.output(), "");
  EXPECT_NE(child.error_output().find("missing translation"), std::string::npos) << child.error_output();
}

}  // namespace
}  // namespace korvane::test
