// The event pump and input mapping of the host window: hotkeys, the game
// controller, the settings menu's own input layer, pointers on the on-screen
// pad and the touch hub, and the sampling of held state once per frame.
#include "host/host_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_chrome.h"
#include "host/host_input_internal.h"
#include "host/host_window.h"
#include "host/host_window_backend.h"
#include "host/imgui_compat.h"
#include "host/pad_binds.h"
#include "host/touch_input.h"
#include "host/veltra_runtime_ui.h"

namespace korvane {

const char* const kHotkeyNames[kHotkeyCount] = {"Fullscreen",    "Pause",       "Turbo",      "WindowBigger",
                                                "WindowSmaller", "VolumeUp",    "VolumeDown", "DisplayPerf",
                                                "SolarBrighter", "SolarDimmer", "SolarLive"};
const char* const kHotkeyDefaults[kHotkeyCount] = {"Alt+Return", "Shift+P", "Tab", "", "", "",
                                                   "",           "F",       "",    "", ""};
const BindKey kBindKeys[10] = {{"a", 0},    {"b", 1},  {"select", 2}, {"start", 3}, {"right", 4},
                               {"left", 5}, {"up", 6}, {"down", 7},   {"r", 8},     {"l", 9}};
const int kVmuGbaKeyBits[10] = {6, 7, 5, 4, 0, 1, 9, 8, 3, 2};
const int kDefaultKeyMap[10] = {27, 29, 229, 40, 79, 80, 82, 81, 25, 6};

namespace {

constexpr int kHotkeyTurbo = 2;

// Menu input codes.
constexpr uint32_t kMenuBack = 1, kMenuUp = 2, kMenuDown = 3, kMenuLeft = 4, kMenuRight = 5, kMenuAccept = 6;

InputSource g_sdl_source;
InputSource* g_source = &g_sdl_source;

bool touch_mode(const HostWindow::Backend& b) {
  return b.touch_controls || b.game_touch_policy || b.mouse_touch_emulation;
}

bool menu_open(const HostWindow::Backend& b) {
  return b.runtime_ui != nullptr && veltra_runtime_ui_is_open(b.runtime_ui);
}

void toggle_menu(HostWindow::Backend& b) {
  if (veltra_runtime_ui_is_open(b.runtime_ui)) {
    veltra_runtime_ui_close(b.runtime_ui);
  } else {
    veltra_runtime_ui_open(b.runtime_ui);
  }
}

void press(HostWindow::Backend& b, uint32_t code) {
  veltra_runtime_ui_handle_input(b.runtime_ui, code, 1, 0);
}
void release(HostWindow::Backend& b, uint32_t code) {
  veltra_runtime_ui_handle_input(b.runtime_ui, code, 0, 0);
}

void start_repeat(HostWindow::Backend& b, int code, uint32_t now) {
  b.menu_repeat_input = code;
  b.menu_repeat_press = now;
  b.menu_repeat_last = now;
}

void stop_repeat(HostWindow::Backend& b, int code) {
  if (b.menu_repeat_input == code) b.menu_repeat_input = -1;
}

// Step 2 of the event loop: true when the event is swallowed.
bool swallow_touch(HostWindow::Backend& b, const SDL_Event& e, uint32_t now) {
  const bool active = b.touch_swallow_count > 0 || (b.touch_swallow_deadline != 0 &&
                                                    static_cast<int32_t>(b.touch_swallow_deadline - now) > 0);
  if (!active) return false;
  switch (e.type) {
    case SDL_FINGERDOWN:
      ++b.touch_swallow_count;
      return true;
    case SDL_FINGERUP:
      if (--b.touch_swallow_count <= 0) {
        b.touch_swallow_count = 0;
        b.touch_swallow_deadline = now + 250;
      }
      return true;
    case SDL_FINGERMOTION:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return true;
    default:
      return false;
  }
}

// Step 4 of the event loop, with a menu registered: true when consumed.
bool menu_layer(HostWindow::Backend& b, const SDL_Event& e, uint32_t now) {
  const bool open = veltra_runtime_ui_is_open(b.runtime_ui);
  // a. Toggles from the controller.
  if (e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONUP) {
    const bool down = e.type == SDL_CONTROLLERBUTTONDOWN;
    const int button = e.cbutton.button;
    if (button == SDL_CONTROLLER_BUTTON_LEFTSTICK || button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
      if (down) toggle_menu(b);
      return true;
    }
    if (button == SDL_CONTROLLER_BUTTON_START || button == SDL_CONTROLLER_BUTTON_BACK) {
      SDL_GameController* pad = SDL_GameControllerFromInstanceID(e.cbutton.which);
      if (down && pad != nullptr) {
        const bool other_held = button == SDL_CONTROLLER_BUTTON_START
                                    ? SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_BACK) != 0
                                    : SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_START) != 0;
        if (other_held) {
          b.chord_latch = true;
          toggle_menu(b);
          return true;
        }
        if (button == SDL_CONTROLLER_BUTTON_START && open) {
          if (!b.chord_latch) veltra_runtime_ui_close(b.runtime_ui);
          return true;
        }
      } else if (button == SDL_CONTROLLER_BUTTON_START && open) {
        // An up, or a down whose controller is gone.
        if (down && !b.chord_latch) veltra_runtime_ui_close(b.runtime_ui);
        return true;
      }
    }
  }
  // b. Escape opens a closed menu.
  if (e.type == SDL_KEYDOWN && e.key.keysym.scancode == SDL_SCANCODE_ESCAPE && !open) {
    veltra_runtime_ui_open(b.runtime_ui);
    return true;
  }
  // c. A menu taking text takes everything.
  if (veltra_runtime_ui_wants_text_input(b.runtime_ui)) return true;
  const bool now_open = veltra_runtime_ui_is_open(b.runtime_ui);
  switch (e.type) {
    case SDL_CONTROLLERAXISMOTION: {  // d
      if (!now_open) return false;
      const int axis = e.caxis.axis;
      if (axis != SDL_CONTROLLER_AXIS_LEFTX && axis != SDL_CONTROLLER_AXIS_LEFTY) return true;
      const int zone = e.caxis.value > 16000 ? 1 : (e.caxis.value < -16000 ? -1 : 0);
      int& stored = axis == SDL_CONTROLLER_AXIS_LEFTX ? b.stick_x : b.stick_y;
      auto input_of = [&](int z) {
        if (axis == SDL_CONTROLLER_AXIS_LEFTX) return z < 0 ? kMenuLeft : kMenuRight;
        return z < 0 ? kMenuUp : kMenuDown;
      };
      if (zone != stored) {
        if (stored != 0) {
          release(b, input_of(stored));
          stop_repeat(b, static_cast<int>(input_of(stored)));
        }
        stored = zone;
        if (zone != 0) {
          press(b, input_of(zone));
          start_repeat(b, static_cast<int>(input_of(zone)), now);
        }
      }
      return true;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {  // e
      const int pressed = e.type == SDL_KEYDOWN ? 1 : 0;
      uint32_t code = 0;
      switch (e.key.keysym.scancode) {
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_SPACE:
          code = kMenuAccept;
          break;
        case SDL_SCANCODE_ESCAPE:
          code = kMenuBack;
          break;
        case SDL_SCANCODE_UP:
          code = kMenuUp;
          break;
        case SDL_SCANCODE_DOWN:
          code = kMenuDown;
          break;
        case SDL_SCANCODE_LEFT:
          code = kMenuLeft;
          break;
        case SDL_SCANCODE_RIGHT:
          code = kMenuRight;
          break;
        default:
          break;
      }
      if (code != 0) {
        if (now_open) veltra_runtime_ui_handle_input(b.runtime_ui, code, pressed, e.key.repeat != 0 ? 1 : 0);
        return true;
      }
      if (e.key.keysym.scancode == SDL_SCANCODE_AC_BACK) {
        if (!now_open) return false;
        veltra_runtime_ui_handle_input(b.runtime_ui, kMenuBack, pressed, e.key.repeat != 0 ? 1 : 0);
        return true;
      }
      return now_open;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {  // f
      const bool down = e.type == SDL_CONTROLLERBUTTONDOWN;
      switch (e.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_GUIDE:
          if (down) toggle_menu(b);
          return true;
        case SDL_CONTROLLER_BUTTON_A:
        case SDL_CONTROLLER_BUTTON_B: {
          const uint32_t code = e.cbutton.button == SDL_CONTROLLER_BUTTON_A ? kMenuAccept : kMenuBack;
          if (now_open) down ? press(b, code) : release(b, code);
          return true;
        }
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: {
          if (!now_open) return false;
          const uint32_t code = e.cbutton.button == SDL_CONTROLLER_BUTTON_DPAD_UP     ? kMenuUp
                                : e.cbutton.button == SDL_CONTROLLER_BUTTON_DPAD_DOWN ? kMenuDown
                                : e.cbutton.button == SDL_CONTROLLER_BUTTON_DPAD_LEFT ? kMenuLeft
                                                                                      : kMenuRight;
          if (down) {
            press(b, code);
            start_repeat(b, static_cast<int>(code), now);
          } else {
            release(b, code);
            stop_repeat(b, static_cast<int>(code));
          }
          return true;
        }
        default:
          return now_open;
      }
    }
    default:
      return false;
  }
}

// Drawable position of a window position.
void window_to_drawable(const HostWindow::Backend& b, float wx, float wy, float* dx, float* dy) {
  int ww = 0, wh = 0;
  SDL_GetWindowSize(b.window, &ww, &wh);
  *dx = ww > 0 ? wx * static_cast<float>(b.drawable_width) / static_cast<float>(ww) : 0.0f;
  *dy = wh > 0 ? wy * static_cast<float>(b.drawable_height) / static_cast<float>(wh) : 0.0f;
}

// View position of a drawable position, and whether it lies in the view.
bool drawable_to_view(const HostWindow::Backend& b, float x, float y, float* vx, float* vy) {
  const PresentLayout& l = b.layout;
  if (l.w <= 0 || l.h <= 0 || b.surface_width <= 0 || b.surface_height <= 0) {
    *vx = 0.0f;
    *vy = 0.0f;
  } else {
    *vx = (x - static_cast<float>(l.x)) * static_cast<float>(b.surface_width) / static_cast<float>(l.w);
    *vy = (y - static_cast<float>(l.y)) * static_cast<float>(b.surface_height) / static_cast<float>(l.h);
  }
  return *vx >= 0.0f && *vx < static_cast<float>(b.surface_width) && *vy >= 0.0f &&
         *vy < static_cast<float>(b.surface_height);
}

void submit_mouse_tap(HostWindow::Backend& b, const SDL_MouseButtonEvent& m, GestureKind kind,
                      uint8_t fingers) {
  Gesture g;
  g.kind = kind;
  g.t_ms = touch_clock_ms();
  g.fingers = fingers;
  g.source = TouchSource::mouse;
  window_to_drawable(b, static_cast<float>(m.x), static_cast<float>(m.y), &g.drawable_x, &g.drawable_y);
  g.drawable_start_x = g.drawable_x;
  g.drawable_start_y = g.drawable_y;
  g.start_in_view = drawable_to_view(b, g.drawable_x, g.drawable_y, &g.x, &g.y);
  g.start_x = g.x;
  g.start_y = g.y;
  TouchHub::instance().submit_gesture(g);
}

void submit_back(HostWindow::Backend&) {
  Gesture g;
  g.kind = GestureKind::back;
  g.t_ms = touch_clock_ms();
  g.fingers = 1;
  TouchHub::instance().submit_gesture(g);
}

void send_pointer(HostWindow::Backend& b, const SDL_TouchFingerEvent& f, TouchPhase phase, float x, float y) {
  TouchEvent e;
  e.t_ms = touch_clock_ms();
  e.pointer = static_cast<int32_t>(f.fingerId & 0x7FFFFFFF);
  e.phase = phase;
  e.source = f.touchId == SDL_MOUSE_TOUCHID ? TouchSource::mouse : TouchSource::finger;
  e.dx = x;
  e.dy = y;
  e.in_view = drawable_to_view(b, x, y, &e.vx, &e.vy);
  TouchHub::instance().submit(e);
}

bool inside_toggle(const PadLayout& pad, float x, float y, float mm) {
  return x >= pad.toggle_x - 2 * mm && y >= pad.toggle_y - 2 * mm &&
         x <= pad.toggle_x + pad.toggle_w + 2 * mm && y <= pad.toggle_y + pad.toggle_h + 2 * mm;
}

void finger_event(HostWindow::Backend& b, const SDL_TouchFingerEvent& f, uint32_t type) {
  const float x = f.x * static_cast<float>(b.drawable_width);
  const float y = f.y * static_cast<float>(b.drawable_height);
  if (menu_open(b)) {
    if (type != SDL_FINGERUP) return;
    for (PointerSlot& s : b.pointers) {
      if (s.active && s.finger_id == f.fingerId) s = PointerSlot{};
    }
    return;
  }
  const PadLayout pad = compute_pad_layout(&b);
  const float mm = b.px_per_mm;
  PointerSlot* slot = nullptr;
  for (PointerSlot& s : b.pointers) {
    if (s.active && s.finger_id == f.fingerId) slot = &s;
  }
  if (type == SDL_FINGERDOWN) {
    if (slot == nullptr) {
      for (PointerSlot& s : b.pointers) {
        if (!s.active) {
          s = PointerSlot{};
          s.active = true;
          s.finger_id = f.fingerId;
          slot = &s;
          break;
        }
      }
    }
    if (slot == nullptr) return;
    slot->down_x = slot->x = x;
    slot->down_y = slot->y = y;
    auto grab_toggle = [&] {
      slot->on_toggle = true;
      slot->grab_x = pad.toggle_x + pad.toggle_w / 2 - x;
      slot->grab_y = pad.toggle_y + pad.toggle_h / 2 - y;
    };
    if (b.pad_visible && b.touch_controls) {
      const uint16_t keys = pad_buttons_at(pad, x, y, mm);
      if (b.game_touch_policy && inside_toggle(pad, x, y, mm)) {
        grab_toggle();
      } else if (keys != 0) {
        slot->on_pad = true;
        slot->pad_keys = keys;
      } else {
        slot->pass_through = true;
      }
    } else if (b.game_touch_policy && (b.touch_controls || b.mouse_touch_emulation) &&
               inside_toggle(pad, x, y, mm)) {
      grab_toggle();
    } else {
      slot->pass_through = true;
    }
    if (slot->pass_through) send_pointer(b, f, TouchPhase::down, x, y);
    return;
  }
  if (slot == nullptr) return;
  const bool up = type == SDL_FINGERUP;
  slot->x = x;
  slot->y = y;
  if (slot->on_pad) {
    slot->pad_keys = pad_buttons_at(pad, x, y, mm);
  } else if (slot->pass_through) {
    send_pointer(b, f, up ? TouchPhase::up : TouchPhase::move, x, y);
  } else if (slot->on_toggle) {
    if (!slot->moved) {
      const float ddx = x - slot->down_x, ddy = y - slot->down_y;
      if (ddx * ddx + ddy * ddy > (2.5f * mm) * (2.5f * mm)) slot->moved = true;
    }
    if (!slot->moved) {
      if (up && inside_toggle(pad, x, y, mm)) set_pad_visible(&b, !b.pad_visible);
    } else {
      const float w = std::max(1.0f, static_cast<float>(b.drawable_width - b.insets[0] - b.insets[2]));
      const float h = std::max(1.0f, static_cast<float>(b.drawable_height - b.insets[1] - b.insets[3]));
      b.toggle_x = std::clamp((slot->grab_x + x - static_cast<float>(b.insets[0])) / w, 0.0f, 1.0f);
      b.toggle_y = std::clamp((slot->grab_y + y - static_cast<float>(b.insets[1])) / h, 0.0f, 1.0f);
      b.toggle_custom = true;
      if (up) save_touch_config(&b);
    }
  }
  if (up) *slot = PointerSlot{};
}

// Step 5 of the event loop.
void general_handler(HostWindow::Backend& b, const SDL_Event& e, HostFrameInput& in) {
  switch (e.type) {
    case SDL_QUIT:
      in.quit = true;
      break;
    case SDL_APP_TERMINATING:
      in.terminating = true;
      in.quit = true;
      break;
    case SDL_APP_WILLENTERBACKGROUND:
    case SDL_APP_DIDENTERBACKGROUND:
      if (!b.background_latch) {
        b.background_latch = true;
        in.entering_background = true;
      }
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) in.quit = true;
      break;
    case SDL_CONTROLLERDEVICEADDED:
      if (b.controller == nullptr) open_game_controller(&b, e.cdevice.which);
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      if (b.controller != nullptr && e.cdevice.which == b.controller_id) {
        close_game_controller(&b);
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
          if (open_game_controller(&b, i)) break;
        }
      }
      break;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
      if (touch_mode(b)) finger_event(b, e.tfinger, e.type);
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (b.mouse_touch_emulation && e.button.which != SDL_TOUCH_MOUSEID) {
        if (e.button.button == SDL_BUTTON_RIGHT)
          submit_mouse_tap(b, e.button, GestureKind::two_finger_tap, 2);
        if (e.button.button == SDL_BUTTON_MIDDLE)
          submit_mouse_tap(b, e.button, GestureKind::three_finger_tap, 3);
      }
      break;
    case SDL_KEYDOWN: {
      if (e.key.repeat != 0) break;
      const SDL_Keycode key = e.key.keysym.sym;
      if (key == SDLK_AC_BACK || (key == SDLK_BACKSPACE && b.mouse_touch_emulation)) {
        submit_back(b);
      } else if (key == SDLK_ESCAPE) {
        in.quit = true;
        in.escape = true;
      } else if (key >= SDLK_F1 && key <= SDLK_F9) {
        const int n = static_cast<int>(key - SDLK_F1) + 1;
        if ((e.key.keysym.mod & KMOD_SHIFT) != 0) {
          in.save_slot = n;
        } else {
          in.load_slot = n;
        }
      } else {
        bool* fields[kHotkeyCount] = {&in.toggle_fullscreen, &in.toggle_pause,   nullptr,
                                      &in.window_bigger,     &in.window_smaller, &in.volume_up,
                                      &in.volume_down,       &in.toggle_fps,     &in.solar_brighter,
                                      &in.solar_dimmer,      &in.solar_live};
        for (int i = 0; i < kHotkeyCount; ++i) {
          if (i == kHotkeyTurbo || b.hotkeys[i].key == 0 || b.hotkeys[i].key != key) continue;
          if (hotkey_modifiers_match(b.hotkeys[i].mods, e.key.keysym.mod)) *fields[i] = true;
        }
      }
      break;
    }
    default:
      break;
  }
}

