// The touch pad geometry and hit test, the host chrome through a painter
// that records every call, and the ImGui painter's mapping read from the
// vertices of a headless ImGui context. No window is opened.
#include "host/host_chrome.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/touch_input.h"
#include "host/veltra_runtime_settings.h"
#include "host/veltra_runtime_ui.h"

namespace korvane {
namespace {

using Backend = HostWindow::Backend;

// A window state after a present into the given drawable and rectangle.
void place(Backend& b, int dw, int dh, PresentLayout rect, float px_per_mm, std::array<int, 4> insets = {}) {
  // Writing these fields directly lets a layout be computed without opening a window. Whatever
  // else a test depends on, such as pointers or the pad's visibility, it sets itself. The insets
  // come in the order left, top, right, bottom, and default to zero.
  b.drawable_width = dw;
  b.drawable_height = dh;
  b.layout = rect;
  b.px_per_mm = px_per_mm;
  for (int i = 0; i < 4; ++i) b.insets[i] = insets[i];
}

// ---------------------------------------------------------------------------
// Pad geometry.

TEST(PadLayout, LandscapeSitsBesideThePicture) {
  // The picture leaves 160 pixel gaps at both sides, so the D-pad centres at 80 and the A and B
  // pair around 1200. At 4 px/mm the 11.5 mm D-pad radius becomes 46 pixels and the 4 mm margin
  // 16.
  Backend b;
  place(b, 1280, 720, {160, 40, 960, 640, 4}, 4.0f);
  const PadLayout p = compute_pad_layout(&b);
  // Four D-pad values, three each for A and B, then x, y, width and height for L, R, SELECT, START
  // and the toggle. For example, SELECT starts at 640 - 12 - 44 = 584 and START at 640 + 12 = 652.
  const float want[30] = {80, 634, 46,  36,  1229.9f, 610.6f, 26,   1170.1f, 657.4f, 26,
                          16, 16,  72,  30,  1192,    16,     72,   30,      584,    686,
                          44, 18,  652, 686, 44,      18,     1236, 684.96f, 32,     23.04f};
  // The loop walks the layout as thirty consecutive floats starting at dpad_x. The expected list
  // therefore depends on the declaration order of PadLayout, and a field added or moved among them
  // means changing the list too.
  const float* got = &p.dpad_x;
  for (int i = 0; i < 30; ++i) EXPECT_NEAR(want[i], got[i], 0.01f) << "field " << i;
}

// The picture fills the drawable, so there are no side gaps to centre in. The insets leave a safe
// area of x 30..1260 and y 10..680, and the controls are measured from its edges.
TEST(PadLayout, NarrowGapsPutTheControlsAtTheEdgesInsideTheInsets) {
  Backend b;
  place(b, 1280, 720, {0, 0, 1280, 720, 0}, 4.0f, {30, 10, 20, 40});
  const PadLayout p = compute_pad_layout(&b);
  EXPECT_FLOAT_EQ(30 + 16 + 46, p.dpad_x);
  EXPECT_FLOAT_EQ(680 - 16 - 46 - 24, p.dpad_y);
  // The term 55.9 is 2.15 button radii: 1.15 from the centre of the pair to the centre of A, plus
  // A's own radius. A lands at 1218, so its right edge is at 1244, exactly one 16 pixel margin
  // inside the safe area.
  EXPECT_NEAR(1260 - 16 - 55.9f + 1.15f * 26, p.a_x, 0.01f);
  EXPECT_FLOAT_EQ(30 + 16, p.l_x);
  EXPECT_FLOAT_EQ(10 + 16, p.l_y);
  EXPECT_FLOAT_EQ(1260 - 16 - 72, p.r_x);
  EXPECT_FLOAT_EQ((30 + 1260) / 2.0f - 12 - 44, p.select_x);
}

// Full size needs 50 mm below the picture, which is 200 pixels here. Less space scales the pad by
// below / 200, down to 0.65: 160 gives 0.8 and 130 gives 0.65. At 129 the factor would be 0.645,
// so the pad returns to full size and reaches up over the picture.
TEST(PadLayout, PortraitShrinksOnlyWhenTheSpaceBelowIsTight) {
  struct Case {
    int below;  // pixels between the picture and the bottom
    float k;
  };
  const Case cases[] = {{400, 1.0f}, {200, 1.0f}, {160, 0.8f}, {130, 0.65f}, {129, 1.0f}, {40, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    Backend b;
    // The picture is 480 pixels high and its top is chosen so that its bottom edge leaves exactly
    // `below` pixels.
    place(b, 720, 1280, {0, 1280 - c.below - 480, 720, 480, 3}, 4.0f);
    const PadLayout p = compute_pad_layout(&b);
    EXPECT_NEAR(11.5f * 4 * c.k, p.dpad_radius, 0.01f);
    EXPECT_NEAR(6.5f * 4 * c.k, p.a_radius, 0.01f);
    // The shoulders sit under the picture, or higher when the pad needs the
    // room.
    const float need = 50 * 4 * c.k;
    // With 129 pixels below, the full-size pad needs 200, so the shoulders move up to 1280 - 200 =
    // 1080. With 160 the scaled pad needs just 160 and they start at the picture's lower edge,
    // 1120.
    EXPECT_NEAR(c.below < need ? 1280 - need : 1280 - c.below, p.l_y, 0.01f);
    EXPECT_NEAR(720 - 16 * c.k - 26 * c.k, p.a_x, 0.01f);
  }
}

// There is ample height here, 1180 pixels below the picture, so it is the 150 pixel width that
// forces the shrinking. The scale stops at 0.65, which gives a radius of 46 * 0.65 = 29.9.
TEST(PadLayout, NarrowPortraitKeepsTheMinimumSize) {
  Backend b;
  place(b, 150, 1280, {0, 0, 150, 100, 0}, 4.0f);
  EXPECT_NEAR(11.5f * 4 * 0.65f, compute_pad_layout(&b).dpad_radius, 0.01f);
}

// A density of 0.5 px/mm would halve the controls to a few pixels. The layout works as if there
// were one pixel per millimetre instead, so the 11.5 mm radius is 11.5 pixels and the 8 mm toggle
// 8 pixels wide.
TEST(PadLayout, LowPixelDensityLaysOutInPixels) {
  Backend b;
  place(b, 640, 480, {0, 0, 640, 427, 0}, 0.5f);
  const PadLayout p = compute_pad_layout(&b);
  EXPECT_FLOAT_EQ(11.5f, p.dpad_radius);
  EXPECT_FLOAT_EQ(8.0f, p.toggle_w);
}

// A custom toggle position is a fraction of the room left after subtracting the toggle's own size,
// so 0 and 1 both keep it fully inside. For 0.5 the x is 20 + 0.5 * (1230 - 32) = 619. Fractions
// outside 0..1 are clamped, as the last case shows.
TEST(PadLayout, ToggleStaysFlushInsideTheSafeArea) {
  struct Case {
    float tx, ty;
    float want_x, want_y;
  };
  // Safe area x 20..1250, y 10..690 at 4 px/mm: the toggle is 32 x 23.04.
  const Case cases[] = {{0.0f, 0.0f, 20, 10},
                        {1.0f, 1.0f, 1250 - 32, 690 - 23.04f},
                        {0.5f, 0.5f, 619, 338.48f},
                        {-3.0f, 9.0f, 20, 690 - 23.04f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tx);
    Backend b;
    place(b, 1280, 720, {160, 40, 960, 640, 4}, 4.0f, {20, 10, 30, 30});
    // Without this flag the toggle takes its default corner place, as in the landscape test, and
    // the fractions below would not be what is tested.
    b.toggle_custom = true;
    b.toggle_x = c.tx;
    b.toggle_y = c.ty;
    const PadLayout p = compute_pad_layout(&b);
    EXPECT_NEAR(c.want_x, p.toggle_x, 0.01f);
    EXPECT_NEAR(c.want_y, p.toggle_y, 0.01f);
  }
}

// The points are derived from the computed layout, so the cases describe the hit rules and not one
// set of pixel positions.
TEST(PadLayout, HitTestReportsAtMostOneDirectionAndWidenedButtons) {
  Backend b;
  place(b, 1280, 720, {160, 40, 960, 640, 4}, 4.0f);
  const PadLayout p = compute_pad_layout(&b);
  const float r = p.dpad_radius;
  struct Case {
    const char* what;
    float x, y;
    uint16_t keys;
  };
  // On the D-pad the larger offset from the centre picks the direction, and a tie goes to the
  // vertical one. The case at (-1.35, -1.3) radii is therefore left, while (0.5, 0.5) is down.
  // Round buttons reach out to 1.3 radii, and rectangular ones extend 2 mm beyond their edges,
  // which is 8 pixels here: 7.9 hits and 8.1 misses.
  const Case cases[] = {
      {"D-pad centre", p.dpad_x, p.dpad_y, 0},
      {"inside the dead zone", p.dpad_x + 0.17f * r, p.dpad_y, 0},
      {"0.2 radius right", p.dpad_x + 0.2f * r, p.dpad_y, kPadRight},
      {"left", p.dpad_x - r, p.dpad_y + 0.5f * r, kPadLeft},
      {"up", p.dpad_x + 0.1f * r, p.dpad_y - r, kPadUp},
      {"diagonal goes vertical", p.dpad_x + 0.5f * r, p.dpad_y + 0.5f * r, kPadDown},
      {"diagonal up-right", p.dpad_x + 0.5f * r, p.dpad_y - 0.5f * r, kPadUp},
      {"corner of the reach", p.dpad_x - 1.35f * r, p.dpad_y - 1.3f * r, kPadLeft},
      {"beyond the reach", p.dpad_x + 1.4f * r, p.dpad_y, 0},
      {"A at 1.3 radius", p.a_x + 1.29f * p.a_radius, p.a_y, kPadA},
      {"outside A", p.a_x + 1.35f * p.a_radius, p.a_y + 0.5f * p.a_radius, 0},
      {"B centre", p.b_x, p.b_y, kPadB},
      {"SELECT within two margins", p.select_x - 7.9f, p.select_y, kPadSelect},
      {"left of SELECT beyond two margins", p.select_x - 8.1f, p.select_y, 0},
      {"START", p.start_x + 1, p.start_y + p.start_h + 7, kPadStart},
      {"L", p.l_x + 1, p.l_y + 1, kPadL},
      {"R", p.r_x + p.r_w + 7, p.r_y, kPadR},
  };
  for (const Case& c : cases) EXPECT_EQ(c.keys, pad_buttons_at(p, c.x, c.y, 4.0f)) << c.what;
}

// ---------------------------------------------------------------------------
// The chrome through a recording painter.

class RecordingPainter final : public HostOverlay {
 public:
  // With `text` false the painter claims to have no text support, which lets a test see what is
  // drawn without labels. `now` is the fixed time that time-dependent drawing, such as the long
  // press ring, reads from host_ms().
  explicit RecordingPainter(bool text = true, uint32_t now = 0) : text_(text), now_(now) {}

  // One string per drawing call, in call order, so tests can check both the content and the
  // sequence.
  std::vector<std::string> calls;

  // The size, game rectangle and density repeat the values pad_window() puts into its Backend.
  // Keep the two in step, because the chrome is handed both the window state and this painter.
  int drawable_width() const override { return 1280; }
  int drawable_height() const override { return 720; }
  OverlayRect game_rect() const override { return {160, 40, 960, 640, 4}; }
  int view_width() const override { return 240; }
  int view_height() const override { return 160; }
  float drawable_px_per_mm() const override { return 4.0f; }
  OverlayInsets safe_insets() const override { return {}; }
  uint32_t host_ms() const override { return now_; }
  // Points pass through unchanged whatever their space, so this painter cannot show whether view
  // coordinates are scaled. The ImGui painter tests further down check that mapping. Either output
  // pointer may be null.
  void to_drawable(float x, float y, OverlaySpace, float* ox, float* oy) const override {
    if (ox) *ox = x;
    if (oy) *oy = y;
  }
  // Lines and polylines are logged by colour alone, without their coordinates, so a change in
  // their geometry does not fail a test that uses this painter.
  void line(float, float, float, float, float, OverlayColor c, OverlaySpace) override { log("line", c); }
  void polyline(const OverlayPoint*, size_t, float, OverlayColor c, OverlaySpace) override {
    log("polyline", c);
  }
  // The unnamed fifth length and the coordinate space are left out of the log, so the expected
  // strings hold just x, y, width and height after the colour.
  void fill_rect(float x, float y, float w, float h, float, OverlayColor c, OverlaySpace) override {
    log("fill_rect", c, {x, y, w, h});
  }
  void stroke_rect(float x, float y, float w, float h, float, float t, OverlayColor c,
                   OverlaySpace) override {
    log("stroke_rect", c, {x, y, w, h, t});
  }
  void fill_circle(float x, float y, float r, OverlayColor c, OverlaySpace) override {
    log("fill_circle", c, {x, y, r});
  }
  void stroke_circle(float x, float y, float r, float t, OverlayColor c, OverlaySpace) override {
    log("stroke_circle", c, {x, y, r, t});
  }
  void arc(float x, float y, float r, float t, float s, float e, OverlayColor c, OverlaySpace) override {
    log("arc", c, {x, y, r, t, s, e});
  }
  bool text_supported() const override { return text_; }
  // The label goes before the colour, so "text SELECT" works as a prefix for count(). Alignment is
  // not logged, and x is the anchor as passed, not the left edge of the glyphs.
  void text(float x, float y, float size, OverlayColor c, const char* t, OverlayAlign,
            OverlaySpace) override {
    log(std::string("text ") + t, c, {x, y, size});
  }
  // A made-up metric of half the font size per byte gives exact expected widths: 8 characters at
  // size 12 measure 48. Without text support the width is zero.
  float text_width(const char* t, float size, OverlaySpace) const override {
    return text_ ? std::strlen(t) * size / 2 : 0.0f;
  }

  size_t count(const std::string& prefix) const {
    // Calling rfind with position 0 matches at the very start of the string only, so this counts
    // prefixes. The prefix "text" counts all labels, and a shape name with a colour counts that
    // shape in that colour.
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  // The whole string must match, including the colour and each coordinate rounded to two decimals.
  bool has(const std::string& call) const {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

 private:
  // An entry is the shape name, the colour as eight lower-case hex digits, then the arguments with
  // two decimals, separated by single spaces. Changing this format breaks the strings expected
  // throughout the chrome tests.
  void log(const std::string& what, OverlayColor c, std::vector<float> args = {}) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %08x", c);
    std::string s = what + buf;
    for (float a : args) {
      std::snprintf(buf, sizeof buf, " %.2f", a);
      s += buf;
    }
    calls.push_back(s);
  }

  bool text_;
  uint32_t now_;
};

// The same geometry as the landscape layout test, so the positions expected there also hold for
// the shapes drawn from this window.
Backend pad_window() {
  Backend b;
  place(b, 1280, 720, {160, 40, 960, 640, 4}, 4.0f);
  b.touch_controls = true;
  b.pad_visible = true;
  return b;
}

TEST(HostChrome, PadDrawsItsShapesAndPressedKeysInTheirColours) {
  Backend b = pad_window();
  b.pointers[3].active = true;
  b.pointers[3].on_pad = true;
  b.pointers[3].pad_keys = kPadA | kPadUp;
  b.pointers[4].active = false;  // a released slot presses nothing
  b.pointers[4].on_pad = true;
  b.pointers[4].pad_keys = kPadB;
  RecordingPainter painter;
  draw_touch_pad(&b, painter);
  // The outlines and bars make 2 + 1 + 2 = 5 calls, and six buttons of three calls make 18, which
  // gives 23. Without text each button loses its label, leaving 5 + 12 = 17.
  EXPECT_EQ(23u, painter.calls.size())
      << "two bars, one pressed arm, two outlines, six buttons of three calls";
  // The vertical bar follows from the D-pad centre (80, 634): x is 80 - 36 / 2 = 62, y is 634 - 46
  // = 588, and the height is twice the radius, 92. The pressed up arm covers the part above the
  // centre square, (92 - 36) / 2 = 28.
  EXPECT_TRUE(painter.has("fill_rect 961c100c 62.00 588.00 36.00 92.00"));
  EXPECT_TRUE(painter.has("fill_rect e64ad6ff 62.00 588.00 36.00 28.00")) << "the up arm";
  EXPECT_TRUE(painter.has("stroke_rect d2fcf4f0 62.00 588.00 36.00 92.00 2.00"));
  EXPECT_TRUE(painter.has("fill_circle e64ad6ff 1229.90 610.60 26.00")) << "A pressed";
  EXPECT_TRUE(painter.has("fill_circle bec87828 1170.10 657.40 26.00")) << "B released";
  // The label size is 0.8 of the radius, 26 * 0.8 = 20.8, and its y lies half that size above the
  // button centre: 610.6 - 10.4 = 600.2.
  EXPECT_TRUE(painter.has("text A ebffffff 1229.90 600.20 20.80"));
  EXPECT_EQ(1u, painter.count("text SELECT"));

  RecordingPainter no_text(false);
  draw_touch_pad(&b, no_text);
  EXPECT_EQ(0u, no_text.count("text"));
  EXPECT_EQ(17u, no_text.calls.size());

  // A hidden pad must leave no trace at all, even though slot 3 still holds pressed keys.
  b.pad_visible = false;
  RecordingPainter hidden;
  draw_touch_pad(&b, hidden);
  EXPECT_TRUE(hidden.calls.empty());
}

// The overlay callback receives nothing but the painter, so the count has to live outside it.
// Reset it before use, or calls from another test add up.
int g_overlay_calls = 0;
void counting_overlay(HostOverlay* o) {
  ++g_overlay_calls;
  o->line(0, 0, 1, 1, 1, 0xff0000ffu, OverlaySpace::view);
}

TEST(HostChrome, ChromeDrawsFpsCallbackPadAndToggleInOrder) {
  Backend b = pad_window();
  b.fps_readout = true;
  b.fps = 59.94;
  b.host_overlay = counting_overlay;
  b.game_touch_policy = true;
  // The red line drawn by the callback marks its place in the sequence: after the readout and
  // before the pad.
  g_overlay_calls = 0;
  RecordingPainter painter;
  draw_host_chrome(&b, painter);
  EXPECT_EQ(1, g_overlay_calls);
  ASSERT_GE(painter.calls.size(), 3u);
  // The box is as wide as the text plus 2 mm: 8 characters at 12 px / 2 + 8.
  EXPECT_EQ("fill_rect aa000000 8.00 8.00 56.00 20.00", painter.calls[0]);
  EXPECT_EQ("text 59.9 fps ebffffff 12.00 12.00 12.00", painter.calls[1]);
  EXPECT_EQ("line ff0000ff", painter.calls[2]);
  EXPECT_TRUE(painter.has("fill_rect 784ad6ff 1236.00 684.96 32.00 23.04")) << "toggle while the pad shows";
  // The first 20 characters are the shape name and colour. Checking the last call this way shows
  // that the toggle is drawn on top of everything else, without fixing where its last dot lies.
  EXPECT_EQ("fill_circle bef8eee6", painter.calls.back().substr(0, 20));

  // A finger on the toggle lights it; without the pad it is dim.
  b.pointers[0].active = true;
  b.pointers[0].on_toggle = true;
  RecordingPainter held;
  draw_host_chrome(&b, held);
  EXPECT_EQ(1u, held.count("fill_rect aaffd250"));
  // Clearing the slot first matters, since a finger still on the toggle would light it and hide
  // the dim colour.
  b.pointers[0] = PointerSlot{};
  b.pad_visible = false;
  RecordingPainter dim;
  draw_host_chrome(&b, dim);
  EXPECT_EQ(1u, dim.count("fill_rect 6e261a14"));

  // No readout value yet, no game policy: neither box nor toggle.
  b.fps = 0.0;
  b.game_touch_policy = false;
  RecordingPainter bare;
  draw_host_chrome(&b, bare);
  EXPECT_EQ(0u, bare.count("fill_rect aa000000"));
  EXPECT_EQ(0u, bare.count("fill_rect 6e261a14"));
}

// Gives the standard menu a value of 0 for whichever item it asks about, since these tests need a
// menu that exists and not real settings.
int zero_value(void*, const VeltraRuntimeUiItem*, int* v) {
  *v = 0;
  return 1;
}

// The caller owns the returned menu and must pass it to veltra_runtime_ui_destroy(). It can be
// null, so the tests assert on it before use.
VeltraRuntimeUi* standard_menu() {
  VeltraRuntimeUiStandardConfig config{};
  config.base.title = "Settings";
  config.base.get = zero_value;
  config.standard_items = VELTRA_RUNTIME_UI_STD_ALL;
  return veltra_runtime_ui_create_standard(&config);
}

// Puts one finger down in the shared TouchHub, with its position in drawable pixels. No lift
// follows, so the finger stays down until the hub is reset or the touch is cancelled.
void finger_down(float x, float y, uint32_t t) {
  TouchEvent e;
  e.t_ms = t;
  e.pointer = 7;
  e.phase = TouchPhase::down;
  e.dx = x;
  e.dy = y;
  TouchHub::instance().submit(e);
}

TEST(HostChrome, LongPressRingFillsTowardsTheMenuUnlessTheGameTakesIt) {
  TouchHub& hub = TouchHub::instance();
  // The hub is one instance for the whole process. Resetting it before and after keeps a finger or
  // timing from leaking between tests.
  hub.reset_for_tests();
  // The second value is the long press time that the ring fills towards. A finger down at 1000 and
  // a clock at 1325 give 325 / 650 = 0.50.
  hub.set_timing(350, 650);
  VeltraRuntimeUi* ui = standard_menu();
  ASSERT_NE(nullptr, ui);
  Backend b;
  place(b, 1280, 720, {160, 40, 960, 640, 4}, 4.0f);
  b.runtime_ui = ui;
  finger_down(640, 360, 1000);

  struct Case {
    const char* what;
    uint32_t now;
    bool game_claims_long_press;
    const char* arc;  // null: no ring
  };
  const Case cases[] = {
      {"held 325 ms: half way", 1325, false, "arc c8ffd250 640.00 360.00 28.00 4.80 0.00 0.50"},
      {"held 149 ms: too early", 1149, false, nullptr},
      {"held past the long press: full", 2000, false, "arc c8ffd250 640.00 360.00 28.00 4.80 0.00 1.00"},
      {"the game claims the long press", 1325, true, nullptr},
  };
  // The finger stays down throughout and only the painter's clock changes, so the cases need not
  // run in time order. At 2000 the hold is 1000 ms, and the ring stops at 1.00 instead of running
  // past a full turn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b.game_touch_policy = c.game_claims_long_press;
    b.touch_claims = c.game_claims_long_press ? kClaimLongPress : 0;
    RecordingPainter painter(true, c.now);
    draw_host_chrome(&b, painter);
    if (c.arc == nullptr) {
      EXPECT_EQ(0u, painter.count("arc"));
    } else {
      // On failure this prints the last recorded call, which shows the arc that was drawn instead,
      // if there was one.
      EXPECT_TRUE(painter.has(c.arc)) << (painter.calls.empty() ? "" : painter.calls.back());
    }
  }
  b.runtime_ui = nullptr;
  RecordingPainter no_menu(true, 1325);
  draw_host_chrome(&b, no_menu);
  EXPECT_EQ(0u, no_menu.count("arc")) << "the ring promises a menu";
  hub.reset_for_tests();
  veltra_runtime_ui_destroy(ui);
}

TEST(HostChrome, MenuFromTouchSwallowsTheFingersStillDown) {
  TouchHub& hub = TouchHub::instance();
  hub.reset_for_tests();
  VeltraRuntimeUi* ui = standard_menu();
  ASSERT_NE(nullptr, ui);
  Backend b;
  b.runtime_ui = ui;

  // Opening the menu reads the real SDL clock. Readings taken before and after it bracket the
  // deadline, so the test does not depend on how fast it runs.
  const uint32_t before = SDL_GetTicks();
  open_runtime_menu_from_touch(&b);
  EXPECT_TRUE(veltra_runtime_ui_is_open(ui));
  // With no finger down there is nothing to count, so a 250 ms deadline is set instead.
  EXPECT_EQ(0, b.touch_swallow_count);
  EXPECT_GE(b.touch_swallow_deadline, before + 250);
  EXPECT_LE(b.touch_swallow_deadline, SDL_GetTicks() + 250);

  // Already open: nothing changes.
  b.touch_swallow_deadline = 7;
  open_runtime_menu_from_touch(&b);
  EXPECT_EQ(7u, b.touch_swallow_deadline);

  veltra_runtime_ui_close(ui);
  finger_down(10, 10, 5);
  // Two active slots give a swallow count of 2, although the hub holds a single finger. The count
  // comes from the window's pointer slots, and with fingers to wait for the deadline is 0.
  b.pointers[1].active = true;
  b.pointers[1].pad_keys = kPadA;
  b.pointers[6].active = true;
  open_runtime_menu_from_touch(&b);
  EXPECT_EQ(2, b.touch_swallow_count);
  EXPECT_EQ(0u, b.touch_swallow_deadline);
  for (const PointerSlot& s : b.pointers) {
    EXPECT_FALSE(s.active);
    EXPECT_EQ(0, s.pad_keys);
  }
  EXPECT_TRUE(hub.points().empty()) << "every touch is cancelled";
  hub.reset_for_tests();
  veltra_runtime_ui_destroy(ui);
}

// ---------------------------------------------------------------------------
// The ImGui painter on a headless context.

class OverlayPainter : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // A null file name keeps ImGui from reading or writing its settings file during the tests.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 720);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // No renderer backend is attached, so the font atlas has to be built by hand before
    // NewFrame(). Asking for its pixels does that; the pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    list_ = ImGui::GetBackgroundDrawList();
    // Without anti-aliasing a line's vertices lie exactly at its edges.
    list_->Flags = ImDrawListFlags_None;
    place(b_, 1280, 720, {160, 40, 960, 640, 4}, 4.0f);
  }
  void TearDown() override {
    // SetUp() leaves a frame open for the test body, and it is closed here before the context goes
    // away. The context owns the draw list, so list_ is invalid after this.
    ImGui::EndFrame();
    ImGui::DestroyContext(ctx_);
  }

