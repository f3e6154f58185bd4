// Whole windowed runs of the demo cartridge through run_game, under a
// private X server whose screen is kept in a file (Xvfb -fbdir), with SDL's
// software renderer and dummy audio.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "base/picture_writers.h"
#include "gba/video/gba_ppu.h"
#include "host/host_input.h"
#include "host/host_window.h"
#include "platform/platform.h"
#include "runtime/runtime_bus_bridge.h"
#include "xvfb_screen.h"

namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(KORVANE_FIXTURES_DIR) / name; }

// A folder of its own for each run, removed afterwards; the run works in it.
class WorkFolder {
 public:
  WorkFolder() {
    path_ = fs::temp_directory_path() /
            ("windowed_run_" + std::to_string(platform_pid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
    previous_ = fs::current_path();
    fs::current_path(path_);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static int platform_pid() { return korvane::platform::process_id(); }
  static inline int counter_ = 0;
  fs::path path_;
  fs::path previous_;
};

struct RunResult {
  int code = -1;
  std::string out;
};

RunResult run_demo(const WorkFolder& work, const korvane::RunOptions& options,
                   std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "korvane", fixture("demo.toml").string(),      "--window", "--screen", "raw",
      "--save",  (work.path() / "demo.sav").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult r;
  testing::internal::CaptureStdout();
  r.code = korvane::run_game(static_cast<int>(args.size()), argv.data(), options);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

korvane::RunOptions test_options(const WorkFolder& work) {
  korvane::RunOptions options = korvane::engine_run_options();
  // Nothing drawn over the frame: the window must show it pixel for pixel.
  options.fps_readout = 0;
  static std::string base;
  base = work.path().string();
  options.base_dir = base.c_str();
  return options;
}

// The frames handed to the present hook, newest last, and the frame counter
// each was presented at.
struct Kept {
  std::vector<std::uint8_t> rgb;
  std::uint64_t frame = 0;
};
std::deque<Kept> g_kept;
std::vector<std::uint64_t> g_presented_frames;
int g_presents = 0;
int g_fail_texture_at = -1;

bool keep_frame(korvane::RunOptions::PresentFrame* f) {
  ++g_presents;
  const std::uint64_t frame = korvane::active_ppu() != nullptr ? korvane::active_ppu()->frames : 0;
  g_presented_frames.push_back(frame);
  g_kept.push_back(
      {std::vector<std::uint8_t>(f->pixels, f->pixels + f->view_width * f->view_height * 3), frame});
  if (g_kept.size() > 6) g_kept.pop_front();
  if (g_presents == g_fail_texture_at && korvane::g_haptic_window != nullptr) {
    // A smaller texture limit makes the present size a new texture, which
    // cannot be made.
    korvane::g_haptic_window->set_max_texture_size_for_tests(120, 80);
    korvane::g_haptic_window->set_texture_creation_fails_for_tests(true);
  }
  return false;
}

void reset_hook_state() {
  g_kept.clear();
  g_presented_frames.clear();
  g_presents = 0;
  g_fail_texture_at = -1;
}

using korvane::test::read_screen;
using korvane::test::Screen;

// Whether the 240 x 160 frame appears somewhere on the screen at three times
// its size, pixel for pixel.
bool appears_tripled(const Screen& s, const std::vector<std::uint8_t>& frame) {
  const std::uint32_t w = 720, h = 480;
  if (s.width < w || s.height < h) return false;
  for (std::uint32_t y0 = 0; y0 + h <= s.height; ++y0) {
    for (std::uint32_t x0 = 0; x0 + w <= s.width; ++x0) {
      bool match = true;
      for (std::uint32_t y = 0; y < h && match; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint8_t* a = &s.rgb[((static_cast<std::size_t>(y0) + y) * s.width + x0 + x) * 3];
          const std::uint8_t* f = &frame[(static_cast<std::size_t>(y / 3) * 240 + x / 3) * 3];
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

Screen g_screen;
bool g_screen_read = false;
std::deque<Kept> g_kept_at_read;

// Reads the screen a few presents into the bitmap scene (frames 240 to 359)
// and keeps the frames presented before this one.
bool keep_and_read_screen(korvane::RunOptions::PresentFrame* f) {
  if (!g_screen_read && korvane::active_ppu() != nullptr && korvane::active_ppu()->frames >= 270) {
    g_kept_at_read = g_kept;
    g_screen_read = read_screen(&g_screen);
  }
  return keep_frame(f);
}

TEST(WindowedRun, TheDemoBitmapSceneAppearsInTheWindowAtThreeTimesItsSize) {
  WorkFolder work;
  reset_hook_state();
  korvane::RunOptions options = test_options(work);
  options.present_frame = keep_and_read_screen;
  const RunResult r = run_demo(work, options, {"--uncapped", "--frames", "280"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("bounded_window start_frame=0 end_frame=280 presented=280 "), std::string::npos)
      << r.out;
  ASSERT_TRUE(g_screen_read) << "the X server keeps its screen in KORVANE_XVFB_FBDIR";
  const fs::path artifacts = fs::path(korvane::platform::executable_dir()) / ".." / "test-artifacts";
  fs::create_directories(artifacts);
  EXPECT_TRUE(korvane::base::write_png((artifacts / "windowed_run.png").string(), g_screen.rgb.data(),
                                       g_screen.width, g_screen.height));
  // The server may lag a present behind: any of the last frames will do.
  bool found = false;
  for (auto it = g_kept_at_read.rbegin(); it != g_kept_at_read.rend() && !found; ++it) {
    found = appears_tripled(g_screen, it->rgb);
  }
  EXPECT_TRUE(found) << "none of the last " << g_kept_at_read.size() << " frames is on the screen";
}

TEST(FrameWork, EveryFrameIsWorkedOnceAndAWindowedFrameLimitCountsPresents) {
  struct Case {
    const char* limit;
    const char* line;
    int presents;
  };
  const Case cases[] = {
      {"0", "bounded_window start_frame=0 end_frame=1 presented=1 ", 1},
      {"40", "bounded_window start_frame=0 end_frame=40 presented=40 ", 40},
  };
  for (const Case& c : cases) {
    WorkFolder work;
    reset_hook_state();
    korvane::RunOptions options = test_options(work);
    options.present_frame = keep_frame;
    const RunResult r = run_demo(work, options, {"--uncapped", "--frames", c.limit});
    ASSERT_EQ(r.code, 0) << c.limit;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(g_presents, c.presents) << c.limit;
    for (std::size_t i = 0; i < g_presented_frames.size(); ++i) {
      EXPECT_EQ(g_presented_frames[i], i + 1) << "each frame presented once, none skipped";
    }
  }
}

// Holds the fast-forward key (Tab) for the whole run.
class HeldTab final : public korvane::InputSource {
 public:
  Uint8 keys[SDL_NUM_SCANCODES] = {};
  HeldTab() { keys[SDL_SCANCODE_TAB] = 1; }
  const Uint8* keyboard_state(int* count) override {
    if (count) *count = SDL_NUM_SCANCODES;
    return keys;
  }
  SDL_Keymod mod_state() override { return KMOD_NONE; }
};

TEST(FrameWork, FastForwardPresentsAndPacesOnlyEveryFourthFrame) {
  WorkFolder work;
  reset_hook_state();
  HeldTab tab;
  korvane::set_input_source(&tab);
  korvane::RunOptions options = test_options(work);
  options.present_frame = keep_frame;
  const RunResult r = run_demo(work, options, {"--uncapped", "--frames", "60"});
  korvane::set_input_source(nullptr);
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("bounded_window start_frame=0 end_frame=240 presented=60 "), std::string::npos)
      << r.out;
  ASSERT_EQ(g_presented_frames.size(), 60u);
  for (std::uint64_t frame : g_presented_frames) EXPECT_EQ(frame % 4, 0u) << frame;
}

TEST(FrameWork, APresentThatFailsInPlaceStopsTheRunWithCodeOneAndTheSaveWritten) {
  WorkFolder work;
  reset_hook_state();
  korvane::RunOptions options = test_options(work);
  options.present_frame = keep_frame;
  // The first present needs a texture of its own and cannot make one: it
  // throws inside the in-place frame work, on the guest's stack.
  g_fail_texture_at = 1;
  testing::internal::CaptureStderr();
  const RunResult r = run_demo(work, options, {"--uncapped", "--frames", "100"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(err.find("[korvane:runtime] run stopped by an error: cannot allocate presentation texture\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[korvane:runtime] present-in-place ON"), std::string::npos);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(work.path() / "demo.sav", ec), 32768u) << "the battery save was flushed";
}

// The presents of each frame, by frame number, with the phase each saw.
std::vector<std::pair<std::uint64_t, float>> g_phases;
const std::uint32_t kGreen[4] = {0xFF00FF00u, 0xFF00FF00u, 0xFF00FF00u, 0xFF00FF00u};

bool answer_with_a_picture(korvane::RunOptions::PresentFrame* f) {
  g_phases.emplace_back(korvane::active_ppu()->frames, f->phase);
  f->out_pixels = kGreen;
  f->out_width = 2;
  f->out_height = 2;
  return true;
}

int three_presents() { return 3; }

TEST(FrameWork, ExtraPresentsComeAtThirdsOfAPacedPeriodAndNeverUncapped) {
  struct Case {
    bool uncapped;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    WorkFolder work;
    g_phases.clear();
    korvane::RunOptions options = test_options(work);
    options.present_frame = answer_with_a_picture;
    options.presents_per_frame = three_presents;
    std::vector<std::string> extra = {"--frames", "20"};
    if (c.uncapped) extra.push_back("--uncapped");
    ASSERT_EQ(run_demo(work, options, extra).code, 0);
    // Within a frame the n-th extra present is made no earlier than n/3 of
    // the period (how late it may come depends on the machine's load).
    int extras = 0;
    int in_frame = 0;
    for (std::size_t i = 1; i < g_phases.size(); ++i) {
      if (g_phases[i].first != g_phases[i - 1].first) {
        in_frame = 0;
        continue;
      }
      ++extras;
      ++in_frame;
      EXPECT_LE(in_frame, 2) << "three presents a frame at most";
      EXPECT_GE(g_phases[i].second, static_cast<float>(in_frame) / 3.0f - 0.01f) << i;
    }
    if (c.uncapped) {
      EXPECT_EQ(extras, 0);
      EXPECT_EQ(g_phases.size(), 20u);
    } else {
      EXPECT_GT(extras, 0) << "twenty paced frames make room for extra presents";
      EXPECT_LE(extras, 40);
    }
  }
}

}  // namespace
