// host_window_demo: opens the host window and presents a built-in test
// picture (colour bars, a grey ramp and a one-pixel grid) at about 60 frames
// per second, for looking at the presentation settings by eye and for
// scripted screenshots.
//
//   host_window_demo [--scale N] [--size WxH] [--screen KIND] [--linear]
//                    [--sharp] [--integer-scale] [--scanlines S]
//                    [--resize-driven] [--window-size WxH] [--frames N]
//                    [--fps] [--menu] [--menu-closed] [--game-touch]
//                    [--touch-dpi D] [--overlay-demo] [--press X,Y]
//                    [--events LIST] [--print-input] [--config-dir DIR]
//                    [--screenshot PATH] [--tone HZ] [--tone-rate R]
//                    [--volume V] [--seconds S] [--stall-ms M@F]
//
// --size is the emulated surface; --window-size resizes the window after it
// opened. --menu attaches the standard settings menu, open; --menu-closed
// attaches it closed. --game-touch configures the game touch policy (no
// claims, pad shown by default); touch controls come from
// KORVANE_TOUCH_CONTROLS and --touch-dpi sets KORVANE_TOUCH_DPI for the
// window. --overlay-demo draws with every painter operation in both spaces.
// --press holds a still finger at drawable pixel X,Y for 300 ms before the
// capture, so the long-press ring shows when a menu is attached. --events
// plays comma-separated events, one per frame, each frame followed by the
// window's pump: key:NAME (any hotkey text, e.g. Shift+F3) is a key down and,
// one frame later, up; tap:X/Y is a finger down and up at that fraction of
// the drawable. --print-input prints one line per frame of what the pump
// returned; a quit ends the demo after its screenshot. --config-dir reads
// and keeps the settings files of DIR the way a run does. --screenshot
// captures the last presented frame as a PNG into an existing folder.
// --tone plays a sine of that frequency (amplitude 8,000) through the
// window's audio path: once per presented frame it pushes the frames due at
// the block rate (--tone-rate, 65,536 by default) since the previous push by
// the monotonic clock, so the sound keeps pace with real time. --volume sets
// the window's volume (0-100). --seconds ends the demo after that many
// seconds. --stall-ms sleeps M ms before presenting frame F (counted from
// 0), so a run shows a hitch in the window's session health. Without --frames or --seconds the demo runs
// until the window is closed.
#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "host/host_input_internal.h"
#include "host/host_overlay.h"
#include "host/host_window.h"
#include "host/touch_input.h"
#include "host/veltra_runtime_settings.h"
#include "host/veltra_runtime_ui.h"

namespace {

struct Options {
  int scale = 3;
  int width = 240;
  int height = 160;
  std::string screen;
  bool linear = false;
  bool sharp = false;
  bool integer_scale = false;
  int scanlines = -1;
  bool resize_driven = false;
  int window_width = 0;
  int window_height = 0;
  int frames = -1;
  bool fps = false;
  bool menu = false;
  bool menu_closed = false;
  bool game_touch = false;
  std::string touch_dpi;
  bool overlay_demo = false;
  bool press = false;
  float press_x = 0.0f, press_y = 0.0f;
  std::vector<std::string> events;
  bool print_input = false;
  std::string config_dir;
  std::string screenshot;
  int tone_hz = 0;
  int tone_rate = 65536;
  int volume = -1;
  double seconds = 0.0;
  int stall_ms = 0;
  int stall_frame = -1;
};

bool parse_int(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1 << 20) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_size(const char* text, int* w, int* h) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) return false;
  std::string first(text, x);
  return parse_int(first.c_str(), w) && parse_int(x + 1, h) && *w > 0 && *h > 0;
}

