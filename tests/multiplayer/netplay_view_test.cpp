// The views of a netplay match and the presentation that draws the local
// console's picture: the view names, the game's authorization and the
// widths; then a source video unit fed synthetic scenes line by line, with a
// presentation attached as its observer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_scenes.h"
#include "multiplayer/multiplayer_view.h"

namespace korvane {
namespace {

using View = GbaNetplayView;

const char* const kNotAuthorized = "this game does not authorize that netplay view";
const char* const kTooWide = "this game does not authorize a netplay view that wide";
const char* const kRange = "netplay view policy maximum width is out of range";

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

GbaNetplayViewPolicy policy(std::uint8_t wide, std::uint8_t adaptive, std::uint32_t max_width) {
  GbaNetplayViewPolicy p;
  p.wide = wide;
  p.adaptive = adaptive;
  p.max_width = max_width;
  return p;
}

TEST(NetplayView, NamesAreReadExactlyAsWritten) {
  const std::pair<const char*, View> names[] = {{"native", View::native},
                                                {"16:9", View::wide_16_9},
                                                {"21:9", View::wide_21_9},
                                                {"32:9", View::wide_32_9},
                                                {"adaptive", View::adaptive}};
  for (const auto& [text, view] : names) EXPECT_EQ(parse_gba_netplay_view(text), view) << text;
  for (const char* text : {"Native", "16:10", "", " native", "adaptive ", "4"}) {
    EXPECT_EQ(error_of([&] { parse_gba_netplay_view(text); }),
              "netplay view must be native, 16:9, 21:9, 32:9 or adaptive")
        << '"' << text << '"';
  }
}

TEST(NetplayView, PolicyDecidesWhichViewsAreAvailableAndWhichAreRefused) {
  struct Case {
    const char* name;
    GbaNetplayViewPolicy policy;
    std::vector<View> available;
    // The validation's text for native, 16:9, 21:9, 32:9 and adaptive; empty
    // where the view is allowed.
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"default",
       GbaNetplayViewPolicy{},
       {View::native},
       {"", kNotAuthorized, kNotAuthorized, kNotAuthorized, kNotAuthorized}},
      {"wide up to 300",
       policy(1, 0, 300),
       {View::native, View::wide_16_9},
       {"", "", kTooWide, kTooWide, kNotAuthorized}},
      {"wide up to 569",
       policy(1, 0, 569),
       {View::native, View::wide_16_9, View::wide_21_9, View::wide_32_9},
       {"", "", "", "", kNotAuthorized}},
      {"wide and adaptive up to 1280",
       policy(1, 1, 1280),
       {View::native, View::wide_16_9, View::wide_21_9, View::wide_32_9, View::adaptive},
       {"", "", "", "", ""}},
      {"adaptive without wide",
       policy(0, 1, 1280),
       {View::native},
       {"", kNotAuthorized, kNotAuthorized, kNotAuthorized, kNotAuthorized}},
      {"wider than any picture",
       policy(1, 1, 2000),
       {View::native, View::wide_16_9, View::wide_21_9, View::wide_32_9, View::adaptive},
       {kRange, kRange, kRange, kRange, kRange}},
      {"narrower than the console",
       policy(1, 1, 200),
       {View::native, View::adaptive},
       {kRange, kRange, kRange, kRange, kRange}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gba_netplay_available_views(c.policy), c.available);
    for (std::uint32_t v = 0; v < 5; ++v) {
      EXPECT_EQ(error_of([&] { validate_gba_netplay_view(static_cast<View>(v), c.policy); }), c.errors[v])
          << "view " << v;
    }
    EXPECT_EQ(error_of([&] { validate_gba_netplay_view(static_cast<View>(5), c.policy); }), kNotAuthorized);
  }
}

TEST(NetplayView, WidthsAreFixedOrFollowTheWindowWithinTheCap) {
  struct Case {
    View view;
    std::int32_t window_width, window_height;
    std::uint32_t max_width;
    std::uint32_t width;
  };
  const std::int32_t huge = std::numeric_limits<std::int32_t>::max();
  const Case cases[] = {
      {View::native, 3840, 1080, 1280, 240},   {View::wide_16_9, 0, 0, 240, 284},
      {View::wide_21_9, 100, 100, 1280, 373},  {View::wide_32_9, 1920, 1080, 300, 569},
      {View::adaptive, 1920, 1080, 1280, 284}, {View::adaptive, 3840, 1080, 1280, 569},
      {View::adaptive, 1000, 1080, 1280, 240}, {View::adaptive, 0, 0, 1280, 284},
      {View::adaptive, 1920, -1, 1280, 284},   {View::adaptive, 0, 0, 250, 250},
      {View::adaptive, 3840, 1080, 300, 300},  {View::adaptive, 3840, 1080, 2000, 569},
      {View::adaptive, 3840, 1080, 100, 240},  {View::adaptive, huge, 1, 1280, 1280},
      {View::adaptive, huge, huge, 1280, 240}, {View::adaptive, 1921, 1080, 1280, 285},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gba_netplay_view_width(c.view, c.window_width, c.window_height, c.max_width), c.width)
        << static_cast<std::uint32_t>(c.view) << ' ' << c.window_width << 'x' << c.window_height << " max "
        << c.max_width;
  }
  EXPECT_EQ(error_of([] { gba_netplay_view_width(static_cast<View>(5), 1920, 1080, 1280); }),
            "invalid netplay view");
}

