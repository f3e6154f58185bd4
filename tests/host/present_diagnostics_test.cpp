// Present cadence and session health, driven by a scripted clock: the tests
// set the counter before each present, so every gap is exact.
#include "host/present_diagnostics.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_audio.h"
#include "support/scoped_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// One tick per microsecond unless a test says otherwise.
uint64_t g_now = 0;
uint64_t g_frequency = 1000000;
uint64_t scripted_counter() { return g_now; }
uint64_t scripted_frequency() { return g_frequency; }

class ScriptedClock {
 public:
  explicit ScriptedClock(uint64_t frequency = 1000000) {
    g_now = 5000000;  // a counter is never 0
    g_frequency = frequency;
    set_diagnostics_clock(scripted_counter, scripted_frequency);
  }
  ~ScriptedClock() { set_diagnostics_clock(nullptr, nullptr); }
  void advance_us(uint64_t us) { g_now += us; }
};

std::vector<std::string> lines_with(const std::string& text, const std::string& start) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) out.push_back(line);
  return out;
}

std::string health_line(const std::string& err, const char* reason = "exit") {
  const std::vector<std::string> lines =
      lines_with(err, std::string("host_window: session_health (") + reason + ")");
  return lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " health lines)";
}

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/present_diagnostics.XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

const std::vector<uint8_t> kPicture(240 * 160 * 3, 90);

struct Window {
  HostWindow window;
  Window() {
    open_ok = window.open(1, 240, 160, "present_diagnostics_test", nullptr, false, false, false, false, 0);
  }
  ~Window() { window.close(); }
  bool open_ok = false;
  void present() { window.present(kPicture.data()); }
};

// Presents after each gap (in microseconds), starting with one present, then
// closes the window; returns standard error.
std::string run_gaps(ScriptedClock& clock, const std::vector<uint64_t>& gaps_us) {
  testing::internal::CaptureStderr();
  {
    Window w;
    EXPECT_TRUE(w.open_ok);
    w.present();
    for (uint64_t gap : gaps_us) {
      clock.advance_us(gap);
      w.present();
    }
  }
  return testing::internal::GetCapturedStderr();
}