// Returns false with a message on stderr when the command line is wrong.
bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char* what) {
      if (value == nullptr) std::fprintf(stderr, "host_window_demo: %s needs %s\n", arg.c_str(), what);
      return value != nullptr;
    };
    auto bad = [&] {
      std::fprintf(stderr, "host_window_demo: bad %s \"%s\"\n", arg.c_str(), value);
      return false;
    };
    if (arg == "--linear") {
      o->linear = true;
    } else if (arg == "--sharp") {
      o->sharp = true;
    } else if (arg == "--integer-scale") {
      o->integer_scale = true;
    } else if (arg == "--resize-driven") {
      o->resize_driven = true;
    } else if (arg == "--fps") {
      o->fps = true;
    } else if (arg == "--menu") {
      o->menu = true;
    } else if (arg == "--menu-closed") {
      o->menu_closed = true;
    } else if (arg == "--game-touch") {
      o->game_touch = true;
    } else if (arg == "--config-dir") {
      if (!need("a folder")) return false;
      o->config_dir = value;
      ++i;
    } else if (arg == "--print-input") {
      o->print_input = true;
    } else if (arg == "--events") {
      if (!need("a list")) return false;
      std::string list = value;
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(start, comma - start);
        float fx = 0, fy = 0;
        const bool key = item.rfind("key:", 0) == 0 && korvane::parse_hotkey(item.c_str() + 4) != 0;
        const bool tap = item.rfind("tap:", 0) == 0 && std::sscanf(item.c_str() + 4, "%f/%f", &fx, &fy) == 2;
        if (!key && !tap) {
          std::fprintf(stderr, "host_window_demo: bad event \"%s\" (want key:NAME or tap:X/Y)\n",
                       item.c_str());
          return false;
        }
        o->events.push_back(item);
        start = comma + 1;
      }
      ++i;
    } else if (arg == "--overlay-demo") {
      o->overlay_demo = true;
    } else if (arg == "--touch-dpi") {
      if (!need("a number")) return false;
      char* end = nullptr;
      std::strtod(value, &end);
      if (end == value || *end != '\0') return bad();
      o->touch_dpi = value;
      ++i;
    } else if (arg == "--press") {
      if (!need("X,Y")) return false;
      int x = 0, y = 0;
      const char* comma = std::strchr(value, ',');
      if (comma == nullptr) return bad();
      const std::string first(value, comma);
      if (!parse_int(first.c_str(), &x) || !parse_int(comma + 1, &y)) return bad();
      o->press = true;
      o->press_x = static_cast<float>(x);
      o->press_y = static_cast<float>(y);
      ++i;
    } else if (arg == "--scale") {
      if (!need("a number")) return false;
      if (!parse_int(value, &o->scale) || o->scale < 1 || o->scale > 8) return bad();
      ++i;
    } else if (arg == "--size") {
      if (!need("WxH")) return false;
      if (!parse_size(value, &o->width, &o->height)) return bad();
      ++i;
    } else if (arg == "--window-size") {
      if (!need("WxH")) return false;
      if (!parse_size(value, &o->window_width, &o->window_height)) return bad();
      ++i;
    } else if (arg == "--screen") {
      if (!need("a screen kind")) return false;
      o->screen = value;
      ++i;
    } else if (arg == "--scanlines") {
      if (!need("a strength")) return false;
      if (!parse_int(value, &o->scanlines) || o->scanlines > 100) return bad();
      ++i;
    } else if (arg == "--frames") {
      if (!need("a count")) return false;
      if (!parse_int(value, &o->frames) || o->frames < 1) return bad();
      ++i;
    } else if (arg == "--tone") {
      if (!need("a frequency")) return false;
      if (!parse_int(value, &o->tone_hz) || o->tone_hz < 1 || o->tone_hz > 20000) return bad();
      ++i;
    } else if (arg == "--tone-rate") {
      if (!need("a rate")) return false;
      if (!parse_int(value, &o->tone_rate) || (o->tone_rate != 32768 && o->tone_rate != 65536 &&
                                               o->tone_rate != 131072 && o->tone_rate != 262144)) {
        std::fprintf(stderr, "host_window_demo: --tone-rate must be 32768, 65536, 131072 or 262144\n");
        return false;
      }
      ++i;
    } else if (arg == "--volume") {
      if (!need("a volume")) return false;
      if (!parse_int(value, &o->volume) || o->volume > 100) return bad();
      ++i;
    } else if (arg == "--seconds") {
      if (!need("a duration")) return false;
      char* end = nullptr;
      o->seconds = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(o->seconds > 0.0) || o->seconds > 86400.0) return bad();
      ++i;
    } else if (arg == "--stall-ms") {
      if (!need("M@F")) return false;
      const char* at = std::strchr(value, '@');
      if (at == nullptr) return bad();
      const std::string ms(value, at);
      if (!parse_int(ms.c_str(), &o->stall_ms) || !parse_int(at + 1, &o->stall_frame)) return bad();
      ++i;
    } else if (arg == "--screenshot") {
      if (!need("a path")) return false;
      o->screenshot = value;
      ++i;
    } else {
      std::fprintf(stderr, "host_window_demo: unknown option \"%s\"\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// The test picture: eight colour bars over the upper half, a grey ramp over
// the next quarter and a grid of one-pixel lines every eight pixels below.
std::vector<uint8_t> test_picture(int w, int h) {
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      if (y < h / 2) {
        const uint8_t* c = kBars[x * 8 / w];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
      } else if (y < h * 3 / 4) {
        const uint8_t g = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
        p[0] = p[1] = p[2] = g;
      } else {
        const bool line = x % 8 == 0 || y % 8 == 0;
        p[0] = line ? 240 : 24;
        p[1] = line ? 240 : 24;
        p[2] = line ? 240 : 40;
      }
    }
  }
  return rgb;
}