bool key_held(const Uint8* keys, int count, int scancode) {
  return scancode > 0 && scancode < count && scancode < 512 && keys[scancode] != 0;
}

}  // namespace

// The default input source: SDL itself.
const Uint8* InputSource::keyboard_state(int* count) { return SDL_GetKeyboardState(count); }
SDL_Keymod InputSource::mod_state() { return SDL_GetModState(); }
uint32_t InputSource::ticks() { return SDL_GetTicks(); }
bool InputSource::device_gyro(SDL_Sensor* sensor, float out[3]) {
  return SDL_SensorGetData(sensor, out, 3) == 0;
}
bool InputSource::controller_gyro(SDL_GameController* controller, float out[3]) {
  return SDL_GameControllerGetSensorData(controller, SDL_SENSOR_GYRO, out, 3) == 0;
}

InputSource& input_source() { return *g_source; }
void set_input_source(InputSource* source) { g_source = source != nullptr ? source : &g_sdl_source; }

uint64_t parse_hotkey(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  uint64_t mask = 0;
  const char* rest = text;
  for (bool matched = true; matched;) {
    matched = false;
    static const struct {
      const char* prefix;
      uint16_t mask;
    } kPrefixes[] = {{"Ctrl+", kModCtrl}, {"Alt+", kModAlt}, {"Shift+", kModShift}};
    for (const auto& p : kPrefixes) {
      const size_t n = std::strlen(p.prefix);
      if (std::strncmp(rest, p.prefix, n) == 0) {
        mask |= p.mask;
        rest += n;
        matched = true;
      }
    }
  }
  const SDL_Keycode key = SDL_GetKeyFromName(rest);
  if (key == SDLK_UNKNOWN) return 0;
  return static_cast<uint32_t>(key) | mask << 32;
}

