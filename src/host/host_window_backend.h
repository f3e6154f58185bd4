// The private state of an open host window, shared by the window's source
// files (presentation, overlays, input, audio). Nothing outside the host
// window includes it.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/color_lut.h"
#include "host/hd_gpu_renderer.h"
#include "host/host_window.h"
#include "host/host_window_audio.h"
#include "host/present_diagnostics.h"
#include "host/present_layout.h"

struct ImGuiContext;

namespace korvane {

// One finger or mouse pointer the event pump follows. Clearing a slot zeroes
// all of it.
struct PointerSlot {
  int64_t finger_id = 0;
  float x = 0.0f;  // drawable pixels
  float y = 0.0f;
  uint16_t pad_keys = 0;  // KEYINPUT bits it presses, set = pressed
  bool active = false;
  bool on_pad = false;
  bool on_toggle = false;
  bool moved = false;
  bool pass_through = false;
  float down_x = 0.0f;
  float down_y = 0.0f;
  float grab_x = 0.0f;  // from the finger to the toggle button's centre
  float grab_y = 0.0f;
};

inline constexpr int kPointerSlots = 10;

struct HostWindow::Backend {
  // SDL objects.
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;  // the streaming upload texture
  int texture_width = 0;
  int texture_height = 0;
  SDL_Texture* external_texture = nullptr;
  int external_width = 0;
  int external_height = 0;
  SDL_Texture* sharp_target = nullptr;
  int sharp_width = 0;
  int sharp_height = 0;
  bool sharp_fallback_reported = false;
  std::unique_ptr<HdGpuRenderer> hd_gpu;  // nothing creates one yet
  SDL_Texture* pending_gpu_texture = nullptr;
  SDL_GameController* controller = nullptr;
  SDL_JoystickID controller_id = -1;
  bool controller_gyro_enabled = false;
  SDL_Sensor* gyro_sensor = nullptr;
  SDL_Haptic* haptic = nullptr;
  bool haptic_tried = false;

  // Upload state.
  uint32_t upload_format = SDL_PIXELFORMAT_RGB24;
  uint32_t frame_width = 0;  // of the last present; 0 x 0 forces re-sizing
  uint32_t frame_height = 0;
  std::vector<uint8_t> downsampled;
  std::vector<uint8_t> mapped;
  std::vector<uint32_t> packed;
  std::unique_ptr<runtime::ColorLut> lut;

  // The emulated surface.
  int surface_width = 240;
  int surface_height = 160;
  bool non_native = false;
  uint32_t margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;

  // Presentation settings.
  int scale = 1;
  int fullscreen = 0;
  bool resize_driven = false;
  bool resizable = false;
  bool linear = false;
  bool sharp = false;
  bool integer_scale = false;
  bool scanlines = false;
  int scanline_strength = 35;
  bool anchor_top = false;
  bool fps_readout = false;
  int volume = 100;
  std::string base_title;

  // Layout cache of the last present.
  int drawable_width = 0;
  int drawable_height = 0;
  PresentLayout layout;

  // Touch and overlay state.
  bool touch_controls = false;
  bool pad_visible = false;
  bool pad_visible_saved = false;
  bool game_touch_policy = false;
  uint32_t touch_claims = 0;
  bool mouse_touch_emulation = false;
  float px_per_mm = 96.0f / 25.4f;
  int insets[4] = {0, 0, 0, 0};  // left, top, right, bottom
  void (*host_overlay)(HostOverlay*) = nullptr;
  VeltraRuntimeUi* runtime_ui = nullptr;
  ImGuiContext* imgui = nullptr;
  bool imgui_ready = false;
  // The pad toggle's position as two fractions of the safe area, when the
  // touch settings file gave one.
  bool toggle_custom = false;
  float toggle_x = 0.0f;
  float toggle_y = 0.0f;
  // After a touch opened the menu: fingers still down, and the SDL tick
  // until which pointer input stays swallowed when none was (0 none).
  int touch_swallow_count = 0;
  uint32_t touch_swallow_deadline = 0;
  PointerSlot pointers[kPointerSlots];

  // The external frame registered for the next present.
  const uint32_t* external_pixels = nullptr;
  uint32_t external_frame_width = 0;
  uint32_t external_frame_height = 0;

  // fps readout.
  double fps = 0.0;
  uint32_t fps_window_start = 0;
  uint32_t fps_presents = 0;

  // Input state of the event pump.
  struct PadBinding {
    int button = -1;
    int axis = -1;
    int direction = 0;
  };
  struct Hotkey {
    int32_t key = 0;
    uint16_t mods = 0;
  };
  int keymap[10] = {};  // SDL scancodes by KEYINPUT bit; 0 unbound
  PadBinding pad_binds[20];
  int stick_threshold = 6553;
  Hotkey hotkeys[11];
  int assist_rewind_key = 30;
  int assist_fast_key = 31;
  int assist_rewind_pad = 109;
  int assist_fast_pad = 111;
  bool assist_tools = true;
  int fast_forward_multiplier = 4;
  std::string config_dir;
  std::string config_file;
  std::string player_guid;
  int menu_repeat_input = -1;
  uint32_t menu_repeat_press = 0;
  uint32_t menu_repeat_last = 0;
  int stick_x = 0;
  int stick_y = 0;
  bool chord_latch = false;
  bool background_latch = false;
  bool rewind_held = false;
  uint32_t rewind_next = 0;
  bool device_gyro_logged = false;
  // Touch configuration file.
  std::string touch_config_dir;
  bool enhanced_value = false;
  bool enhanced_known = false;

  // Audio device state.
  HostWindowAudio audio;

  // Presentation diagnostics.
  PresentCadence cadence;
  SessionHealth health;

  // Tools and tests.
  std::string capture_path;
  int test_max_texture_width = 0;
  int test_max_texture_height = 0;
  bool test_texture_creation_fails = false;
};

}  // namespace korvane
