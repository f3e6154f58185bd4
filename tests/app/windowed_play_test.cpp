// The real program playing the demo in a window as a player would: keys and
// pointer from xdotool on a private X server whose screen is kept in a file
// (cmake/window-fbdir-test-run), the settings menu, the readout and the
// footer checked by pixel probes, state slots and the battery save.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/picture_writers.h"
#include "korvane_runner.h"
#include "xvfb_screen.h"

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// The part of the screen the game window covers, as xdotool reports it.
struct Window {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

std::string shell(const std::string& command) { return run_command(command + " 2>/dev/null").out; }

// The program's window once it is mapped; empty after `seconds`.
std::optional<Window> wait_for_window(int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const std::vector<std::string> ids = lines_of(shell("xdotool search --onlyvisible --class korvane"));
    for (const std::string& id : ids) {
      Window w;
      w.id = id;
      std::istringstream geometry(shell("xdotool getwindowgeometry --shell " + id));
      std::string line;
      while (std::getline(geometry, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") w.x = value;
        if (key == "Y") w.y = value;
        if (key == "WIDTH") w.w = value;
        if (key == "HEIGHT") w.h = value;
      }
      if (w.w > 0 && w.h > 0) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

Rgb pixel(const Screen& s, const Window& w, int x, int y) {
  const int sx = w.x + x, sy = w.y + y;
  if (sx < 0 || sy < 0 || sx >= static_cast<int>(s.width) || sy >= static_cast<int>(s.height)) return {};
  const std::uint8_t* p = &s.rgb[(static_cast<std::size_t>(sy) * s.width + sx) * 3];
  return {p[0], p[1], p[2]};
}

// The selection bar: the theme's header colour, drawn opaque.
bool is_highlight(Rgb c) {
  return std::abs(c.r - 41) <= 3 && std::abs(c.g - 38) <= 3 && std::abs(c.b - 69) <= 3;
}

// A run of highlighted pixels down one column of the window.
struct Band {
  int top = -1, bottom = -1;  // half-open
  bool found() const { return top >= 0; }
  int height() const { return bottom - top; }
};

// The first highlighted band of at least 20 pixels in column x.
Band band_at(const Screen& s, const Window& w, int x) {
  Band b;
  for (int y = 0; y < w.h; ++y) {
    if (!is_highlight(pixel(s, w, x, y))) continue;
    int end = y;
    while (end < w.h && is_highlight(pixel(s, w, x, end))) ++end;
    if (end - y >= 20) return {y, end};
    y = end;
  }
  return b;
}

// Keeps a screen in build/test-artifacts/ under `name`.
void keep_screen(const Screen& s, const std::string& name) {
  const fs::path artifacts = fs::path(KORVANE_FIXTURES_DIR) / ".." / "test-artifacts";
  std::error_code ec;
  fs::create_directories(artifacts, ec);
  base::write_png((artifacts / (name + ".png")).string(), s.rgb.data(), s.width, s.height);
}

// Reads the screen until `ready` holds or `seconds` pass; keeps the last
// screen in `out` either way, and in the test artifacts when it timed out.
bool wait_for_screen(Screen* out, const std::function<bool(const Screen&)>& ready, double seconds = 8) {
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  do {
    Screen s;
    if (read_screen(&s)) {
      *out = std::move(s);
      if (ready(*out)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < end);
  if (!out->rgb.empty()) keep_screen(*out, "windowed_play_timeout");
  return false;
}

// The glyphs of Dear ImGui's built-in font as the window bakes them, to
// read text off the screen pixel by pixel.
class Font {
 public:
  Font() {
    atlas_.AddFontDefault();
    unsigned char* pixels = nullptr;
    atlas_.GetTexDataAsAlpha8(&pixels, &width_, &height_);
    pixels_ = pixels;
    font_ = atlas_.Fonts[0];
  }

  // Whether `text` is drawn with its pen at (x, y) of the window in pixels
  // for which `ink` holds, glyph pixel for glyph pixel.
  bool drawn_at(const Screen& s, const Window& w, int x, int y, const std::string& text,
                const std::function<bool(Rgb)>& ink) const {
    float pen = static_cast<float>(x);
    for (char c : text) {
      const ImFontGlyph* g = font_->FindGlyphNoFallback(static_cast<ImWchar>(c));
      if (g == nullptr) return false;
      // The whole cell, advance by line height: the glyph's pixels where it
      // has them, no ink anywhere else. A tenth of the glyph's ink may
      // differ, so that a dot must be exact.
      const int cx = static_cast<int>(pen), cw = static_cast<int>(g->AdvanceX);
      const int ch = static_cast<int>(font_->FontSize);
      const int gx = static_cast<int>(g->X0), gy = static_cast<int>(g->Y0);
      const int gw = static_cast<int>(g->X1 - g->X0), gh = static_cast<int>(g->Y1 - g->Y0);
      const int u = static_cast<int>(g->U0 * width_ + 0.5f), v = static_cast<int>(g->V0 * height_ + 0.5f);
      auto want = [&](int i, int j) {
        if (!g->Visible || i < gx || j < gy || i >= gx + gw || j >= gy + gh) return false;
        return pixels_[(v + j - gy) * width_ + u + i - gx] >= 128;
      };
      int inked = 0;
      for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) inked += want(i, j);
      const int allowed = inked / 10;
      int wrong = 0;
      for (int j = 0; j < ch && wrong <= allowed; ++j) {
        for (int i = 0; i < cw && wrong <= allowed; ++i) {
          if (want(i, j) != ink(pixel(s, w, cx + i, y + j))) ++wrong;
        }
      }
      if (wrong > allowed) return false;
      pen += g->AdvanceX;
    }
    return true;
  }

  // The pen position of the first place in the window's rows [y0, y1) where
  // `text` is drawn, or nothing.
  std::optional<std::pair<int, int>> find(const Screen& s, const Window& w, int y0, int y1,
                                          const std::string& text,
                                          const std::function<bool(Rgb)>& ink) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < w.w; ++x) {
        if (drawn_at(s, w, x, y, text, ink)) return std::make_pair(x, y);
      }
    }
    return std::nullopt;
  }

  // The characters of `alphabet` drawn one after another from the pen at
  // (x, y); stops at the first cell that matches none.
  std::string read(const Screen& s, const Window& w, int x, int y, const std::string& alphabet,
                   const std::function<bool(Rgb)>& ink) const {
    std::string text;
    float pen = static_cast<float>(x);
    for (int n = 0; n < 16; ++n) {
      char got = 0;
      for (char c : alphabet) {
        if (c != ' ' && drawn_at(s, w, static_cast<int>(pen), y, std::string(1, c), ink)) {
          got = c;
          break;
        }
      }
      if (got == 0) {
        // A space only between characters: the next cell must hold one.
        const float next = pen + font_->FindGlyph(' ')->AdvanceX;
        bool more = false;
        for (char c : alphabet) {
          if (c != ' ' && drawn_at(s, w, static_cast<int>(next), y, std::string(1, c), ink)) more = true;
        }
        if (!more || text.empty() || text.back() == ' ') break;
        got = ' ';
      }
      text += got;
      pen += font_->FindGlyph(static_cast<ImWchar>(got))->AdvanceX;
    }
    return text;
  }

 private:
  ImFontAtlas atlas_;
  const unsigned char* pixels_ = nullptr;
  int width_ = 0, height_ = 0;
  ImFont* font_ = nullptr;
};

// The footer's hint is drawn in the theme's dim text colour over the
// menu's dark panel; the readout in near-white over its dark box.
bool footer_ink(Rgb c) { return (c.r + c.g + c.b) / 3 > 80; }
bool readout_ink(Rgb c) { return c.r > 160 && c.g > 160 && c.b > 160; }

// One windowed run of the demo, started on its own thread, with its window
// found on the X server.
class PlayRun {
 public:
  PlayRun(const std::vector<std::string>& extra) {
    args_ = {fixture("demo.toml").string(), "--save", (runner_ / "demo.sav").string(), "--state-dir",
             runner_.dir().path().string()};
    args_.insert(args_.end(), extra.begin(), extra.end());
    runner_.set_timeout(240);
    thread_ = std::thread([this] {
      result_ = runner_.run(args_, {{"KORVANE_TOUCH_DPI", "96"}, {"KORVANE_DIAGNOSTICS", "0"}});
    });
    window_ = wait_for_window(60);
    if (window_) {
      // The private server runs no window manager: the keyboard goes where
      // the pointer is, and the window takes the focus outright. The
      // pointer rests in the middle of the window, over a row of the menu
      // once it opens. (SDL reads the pointer of an X server without input
      // extension events once, so it would see it there in any case.)
      shell("xdotool mousemove --sync " + std::to_string(window_->x + window_->w / 2) + " " +
            std::to_string(window_->y + window_->h / 2));
      shell("xdotool windowfocus " + window_->id);
    }
  }
  ~PlayRun() {
    if (window_) close();
    if (thread_.joinable()) thread_.join();
  }

  const std::optional<Window>& window() const { return window_; }
  const KorvaneRunner& runner() const { return runner_; }

  void key(const std::string& keys) const { shell("xdotool key --delay 40 " + keys); }

  // Asks the window to close as a window manager's close button does and
  // waits for the run to end.
  const ProcessResult& close() {
    shell(std::string(X_CLOSE_WINDOW_BINARY) + " " + window_->id);
    thread_.join();
    window_.reset();
    return result_;
  }

 private:
  KorvaneRunner runner_;
  std::vector<std::string> args_;
  std::thread thread_;
  ProcessResult result_;
  std::optional<Window> window_;
};

TEST(WindowedPlay, KeysDriveTheMenuWhileThePointerRestsOverARowAndSlotsAndTheSaveWork) {
  PlayRun run({});
  ASSERT_TRUE(run.window()) << "no window appeared";
  const Window w = *run.window();
  ASSERT_EQ(w.w, 720) << "three times the console's screen";
  ASSERT_EQ(w.h, 480);
  Screen s;
  // Two panes at this size: sections on the left, the items on the right.
  // The probes look at the rows' left margins, where no text is drawn.
  const int sections_x = 70, items_x = 270;

  // The readout in the top left corner, at the font's own size: its text
  // reads back glyph for glyph (11.3 px glyphs lose whole rows).
  const Font font;
  std::string readout;
  EXPECT_TRUE(wait_for_screen(&s,
                              [&](const Screen& now) {
                                readout = font.read(now, w, 11, 11, "0123456789. fps", readout_ink);
                                return std::regex_match(readout, std::regex(R"(\d+\.\d fps)"));
                              }))
      << "the readout reads \"" << readout << "\"";

  run.key("Escape");
  Band first;
  ASSERT_TRUE(wait_for_screen(&s, [&](const Screen& now) {
    return (first = band_at(now, w, sections_x)).found() && !band_at(now, w, items_x).found();
  })) << "the menu opened on the section list, the pointer's row over the items not taken";
  // The whole footer on one line, the keys named.
  EXPECT_TRUE(
      font.find(s, w, w.h / 2, w.h, "Enter  Select    Esc  Back    D-pad / Arrows  Navigate", footer_ink));
  auto band_top_is = [&](int x, int top) {
    return [&, x, top](const Screen& now) { return band_at(now, w, x).top == top; };
  };
  run.key("Down");
  Band second;
  ASSERT_TRUE(wait_for_screen(&s, [&](const Screen& now) {
    second = band_at(now, w, sections_x);
    return second.found() && second.top > first.top;
  }));
  run.key("Up");
  EXPECT_TRUE(wait_for_screen(&s, band_top_is(sections_x, first.top))) << band_at(s, w, sections_x).top;

  // Return enters the section; its first row lights up on the right and
  // stays lit although the pointer rests over the second.
  run.key("Return");
  Band row0;
  ASSERT_TRUE(
      wait_for_screen(&s, [&](const Screen& now) { return (row0 = band_at(now, w, items_x)).found(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(read_screen(&s));
  EXPECT_EQ(band_at(s, w, items_x).top, row0.top) << "the resting pointer took the selection";
  run.key("Down");
  Band row1;
  ASSERT_TRUE(wait_for_screen(&s, [&](const Screen& now) {
    row1 = band_at(now, w, items_x);
    return row1.found() && row1.top > row0.top;
  }));
  run.key("Down");
  EXPECT_TRUE(wait_for_screen(&s, [&](const Screen& now) { return band_at(now, w, items_x).top > row1.top; }))
      << "Down moves past the row under the pointer: " << band_at(s, w, items_x).top;
  run.key("Escape");
  EXPECT_TRUE(wait_for_screen(&s, [&](const Screen& now) {
    return !band_at(now, w, items_x).found() && band_at(now, w, sections_x).top == first.top;
  })) << "Escape leaves the section for the section list";
  run.key("Escape");
  ASSERT_TRUE(wait_for_screen(&s, [&](const Screen& now) { return !band_at(now, w, sections_x).found(); }))
      << "Escape on the section list closes the menu";

  // Shift+F1 saves slot 1, F1 loads it back.
  const fs::path slot = run.runner() / "state1";
  run.key("shift+F1");
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(slot) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(slot));
  run.key("F1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Closing the window ends the run and writes the battery save: with A
  // held, the demo records KEYINPUT 0x3FE frame after frame into its save,
  // changes that no quiet spell has flushed yet when the window closes.
  const fs::path save = run.runner() / "demo.sav";
  fs::remove(save);
  shell("xdotool keydown x");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const ProcessResult& r = run.close();
  shell("xdotool keyup x");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("savestate_saved slot=1 path=\"" + slot.string() + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("savestate_loaded slot=1 path=\"" + slot.string() + "\""), std::string::npos) << r.out;
  ASSERT_TRUE(fs::exists(save)) << r.err;
  const std::vector<std::uint8_t> bytes = read_bytes(save);
  bool held = false;
  for (std::size_t at = 0x100; at + 1 < 0x300 && at + 1 < bytes.size(); at += 2) {
    held = held || (bytes[at] == 0xFE && bytes[at + 1] == 0x03);
  }
  EXPECT_TRUE(held) << "the save holds the frames with A held";
}

TEST(WindowedPlay, AtTwiceTheSizeTheSelectionStaysInViewAndTheFooterWrapsBetweenPhrases) {
  PlayRun run({"--scale", "2"});
  ASSERT_TRUE(run.window()) << "no window appeared";
  const Window w = *run.window();
  ASSERT_EQ(w.w, 480);
  Screen s;
  // One pane at this size; the probe looks at the rows' left margin.
  const int rows_x = 70;
  run.key("Escape");
  Band first;
  ASSERT_TRUE(
      wait_for_screen(&s, [&](const Screen& now) { return (first = band_at(now, w, rows_x)).found(); }));

  // Each phrase of the footer whole, on whichever line it landed.
  const Font font;
  for (const char* phrase : {"Enter  Select", "Esc  Back", "D-pad / Arrows  Navigate"}) {
    EXPECT_TRUE(font.find(s, w, w.h / 2, w.h, phrase, footer_ink)) << phrase;
  }

  // Up wraps to the last section, System, the longest; into it, then down
  // its rows until the selection wraps back to the first: every row, the
  // last included, is on screen when selected.
  run.key("Up");
  ASSERT_TRUE(wait_for_screen(&s, [&](const Screen& now) {
    const Band b = band_at(now, w, rows_x);
    return b.found() && b.top != first.top;
  }));
  run.key("Return");
  Band row0;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(
      wait_for_screen(&s, [&](const Screen& now) { return (row0 = band_at(now, w, rows_x)).found(); }));
  int rows = 1;
  for (; rows < 30; ++rows) {
    run.key("Down");
    // The row shows after a frame of scrolling, not cut by the pane.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Band b;
    const bool shown = wait_for_screen(&s, [&](const Screen& now) {
      b = band_at(now, w, rows_x);
      return b.found() && b.height() >= first.height();
    });
    ASSERT_TRUE(shown) << "row " << rows << " is not on screen";
    if (b.top == row0.top) break;
  }
  EXPECT_GE(rows, 3) << "the section has more rows than the pane shows at once";
  const ProcessResult& r = run.close();
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace korvane::test