bool hotkey_modifiers_match(uint16_t hotkey_mods, uint16_t state) {
  for (uint16_t group : {kModCtrl, kModAlt, kModShift}) {
    if (((hotkey_mods & group) != 0) != ((state & group) != 0)) return false;
  }
  return true;
}

void set_input_defaults(HostWindow::Backend& b) {
  std::copy(std::begin(kDefaultKeyMap), std::end(kDefaultKeyMap), b.keymap);
  for (int i = 0; i < kHotkeyCount; ++i) {
    const uint64_t h = parse_hotkey(kHotkeyDefaults[i]);
    b.hotkeys[i].key = static_cast<int32_t>(h & 0xFFFFFFFFu);
    b.hotkeys[i].mods = static_cast<uint16_t>(h >> 32);
  }
  b.stick_threshold = 6553;
  b.assist_rewind_key = 30;
  b.assist_fast_key = 31;
  b.assist_rewind_pad = 109;
  b.assist_fast_pad = 111;
  b.assist_tools = true;
  b.fast_forward_multiplier = 4;
}

void load_controller_bindings(HostWindow::Backend* b) {
  std::string dir = b->config_dir;
  if (dir.empty()) {
    if (char* base = SDL_GetBasePath()) {
      dir = base;
      SDL_free(base);
    }
  }
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string file = dir + "/input.ini";
  char guid[40] = "";
  if (b->controller != nullptr) {
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(b->controller)), guid,
                              sizeof guid);
  }
  vmu_pad_binds_init(&kVmuGbaPadSpec, file.c_str());
  const int deadzone = vmu_pad_binds_deadzone(&kVmuGbaPadSpec, file.c_str(), guid);
  b->stick_threshold = deadzone * 32767 < 200 ? 1 : deadzone * 32767 / 100;
  for (int i = 0; i < 20; ++i) {
    char label[48] = "";
    vmu_pad_binds_label(&kVmuGbaPadSpec, file.c_str(), guid, i, label, sizeof label);
    HostWindow::Backend::PadBinding& bind = b->pad_binds[i];
    bind.button = SDL_GameControllerGetButtonFromString(label);
    bind.axis = -1;
    bind.direction = 0;
    const size_t n = std::strlen(label);
    if (n > 0 && (label[n - 1] == '+' || label[n - 1] == '-')) {
      bind.direction = label[n - 1] == '+' ? 1 : -1;
      label[n - 1] = '\0';
      bind.axis = SDL_GameControllerGetAxisFromString(label);
    }
  }
}