// A console's video unit with a scene's memories, its I/O as the whole
// register file, feeding a presentation through its observer slot.
class SourceConsole {
 public:
  explicit SourceConsole(const char* scene_name) : scene_(*gba::scenes::make_scene(scene_name)), io_(1024) {
    std::copy(scene_.io.begin(), scene_.io.end(), io_.begin());
  }

  gba::GbaPpu& ppu() { return *ppu_; }

  void line(unsigned n) {
    ppu_->render_scanline(n, scene_.dispcnt, io_.data(), scene_.vram.data(), scene_.oam.data(),
                          scene_.palette.data());
  }
  // Lines 0 to 159 and the V-blank latch; before line `write_line` the
  // guest moves BG2's reference point, which the console takes up at the
  // next line.
  void frame(unsigned write_line = 160) {
    for (unsigned n = 0; n < 160; ++n) {
      if (n == write_line) {
        const std::uint32_t x = 37u << 8;
        std::memcpy(io_.data() + 0x28, &x, sizeof x);
        ppu_->note_affine_reference_write(2, false);
      }
      line(n);
    }
    ppu_->mark_framebuffer_latched();
  }

 private:
  std::unique_ptr<gba::GbaPpu> ppu_ = std::make_unique<gba::GbaPpu>();
  gba::scenes::RasterScene scene_;
  std::vector<std::uint8_t> io_;
};

// Detaches the presentation before either goes away.
struct Attach {
  Attach(SourceConsole& console, GbaNetplayPresentation& presentation) : ppu(console.ppu()) {
    ppu.observer = &presentation;
  }
  ~Attach() { ppu.observer = nullptr; }
  gba::GbaPpu& ppu;
};

std::vector<std::uint8_t> bytes(const std::uint8_t* p, std::size_t n) { return {p, p + n}; }

// The calls the game's hooks saw, each with a widescreen value as the hook
// found it, proving which set was applied.
struct HookLog {
  std::vector<std::string> calls;
};
HookLog* g_log = nullptr;

// A game that widens its picture: the margins hook turns the object clip on,
// the frame-start hook notes the frame's geometry, the values it finds and
// sets the pillarbox, the end hook clears the clip again.
GbaNetplayViewPolicy recording_policy(bool throwing_frame_start = false) {
  GbaNetplayViewPolicy p = policy(1, 1, 1280);
  p.margins_hook = [](int left) {
    g_log->calls.push_back("margins " + std::to_string(left) +
                           " clip=" + std::to_string(g_ws_obj_native_clip));
    g_ws_obj_native_clip = 1;
  };
  p.frame_start_hook = [throwing_frame_start](const ExtendedViewFrameInfo* info) {
    g_log->calls.push_back(
        "start frame=" + std::to_string(info->frame) + " width=" + std::to_string(info->view_width) +
        " left=" + std::to_string(info->left) + " right=" + std::to_string(info->right) +
        " height=" + std::to_string(info->view_height) + " io=" + std::to_string(info->io_size) +
        " epoch=" + std::to_string(info->state_epoch) + " clip=" + std::to_string(g_ws_obj_native_clip) +
        " pillarbox=" + std::to_string(g_ws_pillarbox) + " filter=" +
        std::to_string(g_ws_affine_filter_enabled) + " view_left=" + std::to_string(g_ws_native_view_left) +
        " active=" + std::to_string(g_ws_active) + " ui=" + (g_ws_ui_pixel_provider ? "1" : "0"));
    g_ws_pillarbox = 1;
    if (throwing_frame_start) throw std::runtime_error("hook failed");
  };
  p.end_hook = [] {
    g_log->calls.push_back("end clip=" + std::to_string(g_ws_obj_native_clip));
    g_ws_obj_native_clip = 0;
  };
  return p;
}

