// The launch record: everything the engine is told about one particular game.
// The program entry fills it, the game layer installs its hooks into it, and
// the run reads it by const reference from start to end, so all of the
// per-game behaviour in the engine is decided here and nowhere else.
//
// Hooks are plain function pointers: they outlive the run, need no captured
// state, and are handed on unchanged to units (the host window's overlay,
// the debug server) whose interfaces take function pointers. The records the
// hooks receive are defined here too, so that a game layer needs only this
// header to implement them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The settings menu's item row; a flat record of the menu library.
struct VeltraRuntimeUiItem;

namespace korvane {

// The netplay launch, defined by the netplay front end above the launch
// configuration; the record only carries it.
struct GbaNetplayLaunch;

// Owned by the host window and the touch hub; the launch record only passes
// pointers to them along.
class HostOverlay;
struct TouchEvent;
struct Gesture;
struct TouchPointSnapshot;

// One entry of a game's catalog of compiled native programs for prepared
// cartridge images (see mod_rom_data.h).
struct ModNativeProgramProfile;

// The size of the shown view: the 240x160 screen plus the margins the video
// unit draws past its edges.
struct ViewGeometry {
  std::uint32_t width = 240;  // 240 + left + right
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t height = 160;  // 160 + top + bottom
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
};

// Given to the game's frame-start hook at every frame start and after each
// geometry change.
struct ExtendedViewFrameInfo {
  std::uint64_t frame = 0;  // the video unit's frame counter
  std::uint32_t view_width = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t view_height = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  // The I/O registers as last written, indexed by offset from 0x04000000.
  const std::uint8_t* io = nullptr;
  std::uint64_t io_size = 0;
  // Changes whenever the machine state is replaced (state load, rewind), so
  // the game can drop what it derived from the old state.
  std::uint64_t state_epoch = 0;
};

// Given to the game's input hook once per emulated frame: the frame's touch
// and pointer input and where the view sits in the window. The three arrays
// belong to the touch hub's drain and live until the hook returns.
struct TouchFrameInfo {
  std::uint64_t frame = 0;
  std::uint32_t clock_ms = 0;
  std::uint16_t host_keys = 0;  // active-low, 10 bits, before the hook ran
  std::int32_t view_width = 0;
  std::int32_t view_height = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  std::int32_t drawable_width = 0;
  std::int32_t drawable_height = 0;
  std::int32_t layout_x = 0;
  std::int32_t layout_y = 0;
  std::int32_t layout_width = 0;
  std::int32_t layout_height = 0;
  std::int32_t scale = 0;  // integer layout scale, 0 when not integral
  float px_per_mm = 0.0f;
  float view_px_per_mm = 0.0f;
  std::int32_t insets[4] = {0, 0, 0, 0};
  bool touch_pad_visible = false;
  const TouchEvent* events = nullptr;
  std::uint64_t event_count = 0;
  const Gesture* gestures = nullptr;
  std::uint64_t gesture_count = 0;
  const TouchPointSnapshot* points = nullptr;
  std::uint64_t point_count = 0;
};

// Filled with cleared bytes before the presentation hook is asked each
// presented frame.
struct PresentationHint {
  std::uint8_t keep_native = 0;  // show the faithful 240x160 view now
  std::uint8_t anchor_top = 0;   // anchor the picture to the top of the window
};

struct RunOptions {
  // Given to the game's present hook, which may answer with its own picture
  // in place of the emulated frame.
  struct PresentFrame {
    const std::uint8_t* pixels = nullptr;  // the frame, RGB888
    std::uint32_t view_width = 0;
    std::uint32_t view_height = 0;
    std::int32_t drawable_width = 0;
    std::int32_t drawable_height = 0;
    // Out: an ARGB8888 picture that stays valid until the next present.
    const std::uint32_t* out_pixels = nullptr;
    std::uint32_t out_width = 0;
    std::uint32_t out_height = 0;
    float phase = 0.0f;  // the pacer's phase in its frame period; 0 without one
  };

  using PrepareRomFn = int (*)(std::uint8_t* data, std::size_t size, const char** message,
                               std::string* error);
  using TextSink = void (*)(void* ctx, const char* text, std::size_t size);
  using ReportAppend = void (*)(std::string* report, const char* text, std::size_t size);