bool open_game_controller(HostWindow::Backend* b, int device_index) {
  if (b == nullptr || b->controller != nullptr || device_index < 0) return false;
  if (!SDL_IsGameController(device_index)) return false;
  SDL_GameController* pad = SDL_GameControllerOpen(device_index);
  if (pad == nullptr) return false;
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(pad);
  if (!b->player_guid.empty()) {
    char guid[40] = "";
    if (joystick != nullptr) SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick), guid, sizeof guid);
    if (b->player_guid != guid) {
      SDL_GameControllerClose(pad);
      return false;
    }
  }
  b->controller = pad;
  b->controller_id = joystick != nullptr ? SDL_JoystickInstanceID(joystick) : -1;
  load_controller_bindings(b);
  b->controller_gyro_enabled = SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) &&
                               SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
  const char* name = SDL_GameControllerName(pad);
  std::fprintf(stderr, "host_window: controller=%s id=%d gyro=%s\n", name != nullptr ? name : "unknown",
               static_cast<int>(b->controller_id), b->controller_gyro_enabled ? "enabled" : "unavailable");
  return true;
}

void close_game_controller(HostWindow::Backend* b) {
  if (b->controller == nullptr) return;
  if (b->controller_gyro_enabled)
    SDL_GameControllerSetSensorEnabled(b->controller, SDL_SENSOR_GYRO, SDL_FALSE);
  SDL_GameControllerClose(b->controller);
  b->controller = nullptr;
  b->controller_id = -1;
  b->controller_gyro_enabled = false;
}

