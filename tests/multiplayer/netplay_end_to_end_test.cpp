// Whole netplay runs between real processes on loopback: build/vornkessa
// peers on the link-cable cartridge, four build/tests/netplay_run peers on
// the LAN hub, and one seat run inside this test whose window is read back
// from the X server. Every case kills its peers and fails after 120 s.
#include <SDL.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../app/xvfb_screen.h"
#include "app/runtime.h"
#include "base/picture_writers.h"
#include "multiplayer/multiplayer_runner.h"
#include "netplay_run_entry.h"
#include "support/child_processes.h"
#include "support/test_files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int kLimitMs = 120000;
const std::string kConfig = std::string(KORVANE_FIXTURES_DIR) + "/linkcable.run.toml";

using Env = std::vector<std::pair<std::string, std::string>>;

// A UDP port nothing on loopback uses right now.
std::string free_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return std::to_string(port);
}

// The programs keep the player's settings beside themselves, so each case
// runs links to them in its own folder.
std::string program_in(const TempDir& dir, const char* built) {
  const fs::path program = dir / fs::path(built).filename();
  std::error_code ec;
  if (!fs::exists(program)) fs::create_hard_link(built, program, ec);
  if (ec) fs::copy_file(built, program, ec);
  return program.string();
}

struct PeerSpec {
  std::string program;
  std::vector<std::string> args;  // after the program
  Env env;
};

struct PeerResult {
  int code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Starts every peer, seat 0 first, and waits for all of them within one
// time limit; whoever is left then is killed.
std::vector<PeerResult> run_peers(const TempDir& dir, const std::vector<PeerSpec>& specs) {
  std::vector<std::unique_ptr<test::SideBySideChild>> children;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    std::vector<std::string> argv = {specs[i].program};
    argv.insert(argv.end(), specs[i].args.begin(), specs[i].args.end());
    children.push_back(std::make_unique<test::SideBySideChild>());
    EXPECT_TRUE(children.back()->start(specs[i].program, argv, specs[i].env,
                                       dir / ("peer" + std::to_string(i) + ".err")));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  std::vector<PeerResult> results(specs.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    results[i].code =
        children[i]->wait(static_cast<int>(std::max<std::int64_t>(left.count(), 1)), &results[i].timed_out);
    results[i].out = children[i]->output();
    results[i].err = children[i]->error_output();
  }
  return results;
}

// Seat 0 binds `port`; the other seats bind any port and call it.
std::vector<std::string> seat_args(std::uint32_t seat, const std::string& port, const fs::path& checkpoint) {
  std::vector<std::string> a = {"--netplay-seat",       std::to_string(seat), "--netplay-session", "7",
                                "--netplay-checkpoint", checkpoint.string()};
  if (seat == 0) {
    a.insert(a.end(), {"--netplay-bind", "127.0.0.1:" + port});
  } else {
    a.insert(a.end(), {"--netplay-bind", "127.0.0.1:0", "--netplay-peer", "127.0.0.1:" + port});
  }
  return a;
}

struct Pair {
  std::vector<PeerSpec> specs;
  std::vector<fs::path> checkpoints;
};

// Two build/vornkessa peers with the link-cable configuration.
Pair vornkessa_pair(const TempDir& dir, const std::string& tag, const std::vector<std::string>& extra) {
  Pair p;
  const std::string program = program_in(dir, VORNKESSA_BINARY);
  const std::string port = free_port();
  for (std::uint32_t seat = 0; seat < 2; ++seat) {
    p.checkpoints.push_back(dir / (tag + std::to_string(seat) + ".paired"));
    PeerSpec s{program, {kConfig}, {}};
    const std::vector<std::string> seat_part = seat_args(seat, port, p.checkpoints.back());
    s.args.insert(s.args.end(), seat_part.begin(), seat_part.end());
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    p.specs.push_back(std::move(s));
  }
  return p;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every peer ended with 0 and reported its stored pair; the pairs are one.
void expect_agreed(const std::vector<PeerResult>& results, const std::vector<fs::path>& checkpoints,
                   const std::string& agreed) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("seat " + std::to_string(i));
    EXPECT_FALSE(results[i].timed_out);
    EXPECT_EQ(results[i].code, 0) << results[i].err;
    EXPECT_TRUE(contains(results[i].out, agreed)) << results[i].out;
    EXPECT_TRUE(contains(results[i].out, "netplay replay=")) << results[i].out;
    EXPECT_TRUE(
        contains(results[i].out, "netplay saved pair=" + fs::weakly_canonical(checkpoints[i]).string()))
        << results[i].out;
    EXPECT_EQ(results[i].err.find("not available in this build"), std::string::npos);
  }
  const std::vector<std::uint8_t> first = test::read_bytes(checkpoints[0]);
  EXPECT_FALSE(first.empty());
  for (std::size_t i = 1; i < checkpoints.size(); ++i)
    EXPECT_EQ(test::read_bytes(checkpoints[i]), first)
        << checkpoints[i] << " differs from " << checkpoints[0];
}

