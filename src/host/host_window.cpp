// The host window: opening and closing, presentation, and the presentation
// setters and accessors.
#include "host/host_window.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/picture_writers.h"
#include "host/host_chrome.h"
#include "host/host_input_internal.h"
#include "host/host_settings.h"
#include "host/host_window_backend.h"
#include "host/imgui_compat.h"
#include "host/runtime_ui_imgui.h"
#include "host/touch_input.h"
#include "host/veltra_runtime_ui.h"
#include "platform/env_switch.h"
#include "platform/platform.h"

namespace korvane {

HostWindow* g_haptic_window = nullptr;
std::atomic<bool> g_settings_menu_requested{false};

void host_haptic_pulse(int duration_ms, float strength) {
  if (g_haptic_window != nullptr && g_haptic_window->is_open())
    g_haptic_window->haptic_pulse(duration_ms, strength);
}

void host_request_settings_menu() { g_settings_menu_requested.exchange(true); }

namespace {

constexpr float kDefaultPxPerMm = 96.0f / 25.4f;

const char* scaler_name(const HostWindow::Backend& b) {
  if (b.sharp) return "sharp";
  return b.linear ? "linear" : "nearest";
}

// The renderer's maximum texture size, or the one a test put in its place.
void max_texture_size(const HostWindow::Backend& b, int* w, int* h) {
  *w = 0;
  *h = 0;
  if (b.test_max_texture_width > 0 || b.test_max_texture_height > 0) {
    *w = b.test_max_texture_width;
    *h = b.test_max_texture_height;
    return;
  }
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(b.renderer, &info) == 0) {
    *w = info.max_texture_width;
    *h = info.max_texture_height;
  }
}

// Half a texture side, never below 1.
int halve(int side) { return side <= 3 ? 1 : side / 2; }

void apply_upload_scale_mode(HostWindow::Backend& b) {
  if (b.texture == nullptr) return;
  SDL_SetTextureScaleMode(b.texture,
                          b.linear && !b.integer_scale ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
}

// A streaming texture in the upload format, with no blending and the upload
// scale mode; null (SDL's error set) when it cannot be made.
SDL_Texture* create_upload_texture(HostWindow::Backend& b, uint32_t format, int w, int h) {
  if (b.test_texture_creation_fails) {
    SDL_SetError("texture creation disabled for this test");
    return nullptr;
  }
  SDL_Texture* texture = SDL_CreateTexture(b.renderer, format, SDL_TEXTUREACCESS_STREAMING, w, h);
  if (texture == nullptr) return nullptr;
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
  SDL_SetTextureScaleMode(texture, b.linear && !b.integer_scale ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  return texture;
}

void replace_upload_texture(HostWindow::Backend& b, SDL_Texture* texture, int w, int h) {
  if (b.texture != nullptr) SDL_DestroyTexture(b.texture);
  b.texture = texture;
  b.texture_width = w;
  b.texture_height = h;
}

void destroy_sharp_target(HostWindow::Backend& b) {
  if (b.sharp_target != nullptr) SDL_DestroyTexture(b.sharp_target);
  b.sharp_target = nullptr;
  b.sharp_width = 0;
  b.sharp_height = 0;
}

// Whether the renderer keeps its own logical size: only for the native
// 240 x 160 surface in a fixed view without integer scaling, where SDL's
// letterbox matches the native float fit of the layout.
bool uses_logical_size(const HostWindow::Backend& b) {
  return !b.non_native && !b.resize_driven && !b.integer_scale;
}

// Resizable when the surface or the view asks for it, else as `open` was told.
void update_resizable(HostWindow::Backend& b) {
  const bool on = b.non_native || b.resize_driven || b.resizable;
  SDL_SetWindowResizable(b.window, on ? SDL_TRUE : SDL_FALSE);
}

// Switches the logical size, viewport and scale off for drawing in drawable
// pixels, and puts them back as they were when it goes out of scope.
class DrawablePixels {
 public:
  explicit DrawablePixels(SDL_Renderer* r) : r_(r) {
    SDL_RenderGetLogicalSize(r_, &lw_, &lh_);
    SDL_RenderGetScale(r_, &sx_, &sy_);
    SDL_RenderGetViewport(r_, &viewport_);
    SDL_RenderSetLogicalSize(r_, 0, 0);
    SDL_RenderSetScale(r_, 1.0f, 1.0f);
    SDL_RenderSetViewport(r_, nullptr);
  }
  DrawablePixels(const DrawablePixels&) = delete;
  DrawablePixels& operator=(const DrawablePixels&) = delete;
  ~DrawablePixels() {
    if (lw_ > 0 && lh_ > 0) {
      SDL_RenderSetLogicalSize(r_, lw_, lh_);
    } else {
      SDL_RenderSetScale(r_, sx_, sy_);
      SDL_RenderSetViewport(r_, &viewport_);
    }
  }

 private:
  SDL_Renderer* r_;
  int lw_ = 0, lh_ = 0;
  float sx_ = 1.0f, sy_ = 1.0f;
  SDL_Rect viewport_{};
};

// The table used to pack pixels when the window has none of its own.
const runtime::ColorLut& identity_lut() {
  static const runtime::ColorLut lut(runtime::ColorSettings{});
  return lut;
}

// The forced drawable size, read once per process.
std::optional<std::pair<int, int>> forced_drawable() {
  static env::Cached<std::optional<std::pair<int, int>>> cached([] {
    std::optional<std::pair<int, int>> out;
    const char* v = env::raw("KORVANE_FORCE_DRAWABLE");
    int w = 0, h = 0;
    if (v != nullptr && std::sscanf(v, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) out = std::make_pair(w, h);
    return out;
  });
  return cached.get();
}

// The drawable size the layout is computed for: the window size for a
// resize-driven view, else the renderer's output size.
void layout_drawable(const HostWindow::Backend& b, int* w, int* h) {
  SDL_GetWindowSize(b.window, w, h);
  if (b.resize_driven) return;
  int ow = 0, oh = 0;
  if (SDL_GetRendererOutputSize(b.renderer, &ow, &oh) == 0 && ow > 0 && oh > 0) {
    *w = ow;
    *h = oh;
  }
}

void print_display_mode(const HostWindow::Backend& b, const char* what) {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(b.window);
  if (display >= 0 && SDL_GetWindowDisplayMode(b.window, &mode) == 0) {
    std::fprintf(stderr, "host_window: %s display=%d mode=%dx%d@%dHz\n", what, display, mode.w, mode.h,
                 mode.refresh_rate);
  }
}

// Step 2 of presenting: the texture for a (w, h) frame, halved while the
// renderer cannot hold it or cannot create it.
void size_texture(HostWindow::Backend& b, uint32_t w, uint32_t h) {
  int tw = static_cast<int>(w), th = static_cast<int>(h);
  int max_w = 0, max_h = 0;
  max_texture_size(b, &max_w, &max_h);
  while ((max_w > 0 && tw > max_w) || (max_h > 0 && th > max_h)) {
    tw = halve(tw);
    th = halve(th);
  }
  if (b.texture == nullptr || tw != b.texture_width || th != b.texture_height) {
    SDL_Texture* texture = nullptr;
    for (;;) {
      texture = create_upload_texture(b, b.upload_format, tw, th);
      if (texture != nullptr) break;
      if (tw == 1 && th == 1) throw std::runtime_error("cannot allocate presentation texture");
      tw = halve(tw);
      th = halve(th);
    }
    replace_upload_texture(b, texture, tw, th);
    destroy_sharp_target(b);
  }
  b.frame_width = w;
  b.frame_height = h;
  std::fprintf(stderr, "host_window: render surface logical=%dx%d internal=%ux%u upload=%dx%d\n",
               b.surface_width, b.surface_height, w, h, tw, th);
}

// Steps 3 and 5: point-sampled when the texture is smaller than the frame,
// then mapped through the colour table into the upload texture.
void upload_frame(HostWindow::Backend& b, const uint8_t* rgb, uint32_t w, uint32_t h) {
  const int tw = b.texture_width, th = b.texture_height;
  const uint8_t* src = rgb;
  if (static_cast<uint32_t>(tw) < w || static_cast<uint32_t>(th) < h) {
    b.downsampled.resize(static_cast<size_t>(tw) * th * 3);
    for (int y = 0; y < th; ++y) {
      const uint8_t* row = rgb + static_cast<size_t>((static_cast<uint64_t>(y) * h) / th) * w * 3;
      uint8_t* out = b.downsampled.data() + static_cast<size_t>(y) * tw * 3;
      for (int x = 0; x < tw; ++x) {
        const uint8_t* p = row + static_cast<size_t>((static_cast<uint64_t>(x) * w) / tw) * 3;
        out[x * 3 + 0] = p[0];
        out[x * 3 + 1] = p[1];
        out[x * 3 + 2] = p[2];
      }
    }
    src = b.downsampled.data();
  }
  if (b.upload_format == SDL_PIXELFORMAT_RGB24) {
    if (b.lut && !b.lut->identity()) {
      b.mapped.resize(static_cast<size_t>(tw) * th * 3);
      b.lut->map_rgb888(src, b.mapped.data(), tw, th);
      src = b.mapped.data();
    }
    SDL_UpdateTexture(b.texture, nullptr, src, tw * 3);
    return;
  }
  b.packed.resize(static_cast<size_t>(tw) * th);
  const runtime::ColorLut& lut = b.lut ? *b.lut : identity_lut();
  lut.map_packed8888(src, b.packed.data(), tw, th, b.upload_format == SDL_PIXELFORMAT_ABGR8888);
  SDL_UpdateTexture(b.texture, nullptr, b.packed.data(), tw * 4);
}

// Step 10: the registered external frame over the whole target; false when
// the emulated picture must be drawn instead.
bool draw_external_frame(HostWindow::Backend& b) {
  const uint32_t* pixels = b.external_pixels;
  const uint32_t w = b.external_frame_width, h = b.external_frame_height;
  b.external_pixels = nullptr;
  b.external_frame_width = 0;
  b.external_frame_height = 0;
  if (pixels == nullptr || w == 0 || h == 0) return false;
  if (b.external_texture == nullptr || b.external_width != static_cast<int>(w) ||
      b.external_height != static_cast<int>(h)) {
    if (b.external_texture != nullptr) SDL_DestroyTexture(b.external_texture);
    b.external_texture = nullptr;
    b.external_width = 0;
    b.external_height = 0;
    SDL_Texture* texture =
        b.test_texture_creation_fails
            ? nullptr
            : SDL_CreateTexture(b.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                static_cast<int>(w), static_cast<int>(h));
    if (texture == nullptr) return false;
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    b.external_texture = texture;
    b.external_width = static_cast<int>(w);
    b.external_height = static_cast<int>(h);
    std::fprintf(stderr, "host_window: external frame %ux%u\n", w, h);
  }
  SDL_SetTextureScaleMode(b.external_texture, b.linear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  if (SDL_UpdateTexture(b.external_texture, nullptr, pixels, static_cast<int>(w) * 4) != 0) return false;
  DrawablePixels whole(b.renderer);
  return SDL_RenderCopy(b.renderer, b.external_texture, nullptr, nullptr) == 0;
}

// The sharp scaler: the picture enlarged by the largest whole factor k with
// hard pixel edges into a target, which is then scaled into the rectangle
// with linear filtering, so only the remaining fraction is smoothed. False
// when the plain copy must be used.
bool draw_sharp(HostWindow::Backend& b, int k, const SDL_Rect& rect) {
  const int tw = b.surface_width * k, th = b.surface_height * k;
  if (b.sharp_target == nullptr || b.sharp_width != tw || b.sharp_height != th) {
    int max_w = 0, max_h = 0;
    max_texture_size(b, &max_w, &max_h);
    if ((max_w > 0 && max_w < tw) || (max_h > 0 && max_h < th)) {
      if (!b.sharp_fallback_reported) {
        std::fprintf(
            stderr,
            "host_window: sharp scaler target %dx%d exceeds renderer limit %dx%d; using nearest fallback\n",
            tw, th, max_w, max_h);
        b.sharp_fallback_reported = true;
      }
      destroy_sharp_target(b);
      return false;
    }
    destroy_sharp_target(b);
    SDL_Texture* target =
        SDL_CreateTexture(b.renderer, SDL_PIXELFORMAT_RGBA8888, SDL_TEXTUREACCESS_TARGET, tw, th);
    if (target == nullptr) {
      if (!b.sharp_fallback_reported) {
        std::fprintf(stderr, "host_window: sharp scaler target creation failed: %s; using nearest fallback\n",
                     SDL_GetError());
        b.sharp_fallback_reported = true;
      }
      return false;
    }
    SDL_SetTextureBlendMode(target, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(target, SDL_ScaleModeLinear);
    b.sharp_target = target;
    b.sharp_width = tw;
    b.sharp_height = th;
    b.sharp_fallback_reported = false;
  }
  if (SDL_SetRenderTarget(b.renderer, b.sharp_target) != 0) return false;
  const bool drawn = SDL_RenderCopy(b.renderer, b.texture, nullptr, nullptr) == 0;
  SDL_SetRenderTarget(b.renderer, nullptr);
  if (!drawn) return false;
  return SDL_RenderCopy(b.renderer, b.sharp_target, nullptr, &rect) == 0;
}

// Step 11: the emulated picture.
void draw_picture(HostWindow::Backend& b, uint32_t w, uint32_t h) {
  if (uses_logical_size(b)) {
    SDL_RenderCopy(b.renderer, b.texture, nullptr, nullptr);
    return;
  }
  const PresentLayout& l = b.layout;
  if (l.w <= 0 || l.h <= 0) return;
  const SDL_Rect rect{l.x, l.y, l.w, l.h};
  if (b.sharp && static_cast<int>(w) == b.surface_width && static_cast<int>(h) == b.surface_height &&
      l.integer_factor == 0) {
    const int k = std::min(l.w / static_cast<int>(w), l.h / static_cast<int>(h));
    if (k > 1 && draw_sharp(b, k, rect)) return;
  }
  SDL_SetRenderTarget(b.renderer, nullptr);
  SDL_RenderCopy(b.renderer, b.texture, nullptr, &rect);
}

// Step 12: the lower half of each emulated line darkened.
void draw_scanlines(HostWindow::Backend& b) {
  const int sh = b.surface_height;
  const int r = b.layout.h;
  if (!b.scanlines || b.scanline_strength <= 0 || sh <= 0 || r < 2 * sh) return;
  DrawablePixels whole(b.renderer);
  SDL_SetRenderDrawBlendMode(b.renderer, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(b.renderer, 0, 0, 0, static_cast<uint8_t>((b.scanline_strength * 255) / 100));
  for (int i = 0; i < sh; ++i) {
    const int top = static_cast<int>(((2LL * i + 1) * r) / (2LL * sh));
    const int bottom = static_cast<int>(((i + 1LL) * r) / sh);
    const SDL_Rect line{b.layout.x, b.layout.y + top, b.layout.w, bottom - top};
    SDL_RenderFillRect(b.renderer, &line);
  }
  SDL_SetRenderDrawBlendMode(b.renderer, SDL_BLENDMODE_NONE);
}

bool overlay_pass_needed(const HostWindow::Backend& b) {
  return (b.runtime_ui != nullptr && veltra_runtime_ui_is_open(b.runtime_ui)) || b.host_overlay != nullptr ||
         b.fps_readout || b.touch_controls || b.game_touch_policy || b.mouse_touch_emulation;
}

// Step 13: the settings menu (and, while it is closed, the host chrome) in
// one ImGui frame, drawn in drawable pixels.
void overlay_pass(HostWindow::Backend& b) {
  if (!overlay_pass_needed(b) || !b.imgui_ready) return;
  DrawablePixels whole(b.renderer);
  const uint32_t host_ms = touch_clock_ms();
  ImGui::SetCurrentContext(b.imgui);
  imgui_compat::sdl_backend_new_frame();
  ImGui::NewFrame();
  ImGuiOverlay painter(&b, host_ms, ImGui::GetBackgroundDrawList());
  // While the menu is open it replaces everything else drawn over the game.
  if (b.runtime_ui != nullptr && veltra_runtime_ui_is_open(b.runtime_ui)) {
    veltra_runtime_ui_render_imgui(b.runtime_ui);
  } else {
    draw_host_chrome(&b, painter);
  }
  ImGui::Render();
  imgui_compat::sdl_backend_render(ImGui::GetDrawData(), b.renderer);
  SDL_SetRenderDrawBlendMode(b.renderer, SDL_BLENDMODE_NONE);
}

// Reads the finished picture in drawable pixels and writes it as a PNG.
void capture(HostWindow::Backend& b) {
  const std::string path = std::move(b.capture_path);
  b.capture_path.clear();
  DrawablePixels whole(b.renderer);
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(b.renderer, &w, &h) != 0 || w <= 0 || h <= 0) {
    std::fprintf(stderr, "host_window: capture failed: %s\n", SDL_GetError());
    return;
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  if (SDL_RenderReadPixels(b.renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0) {
    std::fprintf(stderr, "host_window: capture failed: %s\n", SDL_GetError());
    return;
  }
  if (!base::write_png(path, rgb.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h))) {
    std::fprintf(stderr, "host_window: capture failed: cannot write \"%s\"\n", path.c_str());
    return;
  }
  std::fprintf(stderr, "host_window: capture %dx%d -> %s\n", w, h, path.c_str());
}

void update_fps(HostWindow::Backend& b) {
  if (!b.fps_readout) return;
  const uint32_t now = SDL_GetTicks();
  ++b.fps_presents;
  if (b.fps_window_start == 0) {
    b.fps_window_start = now == 0 ? 1 : now;
    return;
  }
  const uint32_t elapsed = now - b.fps_window_start;
  if (elapsed < 500) return;
  b.fps = b.fps_presents * 1000.0 / elapsed;
  char title[192];
  std::snprintf(title, sizeof title, "%s \xE2\x80\x94 %.1f fps", b.base_title.c_str(), b.fps);
  SDL_SetWindowTitle(b.window, title);
  b.fps_window_start = now == 0 ? 1 : now;
  b.fps_presents = 0;
}

void shutdown_imgui(HostWindow::Backend& b) {
  if (b.imgui == nullptr) return;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(b.imgui);
  if (b.imgui_ready) imgui_compat::sdl_backend_shutdown();
  ImGui::DestroyContext(b.imgui);
  ImGui::SetCurrentContext(previous == b.imgui ? nullptr : previous);
  b.imgui = nullptr;
  b.imgui_ready = false;
}

// Session-health bookkeeping of one present that draws a picture.
void note_present_for_health(HostWindow::Backend& b) {
  AudioLossReading losses;
  const bool audio = host_window_audio::read_losses(b.audio, &losses);
  b.health.note_present(diagnostics_counter(), diagnostics_frequency(), audio ? &losses : nullptr);
}

void log_session_health(HostWindow::Backend& b, const char* reason) {
  const bool audio = b.audio.bridge_ready;
  b.health.log(reason, audio ? b.audio.bridge.config.out_rate : 0.0,
               audio ? b.audio.bridge.config.in_rate : 0.0);
}

// Releases every SDL object of a backend in the closing order; used by
// `close` and by a failed `open`.
void release(HostWindow::Backend& b) {
  close_game_controller(&b);
  if (b.gyro_sensor != nullptr) SDL_SensorClose(b.gyro_sensor);
  b.gyro_sensor = nullptr;
  if (b.haptic != nullptr) SDL_HapticClose(b.haptic);
  b.haptic = nullptr;
  shutdown_imgui(b);
  destroy_sharp_target(b);
  if (b.hd_gpu) {
    b.hd_gpu->reset(false);
    b.hd_gpu.reset();
  }
  if (b.external_texture != nullptr) SDL_DestroyTexture(b.external_texture);
  b.external_texture = nullptr;
  if (b.texture != nullptr) SDL_DestroyTexture(b.texture);
  b.texture = nullptr;
  if (b.renderer != nullptr) SDL_DestroyRenderer(b.renderer);
  b.renderer = nullptr;
  if (b.window != nullptr) SDL_DestroyWindow(b.window);
  b.window = nullptr;
}

// Step 3 of opening: SDL's subsystems, video being the only one required.
bool init_sdl() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "host_window: SDL_InitSubSystem(VIDEO) failed: %s\n", SDL_GetError());
    return false;
  }
  // Without a display SDL falls back to a driver that shows nothing, and
  // the run would play on invisibly. Only a driver asked for by name may be
  // one of those.
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  const char* driver = SDL_GetCurrentVideoDriver();
  if ((asked == nullptr || asked[0] == '\0') && driver != nullptr &&
      (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
    std::fprintf(stderr,
                 "host_window: no display: SDL found only its \"%s\" video driver, which shows nothing "
                 "(run with a display, or set SDL_VIDEODRIVER=%s to run without one)\n",
                 driver, driver);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
    std::fprintf(stderr, "host_window: SDL_InitSubSystem(AUDIO) failed: %s\n", SDL_GetError());
  const Uint32 input = SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR;
  if (SDL_WasInit(input) != input) {
    SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5", "1", SDL_HINT_DEFAULT);
    SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1", SDL_HINT_DEFAULT);
    if (SDL_InitSubSystem(input) != 0)
      std::fprintf(stderr, "host_window: SDL controller/sensor init failed: %s\n", SDL_GetError());
  }
  return true;
}

SDL_Renderer* create_renderer(SDL_Window* window) {
  SDL_Renderer* renderer = nullptr;
  if (env::on("KORVANE_VSYNC") && !env::on("KORVANE_NO_VSYNC")) {
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (renderer != nullptr) return renderer;
    std::fprintf(
        stderr,
        "host_window: synchronized renderer unavailable; falling back to unsynchronized presentation: %s\n",
        SDL_GetError());
  }
  renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
  if (renderer != nullptr) return renderer;
  std::fprintf(stderr, "host_window: accelerated renderer failed: %s\n", SDL_GetError());
  renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  if (renderer == nullptr)
    std::fprintf(stderr, "host_window: SDL_CreateRenderer failed: %s\n", SDL_GetError());
  return renderer;
}

uint32_t choose_upload_format(SDL_Renderer* renderer) {
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) != 0) return SDL_PIXELFORMAT_RGB24;
  for (uint32_t wanted :
       {static_cast<uint32_t>(SDL_PIXELFORMAT_ARGB8888), static_cast<uint32_t>(SDL_PIXELFORMAT_ABGR8888)}) {
    for (Uint32 i = 0; i < info.num_texture_formats; ++i) {
      if (info.texture_formats[i] == wanted) return wanted;
    }
  }
  return SDL_PIXELFORMAT_RGB24;
}

bool init_imgui(HostWindow::Backend& b) {
  if (!IMGUI_CHECKVERSION()) return false;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  b.imgui = ImGui::CreateContext();
  ImGui::SetCurrentContext(b.imgui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  const char* failure = nullptr;
  if (!imgui_compat::sdl_platform_init(b.window, b.renderer)) {
    failure = "host_window: ImGui SDL2 platform initialization failed";
  } else if (!imgui_compat::sdl_renderer_init(b.renderer)) {
    imgui_compat::sdl_platform_shutdown();
    failure = "host_window: ImGui SDL_Renderer2 initialization failed";
  }
  if (failure != nullptr) {
    std::fprintf(stderr, "%s\n", failure);
    ImGui::DestroyContext(b.imgui);
    ImGui::SetCurrentContext(previous);
    b.imgui = nullptr;
    return false;
  }
  b.imgui_ready = true;
  return true;
}

}  // namespace

HostWindow::~HostWindow() { close(); }

bool HostWindow::is_available() { return true; }

bool HostWindow::open(int scale, int width, int height, const char* title, const char* screen, bool linear,
                      bool sharp, bool resize_driven, bool resizable, int audio_hz) {
  if (is_open()) return true;
  if (scale < 1) scale = 1;
  if (width < 1) width = 240;
  if (height < 1) height = 160;
  if (!init_sdl()) return false;

  auto owned = std::make_unique<Backend>();
  Backend& b = *owned;
  b.surface_width = width;
  b.surface_height = height;
  b.non_native = width != 240 || height != 160;
  b.resize_driven = resize_driven;
  b.resizable = resizable;
  b.sharp = sharp;
  b.linear = linear && !sharp;
  b.scale = scale;
  b.base_title = title != nullptr ? title : "korvane";
  set_input_defaults(b);

  if (env::on("KORVANE_TOUCH_CONTROLS")) {
    b.touch_controls = true;
    b.pad_visible = true;
  }
  if (const char* insets = env::raw("KORVANE_SAFE_INSETS")) {
    int v[4] = {0, 0, 0, 0};
    if (std::sscanf(insets, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4) {
      for (int i = 0; i < 4; ++i) b.insets[i] = std::max(0, v[i]);
    }
  }
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, linear ? "linear" : "nearest");

  Uint32 flags = env::on("KORVANE_WINDOW_HIDDEN") ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  if (b.non_native || resize_driven || resizable) flags |= SDL_WINDOW_RESIZABLE;
  b.window = SDL_CreateWindow(b.base_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              scale * width, scale * height, flags);
  if (b.window == nullptr) {
    std::fprintf(stderr, "host_window: SDL_CreateWindow failed: %s\n", SDL_GetError());
    return false;
  }

  float dpi = 0.0f;
  const int display = SDL_GetWindowDisplayIndex(b.window);
  if (display < 0 || SDL_GetDisplayDPI(display, &dpi, nullptr, nullptr) != 0 || dpi < 40.0f) dpi = 96.0f;
  if (const char* touch_dpi = env::raw("KORVANE_TOUCH_DPI")) {
    const double v = std::atof(touch_dpi);
    if (v >= 40.0) dpi = static_cast<float>(v);
  }
  b.px_per_mm = dpi / 25.4f;

  SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "direct3d11", SDL_HINT_DEFAULT);
  b.renderer = create_renderer(b.window);
  if (b.renderer == nullptr) {
    release(b);
    return false;
  }
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(b.renderer, &info) == 0) {
    std::fprintf(stderr, "host_window: renderer=%s flags=0x%08x vsync=%s%s scaler=%s\n",
                 info.name != nullptr ? info.name : "unknown", info.flags,
                 (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0 ? "yes" : "no",
                 resize_driven ? " (adaptive)" : "", scaler_name(b));
  }
  print_display_mode(b, "open");

  if (!b.non_native && !resize_driven) SDL_RenderSetLogicalSize(b.renderer, width, height);

  b.upload_format = choose_upload_format(b.renderer);
  SDL_Texture* texture = create_upload_texture(b, b.upload_format, width, height);
  if (texture == nullptr && b.upload_format != SDL_PIXELFORMAT_RGB24) {
    b.upload_format = SDL_PIXELFORMAT_RGB24;
    texture = create_upload_texture(b, b.upload_format, width, height);
  }
  if (texture == nullptr) {
    std::fprintf(stderr, "host_window: SDL_CreateTexture failed: %s\n", SDL_GetError());
    release(b);
    return false;
  }
  replace_upload_texture(b, texture, width, height);
  const Uint32 window_flags = SDL_GetWindowFlags(b.window);
  std::fprintf(stderr, "host_window: upload_format=%s packing=%u hidden=%u focused=%u\n",
               SDL_GetPixelFormatName(b.upload_format), b.upload_format != SDL_PIXELFORMAT_RGB24 ? 1u : 0u,
               (window_flags & SDL_WINDOW_HIDDEN) != 0 ? 1u : 0u,
               (window_flags & SDL_WINDOW_INPUT_FOCUS) != 0 ? 1u : 0u);

  if (!init_imgui(b)) {
    release(b);
    return false;
  }

  for (int i = 0; b.controller == nullptr && i < SDL_NumJoysticks(); ++i) open_game_controller(&b, i);
  if (b.gyro_sensor == nullptr) {
    for (int i = 0; i < SDL_NumSensors(); ++i) {
      if (SDL_SensorGetDeviceType(i) != SDL_SENSOR_GYRO) continue;
      b.gyro_sensor = SDL_SensorOpen(i);
      if (b.gyro_sensor != nullptr) {
        const char* name = SDL_SensorGetName(b.gyro_sensor);
        std::fprintf(stderr, "host_window: device gyro=%s\n", name != nullptr ? name : "available");
        break;
      }
    }
  }

  host_window_audio::open(b.audio, audio_hz);

  if (env::on("KORVANE_PRESENT_CADENCE")) {
    const std::string path = env::text("KORVANE_PRESENT_CADENCE_DUMP");
    b.cadence.setup(diagnostics_frequency(), path.empty() ? "_present_cadence.csv" : path);
  }

  runtime::ColorSettings settings;
  runtime::ScreenKind kind = runtime::ScreenKind::raw;
  if (screen != nullptr && runtime::screen_kind_from_name(screen, kind)) settings.kind = kind;
  if (const char* env_screen = env::raw("KORVANE_SCREEN")) {
    if (runtime::screen_kind_from_name(env_screen, kind)) settings.kind = kind;
  }
  runtime::UploadPixelOrder order = runtime::UploadPixelOrder::none;
  if (b.upload_format == SDL_PIXELFORMAT_ARGB8888) order = runtime::UploadPixelOrder::argb8888;
  if (b.upload_format == SDL_PIXELFORMAT_ABGR8888) order = runtime::UploadPixelOrder::abgr8888;
  b.lut = std::make_unique<runtime::ColorLut>(settings, order);
  if (!b.lut->identity()) b.mapped.resize(static_cast<size_t>(width) * height * 3);

  backend_ = owned.release();
  open_ = true;
  g_haptic_window = this;
  return true;
}

void HostWindow::close() {
  if (backend_ != nullptr) {
    Backend& b = *backend_;
    if (b.cadence.enabled() && b.cadence.count() > 0) b.cadence.dump();
    host_window_audio::close_device(b.audio);
    log_session_health(b, "exit");
    host_window_audio::release(b.audio);
    if (g_haptic_window == this) g_haptic_window = nullptr;
    release(b);
    delete backend_;
    backend_ = nullptr;
  }
  open_ = false;
}

void HostWindow::present(const uint8_t* rgb, uint32_t width, uint32_t height) {
  if (!is_open() || rgb == nullptr) return;
  Backend& b = *backend_;
  const uint32_t w = width != 0 ? width : static_cast<uint32_t>(b.surface_width);
  const uint32_t h = height != 0 ? height : static_cast<uint32_t>(b.surface_height);
  if (w != b.frame_width || h != b.frame_height) size_texture(b, w, h);
  note_present_for_health(b);
  upload_frame(b, rgb, w, h);

  SDL_SetRenderDrawColor(b.renderer, 7, 11, 20, 255);
  SDL_RenderClear(b.renderer);

  PresentLayoutInput in;
  in.surface_width = b.surface_width;
  in.surface_height = b.surface_height;
  layout_drawable(b, &in.drawable_width, &in.drawable_height);
  in.integer_scale = b.integer_scale;
  in.resize_driven = b.resize_driven;
  in.anchor_top = b.anchor_top;
  in.top_inset = b.insets[1];
  const PresentLayout layout = compute_present_layout(in);
  if (in.drawable_width != b.drawable_width || in.drawable_height != b.drawable_height ||
      layout.x != b.layout.x || layout.y != b.layout.y || layout.w != b.layout.w || layout.h != b.layout.h) {
    int ow = 0, oh = 0, ww = 0, wh = 0;
    SDL_GetRendererOutputSize(b.renderer, &ow, &oh);
    SDL_GetWindowSize(b.window, &ww, &wh);
    SDL_Rect viewport{};
    SDL_RenderGetViewport(b.renderer, &viewport);
    std::fprintf(stderr,
                 "host_window: presentation drawable=%dx%d output=%dx%d window=%dx%d viewport=%d,%d %dx%d "
                 "logical=%dx%d layout=%d,%d %dx%d\n",
                 in.drawable_width, in.drawable_height, ow, oh, ww, wh, viewport.x, viewport.y, viewport.w,
                 viewport.h, b.surface_width, b.surface_height, layout.x, layout.y, layout.w, layout.h);
  }
  const bool changed = in.drawable_width != b.drawable_width || in.drawable_height != b.drawable_height ||
                       layout.x != b.layout.x || layout.y != b.layout.y || layout.w != b.layout.w ||
                       layout.h != b.layout.h;
  b.drawable_width = in.drawable_width;
  b.drawable_height = in.drawable_height;
  b.layout = layout;
  if (changed && b.touch_controls) {
    const PadLayout pad = compute_pad_layout(&b);
    std::fprintf(stderr,
                 "host_window: pad insets=%d,%d,%d,%d dpad=%.0f,%.0f r=%.0f a=%.0f,%.0f b=%.0f,%.0f r=%.0f "
                 "select=%.0f,%.0f start=%.0f,%.0f\n",
                 b.insets[0], b.insets[1], b.insets[2], b.insets[3], pad.dpad_x, pad.dpad_y, pad.dpad_radius,
                 pad.a_x, pad.a_y, pad.b_x, pad.b_y, pad.a_radius, pad.select_x + pad.select_w / 2,
                 pad.select_y + pad.select_h / 2, pad.start_x + pad.start_w / 2,
                 pad.start_y + pad.start_h / 2);
  }

  if (b.touch_controls || b.game_touch_policy || b.mouse_touch_emulation) {
    TouchPresentation p;
    p.drawable_width = b.drawable_width;
    p.drawable_height = b.drawable_height;
    p.layout_x = layout.x;
    p.layout_y = layout.y;
    p.layout_width = layout.w;
    p.layout_height = layout.h;
    p.scale = layout.integer_factor;
    p.view_width = b.surface_width;
    p.view_height = b.surface_height;
    p.margin_left = b.margin_left;
    p.margin_right = b.margin_right;
    p.margin_top = b.margin_top;
    p.margin_bottom = b.margin_bottom;
    p.px_per_mm = b.px_per_mm;
    for (int i = 0; i < 4; ++i) p.insets[i] = b.insets[i];
    TouchHub::instance().set_presentation(p);
  }

  if (!draw_external_frame(b)) {
    draw_picture(b, w, h);
    draw_scanlines(b);
  }
  overlay_pass(b);
  if (!b.capture_path.empty()) capture(b);
  if (b.cadence.enabled()) {
    const uint64_t t0 = diagnostics_counter();
    SDL_RenderPresent(b.renderer);
    const uint64_t t1 = diagnostics_counter();
    uint64_t refresh = 0;
    double refresh_hz = 0.0;
    if (!platform::compositor_refresh(&refresh, &refresh_hz)) refresh = 0;
    b.cadence.record(t0, t1, b.fullscreen != 0, refresh);
  } else {
    SDL_RenderPresent(b.renderer);
  }
  update_fps(b);
}

bool HostWindow::set_surface_size(int width, int height) {
  if (!is_open() || width <= 0 || height <= 0) return false;
  Backend& b = *backend_;
  if (width == b.surface_width && height == b.surface_height) return true;
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, b.linear ? "linear" : "nearest");
  SDL_Texture* texture = create_upload_texture(b, b.upload_format, width, height);
  if (texture == nullptr) {
    std::fprintf(stderr, "host_window: dynamic SDL_CreateTexture failed: %s\n", SDL_GetError());
    return false;
  }
  replace_upload_texture(b, texture, width, height);
  destroy_sharp_target(b);
  b.frame_width = 0;
  b.frame_height = 0;
  b.surface_width = width;
  b.surface_height = height;
  b.non_native = width != 240 || height != 160;
  if (b.non_native || b.resize_driven || b.integer_scale) {
    SDL_RenderSetLogicalSize(b.renderer, 0, 0);
    SDL_RenderSetViewport(b.renderer, nullptr);
  } else {
    SDL_RenderSetLogicalSize(b.renderer, 240, 160);
  }
  update_resizable(b);
  if (b.lut && !b.lut->identity()) b.mapped.resize(static_cast<size_t>(width) * height * 3);
  return true;
}

bool HostWindow::drawable_size(int* width, int* height) const {
  if (!is_open() || width == nullptr || height == nullptr) return false;
  if (auto forced = forced_drawable()) {
    *width = forced->first;
    *height = forced->second;
    return true;
  }
  int w = 0, h = 0;
  SDL_GetWindowSize(backend_->window, &w, &h);
  if (w > 0 && h > 0) {
    *width = w;
    *height = h;
    return true;
  }
  if (SDL_GetRendererOutputSize(backend_->renderer, &w, &h) == 0 && w > 0 && h > 0) {
    *width = w;
    *height = h;
    return true;
  }
  return false;
}

void HostWindow::set_external_frame(const uint32_t* argb, uint32_t width, uint32_t height) {
  if (!is_open()) return;
  backend_->external_pixels = argb;
  backend_->external_frame_width = width;
  backend_->external_frame_height = height;
}

void HostWindow::set_title(const char* title) {
  if (!is_open() || title == nullptr) return;
  backend_->base_title = title;
  SDL_SetWindowTitle(backend_->window, title);
}

void HostWindow::set_fullscreen(int mode) {
  if (!is_open()) return;
  Backend& b = *backend_;
  mode = std::clamp(mode, 0, 2);
  if (mode == b.fullscreen) return;
  int rc = 0;
  if (mode == 2) {
    SDL_DisplayMode desktop{};
    const int display = SDL_GetWindowDisplayIndex(b.window);
    if (display >= 0 && SDL_GetDesktopDisplayMode(display, &desktop) == 0)
      SDL_SetWindowDisplayMode(b.window, &desktop);
    if (b.fullscreen != 0) SDL_SetWindowFullscreen(b.window, 0);
    rc = SDL_SetWindowFullscreen(b.window, SDL_WINDOW_FULLSCREEN);
  } else if (mode == 1) {
    if (b.fullscreen != 0) SDL_SetWindowFullscreen(b.window, 0);
    rc = SDL_SetWindowFullscreen(b.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  } else {
    rc = SDL_SetWindowFullscreen(b.window, 0);
  }
  if (rc != 0) return;
  b.fullscreen = mode;
  static const char* const kNames[] = {"windowed", "fullscreen-borderless", "fullscreen-exclusive"};
  print_display_mode(b, kNames[mode]);
}

int HostWindow::fullscreen() const { return is_open() ? backend_->fullscreen : 0; }

void HostWindow::adjust_scale(int delta) {
  if (!is_open()) return;
  Backend& b = *backend_;
  if (b.fullscreen != 0) return;
  const int scale = std::clamp(b.scale + delta, 1, 8);
  if (scale == b.scale) return;
  b.scale = scale;
  SDL_SetWindowSize(b.window, scale * b.surface_width, scale * b.surface_height);
  SDL_SetWindowPosition(b.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

int HostWindow::window_scale() const { return is_open() ? backend_->scale : 1; }

void HostWindow::set_volume(int volume) {
  if (is_open()) backend_->volume = std::clamp(volume, 0, 100);
}

int HostWindow::volume() const { return is_open() ? backend_->volume : 100; }

void HostWindow::set_linear_filter(bool on) {
  if (!is_open()) return;
  Backend& b = *backend_;
  if (on) {
    b.sharp = false;
    destroy_sharp_target(b);
  }
  b.linear = on;
  apply_upload_scale_mode(b);
}

bool HostWindow::linear_filter() const { return is_open() && backend_->linear; }

void HostWindow::set_integer_scale(bool on) {
  if (!is_open()) return;
  Backend& b = *backend_;
  b.integer_scale = on;
  apply_upload_scale_mode(b);
  save_presentation_settings(b.config_file, b.integer_scale, b.scanlines, b.scanline_strength);
  if (b.non_native || b.resize_driven || on) {
    SDL_RenderSetLogicalSize(b.renderer, 0, 0);
  } else {
    SDL_RenderSetLogicalSize(b.renderer, b.surface_width, b.surface_height);
  }
  SDL_RenderSetViewport(b.renderer, nullptr);
}

bool HostWindow::integer_scale() const { return is_open() && backend_->integer_scale; }

void HostWindow::set_scanlines(bool on, int strength) {
  if (!is_open()) return;
  Backend& b = *backend_;
  b.scanlines = on;
  b.scanline_strength = std::clamp(strength, 0, 100);
  save_presentation_settings(b.config_file, b.integer_scale, b.scanlines, b.scanline_strength);
}

bool HostWindow::scanlines() const { return is_open() && backend_->scanlines; }

int HostWindow::scanline_strength() const { return is_open() ? backend_->scanline_strength : 35; }

void HostWindow::set_resize_driven_view(bool on) {
  if (!is_open()) return;
  Backend& b = *backend_;
  b.resize_driven = on;
  if (on || b.non_native || b.integer_scale) {
    SDL_RenderSetLogicalSize(b.renderer, 0, 0);
    SDL_RenderSetViewport(b.renderer, nullptr);
  } else {
    SDL_RenderSetLogicalSize(b.renderer, b.surface_width, b.surface_height);
  }
  update_resizable(b);
}

void HostWindow::set_presentation_anchor_top(bool on) {
  if (is_open()) backend_->anchor_top = on;
}

void HostWindow::set_view_margins(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
  if (!is_open()) return;
  backend_->margin_left = left;
  backend_->margin_right = right;
  backend_->margin_top = top;
  backend_->margin_bottom = bottom;
}

void HostWindow::set_host_overlay(void (*overlay)(HostOverlay*)) {
  if (is_open()) backend_->host_overlay = overlay;
}

void HostWindow::set_runtime_ui(VeltraRuntimeUi* ui) {
  if (is_open()) backend_->runtime_ui = ui;
}

VeltraRuntimeUi* HostWindow::runtime_ui() const { return is_open() ? backend_->runtime_ui : nullptr; }

void HostWindow::configure_touch(bool game_policy, uint32_t claims, int pad_default, bool mouse_emulation) {
  if (!is_open()) return;
  Backend& b = *backend_;
  b.game_touch_policy = game_policy;
  b.touch_claims = claims;
  b.mouse_touch_emulation = mouse_emulation;
  if (mouse_emulation) {
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "1");
    b.touch_controls = true;
  }
  if (!b.pad_visible_saved) b.pad_visible = pad_default > 0 && b.touch_controls;
  TouchHub& hub = TouchHub::instance();
  hub.set_claims(game_policy ? claims : 0);
  hub.set_timing(350, game_policy && (claims & kClaimLongPress) != 0 ? 450 : 650);
  std::fprintf(stderr,
               "host_window: touch policy=%s claims=0x%x pad=%s(%s) emulation=%s px_per_mm=%.2f "
               "insets=%d,%d,%d,%d\n",
               game_policy ? "game" : "none", claims, b.pad_visible ? "visible" : "hidden",
               b.pad_visible_saved ? "saved" : "default", mouse_emulation ? "on" : "off", b.px_per_mm,
               b.insets[0], b.insets[1], b.insets[2], b.insets[3]);
}

float HostWindow::px_per_mm() const { return is_open() ? backend_->px_per_mm : kDefaultPxPerMm; }

bool HostWindow::touch_pad_visible() const { return is_open() && backend_->pad_visible; }

bool HostWindow::saved_audio_enhanced(bool& value) const {
  if (!is_open() || !backend_->enhanced_known) return false;
  value = backend_->enhanced_value;
  return true;
}

bool HostWindow::assist_tools_enabled() const { return is_open() ? backend_->assist_tools : true; }

int HostWindow::fast_forward_multiplier() const { return is_open() ? backend_->fast_forward_multiplier : 4; }

void HostWindow::set_fps_readout(bool on) {
  if (!is_open()) return;
  Backend& b = *backend_;
  if (on == b.fps_readout) return;
  b.fps_readout = on;
  b.fps_window_start = 0;
  b.fps_presents = 0;
  b.fps = 0.0;
  if (!on) SDL_SetWindowTitle(b.window, b.base_title.c_str());
}

bool HostWindow::fps_readout() const { return is_open() && backend_->fps_readout; }

bool HostWindow::wait_for_foreground() {
  if (!is_open()) return false;
  Backend& b = *backend_;
  std::fprintf(stderr, "host_window: background \xE2\x80\x94 emulation suspended\n");
  log_session_health(b, "background");
  host_window_audio::pause_for_background(b.audio);
  TouchHub::instance().cancel_all(touch_clock_ms());
  for (PointerSlot& slot : b.pointers) slot = PointerSlot{};
  bool resumed = false;
  for (;;) {
    SDL_Event event;
    if (SDL_WaitEvent(&event) == 0) break;
    if (event.type == SDL_APP_DIDENTERFOREGROUND) {
      resumed = true;
      break;
    }
    if (event.type == SDL_QUIT || event.type == SDL_APP_TERMINATING) break;
  }
  // The suspension is not a gap between presents.
  b.health.forget_last_present();
  b.background_latch = false;
  if (resumed) host_window_audio::resume_after_background(b.audio);
  std::fprintf(stderr, "host_window: %s\n",
               resumed ? "foreground \xE2\x80\x94 emulation resumed" : "terminated while suspended");
  return resumed;
}

void HostWindow::haptic_pulse(int duration_ms, float strength) {
  if (!is_open() || duration_ms <= 0) return;
  Backend& b = *backend_;
  if (!b.haptic_tried) {
    b.haptic_tried = true;
    if (SDL_WasInit(SDL_INIT_HAPTIC) != 0 || SDL_InitSubSystem(SDL_INIT_HAPTIC) == 0) {
      if (SDL_NumHaptics() > 0) {
        b.haptic = SDL_HapticOpen(0);
        if (b.haptic != nullptr && SDL_HapticRumbleInit(b.haptic) != 0) {
          SDL_HapticClose(b.haptic);
          b.haptic = nullptr;
        }
      }
    }
    std::fprintf(stderr, "host_window: haptics %s\n", b.haptic != nullptr ? "available" : "unavailable");
  }
  if (b.haptic != nullptr)
    SDL_HapticRumblePlay(b.haptic, std::clamp(strength, 0.0f, 1.0f), static_cast<Uint32>(duration_ms));
}

void HostWindow::service_events() {
  if (is_open()) SDL_PumpEvents();
}

bool HostWindow::readback_hd(std::vector<uint8_t>& rgb, uint32_t& width, uint32_t& height) {
  if (!is_open() || !backend_->hd_gpu) return false;
  return backend_->hd_gpu->readback(rgb, width, height);
}

void HostWindow::set_window_size(int width, int height) {
  if (is_open() && width > 0 && height > 0) SDL_SetWindowSize(backend_->window, width, height);
}

void HostWindow::capture_next_present(const std::string& path) {
  if (is_open()) backend_->capture_path = path;
}

void HostWindow::set_max_texture_size_for_tests(int width, int height) {
  if (!is_open()) return;
  backend_->test_max_texture_width = std::max(0, width);
  backend_->test_max_texture_height = std::max(0, height);
}

void HostWindow::set_texture_creation_fails_for_tests(bool fails) {
  if (is_open()) backend_->test_texture_creation_fails = fails;
}

}  // namespace korvane