bool assist_pad_down(SDL_GameController* controller, int code) {
  if (controller == nullptr || !SDL_GameControllerGetAttached(controller)) return false;
  if (code >= 1 && code <= 21) {
    return SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(code - 1)) != 0;
  }
  if (code >= 100 && code <= 111) {
    const Sint16 v =
        SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>((code - 100) / 2));
    return code % 2 == 1 ? v > 15999 : v < -15999;
  }
  return false;
}

HostFrameInput HostWindow::pump() {
  HostFrameInput in;
  if (!is_open()) {
    in.quit = true;
    return in;
  }
  Backend& b = *backend_;
  InputSource& source = input_source();

  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    // 1. A lost render target or device takes the compositor with it.
    if (e.type == SDL_RENDER_TARGETS_RESET || e.type == SDL_RENDER_DEVICE_RESET) {
      if (b.hd_gpu) {
        b.hd_gpu->reset(e.type == SDL_RENDER_DEVICE_RESET);
        b.hd_gpu.reset();
      }
      b.pending_gpu_texture = nullptr;
    }
    // 2. Fingers that opened the menu stay swallowed until they lift.
    if (swallow_touch(b, e, source.ticks())) continue;
    // 3. ImGui sees the event.
    if (b.imgui_ready) {
      ImGui::SetCurrentContext(b.imgui);
      const bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
      if (!(relative && (e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN)))
        ImGui_ImplSDL2_ProcessEvent(&e);
    } else if (e.type == SDL_MOUSEBUTTONUP && b.runtime_ui == nullptr) {
      continue;
    }
    // 4. The menu's own layer.
    if (b.runtime_ui != nullptr && menu_layer(b, e, source.ticks())) continue;
    // 5. Everything else.
    general_handler(b, e, in);
  }

  const uint32_t now = source.ticks();
  // 1-2. Touch actions and requests that open the menu.
  if (touch_mode(b)) {
    TouchHub& hub = TouchHub::instance();
    hub.advance(touch_clock_ms());
    if (!hub.take_host_actions().empty()) open_runtime_menu_from_touch(&b);
  }
  if (g_settings_menu_requested.exchange(false)) open_runtime_menu_from_touch(&b);

  // 3. Held menu navigation repeats.
  if (menu_open(b) && !veltra_runtime_ui_wants_text_input(b.runtime_ui)) {
    if (b.menu_repeat_input >= 0 && now - b.menu_repeat_press > 379 && now - b.menu_repeat_last > 89) {
      b.menu_repeat_last = now;
      veltra_runtime_ui_handle_input(b.runtime_ui, static_cast<uint32_t>(b.menu_repeat_input), 1, 1);
    }
  } else {
    b.menu_repeat_input = -1;
    b.stick_x = 0;
    b.stick_y = 0;
  }

  // 4. Keyboard.
  int key_count = 0;
  const Uint8* keys = source.keyboard_state(&key_count);
  uint16_t image = 0x3FF;
  for (int bit = 0; bit < 10; ++bit) {
    if (b.keymap[bit] != 0 && keys != nullptr && key_held(keys, key_count, b.keymap[bit]))
      image &= static_cast<uint16_t>(~(1u << bit));
  }
  // 5. Controller.
  const bool attached = b.controller != nullptr && SDL_GameControllerGetAttached(b.controller);
  if (attached) {
    for (int i = 0; i < 20; ++i) {
      const Backend::PadBinding& bind = b.pad_binds[i];
      bool down =
          bind.button >= 0 &&
          SDL_GameControllerGetButton(b.controller, static_cast<SDL_GameControllerButton>(bind.button)) != 0;
      if (!down && bind.axis >= 0) {
        const int v = SDL_GameControllerGetAxis(b.controller, static_cast<SDL_GameControllerAxis>(bind.axis));
        down = bind.direction > 0 ? v >= b.stick_threshold : v <= -b.stick_threshold;
      }
      if (down) image &= static_cast<uint16_t>(~(1u << kVmuGbaKeyBits[i % 10]));
    }
  }
  // 6. On-screen pad.
  if (b.touch_controls) {
    for (const PointerSlot& s : b.pointers) {
      if (s.active && s.on_pad) image &= static_cast<uint16_t>(~s.pad_keys);
    }
  }
  // 7. An open menu keeps the game's keys released.
  in.keyinput = menu_open(b) ? 0x3FF : (image & 0x3FF);
  // 8. After START+BACK toggled the menu, Start and Select stay released
  // until both buttons are let go.
  if (b.chord_latch) {
    const bool held = b.controller != nullptr &&
                      (SDL_GameControllerGetButton(b.controller, SDL_CONTROLLER_BUTTON_START) != 0 ||
                       SDL_GameControllerGetButton(b.controller, SDL_CONTROLLER_BUTTON_BACK) != 0);
    if (held) {
      in.keyinput |= 0x00C;
    } else {
      b.chord_latch = false;
    }
  }
  // 9. Mouse.
  int rel_x = 0;
  const Uint32 buttons = SDL_GetRelativeMouseState(&rel_x, nullptr);
  if (!touch_mode(b) && (buttons & SDL_BUTTON_LMASK) != 0) {
    in.mouse_dx = rel_x;
    in.mouse_valid = true;
  }
  // 10-11. Gyroscopes; the controller's replaces the device's.
  float g[3] = {0, 0, 0};
  if (b.gyro_sensor != nullptr && source.device_gyro(b.gyro_sensor, g)) {
    in.gyro_z = std::fabs(g[2]) >= 0.025f ? g[2] : 0.0f;
    if (in.gyro_z != 0.0f && !b.device_gyro_logged) {
      b.device_gyro_logged = true;
      std::fprintf(stderr, "host_window: device gyro input active z=%.3f rad/s\n", in.gyro_z);
    }
  }
  if (b.controller_gyro_enabled && b.controller != nullptr && source.controller_gyro(b.controller, g)) {
    in.gyro_z = std::fabs(g[2]) >= 0.035f ? g[2] : 0.0f;
  }
  // 12. Fast forward is held state.
  const SDL_Keymod mods = source.mod_state();
  const Backend::Hotkey& turbo = b.hotkeys[kHotkeyTurbo];
  const int turbo_scancode = turbo.key != 0 ? SDL_GetScancodeFromKey(turbo.key) : 0;
  in.fast_forward = (turbo_scancode != 0 && keys != nullptr && key_held(keys, key_count, turbo_scancode) &&
                     hotkey_modifiers_match(turbo.mods, static_cast<uint16_t>(mods))) ||
                    (b.assist_fast_key >= 1 && b.assist_fast_key <= 511 && keys != nullptr &&
                     key_held(keys, key_count, b.assist_fast_key)) ||
                    assist_pad_down(b.controller, b.assist_fast_pad);
  // 13. Rewind pulses every 500 ms while held.
  const bool rewind = (b.assist_rewind_key >= 1 && b.assist_rewind_key <= 511 && keys != nullptr &&
                       key_held(keys, key_count, b.assist_rewind_key)) ||
                      assist_pad_down(b.controller, b.assist_rewind_pad);
  if (rewind) {
    if (b.rewind_held && static_cast<int32_t>(b.rewind_next - now) > 0) {
      in.rewind = false;
    } else {
      in.rewind = true;
      b.rewind_next = now + 500;
    }
  } else {
    in.rewind = false;
    b.rewind_next = 0;
  }
  b.rewind_held = rewind;
  return in;
}

}  // namespace korvane