TEST(SessionHealth, CountsEachGapOnePresentLate) {
  struct Case {
    const char* what;
    std::vector<uint64_t> gaps_us;
    const char* totals;  // as the health line prints them
    int hitch_lines;
    const char* not_counted;  // expected "before the last frame" line, or null
  };
  const Case cases[] = {
      {"steady 60 Hz", {16700, 16700, 16700}, "frames=4 late_frames=0 hitches=0 max_gap_ms=16.7", 0, nullptr},
      {"a late frame", {16700, 30000, 16700}, "frames=4 late_frames=1 hitches=0 max_gap_ms=30.0", 0, nullptr},
      {"150 ms then another present",
       {16700, 150000, 16700},
       "frames=4 late_frames=1 hitches=1 max_gap_ms=150.0",
       1,
       nullptr},
      {"150 ms before the exit",
       {16700, 16700, 150000},
       "frames=4 late_frames=0 hitches=0 max_gap_ms=16.7",
       0,
       "host_window: 150.0 ms before the last frame (exit), not counted"},
      {"1,999.999 ms is counted",
       {1999999, 16700},
       "frames=3 late_frames=1 hitches=1 max_gap_ms=2000.0",
       1,
       nullptr},
      {"2,000 ms is not",
       {2000000, 16700, 16700},
       "frames=4 late_frames=0 hitches=0 max_gap_ms=16.7",
       0,
       nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScriptedClock clock;
    const std::string err = run_gaps(clock, tc.gaps_us);
    EXPECT_NE(health_line(err).find(tc.totals), std::string::npos) << err;
    EXPECT_EQ(lines_with(err, "host_window: hitch ").size(), static_cast<size_t>(tc.hitch_lines)) << err;
    const std::vector<std::string> before = lines_with(err, "host_window: 150.0 ms before");
    if (tc.not_counted) {
      ASSERT_EQ(before.size(), 1u) << err;
      EXPECT_EQ(before[0], tc.not_counted);
    } else {
      EXPECT_TRUE(before.empty()) << err;
    }
  }
}

TEST(SessionHealth, HitchLinesNameTheFrameAndStopAfter20) {
  ScriptedClock clock;
  std::vector<uint64_t> gaps;
  for (int i = 0; i < 25; ++i) {
    gaps.push_back(16700);
    gaps.push_back(150000);
  }
  gaps.push_back(16700);
  const std::string err = run_gaps(clock, gaps);
  const std::vector<std::string> hitches = lines_with(err, "host_window: hitch ");
  ASSERT_EQ(hitches.size(), 20u) << err;
  // The first long gap ends frame 2 (frames 0 and 1 came 16.7 ms apart).
  EXPECT_EQ(hitches[0], "host_window: hitch 150.0 ms at frame 2, 0.2 s into the session");
  EXPECT_NE(health_line(err).find("frames=52 late_frames=25 hitches=25 max_gap_ms=150.0"), std::string::npos)
      << err;
}

TEST(SessionHealth, ANullPictureIsNoFrameAndASuspensionIsNoGap) {
  ScriptedClock clock;
  testing::internal::CaptureStderr();
  {
    Window w;
    ASSERT_TRUE(w.open_ok);
    w.present();
    clock.advance_us(16700);
    w.window.present(nullptr);
    clock.advance_us(16700);
    w.present();  // 33.4 ms after the first: late once the next present follows
    clock.advance_us(16700);
    w.present();
    // Half a second in the background, then presents resume at 60 Hz.
    SDL_Event event{};
    event.type = SDL_APP_DIDENTERFOREGROUND;
    SDL_PushEvent(&event);
    clock.advance_us(500000);
    EXPECT_TRUE(w.window.wait_for_foreground());
    for (int i = 0; i < 3; ++i) {
      clock.advance_us(16700);
      w.present();
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(health_line(err, "background").find("frames=3 late_frames=1 hitches=0 max_gap_ms=33.4"),
            std::string::npos)
      << err;
  EXPECT_NE(health_line(err).find("frames=6 late_frames=1 hitches=0 max_gap_ms=33.4"), std::string::npos)
      << err;
}

TEST(SessionHealth, AudioLossesCountOnlyAcrossShortGaps) {
  ScriptedClock clock;
  testing::internal::CaptureStderr();
  rab_stats s1{}, s2{}, s3{};
  double out_rate = 0.0;
  double in_rate = 0.0;
  {
    Window w;
    ASSERT_TRUE(w.open_ok);
    HostWindowAudio* audio = w.window.audio_for_tests();
    ASSERT_TRUE(audio != nullptr && audio->bridge_ready) << "no audio bridge";
    w.window.set_audio_enabled(false);  // only this test pulls
    out_rate = audio->bridge.config.out_rate;
    in_rate = audio->bridge.config.in_rate;
    const std::vector<int16_t> block(2 * 25000, 1000);
    std::vector<int16_t> out(2 * 1024);
    // Overflows the ring, then plays it dry: both counters move.
    auto lose_audio = [&] {
      w.window.push_audio_stereo_block(block.data(), 25000, 65536);
      for (int i = 0; i < 30; ++i)
        gba_audio_callback(audio, reinterpret_cast<Uint8*>(out.data()), static_cast<int>(out.size() * 2));
      rab_stats s{};
      rab_get_stats(&audio->bridge, &s);
      return s;
    };

    w.present();
    s1 = lose_audio();
    clock.advance_us(16700);
    w.present();  // adds s1
    s2 = lose_audio();
    clock.advance_us(150000);
    w.present();  // across a hitch: adds nothing
    s3 = lose_audio();
    clock.advance_us(16700);
    w.present();  // adds s3 - s2
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GT(s1.underruns, 0u);
  ASSERT_GT(s1.overflow_drops, 0u);
  ASSERT_GT(s2.underruns, s1.underruns);
  ASSERT_GT(s2.overflow_drops, s1.overflow_drops);
  char expected[128];
  std::snprintf(
      expected, sizeof expected, "audio_dry_ms=%.1f audio_dropped_ms=%.1f",
      static_cast<double>(s1.underruns + s3.underruns - s2.underruns) * 1000.0 / out_rate,
      static_cast<double>(s1.overflow_drops + s3.overflow_drops - s2.overflow_drops) * 1000.0 / in_rate);
  EXPECT_NE(health_line(err).find(expected), std::string::npos) << expected << "\n" << err;
}

TEST(PresentCadence, SummarisesEvery360PresentsByRank) {
  PresentCadence cadence;
  cadence.setup(1000000, "unused.csv");
  testing::internal::CaptureStderr();
  uint64_t t = 1000;
  for (int i = 0; i < 720; ++i) {
    // Block times 1..360 in a scrambled order (157 is coprime with 360), a
    // steady 16,667 us gap, every tenth present in fullscreen.
    const uint64_t block = (static_cast<uint64_t>(i) * 157) % 360 + 1;
    cadence.record(t, t + block, i % 10 == 0, 0);
    t += 16667;
    if (i == 358) {
      const std::string early = testing::internal::GetCapturedStderr();
      EXPECT_EQ(early, "") << "no summary before 360 presents";
      testing::internal::CaptureStderr();
    }
  }
  const std::vector<std::string> lines =
      lines_with(testing::internal::GetCapturedStderr(), "[present-cadence] ");
  ASSERT_EQ(lines.size(), 2u);
  // 359 gaps in the first window (the first present has none), 360 after.
  EXPECT_EQ(lines[0],
            "[present-cadence] n=360 fps=60.00 block_us p50=180 p95=342 max=360 gap_us p50=16667 "
            "rdel{0:0 1:0 2:0 3:0 4:0 5+:0 na:360} dwm_hz=0.00 fs=36/360");
  EXPECT_EQ(lines[1].rfind("[present-cadence] n=720 fps=60.00 block_us p50=180 p95=342 max=360", 0), 0u)
      << lines[1];
}

TEST(PresentCadence, RefreshDeltasFallIntoBuckets) {
  PresentCadence cadence;
  cadence.setup(1000000, "unused.csv");
  // Deltas 0, 1, 2, 3, 4, 7, then a counter going backwards (5+), then a
  // sample without a counter (na) that breaks the chain: the sample after it
  // has no delta in the summary.
  const uint64_t refresh[] = {100, 100, 101, 103, 106, 110, 117, 90, 0, 95};
  testing::internal::CaptureStderr();
  uint64_t t = 1000;
  for (int i = 0; i < 360; ++i) {
    cadence.record(t, t + 10, false, i < 10 ? refresh[i] : 0);
    t += 16667;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rdel{0:1 1:1 2:1 3:1 4:1 5+:2 na:351}"), std::string::npos) << err;
}

TEST(PresentCadence, ZeroFrequencyGivesZeroTimes) {
  PresentCadence cadence;
  cadence.setup(0, "unused.csv");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 360; ++i) cadence.record(1000u + i * 500u, 1000u + i * 500u + 100u, false, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fps=0.00 block_us p50=0 p95=0 max=0 gap_us p50=0 "), std::string::npos) << err;
}

TEST(PresentCadence, DumpKeepsTheLast16384PresentsOldestFirst) {
  TempDir dir;
  const fs::path csv = dir.path / "cadence.csv";
  PresentCadence cadence;
  cadence.setup(1000000, csv.string());
  testing::internal::CaptureStderr();
  uint64_t t = 1000;
  for (int i = 0; i < 20000; ++i) {
    // Refresh counts only on the last two presents: a sample without a
    // count does not break the delta of the next one in the dump.
    const uint64_t refresh = i == 19998 ? 500 : i == 19999 ? 502 : 0;
    cadence.record(t, t + 250, i >= 19000, refresh);
    t += 16000;
  }
  cadence.dump();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[present-cadence] dumped 16384 presents -> " + csv.string() + "\n"), std::string::npos)
      << err;

  std::ifstream in(csv);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 16385u);
  EXPECT_EQ(rows[0], "idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen");
  EXPECT_EQ(rows[1], "3616,0.000,16000,250,0,-1,0");
  EXPECT_EQ(rows[2], "3617,16.000,16000,250,0,-1,0");
  EXPECT_EQ(rows[16383], "19998,262112.000,16000,250,500,-1,1");
  EXPECT_EQ(rows[16384], "19999,262128.000,16000,250,502,2,1");
  for (size_t i = 1; i < 16383; ++i) ASSERT_NE(rows[i].find(",-1,"), std::string::npos) << rows[i];
}

TEST(PresentCadence, WindowSummarisesAndAnUnwritableDumpStillLogsTheHealth) {
  TempDir dir;
  const std::string path = (dir.path / "missing" / "cadence.csv").string();
  test::ScopedEnv env({{"KORVANE_PRESENT_CADENCE", "1"}, {"KORVANE_PRESENT_CADENCE_DUMP", path.c_str()}});
  ScriptedClock clock;
  testing::internal::CaptureStderr();
  {
    Window w;
    ASSERT_TRUE(w.open_ok);
    for (int i = 0; i < 360; ++i) {
      w.present();
      clock.advance_us(16667);
    }
    w.window.present(nullptr);  // no picture, no sample
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<std::string> summaries = lines_with(err, "[present-cadence] n=");
  ASSERT_EQ(summaries.size(), 1u) << err;
  EXPECT_NE(summaries[0].find(" rdel{0:0 1:0 2:0 3:0 4:0 5+:0 na:360} dwm_hz=0.00 fs=0/360"),
            std::string::npos)
      << summaries[0];
  EXPECT_NE(err.find("[present-cadence] cannot write " + path + "\n"), std::string::npos) << err;
  EXPECT_NE(health_line(err).find("frames=360 "), std::string::npos) << err;
}

}  // namespace
}  // namespace korvane