  std::shared_ptr<GbaNetplayLaunch> netplay;
  // Null or empty: the engine shows "Vorn Kessa Advance".
  const char* title = nullptr;
  // Expected cartridge SHA-1 in any letter case; seeds the configuration.
  const char* rom_sha1 = nullptr;
  std::uint32_t rom_crc32 = 0;
  PrepareRomFn prepare_rom = nullptr;
  const ModNativeProgramProfile* native_profiles = nullptr;
  std::size_t native_profile_count = 0;
  void (*view_geometry)(ViewGeometry* proposed, std::uint32_t drawable_width,
                        std::uint32_t drawable_height) = nullptr;
  bool (*resolution_allowed)(int, int) = nullptr;
  std::uint16_t max_view_width = 0;
  std::uint16_t max_adaptive_width = 0;
  std::uint16_t max_adaptive_height = 0;
  std::uint8_t adaptive_capable = 0;
  std::uint8_t view_density_default = 0;
  float pixel_size_mm = 0.0f;
  void (*presentation_policy)(PresentationHint* hint, int) = nullptr;
  std::uint8_t suspend_enabled = 0;
  std::uint8_t window_resizable = 0;
  std::uint8_t fps_readout = 0;
  std::uint8_t assist_group = 0;
  std::uint8_t rom_input = 0;
  std::uint8_t assist_default = 0;
  std::uint8_t replay_capture_default = 0;
  std::uint8_t fast_forward_default = 0;
  std::uint8_t state_slots = 0;
  std::uint8_t rewind_seconds = 0;
  std::uint8_t rewind_interval = 0;
  std::uint8_t autosave_seconds = 0;
  void (*margins_changed)(std::uint32_t left, std::uint32_t right) = nullptr;
  void (*frame_start)(const ExtendedViewFrameInfo*) = nullptr;
  std::uint16_t (*input_frame)(const TouchFrameInfo*) = nullptr;
  std::uint32_t touch_claims = 0;
  std::int32_t touch_pad_default = 0;
  void (*host_overlay)(HostOverlay*) = nullptr;
  bool (*present_frame)(PresentFrame*) = nullptr;
  int (*presents_per_frame)() = nullptr;
  bool (*tcp_command)(const char* line, TextSink sink, void* ctx) = nullptr;
  void (*session_report)(ReportAppend append, std::string* report) = nullptr;
  std::uint8_t solar_sensor = 0;
  std::uint8_t (*solar_provider)() = nullptr;  // brightness byte
  const VeltraRuntimeUiItem* extra_items = nullptr;
  std::size_t extra_item_count = 0;
  int (*ui_get)(const char* key, int* value) = nullptr;
  int (*ui_set)(const char* key, int value) = nullptr;
  int (*ui_action)(const char* key) = nullptr;
  int (*ui_enabled)(const char* key) = nullptr;
  int (*ui_get_text)(const char* key, char* buffer, std::size_t size) = nullptr;
  int (*ui_set_text)(const char* key, const char* text) = nullptr;
  std::uint8_t menu_touch_layout = 0;
  float gyro_calibration = 0.0f;
  // Null or empty: the executable's folder.
  const char* base_dir = nullptr;
  // File names or paths of the player files; null or empty: the usual name.
  const char* config_ini = nullptr;
  const char* keybinds_ini = nullptr;
  const char* rom_cfg = nullptr;
  const char* bios_cfg = nullptr;
  // Battery-save path when neither the configuration nor the command line
  // names one.
  const char* default_save_path = nullptr;
  std::uint8_t fixed_widescreen = 0;
  std::uint8_t adaptive_menu = 0;
  std::uint8_t gyro_menu = 0;
};

// The engine's own values, with no title, cartridge digest, netplay launch
// or hooks: a 240x160 view, a resizable window, the fps readout and assist
// tools on, replay capture on, fast-forward x4, nine state slots and a
// rewind point every 15 frames. The cartridge-agnostic program and the
// game's entry both start from this record, so they cannot drift apart; the
// game's entry adds its own title, digest and hooks.
RunOptions engine_run_options();

}  // namespace korvane
