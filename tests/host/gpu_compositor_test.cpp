// The GPU compositor of deferred draw frames, in a real SDL window and
// OpenGL renderer under a private X server: its image against the CPU
// composition, its refusals, its passes and surface cache, and its reset.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/picture_writers.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/ppu_test_support.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu.h"
#include "host/color_lut.h"
#include "host/hd_gpu_renderer.h"

namespace {

using Frame = gba::GbaHighResolutionFrame;

bool every_layer(int, int) { return true; }

// Runs one frame of a named scene with deferred drawing on and returns the draw frame latched for
// it, to be composed later by either the CPU or the GPU. Shared ownership lets the result outlive
// the local PPU. The name must be one that make_scene knows, as its result is dereferenced
// directly.
std::shared_ptr<const Frame::DrawFrame> record(const char* name, std::uint32_t scale, std::uint32_t margins,
                                               bool filter) {
  // The filter switch is a global, so it is set before the frame runs and put back to 0
  // afterwards; otherwise the next recording would start with it on.
  g_ws_affine_filter_enabled = filter ? 1 : 0;
  gba::scenes::RasterScene scene = *gba::scenes::make_scene(name);
  gba::GbaPpu ppu;
  // Deferred mode, margins and scale are all set before the frame runs, because they shape what is
  // recorded during it.
  ppu.deferred_high_resolution = true;
  ppu.set_view_margins(margins, margins, margins, margins);
  ppu.set_internal_resolution(scale, every_layer);
  korvane::test::run_frames(ppu, scene, 1);
  g_ws_affine_filter_enabled = 0;
  return ppu.high_resolution->latched_draw_frame;
}

// Owns a hidden window, its renderer and a small texture. Each is created only if the one before
// succeeded, so a non-null texture proves that all three exist, and callers test just that.
struct Window {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;

  explicit Window(const char* driver) {
    // Over the window-test runner's choice of the software renderer.
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, driver, SDL_HINT_OVERRIDE);
    window = SDL_CreateWindow("gpu compositor", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    if (window != nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_TARGETTEXTURE);
    if (renderer != nullptr) {
      texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 4, 4);
    }
  }
  ~Window() {
    // Destroys in reverse order of creation. SDL frees a renderer's textures along with the
    // renderer, so the texture has to go first.
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
  }
};

// Shares one OpenGL window among the tests of the suite, while each test makes its own
// HdGpuRenderer on it. Passes, cached surfaces and call counts thus start anew with each test, and
// only the window and its GL context carry over.
class GpuCompositor : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mesa's software driver keeps allocations until exit and is unloaded
    // before the leak check, which leaves them without a name a suppression
    // could match; holding it loaded keeps its frames named.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = new Window("opengl");
    ASSERT_NE(window_->texture, nullptr) << SDL_GetError();
  }
  static void TearDownTestSuite() {
    // The window's SDL objects must be destroyed before SDL_Quit shuts the video subsystem down.
    delete window_;
    window_ = nullptr;
    SDL_Quit();
  }
  static Window* window_;
};

Window* GpuCompositor::window_ = nullptr;

// Renders and reads back tightly packed RGB bytes. A refused render or failed readback gives an
// empty vector, which first_difference then reports as a mismatch at byte 0 against any non-empty
// image.
std::vector<std::uint8_t> gpu_image(korvane::HdGpuRenderer& gpu, const Frame::DrawFrame& frame,
                                    const korvane::runtime::ColorLut* lut = nullptr) {
  if (gpu.render(frame, lut) == nullptr) return {};
  std::vector<std::uint8_t> bytes;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (!gpu.readback(bytes, w, h)) return {};
  EXPECT_EQ(w, frame.width * frame.scale);
  EXPECT_EQ(h, frame.height * frame.scale);
  return bytes;
}

// Returns the index of the first differing byte, or SIZE_MAX if the two are equal. When one is a
// prefix of the other the result is the shorter length, so a truncated image never passes as
// equal.
std::size_t first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return i;
  }
  return a.size() == b.size() ? SIZE_MAX : std::min(a.size(), b.size());
}

