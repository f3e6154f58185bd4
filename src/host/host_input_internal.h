// The event pump's tables and helpers, shared by the window's sources and
// its tests.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "host/host_window_backend.h"

namespace korvane {

inline constexpr int kHotkeyCount = 11;
extern const char* const kHotkeyNames[kHotkeyCount];
extern const char* const kHotkeyDefaults[kHotkeyCount];
// keybinds.ini [player1] keys and the KEYINPUT bit each sets.
struct BindKey {
  const char* name;
  int bit;
};
extern const BindKey kBindKeys[10];
// The KEYINPUT bit of pad action i is entry i mod 10.
extern const int kVmuGbaKeyBits[10];
extern const int kDefaultKeyMap[10];

inline constexpr uint16_t kModCtrl = 0x00C0, kModAlt = 0x0300, kModShift = 0x0003;

// Key in bits 0..31, modifier mask in bits 32..47; 0 for an unbound key.
uint64_t parse_hotkey(const char* text);
// Ctrl, Alt and Shift must each be present in both or absent in both; other
// modifiers and the side of a key do not count.
bool hotkey_modifiers_match(uint16_t hotkey_mods, uint16_t state);

// Sets the pump's input members to their defaults.
void set_input_defaults(HostWindow::Backend& b);
bool open_game_controller(HostWindow::Backend* b, int device_index);
void load_controller_bindings(HostWindow::Backend* b);
bool assist_pad_down(SDL_GameController* controller, int code);
// Closes the open controller, its gyro first.
void close_game_controller(HostWindow::Backend* b);
// The body of HostWindow::set_touch_pad_visible.
void set_pad_visible(HostWindow::Backend* b, bool visible);
// Writes [Touch] and [Audio] of the touch configuration file.
void save_touch_config(HostWindow::Backend* b);

}  // namespace korvane