struct MenuValues {
  std::map<std::string, int> values;
};

int get_value(void* user, const VeltraRuntimeUiItem* item, int* value) {
  auto& values = static_cast<MenuValues*>(user)->values;
  auto it = values.find(item->key ? item->key : "");
  *value = it != values.end() ? it->second : 0;
  return 1;
}

int set_value(void* user, const VeltraRuntimeUiItem* item, int value) {
  static_cast<MenuValues*>(user)->values[item->key ? item->key : ""] = value;
  return 1;
}

int run_action(void*, const VeltraRuntimeUiItem*) { return 1; }

VeltraRuntimeUi* make_menu(MenuValues* values) {
  values->values = {{"display.window_scale", 3},   {"display.menu_dim", 60},
                    {"display.menu_opacity", 100}, {"graphics.resolution_scale", 1},
                    {"audio.enabled", 1},          {"audio.volume", 80},
                    {"system.state_slot", 1},      {"system.pause_in_menu", 1}};
  VeltraRuntimeUiStandardConfig config{};
  config.base.title = "Settings";
  config.base.subtitle = "host_window_demo";
  config.base.user = values;
  config.base.get = get_value;
  config.base.set = set_value;
  config.base.action = run_action;
  config.base.theme = "gba";
  config.base.accept_label = "Enter";
  config.base.back_label = "Esc";
  config.standard_items = VELTRA_RUNTIME_UI_STD_ALL;
  config.view_modes = VELTRA_RUNTIME_UI_VIEW_FIXED | VELTRA_RUNTIME_UI_VIEW_ADAPTIVE;
  return veltra_runtime_ui_create_standard(&config);
}

// A sine at `hz` cut into blocks of the frames due at `rate` since the
// previous push, by the monotonic clock.
class Tone {
 public:
  Tone(int hz, int rate) : hz_(hz), rate_(rate), start_(std::chrono::steady_clock::now()) {}

  void push(korvane::HostWindow& window) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto due = static_cast<uint64_t>(elapsed * rate_);
    if (due <= pushed_) return;
    const uint64_t frames = due - pushed_;
    block_.resize(frames * 2);
    const double step = 2.0 * std::numbers::pi * hz_ / rate_;
    for (uint64_t i = 0; i < frames; ++i) {
      // The phase comes from the absolute frame index, so blocks join
      // without a seam whatever their lengths.
      const double phase = step * static_cast<double>((pushed_ + i) % static_cast<uint64_t>(rate_));
      const auto v = static_cast<int16_t>(std::lrint(8000.0 * std::sin(phase)));
      block_[2 * i] = v;
      block_[2 * i + 1] = v;
    }
    window.push_audio_stereo_block(block_.data(), frames, static_cast<uint32_t>(rate_));
    pushed_ = due;
  }

 private:
  int hz_;
  int rate_;
  std::chrono::steady_clock::time_point start_;
  uint64_t pushed_ = 0;
  std::vector<int16_t> block_;
};

