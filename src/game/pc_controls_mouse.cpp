#include "game/pc_controls_mouse.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "game/pc_controls.h"
#include "game/pc_controls_menu.h"
#include "game/scene_host.h"
#include "gba/memory/gba_bus.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/translated_interface.h"

namespace vornpc {

int g_mouse_hook_registered = 0;
std::uint64_t g_frame = 0;
std::uint32_t g_entity = 0;
std::uint64_t g_last_update_frame = 0;
bool g_trusted = false;
std::atomic<bool> g_in_gameplay{false};
std::atomic<std::int32_t> g_mouse_dx{0};
std::atomic<std::int32_t> g_mouse_dy{0};
double g_fraction = 0.0;
double g_pitch_fraction = 0.0;
std::atomic<std::int32_t> g_left_clicks{0};
std::atomic<std::int32_t> g_right_clicks{0};
std::atomic<std::int32_t> g_wheel{0};
std::atomic<bool> g_captured{false};
bool g_capture_busy = false;
std::recursive_mutex g_capture_mutex;
std::uint32_t g_unwanted_since_ms = 0;
std::atomic<std::uint32_t> g_last_policy_ms{0};
std::atomic<bool> g_test_capture{false};
std::atomic<bool> g_test_pointer{false};
std::atomic<std::int32_t> g_test_pointer_x{-1};
std::atomic<std::int32_t> g_test_pointer_y{-1};
std::atomic<VornOverlayInput> g_overlay_input{nullptr};
std::uint32_t g_menu = 0;
std::uint64_t g_menu_frame = 0;

namespace {

// The thread that runs the input frames: the only one on which the event
// watch may change the capture, since switching relative mode is an SDL
// video call and the capture's own state belongs to that thread.
std::atomic<std::thread::id> g_main_thread{};

// A re-arm that a window event asked for on another thread, left to the
// next input frame: 0 none, else the event's re-arm text.
enum Rearm : int { kNoRearm = 0, kPointerLeft = 1, kFocusGained = 2 };
std::atomic<int> g_pending_rearm{kNoRearm};

bool g_watch_added = false;

// "vorn_mouse.log": opened (truncated) at the first line of the run and kept
// open; the capture mutex is held around every line.
std::FILE* g_log_file = nullptr;
int g_log_lines = 0;

// GBA keys, active low.
constexpr std::uint16_t kKeyA = 1u << 0;
constexpr std::uint16_t kKeyB = 1u << 1;
constexpr std::uint16_t kKeySelect = 1u << 2;
constexpr std::uint16_t kKeyR = 1u << 8;
constexpr std::uint16_t kKeyL = 1u << 9;
constexpr std::uint16_t kKeyUp = 1u << 6;
constexpr std::uint16_t kKeyDown = 1u << 7;
constexpr std::uint16_t kAllReleased = 0x3FF;

struct KeyBinding {
  int scancode;
  std::uint16_t key;
};
constexpr KeyBinding kWasd[] = {
    {SDL_SCANCODE_W, kKeyUp},     {SDL_SCANCODE_S, kKeyDown},   {SDL_SCANCODE_A, kKeyL},
    {SDL_SCANCODE_D, kKeyR},      {SDL_SCANCODE_SPACE, kKeyA},  {SDL_SCANCODE_LCTRL, kKeyB},
    {SDL_SCANCODE_Q, kKeySelect}, {SDL_SCANCODE_E, kKeySelect},
};

bool on_main_thread() { return g_main_thread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

bool has_focus() {
  std::uint32_t flags = 0;
  return sdl().focused_window_flags(&flags);
}

bool live_at(std::uint32_t now) { return now - g_last_policy_ms.load(std::memory_order_acquire) <= kLiveMs; }

bool aim_on() { return g_settings.mouse_aim != 0; }

std::string log_path() {
  const std::size_t slash = g_settings_path.find_last_of("/\\");
  const std::string folder =
      slash == std::string::npos ? std::string() : g_settings_path.substr(0, slash + 1);
  return folder + "vorn_mouse.log";
}

void log_event(const char* text, bool focus, bool live, bool gameplay) {
  if (g_settings_path.empty() || g_log_lines >= kMaxLogLines) return;
  if (g_log_file == nullptr) {
    // A log that cannot be opened is tried again at the next line.
    g_log_file = std::fopen(log_path().c_str(), "w");
    if (g_log_file == nullptr) return;
  }
  std::fprintf(g_log_file, "%10u ms  %-22s focus=%d live=%d gameplay=%d aim=%d\n",
               static_cast<unsigned>(sdl().now_ms()), text, focus ? 1 : 0, live ? 1 : 0, gameplay ? 1 : 0,
               aim_on() ? 1 : 0);
  std::fflush(g_log_file);
  ++g_log_lines;
}

std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void write32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool valid_entity(std::uint32_t entity) {
  return entity >= kEntityFirst && entity <= kEntityLast && (entity & 3u) == 0;
}

// The vertical motion as the view takes it: moving the mouse toward the
// player looks down unless the axis is inverted.
std::int64_t pitch_motion(std::int32_t dy) {
  return g_settings.mouse_invert_y != 0 ? std::int64_t{dy} : -std::int64_t{dy};
}

// Drops a capture for a moment (relative mode off, g_captured left set) so
// that the next capture update takes it afresh: after the pointer left the
// window or the window got the focus back, SDL's own idea of the capture may
// no longer match. False when a capture change was already under way.
bool rearm(int reason) {
  std::lock_guard<std::recursive_mutex> lock(g_capture_mutex);
  if (g_capture_busy) return false;
  g_capture_busy = true;
  sdl().set_relative_mode(false);
  g_capture_busy = false;
  log_event(reason == kPointerLeft ? "re-arm (pointer left)" : "re-arm (focus gained)", true,
            live_at(sdl().now_ms()), g_in_gameplay.load());
  return true;
}

void host_ready() {
  if (!g_watch_added) {
    sdl().add_event_watch(event_watch, nullptr);
    g_watch_added = true;
  }
  // A re-arm that a window event asked for on another thread is done here,
  // on the thread that owns the capture.
  const int pending = g_pending_rearm.exchange(kNoRearm);
  if (pending != kNoRearm && g_captured.load() && !g_test_capture.load()) rearm(pending);
  update_capture();
  remember_display_mode();
}

}  // namespace

void register_mouse_hooks() {
  g_mouse_hook_registered = 0;
  if (gba_mod_register_function_entry_plugin(kMouseHookId, kPlayerUpdatePc, 1, player_update_hook) == 0)
    return;
  if (gba_mod_register_function_entry_plugin(kMouseHookId, kMenuUpdatePc, 1, menu_update_hook) == 0) return;
  if (gba_mod_register_function_entry_plugin(kMouseHookId, kMenuUpdatePc2, 1, menu_update_hook) == 0) return;
  g_mouse_hook_registered = 1;
}

void frame_start(const korvane::ExtendedViewFrameInfo* info) {
  ++g_frame;
  // Gameplay is live while the game shows its 3D view (BG mode 4) and has
  // run its player update within the last 20 frames.
  const bool mode4 = info != nullptr && info->io != nullptr && info->io_size > 1 && (info->io[0] & 7u) == 4;
  if (mode4) {
    g_trusted = g_entity != 0 && g_frame - g_last_update_frame <= kTrustWindow;
  } else {
    g_trusted = false;
    g_entity = 0;
  }
  g_in_gameplay.store(g_trusted);
  // Both are repeated every frame, so they survive whatever switched them
  // off in between (a state load, another layer).
  g_runtime_thumb_alu_imm_override = recentre_override;
  if (g_mouse_hook_registered != 0) gba_mod_set_function_hook_enabled(kMouseHookId, 1);
  vorn_scene_frame_start();
  vorn_scene_set_menu_active(!g_trusted && g_menu != 0 && g_frame - g_menu_frame <= kMenuWindow);
  // Motion made outside live gameplay never reaches the player.
  if (!(g_trusted && aim_on() && g_captured.load())) {
    g_mouse_dx.store(0);
    g_mouse_dy.store(0);
    g_fraction = 0.0;
    g_pitch_fraction = 0.0;
  }
}

bool player_update_hook(std::uint32_t, std::uint32_t, ArmCpuState*) {
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr) return false;
  const std::uint32_t entity = read32(&bus->iwram[kEntityPointer - 0x03000000]);
  if (!valid_entity(entity)) return false;
  g_entity = entity;
  g_last_update_frame = g_frame;
  if (!(aim_on() && g_captured.load())) return false;

