// Rollback matches of qlnk_peer processes side by side on 127.0.0.1: two
// seats on a direct link, or seat 0 as the hub of three or more. Every
// process has a time-out of its own and is waited for a bounded time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/child_processes.h"
#include "support/test_files.h"

namespace qlnk_rb_peers {

using Env = std::vector<std::pair<std::string, std::string>>;

inline Env with(Env base, const Env& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

struct PeerRun {
  int code = -1;
  std::string out;
  std::string err;
  // The value after `key` in the output, or -1.
  long long field(const std::string& key) const {
    const std::size_t at = out.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::strtoll(out.c_str() + at + key.size() + 1, nullptr, 10);
  }
  double real_field(const std::string& key) const {
    const std::size_t at = out.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::strtod(out.c_str() + at + key.size() + 1, nullptr);
  }
  std::string text_field(const std::string& key) const {
    const std::size_t at = out.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size() + 2;
    return out.substr(from, out.find_first_of(" \n", from) - from);
  }
  bool logged(const std::string& text) const { return err.find(text) != std::string::npos; }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
  // The class of every "RB abort" line.
  std::vector<int> abort_classes() const {
    std::vector<int> classes;
    const std::string key = "RB abort epoch=";
    for (std::size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
      const std::size_t c = err.find(" class=", at);
      if (c != std::string::npos) classes.push_back(std::atoi(err.c_str() + c + 7));
    }
    return classes;
  }
};

struct Seat {
  Env env;
  std::vector<std::string> extra;
};

struct Match {
  int ticks = 600;
  int period = 5;
  bool hub = false;  // seat 0 relays for every other seat
  int timeout_ms = 60000;
  std::vector<Seat> seats;
};

// Runs every seat of the match: seat 0 first, the others pointed at its
// port. Returns one result per seat, or nothing when seat 0 did not bind.
inline std::vector<PeerRun> run_match(const std::string& peer_path, const korvane::test::TempDir& dir,
                                      const Match& m) {
  const std::size_t n = m.seats.size();
  std::vector<korvane::test::SideBySideChild> children(n);
  std::vector<PeerRun> runs(n);
  auto args = [&](std::size_t seat, const std::string& peer) {
    std::vector<std::string> a = {peer_path,
                                  "--mode",
                                  "rollback",
                                  "--slots",
                                  std::to_string(n),
                                  "--seat",
                                  std::to_string(seat),
                                  "--bind",
                                  "127.0.0.1:0",
                                  "--ticks",
                                  std::to_string(m.ticks),
                                  "--input-period",
                                  std::to_string(m.period),
                                  "--timeout-ms",
                                  std::to_string(m.timeout_ms)};
    if (m.hub && seat == 0) a.push_back("--hub");
    if (!peer.empty()) a.insert(a.end(), {"--peer", peer});
    a.insert(a.end(), m.seats[seat].extra.begin(), m.seats[seat].extra.end());
    return a;
  };
  const std::string err0 = "seat0.err";
  EXPECT_TRUE(children[0].start(peer_path, args(0, ""), m.seats[0].env, dir / err0));
  const std::string bound = children[0].read_line(5000);
  EXPECT_EQ(bound.rfind("bound=", 0), 0u) << bound;
  if (bound.rfind("bound=", 0) != 0) return {};
  const std::string hub = "127.0.0.1:" + bound.substr(6);
  for (std::size_t seat = 1; seat < n; ++seat)
    EXPECT_TRUE(children[seat].start(peer_path, args(seat, hub), m.seats[seat].env,
                                     dir / ("seat" + std::to_string(seat) + ".err")));
  for (std::size_t seat = 0; seat < n; ++seat) {
    bool timed_out = false;
    runs[seat].code = children[seat].wait(m.timeout_ms + 30000, &timed_out);
    EXPECT_FALSE(timed_out) << "seat " << seat;
    runs[seat].out = children[seat].output();
    runs[seat].err = children[seat].error_output();
  }
  return runs;
}

}  // namespace qlnk_rb_peers
