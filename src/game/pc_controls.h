// The game layer's PC controls: the nine PC settings with their file
// "vorn_pc.ini" beside the program, the eight items they add to the settings
// menus and the get and set entry points behind them, the saved display
// options as start-up arguments, the default [KeyMap] block of "config.ini",
// the installation into the launch record, and what the PC menu asks of the
// controls (the game's own menu and cursor, the pointer over the game
// picture, the mouse clicks and wheel steps gathered between frames, and the
// input filter that the layer's input-frame hook calls first each frame).
//
// Mouse aim, the keyboard layout and the relative-mouse capture with their
// frame-start and input-frame hooks live in game/pc_controls_mouse.h; the
// mouse in the game's own menus, the pointer over the game picture and the
// game's active menu in game/pc_controls_menu.h.
//
// Everything here runs on the main thread, at start-up, from menu callbacks
// and from the per-frame hooks; the mouse counters and the debug entries
// may be used from other threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_options.h"

struct VeltraRuntimeUiItem;
union SDL_Event;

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

using SdlEventWatch = int (*)(void* userdata, SDL_Event* event);

// The window with mouse focus, as the pointer over the game picture reads it.
struct MouseWindow {
  int mouse_x = 0, mouse_y = 0;  // the mouse in window coordinates
  int width = 0, height = 0;     // the window's size in window coordinates
  bool keyboard_focus = false;   // the same window also has keyboard focus
};

// The SDL calls of the controls, behind one seam so that tests can stand in
// for a window and a clock. The default calls SDL2 and the steady clock.
class SdlCalls {
 public:
  virtual ~SdlCalls() = default;
  // Whether SDL's video subsystem is initialised.
  virtual bool video_initialised() = 0;
  // The window flags of the window that has keyboard focus; false when no
  // window has it.
  virtual bool focused_window_flags(std::uint32_t* flags) = 0;
  // The keyboard state, one byte per SDL scancode (non-zero: held), with
  // the number of entries in `count`.
  virtual const std::uint8_t* keyboard_state(int* count) = 0;
  // The mouse buttons held, as SDL's button mask (bit 0 left, bit 1
  // middle, bit 2 right).
  virtual std::uint32_t mouse_buttons() = 0;
  // Whether SDL's relative mouse mode is on.
  virtual bool relative_mode() = 0;
  // Switches relative mode; false when SDL refused. SDL may call the event
  // watch from inside the switch, on the calling thread.
  virtual bool set_relative_mode(bool on) = 0;
  virtual void add_event_watch(SdlEventWatch watch, void* userdata) = 0;
  // The window that has mouse focus; false when none has it.
  virtual bool mouse_window(MouseWindow* window) = 0;
  // Steady-clock milliseconds, truncated to 32 bits. May be called from any
  // thread.
  virtual std::uint32_t now_ms() = 0;
};
SdlCalls& default_sdl_calls();
// Null puts the default back.
void set_sdl_calls(SdlCalls* calls);
// The calls in use: the test's stand-in, else the default.
SdlCalls& sdl();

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
// menu items, the get and set hooks and the frame-start and input-frame
// hooks of the mouse aim.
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
// The left and right clicks and the wheel steps the event watch counted:
// peek copies them, take exchanges each with 0.
void vorn_pc_controls_peek_mouse(int* left, int* right, int* wheel);
void vorn_pc_controls_take_mouse(int* left, int* right, int* wheel);
// The filter the input-frame hook calls first each frame; one that answers
// true claims the frame with the mask it left. Null for none.
void vorn_pc_controls_set_overlay_input(VornOverlayInput filter);
// Whether gameplay is live this frame.
bool vorn_pc_controls_in_gameplay();
// The yaw and pitch steps the pending motion would make at the next player
// update, without taking it; both 0 unless gameplay is live, mouse aim is on
// and the mouse is captured.
void vorn_pc_controls_pending_aim(double* yaw, double* pitch);
// The player's entity record (a guest address) while gameplay is live, else 0.
std::uint32_t vorn_pc_controls_player_entity();
// The debug mouse: holds the capture for the rest of the run without SDL's
// relative mode and adds the motion.
void vorn_pc_controls_debug_mouse(int dx, int dy);
// The debug pointer, in game pixels, for the rest of the run, with clicks
// and wheel steps added to the counters.
void vorn_pc_controls_debug_pointer(int x, int y, int left, int right, int wheel);