int some_tilemap(int, int, int, std::uint16_t*) { return 0; }
int some_ui_pixel(int, int, std::uint16_t*) { return 0; }
bool every_affine_layer(int layer, int) { return layer == 2 || layer == 3; }

// The process's widescreen values a run might have: none of them may reach
// the presentation's picture, and nothing the game's hooks set there may
// come back.
gba::WsHookState distinctive_process_values() {
  gba::WsHookState s;
  s.view_width = 333;
  s.extra_left = 40;
  s.extra_right = 53;
  s.extra = 53;
  s.active = 1;
  s.native_view_left = 12;
  s.ui_pixel_provider = some_ui_pixel;
  s.run.pillarbox = 3;
  s.run.obj_native_clip = 7;
  s.run.tilemap_provider = some_tilemap;
  s.run.bg_x_provider_layers = 2;
  s.run.affine_filter_enabled = 0;
  return s;
}

void expect_same_hooks(const gba::WsHookState& a, const gba::WsHookState& b, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.view_width, b.view_width);
  EXPECT_EQ(a.extra_left, b.extra_left);
  EXPECT_EQ(a.extra_right, b.extra_right);
  EXPECT_EQ(a.extra, b.extra);
  EXPECT_EQ(a.active, b.active);
  EXPECT_EQ(a.native_view_left, b.native_view_left);
  EXPECT_EQ(a.window_x_provider, b.window_x_provider);
  EXPECT_EQ(a.obj_attr_y_provider, b.obj_attr_y_provider);
  EXPECT_EQ(a.ui_pixel_provider, b.ui_pixel_provider);
  const gba::WsRunHooks &x = a.run, &y = b.run;
  EXPECT_EQ(x.pillarbox, y.pillarbox);
  EXPECT_EQ(x.pillarbox_left, y.pillarbox_left);
  EXPECT_EQ(x.pillarbox_right, y.pillarbox_right);
  EXPECT_EQ(x.authored_margin_layers, y.authored_margin_layers);
  EXPECT_EQ(x.affine_filter_enabled, y.affine_filter_enabled);
  EXPECT_EQ(x.affine_filter_provider, y.affine_filter_provider);
  EXPECT_EQ(x.tilemap_provider, y.tilemap_provider);
  EXPECT_EQ(x.bg_xy_provider, y.bg_xy_provider);
  EXPECT_EQ(x.bg_xy_provider_layers, y.bg_xy_provider_layers);
  EXPECT_EQ(x.bg_x_provider, y.bg_x_provider);
  EXPECT_EQ(x.bg_x_provider_layers, y.bg_x_provider_layers);
  EXPECT_EQ(x.obj_window_x_provider, y.obj_window_x_provider);
  EXPECT_EQ(x.obj_attr_x_provider, y.obj_attr_x_provider);
  EXPECT_EQ(x.obj_x_provider, y.obj_x_provider);
  EXPECT_EQ(x.obj_x_period_provider, y.obj_x_period_provider);
  EXPECT_EQ(x.obj_native_clip, y.obj_native_clip);
  EXPECT_EQ(x.obj_margin_provider, y.obj_margin_provider);
}

class NetplayPresentation : public ::testing::Test {
 protected:
  void SetUp() override {
    gba::g_ws_hooks = gba::WsHookState{};
    g_log = &log_;
  }
  void TearDown() override {
    gba::g_ws_hooks = gba::WsHookState{};
    g_log = nullptr;
  }
  HookLog log_;
};