// Every painter operation once, in view space (game pixels) and in drawable
// space (window pixels). Colour words read 0xAABBGGRR.
void overlay_demo(korvane::HostOverlay* o) {
  using korvane::OverlayAlign;
  using korvane::OverlaySpace;
  constexpr auto V = OverlaySpace::view;
  constexpr auto D = OverlaySpace::drawable;
  const float vw = static_cast<float>(o->view_width()), vh = static_cast<float>(o->view_height());
  o->stroke_rect(1, 1, vw - 2, vh - 2, 4, 1, 0xffffc040u, V);
  const korvane::OverlayPoint zigzag[] = {{20, 140}, {40, 120}, {60, 140}, {80, 120}, {100, 140}};
  o->polyline(zigzag, 5, 1.5f, 0xff80ff80u, V);
  o->line(20, 150, 100, 150, 0.5f, 0xffffffffu, V);
  o->fill_circle(200, 30, 10, 0xc0ff5030u, V);
  o->stroke_circle(200, 30, 14, 1, 0xffffffffu, V);
  o->arc(200, 30, 18, 2, 0.0f, 0.75f, 0xff00d0ffu, V);
  o->fill_rect(140, 110, 80, 30, 6, 0x80000000u, V);
  if (o->text_supported()) {
    o->text(180, 118, 10, 0xffffffffu, "view", OverlayAlign::center, V);
    const float right = static_cast<float>(o->drawable_width()) - 8.0f;
    const float p = o->drawable_px_per_mm();
    o->text(right, 8.0f, 4.0f * p, 0xffffffffu, "drawable, right-aligned", OverlayAlign::right, D);
  }
  float x = 0, y = 0;
  o->to_drawable(120, 80, V, &x, &y);
  o->stroke_circle(x, y, 6, 1, 0xff0000ffu, D);
}

// A finger that went down 300 ms ago and has not moved since.
void press_finger(float x, float y) {
  korvane::TouchHub& hub = korvane::TouchHub::instance();
  korvane::TouchEvent e;
  e.t_ms = korvane::touch_clock_ms() - 300;
  e.pointer = 0;
  e.phase = korvane::TouchPhase::down;
  e.source = korvane::TouchSource::finger;
  e.dx = x;
  e.dy = y;
  e.in_view = hub.drawable_to_view(x, y, &e.vx, &e.vy);
  hub.submit(e);
}

void push_key(uint32_t type, uint64_t hotkey) {
  SDL_Event e{};
  e.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = static_cast<SDL_Keycode>(hotkey & 0xFFFFFFFFu);
  e.key.keysym.scancode = SDL_GetScancodeFromKey(e.key.keysym.sym);
  e.key.keysym.mod = static_cast<Uint16>(hotkey >> 32);
  SDL_PushEvent(&e);
}

void push_finger(uint32_t type, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.touchId = 1;
  e.tfinger.fingerId = 1;
  e.tfinger.x = x;
  e.tfinger.y = y;
  e.tfinger.pressure = 1.0f;
  SDL_PushEvent(&e);
}