  const std::int32_t dx = g_mouse_dx.exchange(0);
  const std::int32_t dy = g_mouse_dy.exchange(0);
  const std::int64_t sensitivity = g_settings.mouse_sensitivity;
  if (dy != 0) {
    // The product stays an integer before it is scaled, as the step is
    // defined; the rounding remainder carries into the next update even when
    // the limit cut the step.
    const double d = static_cast<double>(pitch_motion(dy) * sensitivity) * kPitchStep + g_pitch_fraction;
    const double r = std::round(d);
    std::uint8_t* word = &bus->iwram[kViewPitch - 0x03000000];
    std::int64_t pitch = static_cast<std::int32_t>(read32(word)) + static_cast<std::int64_t>(r);
    pitch = pitch < -kPitchLimit ? -kPitchLimit : pitch > kPitchLimit ? kPitchLimit : pitch;
    write32(word, static_cast<std::uint32_t>(static_cast<std::int32_t>(pitch)));
    g_pitch_fraction = d - r;
  }
  if (dx != 0) {
    const double d = static_cast<double>(std::int64_t{dx} * sensitivity) * kYawStep + g_fraction;
    const double r = std::round(d);
    std::uint8_t* yaw = &bus->ewram[entity - kEntityFirst + kEntityYaw];
    const std::uint32_t old = static_cast<std::uint32_t>(yaw[0]) | static_cast<std::uint32_t>(yaw[1]) << 8;
    const std::uint32_t now = old + static_cast<std::uint32_t>(static_cast<std::int64_t>(r));
    yaw[0] = static_cast<std::uint8_t>(now);
    yaw[1] = static_cast<std::uint8_t>(now >> 8);
    g_fraction = d - r;
  }
  return false;
}

bool menu_update_hook(std::uint32_t, std::uint32_t, ArmCpuState* cpu) {
  if (cpu == nullptr) return false;
  g_menu = cpu->R[0];
  g_menu_frame = g_frame;
  return false;
}

bool recentre_override(std::uint32_t pc, std::uint32_t, std::uint32_t* out) {
  if (!aim_on() || out == nullptr) return false;
  // With the largest and the smallest signed value the two compares always
  // take their branches, which keeps the game from pulling the view back to
  // the horizon while the mouse aims.
  if (pc == kRecentreMaxPc) {
    *out = 0x7FFFFFFFu;
    return true;
  }
  if (pc == kRecentreMinPc) {
    *out = 0x80000000u;
    return true;
  }
  return false;
}

std::uint16_t input_frame(const korvane::TouchFrameInfo* info) {
  g_main_thread.store(std::this_thread::get_id(), std::memory_order_release);
  const std::uint32_t now = sdl().now_ms();
  const bool stale = now - g_last_policy_ms.load() > kStaleMs && !g_test_pointer.load();
  g_last_policy_ms.store(now, std::memory_order_release);
  std::uint16_t keys = kAllReleased;

  const VornOverlayInput filter = g_overlay_input.load();
  if (filter != nullptr && filter(info, &keys)) {
    if (sdl().video_initialised()) host_ready();
    return static_cast<std::uint16_t>(keys & kAllReleased);
  }
  menu_mouse(info, &keys, stale);
  if (!sdl().video_initialised()) return keys;
  host_ready();

  if (g_settings.wasd != 0 && has_focus()) {
    int count = 0;
    const std::uint8_t* state = sdl().keyboard_state(&count);
    for (const KeyBinding& b : kWasd) {
      if (state != nullptr && b.scancode < count && state[b.scancode] != 0)
        keys &= static_cast<std::uint16_t>(~b.key);
    }
  }
  if (g_captured.load()) {
    const std::uint32_t buttons = sdl().mouse_buttons();
    if ((buttons & SDL_BUTTON_LMASK) != 0) keys &= static_cast<std::uint16_t>(~kKeyB);
    if ((buttons & SDL_BUTTON_RMASK) != 0) keys &= static_cast<std::uint16_t>(~kKeyA);
    if ((buttons & SDL_BUTTON_MMASK) != 0) keys &= static_cast<std::uint16_t>(~kKeySelect);
  }
  return keys;
}

int event_watch(void*, SDL_Event* event) {
  if (event == nullptr) return 0;
  const std::uint32_t type = event->type;
  if (type == SDL_MOUSEMOTION && g_captured.load()) {
    g_mouse_dx.fetch_add(event->motion.xrel);
    g_mouse_dy.fetch_add(event->motion.yrel);
  }
  // Outside the capture the clicks and wheel steps go to the game's menus
  // and the PC menu, but only while input frames run to take them.
  if (!g_captured.load() && (type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEWHEEL) &&
      live_at(sdl().now_ms())) {
    if (type == SDL_MOUSEBUTTONDOWN) {
      if (event->button.button == SDL_BUTTON_LEFT) g_left_clicks.fetch_add(1);
      if (event->button.button == SDL_BUTTON_RIGHT) g_right_clicks.fetch_add(1);
    } else {
      if (event->wheel.y == 0) return 0;
      g_wheel.fetch_add(event->wheel.y > 0 ? 1 : -1);
    }
  }
  const bool main_thread = on_main_thread();
  switch (type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      // Elsewhere the next input frame brings the capture up to date.
      if (main_thread) update_capture();
      break;
    case SDL_WINDOWEVENT: {
      const std::uint8_t what = event->window.event;
      const int reason = what == SDL_WINDOWEVENT_LEAVE          ? kPointerLeft
                         : what == SDL_WINDOWEVENT_FOCUS_GAINED ? kFocusGained
                                                                : kNoRearm;
      // The debug mouse holds the capture without relative mode, which is
      // then never touched.
      if (reason != kNoRearm && g_captured.load() && !g_test_capture.load()) {
        if (!main_thread) {
          g_pending_rearm.store(reason);
          break;
        }
        if (!rearm(reason)) break;
      }
      if (main_thread) update_capture();
      break;
    }
    default:
      break;
  }
  return 0;
}

void update_capture() {
  if (g_test_capture.load()) {
    g_captured.store(true);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(g_capture_mutex);
  // A relative-mode switch below may call the event watch, and through it
  // this function, again on this thread: that call returns here.
  if (g_capture_busy) return;
  g_capture_busy = true;
  const std::uint32_t now = sdl().now_ms();
  const bool focus = has_focus();
  const bool live = live_at(now);
  const bool gameplay = g_in_gameplay.load();
  const bool aim = aim_on();
  SdlCalls& calls = sdl();
  if (aim && focus && live && gameplay) {
    g_unwanted_since_ms = 0;
    if (!calls.relative_mode() && calls.set_relative_mode(true)) {
      g_mouse_dx.store(0);
      g_mouse_dy.store(0);
      log_event("captured", true, true, true);
    }
    g_captured.store(calls.relative_mode());
  } else if (!calls.relative_mode()) {
    g_captured.store(false);
  } else {
    if (g_unwanted_since_ms == 0) g_unwanted_since_ms = now != 0 ? now : 1;
    // A short gap (a dropped frame, a brief loss of liveness) keeps the
    // capture, so the pointer does not flicker out of the window.
    if (!(focus && aim && now - g_unwanted_since_ms <= kGraceMs)) {
      calls.set_relative_mode(false);
      g_captured.store(false);
      log_event("released", focus, live, gameplay);
    }
  }
  g_capture_busy = false;
}

}  // namespace vornpc

void vorn_pc_controls_pending_aim(double* yaw, double* pitch) {
  using namespace vornpc;
  double y = 0.0;
  double p = 0.0;
  if (g_trusted && aim_on() && g_captured.load()) {
    const std::int64_t sensitivity = g_settings.mouse_sensitivity;
    y = static_cast<double>(std::int64_t{g_mouse_dx.load()} * sensitivity) * kYawStep + g_fraction;
    p = static_cast<double>(pitch_motion(g_mouse_dy.load()) * sensitivity) * kPitchStep + g_pitch_fraction;
  }
  if (yaw != nullptr) *yaw = y;
  if (pitch != nullptr) *pitch = p;
}

std::uint32_t vorn_pc_controls_player_entity() { return vornpc::g_trusted ? vornpc::g_entity : 0; }

bool vorn_pc_controls_in_gameplay() { return vornpc::g_in_gameplay.load(); }

void vorn_pc_controls_peek_mouse(int* left, int* right, int* wheel) {
  if (left != nullptr) *left = vornpc::g_left_clicks.load();
  if (right != nullptr) *right = vornpc::g_right_clicks.load();
  if (wheel != nullptr) *wheel = vornpc::g_wheel.load();
}

void vorn_pc_controls_take_mouse(int* left, int* right, int* wheel) {
  const int l = vornpc::g_left_clicks.exchange(0);
  const int r = vornpc::g_right_clicks.exchange(0);
  const int w = vornpc::g_wheel.exchange(0);
  if (left != nullptr) *left = l;
  if (right != nullptr) *right = r;
  if (wheel != nullptr) *wheel = w;
}

void vorn_pc_controls_set_overlay_input(VornOverlayInput filter) { vornpc::g_overlay_input.store(filter); }

void vorn_pc_controls_debug_mouse(int dx, int dy) {
  vornpc::g_test_capture.store(true);
  vornpc::g_captured.store(true);
  vornpc::g_mouse_dx.fetch_add(dx);
  vornpc::g_mouse_dy.fetch_add(dy);
}

void vorn_pc_controls_debug_pointer(int x, int y, int left, int right, int wheel) {
  vornpc::g_test_pointer_x.store(x);
  vornpc::g_test_pointer_y.store(y);
  vornpc::g_test_pointer.store(true);
  vornpc::g_left_clicks.fetch_add(left);
  vornpc::g_right_clicks.fetch_add(right);
  vornpc::g_wheel.fetch_add(wheel);
}