TEST(NetplayEndToEnd, TwoPeersAgreeAPairAndResumeFromItToANewOne) {
  TempDir dir;
  Pair a = vornkessa_pair(dir, "a", {"--frames", "600"});
  expect_agreed(run_peers(dir, a.specs), a.checkpoints, "netplay agreed tick=600 bytes=");
  ASSERT_FALSE(HasFailure());

  Pair c = vornkessa_pair(dir, "c", {"--frames", "300"});
  for (std::uint32_t seat = 0; seat < 2; ++seat)
    c.specs[seat].args.insert(c.specs[seat].args.end(), {"--netplay-resume", a.checkpoints[seat].string()});
  expect_agreed(run_peers(dir, c.specs), c.checkpoints, "netplay agreed tick=");
  EXPECT_NE(test::read_bytes(c.checkpoints[0]), test::read_bytes(a.checkpoints[0]));
}

TEST(NetplayEndToEnd, LockstepPeersAgreeOverALossyLink) {
  TempDir dir;
  Pair p = vornkessa_pair(dir, "b", {"--frames", "600", "--netplay-delay-sync"});
  p.specs[1].env.push_back({"QLNK_SIM_LOSS_PCT", "20"});
  expect_agreed(run_peers(dir, p.specs), p.checkpoints, "netplay agreed tick=600 bytes=");
}

TEST(NetplayEndToEnd, BothPeersPlayTheOpeningBeforeTheMatch) {
  TempDir dir;
  test::write_text(dir / "opening.txt", "0 0 299 0x8\n1 100 599 0x1\n");
  Pair p = vornkessa_pair(dir, "d", {"--frames", "120"});
  for (PeerSpec& s : p.specs) s.env.push_back({"KORVANE_NETPLAY_OPENING", dir.path("opening.txt")});
  const std::vector<PeerResult> results = run_peers(dir, p.specs);
  expect_agreed(results, p.checkpoints, "netplay agreed tick=120 bytes=");
  for (const PeerResult& r : results) EXPECT_TRUE(contains(r.out, "netplay opening: 600 ticks in ")) << r.out;
}

TEST(NetplayEndToEnd, FourPeersOnTheHubAgreeOnePair) {
  TempDir dir;
  const std::string program = program_in(dir, NETPLAY_RUN_BINARY);
  const std::string port = free_port();
  std::vector<PeerSpec> specs;
  std::vector<fs::path> checkpoints;
  for (std::uint32_t seat = 0; seat < 4; ++seat) {
    checkpoints.push_back(dir / ("e" + std::to_string(seat) + ".paired"));
    PeerSpec s{program, {kConfig, "--netplay-players", "4", "--frames", "300"}, {}};
    const std::vector<std::string> seat_part = seat_args(seat, port, checkpoints.back());
    s.args.insert(s.args.end(), seat_part.begin(), seat_part.end());
    specs.push_back(std::move(s));
  }
  expect_agreed(run_peers(dir, specs), checkpoints, "netplay agreed tick=300 bytes=");
}

TEST(NetplayEndToEnd, TheDumpWritesTheSixtiethPresentedFrame) {
  TempDir dir;
  Pair p = vornkessa_pair(dir, "f", {"--frames", "120"});
  p.specs[0].env.push_back({"KORVANE_NETPLAY_DUMP", dir.path("d")});
  expect_agreed(run_peers(dir, p.specs), p.checkpoints, "netplay agreed tick=120 bytes=");
  const std::vector<std::uint8_t> ppm = test::read_bytes(dir / "d_60.ppm");
  const std::string header = "P6\n240 160\n255\n";
  ASSERT_EQ(ppm.size(), 115215u);
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + header.size()), header);
  EXPECT_EQ(test::read_bytes(dir / "d_60_m0.ewram").size(), 295184u);
  EXPECT_EQ(test::read_bytes(dir / "d_60_m1.ewram").size(), 295184u);
  // Only seat 0 dumps.
  EXPECT_FALSE(fs::exists(dir / "d_120_m2.ewram"));
}