  // Vertices added by `draw`.
  template <typename F>
  std::vector<ImVec2> vertices(F draw) {
    // The draw list keeps growing over a test, so the size before the call marks where the new
    // vertices start. Reading by index afterwards stays valid if the buffer was reallocated
    // meanwhile.
    const int first = list_->VtxBuffer.Size;
    draw();
    std::vector<ImVec2> out;
    for (int i = first; i < list_->VtxBuffer.Size; ++i) out.push_back(list_->VtxBuffer[i].pos);
    return out;
  }

  static float span_y(const std::vector<ImVec2>& v) {
    // For an empty list the result is a large negative number, so a shape that drew nothing fails
    // the comparison instead of passing as flat.
    float lo = 1e9f, hi = -1e9f;
    for (const ImVec2& p : v) {
      lo = std::min(lo, p.y);
      hi = std::max(hi, p.y);
    }
    return hi - lo;
  }

  ImGuiContext* ctx_ = nullptr;
  ImDrawList* list_ = nullptr;
  Backend b_;
};

TEST_F(OverlayPainter, ViewPointsAndLengthsMapIntoTheLayoutRectangle) {
  ImGuiOverlay o(&b_, 42, list_);
  float x = 0, y = 0;
  // The 240 pixel view fills the 960 pixel rectangle at 4 times its size: 160 + 120 * 4 = 640 and
  // 40 + 80 * 4 = 360.
  o.to_drawable(120, 80, OverlaySpace::view, &x, &y);
  EXPECT_FLOAT_EQ(640, x);
  EXPECT_FLOAT_EQ(360, y);
  o.to_drawable(5, 6, OverlaySpace::drawable, &x, nullptr);
  EXPECT_FLOAT_EQ(5, x);
  EXPECT_EQ(42u, o.host_ms());
  EXPECT_EQ(4, o.game_rect().scale);

  EXPECT_NEAR(4, span_y(vertices([&] { o.line(10, 80, 100, 80, 1, 0xffffffffu, OverlaySpace::view); })),
              0.01f);
  // A thickness of 0.2 is raised to one pixel, so thin lines do not vanish.
  EXPECT_NEAR(1,
              span_y(vertices([&] { o.line(10, 80, 100, 80, 0.2f, 0xffffffffu, OverlaySpace::drawable); })),
              0.01f);
  const auto rect = vertices([&] { o.fill_rect(0, 0, 10, 5, 0, 0xffffffffu, OverlaySpace::view); });
  ASSERT_FALSE(rect.empty());
  EXPECT_FLOAT_EQ(160, rect.front().x);
  EXPECT_FLOAT_EQ(20, span_y(rect));

  // A single point has no segment to stroke, so nothing may reach the draw list.
  const OverlayPoint one[] = {{1, 1}};
  EXPECT_TRUE(vertices([&] { o.polyline(one, 1, 2, 0xffffffffu, OverlaySpace::view); }).empty());
  EXPECT_TRUE(
      vertices([&] { o.text(0, 0, 10, 0xffffffffu, "", OverlayAlign::left, OverlaySpace::view); }).empty());
  EXPECT_TRUE(vertices([&] {
                o.text(0, 0, 10, 0xffffffffu, nullptr, OverlayAlign::left, OverlaySpace::view);
              }).empty());
  EXPECT_EQ(0.0f, o.text_width(nullptr, 10, OverlaySpace::view));
}

// Before the first present the layout rectangle is empty and has no scale to map with. The outputs
// start at 1 so that the test sees them written as 0 and not left alone.
TEST_F(OverlayPainter, EmptyRectangleMapsEveryViewPointToTheOrigin) {
  Backend before_present;
  ImGuiOverlay o(&before_present, 0, list_);
  float x = 1, y = 1;
  o.to_drawable(120, 80, OverlaySpace::view, &x, &y);
  EXPECT_EQ(0.0f, x);
  EXPECT_EQ(0.0f, y);
}

TEST_F(OverlayPainter, ArcRunsClockwiseFromTwelveOClock) {
  ImGuiOverlay o(&b_, 0, list_);
  list_->PathClear();
  // The arc's own path is what the polyline follows; read it back by
  // drawing the same arc into the path without stroking it.
  list_->PathArcTo(ImVec2(640, 360), 40, -3.14159265f / 2, 0, 0);
  const ImVec2 first = list_->_Path[0], last = list_->_Path[list_->_Path.Size - 1];
  // ImGui keeps one pending path per draw list. If the reference points stayed in it, they would
  // become part of the painter's arc.
  list_->PathClear();
  EXPECT_NEAR(640, first.x, 0.01f);
  EXPECT_NEAR(320, first.y, 0.01f);
  EXPECT_NEAR(680, last.x, 0.01f);
  EXPECT_NEAR(360, last.y, 0.01f);
  // The painter's quarter covers the same upper-right quadrant only.
  const auto v = vertices([&] { o.arc(640, 360, 40, 1, 0.0f, 0.25f, 0xffffffffu, OverlaySpace::drawable); });
  ASSERT_FALSE(v.empty());
  for (const ImVec2& p : v) {
    EXPECT_GE(p.x, 640 - 1.0f);
    EXPECT_LE(p.y, 360 + 1.0f);
  }
  float min_y = 1e9f, max_x = -1e9f;
  for (const ImVec2& p : v) {
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
  }
  EXPECT_NEAR(320, min_y, 1.0f);
  EXPECT_NEAR(680, max_x, 1.0f);
  // Points left in the path would be joined to the next shape drawn through it.
  EXPECT_TRUE(list_->_Path.empty());
}

TEST_F(OverlayPainter, TextIsMeasuredInItsSpaceAndAnchored) {
  ImGuiOverlay o(&b_, 0, list_);
  const float drawable = o.text_width("START", 40, OverlaySpace::drawable);
  ASSERT_GT(drawable, 0.0f);
  // Size 10 in view space is 40 drawable pixels, and the width comes back in view units, hence a
  // quarter of the drawable width.
  EXPECT_FLOAT_EQ(drawable / 4, o.text_width("START", 10, OverlaySpace::view));

  // The leftmost vertex stands for where the text begins. All three texts use the same anchor x,
  // so the differences between them are the shifts made by alignment.
  auto min_x = [](const std::vector<ImVec2>& v) {
    float m = 1e9f;
    for (const ImVec2& p : v) m = std::min(m, p.x);
    return m;
  };
  const float left = min_x(vertices(
      [&] { o.text(600, 100, 40, 0xffffffffu, "START", OverlayAlign::left, OverlaySpace::drawable); }));
  const float centre = min_x(vertices(
      [&] { o.text(600, 100, 40, 0xffffffffu, "START", OverlayAlign::center, OverlaySpace::drawable); }));
  const float right = min_x(vertices(
      [&] { o.text(600, 100, 40, 0xffffffffu, "START", OverlayAlign::right, OverlaySpace::drawable); }));
  // ImGui puts glyphs on whole pixels.
  EXPECT_NEAR(drawable / 2, left - centre, 1.0f);
  EXPECT_NEAR(drawable, left - right, 1.0f);
}

}  // namespace
}  // namespace korvane