// Pushes the events of one frame: the key released from the frame before,
// then this frame's event.
void push_frame_events(const std::vector<std::string>& events, int frame) {
  if (frame >= 1 && frame - 1 < static_cast<int>(events.size()) && events[frame - 1].rfind("key:", 0) == 0)
    push_key(SDL_KEYUP, korvane::parse_hotkey(events[frame - 1].c_str() + 4));
  if (frame >= static_cast<int>(events.size())) return;
  const std::string& item = events[frame];
  if (item.rfind("key:", 0) == 0) {
    push_key(SDL_KEYDOWN, korvane::parse_hotkey(item.c_str() + 4));
  } else {
    float x = 0, y = 0;
    std::sscanf(item.c_str() + 4, "%f/%f", &x, &y);
    push_finger(SDL_FINGERDOWN, x, y);
    push_finger(SDL_FINGERUP, x, y);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, &opt)) return 2;

  // SDL's software renderer draws the same picture on every machine, with or
  // without a GPU, which is what a screenshot is for. These hints outrank the
  // window's own defaults; the environment may still choose otherwise.
  SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_NORMAL);
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_NORMAL);

  if (!opt.touch_dpi.empty()) setenv("KORVANE_TOUCH_DPI", opt.touch_dpi.c_str(), 1);

  korvane::HostWindow window;
  if (!window.open(opt.scale, opt.width, opt.height, "host_window_demo",
                   opt.screen.empty() ? nullptr : opt.screen.c_str(), opt.linear, opt.sharp,
                   opt.resize_driven, false, 0)) {
    return 1;
  }
  // The run's order: presentation settings, then the settings files around
  // the touch policy.
  window.set_integer_scale(opt.integer_scale);
  if (opt.scanlines >= 0) window.set_scanlines(opt.scanlines > 0, opt.scanlines);
  if (!opt.config_dir.empty()) window.load_input_config(opt.config_dir.c_str(), true, 4, nullptr, nullptr);
  if (opt.fps) window.set_fps_readout(true);
  if (opt.window_width > 0) window.set_window_size(opt.window_width, opt.window_height);
  if (opt.volume >= 0) window.set_volume(opt.volume);
  // A scripted run moves the display's pointer off the window, so that
  // hovering never changes the picture or the menu.
  if (opt.frames > 0) SDL_WarpMouseGlobal(0, 0);
  if (opt.game_touch) window.configure_touch(true, 0, 1, false);
  if (!opt.config_dir.empty()) window.set_touch_config_dir(opt.config_dir.c_str());
  if (opt.overlay_demo) window.set_host_overlay(overlay_demo);

  MenuValues values;
  VeltraRuntimeUi* menu = nullptr;
  if (opt.menu || opt.menu_closed) {
    menu = make_menu(&values);
    if (menu == nullptr) {
      std::fprintf(stderr, "host_window_demo: cannot create the menu\n");
      return 1;
    }
    if (opt.menu) veltra_runtime_ui_open(menu);
    window.set_runtime_ui(menu);
  }

  const std::vector<uint8_t> picture = test_picture(opt.width, opt.height);
  std::unique_ptr<Tone> tone;
  if (opt.tone_hz > 0) tone = std::make_unique<Tone>(opt.tone_hz, opt.tone_rate);
  const auto started = std::chrono::steady_clock::now();
  // Each frame: its events, a present, then the pump, which sees the layout
  // of that present. A quit still gets its screenshot.
  bool quit = false;
  bool captured = false;
  for (int frame = 0; !quit && (opt.frames < 0 || frame < opt.frames); ++frame) {
    push_frame_events(opt.events, frame);
    // With --seconds the frame presented once the time is up is the last.
    const bool out_of_time =
        opt.seconds > 0.0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= opt.seconds;
    const bool last = frame + 1 == opt.frames || out_of_time;
    if (last && opt.press) press_finger(opt.press_x, opt.press_y);
    if (last && !opt.screenshot.empty()) {
      window.capture_next_present(opt.screenshot);
      captured = true;
    }
    if (frame == opt.stall_frame) SDL_Delay(static_cast<Uint32>(opt.stall_ms));
    window.present(picture.data());
    if (tone) tone->push(window);
    const korvane::HostFrameInput in = window.pump();
    quit = in.quit;
    if (opt.print_input) {
      std::printf("frame=%d keyinput=0x%03x quit=%d escape=%d load_slot=%d save_slot=%d menu_open=%d\n",
                  frame, in.keyinput, in.quit ? 1 : 0, in.escape ? 1 : 0, in.load_slot, in.save_slot,
                  menu != nullptr && veltra_runtime_ui_is_open(menu) ? 1 : 0);
      std::fflush(stdout);
    }
    if (out_of_time) break;
    SDL_Delay(16);
  }
  if (quit && !captured && !opt.screenshot.empty()) {
    window.capture_next_present(opt.screenshot);
    window.present(picture.data());
  }

  window.close();
  veltra_runtime_ui_destroy(menu);
  SDL_Quit();
  // The window reports a failed capture itself; the exit code tells a script.
  if (!opt.screenshot.empty()) {
    std::FILE* f = std::fopen(opt.screenshot.c_str(), "rb");
    if (f == nullptr) return 1;
    std::fclose(f);
  }
  return 0;
}