TEST(NetplayEndToEnd, APortInUseAndABadResumeEndThePeerWithTheirTexts) {
  TempDir dir;
  const std::string program = program_in(dir, VORNKESSA_BINARY);
  // A port this test holds open.
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string busy = std::to_string(ntohs(a.sin_port));
  test::write_text(dir / "garbage.paired", "not a checkpoint");
  const struct {
    const char* name;
    std::vector<std::string> extra;
    const char* line;
  } cases[] = {
      {"port in use", {}, "[korvane:netplay] cannot open netplay transport\n"},
      {"bad resume",
       {"--netplay-resume", dir.path("garbage.paired")},
       "[korvane:netplay] cannot resume paired session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSpec s{program, {kConfig}, {}};
    const std::vector<std::string> seat0 = seat_args(0, busy, dir / "x.paired");
    s.args.insert(s.args.end(), seat0.begin(), seat0.end());
    s.args.insert(s.args.end(), c.extra.begin(), c.extra.end());
    const std::vector<PeerResult> r = run_peers(dir, {s});
    EXPECT_EQ(r[0].code, 1) << r[0].err;
    EXPECT_TRUE(contains(r[0].err, c.line)) << r[0].err;
    EXPECT_FALSE(fs::exists(dir / "x.paired"));
  }
  close(held);
}

// What the in-process seat's hook saw: the picture of tick 300 and the
// screen read at the next present.
struct ScreenCheck {
  std::vector<std::uint8_t> picture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  test::Screen screen;
  bool read = false;
};
ScreenCheck g_check;

bool read_screen_after_tick_300(GbaNetplayPresentFrame& frame) {
  // The X server draws its pointer into the screen it keeps, in the middle
  // of the window; over this window it draws none.
  SDL_ShowCursor(SDL_DISABLE);
  if (frame.tick == 300 && frame.pixels != nullptr) {
    g_check.picture.assign(frame.pixels,
                           frame.pixels + static_cast<std::size_t>(frame.width) * frame.height * 3);
    g_check.width = frame.width;
    g_check.height = frame.height;
  } else if (frame.tick > 300 && !g_check.read && !g_check.picture.empty()) {
    g_check.read = test::read_screen(&g_check.screen);
  }
  return false;
}

// Whether the picture appears somewhere on the screen at `scale` times its
// size, pixel for pixel. Only the origins that put the picture's first pixel
// unlike its top-left one onto a screen pixel of its colour are tried.
bool appears_scaled(const test::Screen& s, const std::vector<std::uint8_t>& picture, std::uint32_t pw,
                    std::uint32_t ph, std::uint32_t scale) {
  const std::uint32_t w = pw * scale, h = ph * scale;
  if (s.width < w || s.height < h) return false;
  std::size_t key = 0;
  while (key < static_cast<std::size_t>(pw) * ph &&
         std::equal(&picture[key * 3], &picture[key * 3] + 3, &picture[0]))
    ++key;
  if (key == static_cast<std::size_t>(pw) * ph) return false;
  const std::uint32_t kx = static_cast<std::uint32_t>(key % pw) * scale;
  const std::uint32_t ky = static_cast<std::uint32_t>(key / pw) * scale;
  for (std::uint32_t y0 = 0; y0 + h <= s.height; ++y0) {
    for (std::uint32_t x0 = 0; x0 + w <= s.width; ++x0) {
      const std::uint8_t* at = &s.rgb[((static_cast<std::size_t>(y0) + ky) * s.width + x0 + kx) * 3];
      if (!std::equal(at, at + 3, &picture[key * 3])) continue;
      bool match = true;
      for (std::uint32_t y = 0; y < h && match; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint8_t* a = &s.rgb[((static_cast<std::size_t>(y0) + y) * s.width + x0 + x) * 3];
          const std::uint8_t* f = &picture[(static_cast<std::size_t>(y / scale) * pw + x / scale) * 3];
          if (a[0] != f[0] || a[1] != f[1] || a[2] != f[2]) {
            match = false;
            break;
          }
        }
      }
      if (match) return true;
    }
  }
  return false;
}

