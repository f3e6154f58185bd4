// The rollback soak: whole matches of qlnk_peer processes on 127.0.0.1
// through the link simulator on every receiving side (loss, delay and
// reordering), with inputs that change every 3 ticks, counting desyncs.
// Every peer must end with no desync, no lost correction, no chain stall,
// no unrestored tip and the digest of its peers. QLNK_SOAK_TICKS
// lengthens the runs for a longer manual soak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qlnk_rb_peers.h"
#include "support/test_files.h"

namespace {

using qlnk_rb_peers::Env;
using qlnk_rb_peers::Match;
using qlnk_rb_peers::PeerRun;

const Env kBadLink = {
    {"QLNK_SIM_LOSS_PCT", "10"}, {"QLNK_SIM_LATENCY_MS", "60"}, {"QLNK_SIM_JITTER_MS", "30"}};

int soak_ticks() {
  const char* v = std::getenv("QLNK_SOAK_TICKS");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 && n <= 1000000 ? static_cast<int>(n) : 1800;
}

void soak(const char* name, Match m) {
  korvane::test::TempDir dir;
  m.ticks = soak_ticks();
  m.period = 3;
  // Paced at 59.7275 Hz, a run takes ticks / 60 seconds plus its episodes;
  // 120 s at most per process for the default length.
  m.timeout_ms = std::max(120000, m.ticks * 50);
  const std::vector<PeerRun> runs = qlnk_rb_peers::run_match(QLNK_PEER_PATH, dir, m);
  ASSERT_EQ(runs.size(), m.seats.size());
  long long episodes = 0, resim = 0, desyncs = 0;
  std::size_t lost = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const PeerRun& r = runs[i];
    EXPECT_EQ(r.code, 0) << "seat " << i << ": " << r.out
                         << r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
    EXPECT_EQ(r.field("admitted"), m.ticks) << r.out;
    EXPECT_EQ(r.field("desyncs"), 0) << "seat " << i << ": " << r.out;
    EXPECT_FALSE(r.logged("RB correction LOST")) << "seat " << i;
    EXPECT_FALSE(r.logged("RB chain stall")) << "seat " << i;
    EXPECT_FALSE(r.logged("RB tip NOT restored")) << "seat " << i;
    EXPECT_FALSE(r.text_field("digest").empty()) << r.out;
    EXPECT_EQ(r.text_field("digest"), runs[0].text_field("digest")) << "seat " << i;
    episodes += std::max(0LL, r.field("episodes"));
    resim += std::max(0LL, r.field("resim"));
    desyncs += std::max(0LL, r.field("desyncs"));
    lost += r.count("RB correction LOST");
  }
  std::printf("soak %s ticks=%d peers=%zu episodes=%lld resim_ticks=%lld desyncs=%lld lost=%zu\n", name,
              m.ticks, runs.size(), episodes, resim, desyncs, lost);
  std::fflush(stdout);
}

TEST(QlnkSoak, TwoPeersOnADirectLinkStayInSync) {
  Match m;
  m.seats = {{kBadLink, {}}, {kBadLink, {}}};
  soak("direct", m);
}

TEST(QlnkSoak, ThreePeersOnAHubStayInSync) {
  Match m;
  m.hub = true;
  m.seats = {{{}, {}}, {kBadLink, {}}, {kBadLink, {}}};
  soak("hub", m);
}

}  // namespace
