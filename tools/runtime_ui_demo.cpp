// runtime_ui_demo: the standard settings menu with every standard item in an
// SDL2 window, drawn by the ImGui renderer and answered by an in-memory value
// table.
//
//   runtime_ui_demo [--size WxH] [--touch] [--open] [--input CODES] [--frames N]
//                   [--mouse X,Y] [--screenshot PATH]
//
// --input feeds comma-separated menu input codes (0 menu, 1 back, 2 up,
// 3 down, 4 left, 5 right, 6 accept) before the first frame. A scripted run
// (--frames or --screenshot) shows ImGui no mouse unless --mouse places one,
// so a picture never depends on where the display's pointer happens to sit;
// without them the window runs until it is closed and follows the real mouse.
// --screenshot writes the last frame as a PNG into an existing folder.
#include <SDL.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/frame_dump.h"
#include "host/imgui_compat.h"
#include "host/runtime_ui_imgui.h"
#include "host/veltra_runtime_settings.h"

namespace {

struct Options {
  int width = 1280;
  int height = 720;
  bool touch = false;
  bool open = false;
  std::vector<uint32_t> inputs;
  int frames = -1;
  bool mouse = false;
  float mouse_x = 0, mouse_y = 0;
  std::string screenshot;
};

struct Demo {
  VeltraRuntimeUi* ui = nullptr;
  std::map<std::string, int> values;
  bool quit = false;
};

std::string key_of(const VeltraRuntimeUiItem* item) { return item->key ? item->key : ""; }

int get_value(void* user, const VeltraRuntimeUiItem* item, int* value) {
  auto& values = static_cast<Demo*>(user)->values;
  auto it = values.find(key_of(item));
  *value = it != values.end() ? it->second : 0;
  return 1;
}

int set_value(void* user, const VeltraRuntimeUiItem* item, int value) {
  static_cast<Demo*>(user)->values[key_of(item)] = value;
  return 1;
}

int run_action(void* user, const VeltraRuntimeUiItem* item) {
  auto* demo = static_cast<Demo*>(user);
  std::string key = key_of(item);
  if (key == "system.resume") {
    veltra_runtime_ui_close(demo->ui);
  } else if (key == "system.quit" || key == "system.return_to_launcher") {
    demo->quit = true;
  }
  ++demo->values[key];  // the table counts how often each action ran
  return 1;
}

bool parse_int(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1 << 20) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_pair(const char* text, char sep, int* a, int* b) {
  const char* mid = std::strchr(text, sep);
  if (mid == nullptr) return false;
  std::string first(text, mid);
  return parse_int(first.c_str(), a) && parse_int(mid + 1, b);
}

bool parse_codes(const char* text, std::vector<uint32_t>* out) {
  std::string list = text;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    int code = 0;
    if (!parse_int(list.substr(start, comma - start).c_str(), &code) || code > 6) return false;
    out->push_back(static_cast<uint32_t>(code));
    start = comma + 1;
  }
  return true;
}