// Ends the test process when the seat run inside it outlives the limit, as
// the peers' own limit ends them.
class Watchdog {
 public:
  explicit Watchdog(int limit_ms)
      : thread_([this, limit_ms] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return done_; })) {
            std::fprintf(stderr, "the in-process seat ran past %d ms\n", limit_ms);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(NetplayEndToEnd, TheWindowShowsThePresentedPictureAtItsScale) {
  TempDir dir;
  const std::string program = program_in(dir, NETPLAY_RUN_BINARY);
  const std::string port = free_port();
  // The other seat keeps its window off this screen.
  std::vector<std::string> peer_argv = {program, kConfig, "--frames", "360"};
  const std::vector<std::string> seat1 = seat_args(1, port, dir / "g1.paired");
  peer_argv.insert(peer_argv.end(), seat1.begin(), seat1.end());
  test::SideBySideChild peer;
  ASSERT_TRUE(peer.start(program, peer_argv, {{"SDL_VIDEODRIVER", "dummy"}}, dir / "peer.err"));

  // Seat 0 here, with the launch record of the test program's entry.
  std::vector<std::string> argv = {program, kConfig, "--frames", "360", "--scale", "2"};
  const std::vector<std::string> seat0 = seat_args(0, port, dir / "g0.paired");
  argv.insert(argv.end(), seat0.begin(), seat0.end());
  RunOptions options;
  ASSERT_TRUE(test::netplay_run_options(argv, options));
  options.netplay->present_frame = read_screen_after_tick_300;
  // Nothing but the picture in the window.
  options.fps_readout = 0;
  g_check = ScreenCheck{};
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  int code = -1;
  {
    Watchdog watchdog(kLimitMs);
    code = run_game(static_cast<int>(pointers.size()), pointers.data(), options);
  }
  bool timed_out = false;
  const int peer_code = peer.wait(kLimitMs, &timed_out);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(peer_code, 0) << peer.error_output();
  ASSERT_TRUE(g_check.read) << "the X server keeps its screen in KORVANE_XVFB_FBDIR";
  ASSERT_EQ(g_check.width, 240u);
  ASSERT_EQ(g_check.height, 160u);
  const fs::path artifacts = fs::path(KORVANE_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  base::write_png((artifacts / "netplay_window.png").string(), g_check.screen.rgb.data(),
                  g_check.screen.width, g_check.screen.height);
  base::write_png((artifacts / "netplay_window_tick300.png").string(), g_check.picture.data(), 240, 160);
  EXPECT_TRUE(appears_scaled(g_check.screen, g_check.picture, 240, 160, 2))
      << "see " << (artifacts / "netplay_window.png");
}

// The in-process seat's scripted closes: each entry is pushed as an event
// at the present of its tick.
struct CloseScript {
  std::vector<std::pair<std::uint32_t, SDL_Event>> events;
  std::size_t next = 0;
  bool armed_seen = false;
  std::vector<std::pair<bool, std::string>> ends;
};
CloseScript g_closes;

SDL_Event quit_event() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  return e;
}

SDL_Event escape_event() {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = SDLK_ESCAPE;
  e.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
  return e;
}

bool push_scripted_closes(GbaNetplayPresentFrame& frame) {
  g_closes.armed_seen = g_closes.armed_seen || frame.leave_armed != 0;
  while (g_closes.next < g_closes.events.size() && frame.tick >= g_closes.events[g_closes.next].first) {
    SDL_PushEvent(&g_closes.events[g_closes.next].second);
    ++g_closes.next;
  }
  return false;
}

TEST(NetplayEndToEnd, AClosedWindowSavesAndLeavesAndASecondCloseDiscards) {
  const struct {
    const char* name;
    std::uint8_t escape_closes;
    std::vector<std::pair<std::uint32_t, SDL_Event>> events;
    bool saved;
  } cases[] = {
      {"one close", 1, {{120, quit_event()}}, true},
      {"a second close while leaving", 1, {{120, quit_event()}, {122, quit_event()}}, false},
      // With escape_closes 0 one Esc only arms the leave; the second acts
      // like a close.
      {"Esc twice", 0, {{100, escape_event()}, {110, escape_event()}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string program = program_in(dir, NETPLAY_RUN_BINARY);
    const std::string port = free_port();
    std::vector<std::string> peer_argv = {program, kConfig};
    const std::vector<std::string> seat1 = seat_args(1, port, dir / "s1.paired");
    peer_argv.insert(peer_argv.end(), seat1.begin(), seat1.end());
    test::SideBySideChild peer;
    ASSERT_TRUE(peer.start(program, peer_argv, {{"SDL_VIDEODRIVER", "dummy"}}, dir / "peer.err"));

    std::vector<std::string> argv = {program, kConfig};
    const std::vector<std::string> seat0 = seat_args(0, port, dir / "s0.paired");
    argv.insert(argv.end(), seat0.begin(), seat0.end());
    RunOptions options;
    ASSERT_TRUE(test::netplay_run_options(argv, options));
    options.netplay->escape_closes = c.escape_closes;
    options.netplay->present_frame = push_scripted_closes;
    options.netplay->on_end = [](bool leaving, const std::string& reason) {
      g_closes.ends.emplace_back(leaving, reason);
    };
    g_closes = CloseScript{};
    g_closes.events = c.events;
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    int code = -1;
    {
      Watchdog watchdog(kLimitMs);
      code = run_game(static_cast<int>(pointers.size()), pointers.data(), options);
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(g_closes.ends, (std::vector<std::pair<bool, std::string>>{{true, ""}}));
    EXPECT_EQ(fs::exists(dir / "s0.paired"), c.saved);
    EXPECT_EQ(g_closes.armed_seen, c.escape_closes == 0);
    if (c.saved) {
      // The other player saves the same pair and leaves as well.
      EXPECT_EQ(peer.wait(kLimitMs), 0) << peer.error_output();
      EXPECT_EQ(test::read_bytes(dir / "s1.paired"), test::read_bytes(dir / "s0.paired"));
    }
  }
}

}  // namespace
}  // namespace korvane