TEST_F(NetplayPresentation, NativePictureIsTheSourceUnitsOwnByteForByte) {
  for (const char* scene : {"mode3_bitmap", "mode0_layers", "mode1_affine_windows", "mode2_rotated"}) {
    SCOPED_TRACE(scene);
    SourceConsole console(scene);
    GbaNetplayPresentation presentation(GbaNetplayViewPolicy{}, false, 1);
    Attach attach(console, presentation);
    EXPECT_EQ(presentation.pixels(), nullptr);
    // The second frame moves BG2 halfway down: the presentation draws with
    // the console's own reference points, not with a copy of its own.
    for (unsigned f = 0; f < 2; ++f) {
      console.frame(f == 0 ? 160 : 80);
      ASSERT_NE(presentation.pixels(), nullptr);
      EXPECT_EQ(presentation.width(), 240u);
      EXPECT_EQ(presentation.height(), 160u);
      EXPECT_EQ(presentation.logical_width(), 240u);
      EXPECT_EQ(bytes(presentation.pixels(), gba::GbaPpu::kConsoleImageBytes),
                bytes(console.ppu().latched_framebuffer(), gba::GbaPpu::kConsoleImageBytes))
          << "frame " << f;
    }
  }
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(NetplayPresentation, RequestedWidthTakesEffectAtTheNextFrameStart) {
  SourceConsole console("mode3_bitmap");
  SourceConsole reference("mode3_bitmap");
  reference.frame();
  GbaNetplayPresentation presentation(recording_policy(), true, 1);
  Attach attach(console, presentation);
  console.ppu().frames = 41;

  console.line(0);
  presentation.request_width(285);
  for (unsigned n = 1; n < 160; ++n) console.line(n);
  console.ppu().mark_framebuffer_latched();
  EXPECT_EQ(presentation.logical_width(), 240u);
  EXPECT_TRUE(log_.calls.empty());

  console.line(0);
  EXPECT_EQ(presentation.logical_width(), 240u) << "the frame in progress is not the shown one";
  for (unsigned n = 1; n < 160; ++n) console.line(n);
  console.ppu().mark_framebuffer_latched();
  EXPECT_EQ(presentation.logical_width(), 285u);
  EXPECT_EQ(presentation.width(), 285u);
  EXPECT_EQ(presentation.height(), 160u);
  ASSERT_EQ(log_.calls.size(), 2u);
  EXPECT_EQ(log_.calls[0], "margins 22 clip=0");
  EXPECT_EQ(
      log_.calls[1],
      "start frame=41 width=285 left=22 right=23 height=160 io=1024 epoch=1 clip=1 pillarbox=0 filter=1 "
      "view_left=-1 active=0 ui=0");

  // The console area sits 22 columns in and shows what the console shows.
  ASSERT_NE(presentation.pixels(), nullptr);
  for (unsigned y = 0; y < 160; ++y) {
    const std::uint8_t* row = presentation.pixels() + (std::size_t{y} * 285 + 22) * 3;
    ASSERT_EQ(bytes(row, 240 * 3),
              bytes(reference.ppu().latched_framebuffer() + std::size_t{y} * 240 * 3, 240 * 3))
        << "line " << y;
  }

  // Later frames go on hearing of every frame start, with the values the
  // hooks left in the private set.
  console.frame();
  ASSERT_EQ(log_.calls.size(), 3u);
  EXPECT_NE(log_.calls[2].find("clip=1 pillarbox=1"), std::string::npos) << log_.calls[2];
}

TEST_F(NetplayPresentation, WidthsOutsideThePolicyAreRefused) {
  struct Case {
    GbaNetplayViewPolicy policy;
    std::uint32_t width;
    bool accepted;
  };
  const Case cases[] = {
      {GbaNetplayViewPolicy{}, 240, true}, {GbaNetplayViewPolicy{}, 284, false},
      {policy(1, 0, 300), 300, true},      {policy(1, 0, 300), 301, false},
      {policy(1, 0, 300), 239, false},     {policy(1, 0, 2000), 1280, true},
      {policy(1, 0, 2000), 1281, false},   {policy(1, 0, 100), 240, true},
      {policy(1, 0, 100), 241, false},
  };
  for (const Case& c : cases) {
    GbaNetplayPresentation presentation(c.policy, false, 1);
    EXPECT_EQ(error_of([&] { presentation.request_width(c.width); }),
              c.accepted ? "" : "unsupported netplay presentation width")
        << c.width << " of " << c.policy.max_width;
  }
}

TEST_F(NetplayPresentation, FrameMissingALineIsNotLatched) {
  SourceConsole console("mode0_layers");
  GbaNetplayPresentation presentation(GbaNetplayViewPolicy{}, false, 1);
  Attach attach(console, presentation);
  console.line(0);
  console.line(1);
  console.line(3);
  console.ppu().mark_framebuffer_latched();
  EXPECT_EQ(presentation.pixels(), nullptr);

  // A line 0 always starts the frame over.
  console.line(0);
  console.line(1);
  console.frame();
  EXPECT_NE(presentation.pixels(), nullptr);
}

TEST_F(NetplayPresentation, RestoreHidesThePictureAndRestartsTheWidenedOne) {
  SourceConsole console("mode0_layers");
  {
    GbaNetplayPresentation presentation(recording_policy(), false, 1);
    Attach attach(console, presentation);
    presentation.request_width(284);
    console.frame();
    ASSERT_NE(presentation.pixels(), nullptr);

    for (unsigned n = 0; n < 80; ++n) console.line(n);
    presentation.restored();
    EXPECT_EQ(presentation.pixels(), nullptr);
    // The rest of the interrupted frame is not shown either.
    for (unsigned n = 80; n < 160; ++n) console.line(n);
    console.ppu().mark_framebuffer_latched();
    EXPECT_EQ(presentation.pixels(), nullptr);

    log_.calls.clear();
    console.frame();
    ASSERT_NE(presentation.pixels(), nullptr);
    EXPECT_EQ(presentation.logical_width(), 284u);
    ASSERT_EQ(log_.calls.size(), 3u);
    EXPECT_EQ(log_.calls[0], "end clip=1");
    EXPECT_EQ(log_.calls[1], "margins 22 clip=0");
    EXPECT_NE(log_.calls[2].find("epoch=2"), std::string::npos) << log_.calls[2];

    // Back at 240 the hooks stay active until the picture ends.
    presentation.request_width(240);
    log_.calls.clear();
    console.frame();
    EXPECT_EQ(presentation.logical_width(), 240u);
    ASSERT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(log_.calls[0].rfind("start", 0), 0u);
    log_.calls.clear();
  }
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0], "end clip=1");
}