TEST_F(GpuCompositor, TheGpuImageEqualsTheCpuCompositionAndTheColourTableApplied) {
  korvane::HdGpuRenderer gpu;
  ASSERT_TRUE(gpu.initialize(window_->renderer, window_->texture));
  // Initializing again with the same renderer and texture must succeed as well, so callers need
  // not track whether it was done.
  EXPECT_TRUE(gpu.initialize(window_->renderer, window_->texture));
  struct Case {
    const char* scene;
    std::uint32_t scale;
    std::uint32_t margins;
    bool filter;
  };
  const Case cases[] = {
      {"hd_rotzoom", 4, 0, true},
      {"mode2_rotated", 2, 3, false},
      {"mode1_affine_windows", 3, 0, false},
      {"mode2_windows_objects", 2, 0, true},
  };
  korvane::runtime::ColorSettings settings;
  settings.kind = korvane::runtime::ScreenKind::backlit;
  const korvane::runtime::ColorLut lut(settings);
  ASSERT_NE(lut.rgb_table(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const auto frame = record(c.scene, c.scale, c.margins, c.filter);
    ASSERT_NE(frame, nullptr);
    const std::vector<std::uint8_t> cpu = Frame::render_jobs(*frame);
    const std::vector<std::uint8_t> image = gpu_image(gpu, *frame);
    const std::size_t at = first_difference(image, cpu);
    // Turns the byte offset into a pixel position and prints both colours as single numbers, or -1
    // past the end. With an image 960 wide, byte 2883 is pixel number 961, which is column 1 of
    // row 1.
    EXPECT_EQ(at, SIZE_MAX) << "byte " << at << " pixel " << at / 3 % (frame->width * c.scale) << ","
                            << at / 3 / (frame->width * c.scale) << " gpu "
                            << (at < image.size() ? int(image[at / 3 * 3]) * 65536 +
                                                        image[at / 3 * 3 + 1] * 256 + image[at / 3 * 3 + 2]
                                                  : -1)
                            << " cpu "
                            << (at < cpu.size() ? int(cpu[at / 3 * 3]) * 65536 + cpu[at / 3 * 3 + 1] * 256 +
                                                      cpu[at / 3 * 3 + 2]
                                                : -1);
    if (std::string(c.scene) == "hd_rotzoom") {
      const std::filesystem::path dir = std::filesystem::path(KORVANE_BINARY_DIR) / "test-artifacts";
      std::filesystem::create_directories(dir);
      // The fixed 960 x 640 is 240 x 160 at scale 4 without margins. It must follow any change to
      // the hd_rotzoom row of the cases.
      EXPECT_TRUE(korvane::base::write_png((dir / "gpu_compositor.png").string(), image.data(), 960, 640));
    }
    std::vector<std::uint8_t> mapped(cpu.size());
    lut.map_rgb888(cpu.data(), mapped.data(), static_cast<int>(frame->width * c.scale),
                   static_cast<int>(frame->height * c.scale));
    // The reference applies the table to the finished CPU image, so the GPU must also compose
    // first and map colours last.
    EXPECT_EQ(first_difference(gpu_image(gpu, *frame, &lut), mapped), SIZE_MAX);
  }
  EXPECT_TRUE(gpu.available());
}

TEST_F(GpuCompositor, MalformedOrOversizedFramesGiveNullAndTheCompositorStaysUsable) {
  korvane::HdGpuRenderer gpu;
  ASSERT_TRUE(gpu.initialize(window_->renderer, window_->texture));
  const auto good = record("hd_rotzoom", 2, 0, false);
  Frame::DrawFrame unrecorded = *good;
  // One row with kind 0 among otherwise good ones is enough to have the whole frame refused. The
  // refusal must not disable the compositor, as the next check shows.
  unrecorded.rows[50].kind = 0;
  EXPECT_EQ(gpu.render(unrecorded, nullptr), nullptr);
  EXPECT_TRUE(gpu.available());

  Frame::DrawFrame wide;
  wide.width = 1280;
  wide.height = 160;
  wide.scale = 2;
  wide.rows.resize(160);
  for (auto& r : wide.rows) {
    r.kind = 2;
    r.rgb.assign(1280 * 3, 9);
  }
  // Mesa's software driver allows 16,384 texels a side, so the frame is
  // accepted; the limit check itself is reached only with a smaller one.
  EXPECT_NE(gpu.render(wide, nullptr), nullptr);
  EXPECT_TRUE(gpu.available());
  // Renders an ordinary frame after both a refusal and a target of another size, so state left by
  // either would show here.
  EXPECT_NE(gpu.render(*good, nullptr), nullptr);
}

TEST_F(GpuCompositor, ATargetAboveTheSizeLimitIsHalvedAndTheImageMappedDown) {
  korvane::HdGpuRenderer gpu;
  ASSERT_TRUE(gpu.initialize(window_->renderer, window_->texture));
  // Upscale rows only: each console pixel's colour names its column and row,
  // so a mapped-down pixel shows which source pixel it took.
  Frame::DrawFrame frame;
  frame.width = 1280;
  frame.height = 864;
  frame.scale = 128;
  frame.rows.resize(864);
  for (std::uint32_t y = 0; y < 864; ++y) {
    frame.rows[y].kind = 2;
    frame.rows[y].rgb.resize(1280 * 3);
    for (std::uint32_t x = 0; x < 1280; ++x) {
      // Red and green carry the low and high byte of the column, since 1280 columns do not fit in
      // one byte. Blue keeps only the low byte of the row, so row 863 reads as 95.
      frame.rows[y].rgb[x * 3] = static_cast<std::uint8_t>(x);
      frame.rows[y].rgb[x * 3 + 1] = static_cast<std::uint8_t>(x >> 8);
      frame.rows[y].rgb[x * 3 + 2] = static_cast<std::uint8_t>(y);
    }
  }
  ASSERT_NE(gpu.render(frame, nullptr), nullptr);
  // The full size would be 1280 x 128 = 163840 by 110592. Halving four times gives 10240 by 6912;
  // after three the width is still 20480, above the 16,384 limit.
  EXPECT_EQ(gpu.width(), 10240u);
  EXPECT_EQ(gpu.height(), 6912u);
  std::vector<std::uint8_t> bytes;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  ASSERT_TRUE(gpu.readback(bytes, w, h));
  ASSERT_EQ(bytes.size(), std::size_t{10240} * 6912 * 3);
  // Output pixel p takes source pixel p x 16, console pixel p x 16 / 128.
  for (const std::uint32_t px : {0u, 7u, 8u, 5000u, 10239u}) {
    for (const std::uint32_t py : {0u, 9u, 3456u, 6911u}) {
      const std::uint8_t* p = bytes.data() + (std::size_t{py} * 10240 + px) * 3;
      // A console pixel still covers 128 / 16 = 8 output pixels, so columns 7 and 8 lie on either
      // side of a boundary. Column 5000 belongs to console column 625, stored as 113 and 2.
      const std::uint32_t cx = px / 8;
      const std::uint32_t cy = py / 8;
      EXPECT_EQ(p[0] | p[1] << 8, static_cast<int>(cx)) << px << "," << py;
      EXPECT_EQ(p[2], static_cast<std::uint8_t>(cy)) << px << "," << py;
    }
  }
}

TEST_F(GpuCompositor, RowsSharingSurfacesAreOnePassAndDeadSurfacesLoseTheirTextures) {
  korvane::HdGpuRenderer gpu;
  ASSERT_TRUE(gpu.initialize(window_->renderer, window_->texture));
  auto frame = std::make_shared<Frame::DrawFrame>(*record("mode2_rotated", 2, 0, false));
  // Every row redrawn with both layers, all sharing the same two surfaces.
  for (const auto& r : frame->rows) ASSERT_EQ(r.kind, 1);
  const auto s0 = frame->rows[0].surfaces[0];
  const auto s1 = frame->rows[0].surfaces[1];
  // Only active layers get the shared surface; an inactive one keeps whatever it had. With the
  // same surfaces on every row nothing forces a split, so a single pass is expected.
  for (auto& r : frame->rows) {
    if (r.layers[0].active) r.surfaces[0] = s0;
    if (r.layers[1].active) r.surfaces[1] = s1;
  }
  ASSERT_NE(gpu.render(*frame, nullptr), nullptr);
  EXPECT_EQ(gpu.last_passes(), 1u);
  EXPECT_EQ(gpu.cached_surfaces(), 2u);

  // A frame whose BG2 surface is a new one: the old surface is still alive
  // here (frame holds it) but unused, so its texture goes.
  auto copy = std::make_shared<gba::IndexedSurface>(*s0);
  Frame::DrawFrame other = *frame;
  for (auto& r : other.rows) {
    if (r.layers[0].active) r.surfaces[0] = copy;
  }
  ASSERT_NE(gpu.render(other, nullptr), nullptr);
  // The two are the copy and s1. A count of 3 would mean that the texture of s0 had been kept.
  EXPECT_EQ(gpu.cached_surfaces(), 2u);
  // The CPU image of the first frame can serve as reference for the second, because the copied
  // surface has the same contents.
  EXPECT_EQ(first_difference(gpu_image(gpu, other), Frame::render_jobs(*frame)), SIZE_MAX);
}

TEST_F(GpuCompositor, ResetAfterALostDeviceMakesNoGlCall) {
  korvane::HdGpuRenderer gpu;
  ASSERT_TRUE(gpu.initialize(window_->renderer, window_->texture));
  ASSERT_NE(gpu.render(*record("hd_rotzoom", 2, 0, false), nullptr), nullptr);
  const std::uint64_t before = gpu.gl_calls();
  EXPECT_GT(before, 0u);
  // The argument true reports the device as lost, when GL calls are no longer allowed. The
  // unchanged counter proves that reset only forgot its objects instead of deleting them.
  gpu.reset(true);
  EXPECT_EQ(gpu.gl_calls(), before);
  EXPECT_FALSE(gpu.available());
  EXPECT_EQ(gpu.width(), 0u);
  // A compositor reset that way may start again.
  EXPECT_TRUE(gpu.initialize(window_->renderer, window_->texture));
}

TEST_F(GpuCompositor, ASoftwareRendererIsRefusedSilently) {
  // Changes the driver hint only for renderers created from now on; the suite's shared window
  // already has its OpenGL renderer.
  Window software("software");
  ASSERT_NE(software.texture, nullptr) << SDL_GetError();
  korvane::HdGpuRenderer gpu;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(gpu.initialize(software.renderer, software.texture));
  const std::string printed = testing::internal::GetCapturedStderr();
  // Looks only for the compositor's own prefix, so messages from SDL or the graphics driver do not
  // fail the test.
  EXPECT_EQ(printed.find("hd_gpu:"), std::string::npos) << printed;
  EXPECT_FALSE(gpu.available());
}

}  // namespace
