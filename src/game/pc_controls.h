// The game layer's PC controls: the nine PC settings with their file
// "vorn_pc.ini" beside the program, the eight items they add to the settings
// menus and the get and set entry points behind them, the saved display
// options as start-up arguments, the default [KeyMap] block of "config.ini",
// the installation into the launch record, and what the PC menu asks of the
// controls (the game's own menu and cursor, the pointer over the game
// picture, the mouse clicks and wheel steps gathered between frames, and the
// input filter that the layer's input-frame hook calls first each frame).
//
// Mouse aim, the keyboard layout and the game-menu mouse are still to come;
// until then the pointer, game-menu and mouse questions answer with the
// least behaviour (no game menu, no pointer, no clicks, never in gameplay),
// and the input-frame hook runs the menu's filter and keeps the remembered
// window mode up to date.
//
// Everything here runs on the main thread, at start-up, from menu callbacks
// and from the per-frame input hook.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_options.h"

struct VeltraRuntimeUiItem;

namespace korvane::base {
class FileOps;
}

namespace vornpc {

// The six PC settings of mouse, keyboard and display; the three of the
// native view are the scene host's (game/scene_host.h).
struct PcSettings {
  std::int32_t mouse_aim = 1;           // 0 or 1
  std::int32_t mouse_sensitivity = 10;  // 1..40
  std::int32_t mouse_invert_y = 0;      // 0 or 1
  std::int32_t wasd = 1;                // 0 or 1
  // The remembered window mode: 0 windowed, 1 desktop fullscreen, 2
  // exclusive fullscreen. Taken from the window, never set through a menu.
  std::int32_t fullscreen = 1;
  // The scaling filter: 0 sharp pixels, 1 smooth, 2 sharp-bilinear.
  std::int32_t filter = 0;
};

// The one record; it holds its defaults from static initialisation on.
extern PcSettings g_settings;
// "vorn_pc.ini" in the settings folder as UTF-8 text; empty until the
// settings are loaded, and while it is empty nothing is saved.
extern std::string g_settings_path;

// The block appended to a "config.ini" without a [KeyMap] section.
inline constexpr std::string_view kHotkeyBlock =
    "\n[KeyMap]\n# Hotkeys of the PC shell. Empty = unbound.\nFullscreen=Alt+Return\nPause=Shift+P\nTurbo=\n"
    "DisplayPerf=F3\n";

// The SDL calls of the controls, behind one seam so that tests can stand in
// for a window. The default calls SDL2.
class SdlCalls {
 public:
  virtual ~SdlCalls() = default;
  // Whether SDL's video subsystem is initialised.
  virtual bool video_initialised() = 0;
  // The window flags of the window that has keyboard focus; false when no
  // window has it.
  virtual bool focused_window_flags(std::uint32_t* flags) = 0;
};
SdlCalls& default_sdl_calls();
// Null puts the default back.
void set_sdl_calls(SdlCalls* calls);

// The file operations through which "config.ini" and "vorn_pc.ini" are read
// and replaced, so that tests can make a read or a replacement fail. Null
// puts the real file system back.
void set_file_ops(korvane::base::FileOps* ops);

// Finds the settings folder from the program path, adds the default hotkeys
// to its "config.ini" and reads "vorn_pc.ini" there. Never writes
// "vorn_pc.ini".
void load_settings(const char* program_path);
// Reads settings text as "vorn_pc.ini" holds it into the records, up to the
// first item that is not "key = number".
void read_settings_text(std::string_view text);
// The nine lines of "vorn_pc.ini" for the current records.
std::string settings_text();
// Replaces "vorn_pc.ini" with settings_text(); silent when it cannot.
void save_settings();
// Appends kHotkeyBlock to "config.ini" in `folder` unless the file already
// holds "[KeyMap]"; a file that exists but cannot be read is left alone.
void ensure_hotkeys(const std::string& folder);
// Called once per input frame while SDL video runs: every 30th call takes
// the focused window's mode and saves it when it changed.
void remember_display_mode();

// The launch record's get and set hooks (the same as vorn_pc_controls_get
// and vorn_pc_controls_set): 1 for one of the eight menu keys, else 0 with
// nothing changed.
int ui_get(const char* key, int* out);
int ui_set(const char* key, int value);

// Back to the state of static initialisation, with the real SDL and file
// operations (for tests).
void reset_settings();

}  // namespace vornpc

using VornOverlayInput = bool (*)(const korvane::TouchFrameInfo* info, std::uint16_t* keys);

// Single player: loads the settings, then fills the launch record with the
// menu items, the get and set hooks and the input-frame hook.
void vorn_pc_controls_install(korvane::RunOptions* options, const char* argv0);
// A netplay match: loads the settings alone.
void vorn_pc_controls_load_settings(const char* argv0);
// The saved display options (a fullscreen option and a filter option) as
// command-line arguments, appended to `extra`.
void vorn_pc_controls_startup_args(std::vector<std::string>* extra);

// The eight items, with 8 written to `count`.
const VeltraRuntimeUiItem* vorn_pc_controls_items(int* count);
int vorn_pc_controls_get(const char* key, int* value);
int vorn_pc_controls_set(const char* key, int value);

bool vorn_pc_controls_menu(std::uint32_t* descriptor, int* cursor);
bool vorn_pc_controls_pointer(const korvane::TouchFrameInfo* info, float* x, float* y);
void vorn_pc_controls_peek_mouse(int* left, int* right, int* wheel);
void vorn_pc_controls_take_mouse(int* left, int* right, int* wheel);
void vorn_pc_controls_set_overlay_input(VornOverlayInput filter);
bool vorn_pc_controls_in_gameplay();

// The layer's input-frame hook: the mask the filter leaves (all keys
// released before it runs) becomes the frame's synthesized keys.
std::uint16_t vorn_pc_controls_input_frame(const korvane::TouchFrameInfo* info);