TEST_F(NetplayPresentation, ProcessWidescreenValuesAreTheSameAfterEveryLine) {
  for (bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "throwing frame-start hook" : "recording hooks");
    log_.calls.clear();
    gba::g_ws_hooks = distinctive_process_values();
    SourceConsole console("mode3_bitmap");
    auto presentation = std::make_unique<GbaNetplayPresentation>(recording_policy(throwing), true, 1);
    expect_same_hooks(gba::g_ws_hooks, distinctive_process_values(), "after construction");
    // The flag and the interface pixel provider are the process's own and
    // reach the hooks as they stand at each line.
    g_ws_active = 2;
    g_ws_ui_pixel_provider = nullptr;
    const gba::WsHookState process = gba::g_ws_hooks;
    presentation->request_width(569);
    console.ppu().observer = presentation.get();
    for (int f = 0; f < 2; ++f) {
      for (unsigned n = 0; n < 160; ++n) {
        if (throwing && n == 0) {
          EXPECT_THROW(console.line(n), std::runtime_error);
        } else {
          console.line(n);
        }
        expect_same_hooks(gba::g_ws_hooks, process,
                          "frame " + std::to_string(f) + " line " + std::to_string(n));
        if (HasFailure()) return;
      }
      console.ppu().mark_framebuffer_latched();
    }
    console.ppu().observer = nullptr;
    if (throwing) {
      // Lines after a failed frame start belong to no frame.
      EXPECT_EQ(presentation->pixels(), nullptr);
      ASSERT_EQ(log_.calls.size(), 3u);
      // The failed hook's own change stays in the private set.
      EXPECT_NE(log_.calls[2].find("pillarbox=1"), std::string::npos) << log_.calls[2];
    }
    // The process's values never reached the hooks.
    ASSERT_FALSE(log_.calls.empty());
    EXPECT_NE(log_.calls.back().find("filter=1 view_left=-1 active=2 ui=0"), std::string::npos)
        << log_.calls.back();
    presentation.reset();
    expect_same_hooks(gba::g_ws_hooks, process, "after destruction");
  }
}

TEST_F(NetplayPresentation, HigherResolutionNeedsTheGamesLayerPredicate) {
  EXPECT_EQ(error_of([] { GbaNetplayPresentation p(GbaNetplayViewPolicy{}, false, 2); }),
            "game does not support higher internal resolution");
  EXPECT_NE(error_of([] { GbaNetplayPresentation p(GbaNetplayViewPolicy{}, false, 0); }), "");
  GbaNetplayViewPolicy allowed = policy(1, 0, 576);
  allowed.layer_predicate = every_affine_layer;
  EXPECT_NE(error_of([&] { GbaNetplayPresentation p(allowed, false, 129); }), "");

  SourceConsole console("hd_rotzoom");
  GbaNetplayPresentation presentation(allowed, false, 2);
  Attach attach(console, presentation);
  presentation.request_width(284);
  console.frame();
  ASSERT_NE(presentation.pixels(), nullptr);
  EXPECT_EQ(presentation.width(), 284u * 2);
  EXPECT_EQ(presentation.height(), 320u);
  EXPECT_EQ(presentation.logical_width(), 284u);

  presentation.restored();
  EXPECT_EQ(presentation.pixels(), nullptr);
  console.frame();
  ASSERT_NE(presentation.pixels(), nullptr);
  EXPECT_EQ(presentation.width(), 568u);
}

}  // namespace
}  // namespace korvane