// Returns false with a message on stderr when the command line is wrong.
bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char* what) {
      if (value == nullptr) std::fprintf(stderr, "runtime_ui_demo: %s needs %s\n", arg.c_str(), what);
      return value != nullptr;
    };
    if (arg == "--touch") {
      o->touch = true;
    } else if (arg == "--open") {
      o->open = true;
    } else if (arg == "--size") {
      if (!need("WxH")) return false;
      if (!parse_pair(value, 'x', &o->width, &o->height) || o->width < 1 || o->height < 1) {
        std::fprintf(stderr, "runtime_ui_demo: bad --size \"%s\" (want WxH, e.g. 1280x720)\n", value);
        return false;
      }
      ++i;
    } else if (arg == "--input") {
      if (!need("a list of codes")) return false;
      if (!parse_codes(value, &o->inputs)) {
        std::fprintf(stderr, "runtime_ui_demo: bad --input \"%s\" (want codes 0..6, comma-separated)\n",
                     value);
        return false;
      }
      ++i;
    } else if (arg == "--frames") {
      if (!need("a count")) return false;
      if (!parse_int(value, &o->frames) || o->frames < 1) {
        std::fprintf(stderr, "runtime_ui_demo: bad --frames \"%s\"\n", value);
        return false;
      }
      ++i;
    } else if (arg == "--mouse") {
      if (!need("X,Y")) return false;
      int x = 0, y = 0;
      if (!parse_pair(value, ',', &x, &y)) {
        std::fprintf(stderr, "runtime_ui_demo: bad --mouse \"%s\" (want X,Y)\n", value);
        return false;
      }
      o->mouse = true;
      o->mouse_x = static_cast<float>(x);
      o->mouse_y = static_cast<float>(y);
      ++i;
    } else if (arg == "--screenshot") {
      if (!need("a path")) return false;
      o->screenshot = value;
      ++i;
    } else {
      std::fprintf(stderr, "runtime_ui_demo: unknown option \"%s\"\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// A stand-in for the game picture, so the backdrop's dimming shows.
void draw_game_stand_in(SDL_Renderer* renderer, int w, int h) {
  SDL_SetRenderDrawColor(renderer, 40, 96, 72, 255);
  SDL_RenderClear(renderer);
  SDL_SetRenderDrawColor(renderer, 64, 140, 104, 255);
  const int cell = 40;
  for (int y = 0; y < h; y += cell) {
    for (int x = (y / cell) % 2 * cell; x < w; x += 2 * cell) {
      SDL_Rect r{x, y, cell, cell};
      SDL_RenderFillRect(renderer, &r);
    }
  }
}

bool save_screenshot(SDL_Renderer* renderer, const std::string& path) {
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(renderer, &w, &h) != 0 || w <= 0 || h <= 0) {
    std::fprintf(stderr, "runtime_ui_demo: cannot read the picture size: %s\n", SDL_GetError());
    return false;
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0) {
    std::fprintf(stderr, "runtime_ui_demo: cannot read the picture: %s\n", SDL_GetError());
    return false;
  }
  if (!korvane::write_png(path, rgb.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h))) {
    std::fprintf(stderr, "runtime_ui_demo: cannot write \"%s\"\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, &opt)) return 2;
  const bool scripted = opt.frames > 0 || !opt.screenshot.empty();
  // A picture is taken after a few frames, once ImGui has settled its layout.
  const int frames = opt.frames > 0 ? opt.frames : (scripted ? 3 : -1);

  // SDL's software renderer draws the same picture on every machine, with or
  // without a GPU, which is what a screenshot is for; the window surface is
  // then copied to the screen without a GL upload either. The environment
  // may still choose otherwise.
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "runtime_ui_demo: SDL_Init failed: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("runtime_ui_demo", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        opt.width, opt.height, 0);
  SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  if (renderer == nullptr) {
    std::fprintf(stderr, "runtime_ui_demo: cannot open a window: %s\n", SDL_GetError());
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
    return 1;
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  korvane::imgui_compat::sdl_backend_init(window, renderer);

  Demo demo;
  demo.values = {{"display.window_scale", 3},      {"display.menu_dim", 60},   {"display.menu_opacity", 100},
                 {"graphics.resolution_scale", 1}, {"audio.enabled", 1},       {"audio.volume", 80},
                 {"system.state_slot", 1},         {"system.pause_in_menu", 1}};
  VeltraRuntimeUiStandardConfig config{};
  config.base.title = "Settings";
  config.base.subtitle = "runtime_ui_demo";
  config.base.user = &demo;
  config.base.get = get_value;
  config.base.set = set_value;
  config.base.action = run_action;
  config.base.theme = "gba";
  config.base.accept_label = "Enter";
  config.base.back_label = "Esc";
  config.base.style_flags = opt.touch ? VELTRA_RUNTIME_UI_STYLE_TOUCH : 0;
  config.standard_items = VELTRA_RUNTIME_UI_STD_ALL;
  config.view_modes = VELTRA_RUNTIME_UI_VIEW_FIXED | VELTRA_RUNTIME_UI_VIEW_ADAPTIVE;
  demo.ui = veltra_runtime_ui_create_standard(&config);
  int status = 0;
  if (demo.ui == nullptr) {
    std::fprintf(stderr, "runtime_ui_demo: cannot create the menu\n");
    status = 1;
  } else {
    if (opt.open) veltra_runtime_ui_open(demo.ui);
    for (uint32_t code : opt.inputs) veltra_runtime_ui_handle_input(demo.ui, code, 1, 0);
  }

  for (int frame = 0; status == 0 && (frames < 0 || frame < frames) && !demo.quit; ++frame) {
    SDL_Event event;
    bool closed = false;
    while (SDL_PollEvent(&event)) {
      ImGui_ImplSDL2_ProcessEvent(&event);
      if (event.type == SDL_QUIT) closed = true;
    }
    if (closed) break;
    korvane::imgui_compat::sdl_backend_new_frame();
    if (scripted) {
      ImGuiIO& io = ImGui::GetIO();
      korvane::imgui_compat::set_mouse(
          io, opt.mouse ? ImVec2(opt.mouse_x, opt.mouse_y) : ImVec2(-FLT_MAX, -FLT_MAX), false);
    }
    ImGui::NewFrame();
    veltra_runtime_ui_render_imgui(demo.ui);
    ImGui::Render();
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer, &w, &h);
    draw_game_stand_in(renderer, w, h);
    korvane::imgui_compat::sdl_backend_render(ImGui::GetDrawData(), renderer);
    if (frame + 1 == frames && !opt.screenshot.empty() && !save_screenshot(renderer, opt.screenshot))
      status = 1;
    SDL_RenderPresent(renderer);
    if (!scripted) SDL_Delay(16);  // an interactive run needs no more than the display shows
  }

  veltra_runtime_ui_destroy(demo.ui);
  korvane::imgui_compat::sdl_backend_shutdown();
  ImGui::DestroyContext();
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return status;
}
