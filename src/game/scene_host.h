// The scene host of the game layer: the hooks that take the game's 3D view
// away from the emulated game and the composer that draws it on the host.
//
// The game draws its view into a 240 x 160 BG mode 4 bitmap (two pages of
// palette indices in VRAM, one drawn while the other is shown) and puts its
// sprites over it. With the native view on, function-entry hooks skip the
// game's wall and plane drawing, charge the rest of the scene code less,
// clear the draw page at every scene end and record the camera there. At
// every present the composer renders that camera's scene at the window's
// size with the native renderer and redraws the game's 2D layers over it:
// the non-zero pixels of the mode-4 page, the brightness fade and the OBJ
// sprites, whose HUD along the top is anchored to the corners of a wide
// window. The wall hook runs the native wall routine in place of the game's
// (or beside it, in the shadow mode VORN_HLE=shadow, compared at the check
// hooks), and the scene start and end attach and detach the scene write
// probe (VORN_SCENE_PROBE).
//
// Everything here runs on the thread that runs guest code; the composer
// takes no lock (the renderer's band workers live only inside one render).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "app/run_options.h"
#include "runtime_iface/arm_cpu_state.h"

namespace gba {
class GbaBus;
}

namespace korvane {
struct GbaNetplayPresentFrame;
}

namespace vornscenehost {

// The native view's settings, kept in "vorn_pc.ini" with the PC settings.
struct SceneSettings {
  // The native 3D view replaces the game's own picture: 0 or 1.
  std::int32_t native_renderer = 1;
  // Index into the render sizes 100 %, 75 %, 50 %, 33 % and 25 % of the
  // window: 0..4.
  std::int32_t resolution = 0;
  // Field of view in percent of the game's own: 70..140.
  std::int32_t fov = 100;
};

// The one record; it holds its defaults from static initialisation on.
extern SceneSettings g_settings;

inline constexpr const char* kHookId = "vorn.scene_end";

// The game's routines the hooks sit on.
inline constexpr std::uint32_t kSceneEndPc = 0x08022EF8;     // Thumb
inline constexpr std::uint32_t kPlanePc = 0x0801F960;        // Thumb
inline constexpr std::uint32_t kWallColumnPc = 0x03003624;   // ARM, in IWRAM
inline constexpr std::uint32_t kWallColumnPc2 = 0x0300342C;  // ARM, in IWRAM
inline constexpr std::uint32_t kSegmentPc = 0x0801FABC;      // Thumb
inline constexpr std::uint32_t kFlipWaitPc = 0x08021146;     // Thumb
inline constexpr std::uint32_t kSceneStartPc = 0x080201CC;   // Thumb
inline constexpr std::uint32_t kHleWallPc = 0x080210A0;      // Thumb
inline constexpr std::uint32_t kBoxCheckPc = 0x03004640;     // ARM, in IWRAM
inline constexpr std::uint32_t kPlaneCheckPc = 0x0801F92C;   // Thumb

// The guest words the hooks and the composer read.
inline constexpr std::uint32_t kDrawPage = 0x03000F04;
inline constexpr std::uint32_t kCaptureBlock = 0x030028DC;
inline constexpr std::uint32_t kCameraX = 0x03002E64;
inline constexpr std::uint32_t kCameraY = 0x03002870;
inline constexpr std::uint32_t kCameraZ = 0x03002828;
inline constexpr std::uint32_t kCameraAngle = 0x03002820;
inline constexpr std::uint32_t kPitch = 0x03002F10;
inline constexpr std::uint32_t kFlipPending = 0x03001194;
inline constexpr std::uint32_t kPage0 = 0x06000000;
inline constexpr std::uint32_t kPage1 = 0x0600A000;
inline constexpr std::uint32_t kPageBytes = 240 * 160;

// The largest composition either way; larger requests fail.
inline constexpr int kMinWidth = 64;
inline constexpr int kMinHeight = 48;
inline constexpr int kMaxSide = 16384;
// The captured angle follows the player's latest turn only within this
// distance, so that a teleport or a respawn does not swing the view.
inline constexpr int kMaxAimDelta = 6143;

// Render size in percent of the drawable per `resolution` setting.
inline constexpr int kPercent[5] = {100, 75, 50, 33, 25};

struct SceneState {
  std::uint32_t drawn[2] = {0, 0};  // scenes finished into page 0 and page 1
  std::uint32_t seen[2] = {0, 0};   // `drawn` of the page when it was last put on screen
  std::uint8_t fresh[2] = {0, 0};   // the page holds a scene not shown before
  std::int32_t shown_page = -1;
  std::uint8_t camera_valid = 0;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  std::uint16_t angle = 0;
  std::uint16_t scene_yaw = 0;
  std::uint8_t scene_yaw_valid = 0;
};

// One composition's geometry: the output size, game pixels per output pixel
// and the left edge of the centred 240-pixel game area (negative when the
// output is narrower than 3:2).
struct Layout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  float scale = 0.0f;
  std::int32_t x_offset = 0;
};

// The camera of the last composition.
struct View {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  std::uint32_t angle = 0;
};
static_assert(sizeof(View) == 16);

extern SceneState g_state;
// The output of the last composition: width x height pixels 0xFFRRGGBB, rows
// from the top.
extern std::vector<std::uint32_t> g_frame;
extern std::atomic<std::uint32_t> g_native_presents;
extern bool g_menu_active;
extern View g_last_view;
extern bool g_match;
extern gba::GbaBus* g_local_bus;
extern int g_registered;

// Registers the ten hooks under kHookId, disabled, stopping at the first
// refusal; g_registered is 1 only when all ten were taken. Called once,
// during static initialisation.
void register_scene_hooks();

bool scene_end_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool plane_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool wall_column_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool segment_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool flip_wait_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool scene_start_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool hle_wall_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool hle_check_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);

// The wall mode from VORN_HLE, read at the first call (the first wall or
// check hook) and kept: 0 the game's routine (exactly "0"), 2 shadow
// (exactly "shadow"), 1 the native routine (unset or anything else).
int hle_mode();

// BGR555 to 0xFFRRGGBB.
std::uint32_t expand_colour(std::uint16_t bgr555);

// One frame of width x height on `bus` into g_frame; false when the view
// cannot be composed (the caller shows the emulated frame then).
bool compose(int width, int height, gba::GbaBus* bus, bool without_aim);
// Fills [left, right) x [top, bottom) of g_frame, the edges rounded to the
// nearest pixel and clipped to the layout.
void fill(const Layout& layout, float left, float top, float right, float bottom, std::uint32_t colour);
// The OBJ sprites of `bus` over g_frame.
void draw_objects(const Layout& layout, const gba::GbaBus& bus, std::uint16_t dispcnt);

// The composition sizes of the single-player present and of a netplay
// match for a drawable of dw x dh at the current `resolution`.
void present_size(std::int32_t dw, std::int32_t dh, int* width, int* height);
void netplay_size(std::int32_t dw, std::int32_t dh, std::int64_t* width, int* height);

// The launch record's present-frame hook.
bool present_frame(korvane::RunOptions::PresentFrame* frame);

// The netplay composer's work on plain values (netplay_present below hands
// it the runner's record): composes for a drawable of
// dw x dh on the local machine's `bus` (remembered as g_local_bus), without
// the pending-aim correction, and hands out g_frame with its size.
bool compose_netplay(std::int32_t dw, std::int32_t dh, gba::GbaBus* bus, const std::uint32_t** pixels,
                     int* width, int* height);

// The netplay composer the match's launch presents through.
bool netplay_present(korvane::GbaNetplayPresentFrame& frame);

}  // namespace vornscenehost

// The address of the scene settings: every reader and writer of the three
// fields goes through it.
vornscenehost::SceneSettings* vorn_scene_settings();

// Called by the frame-start hook every frame: switches the scene hooks on
// again and, with the native view off, the cycle discount off.
void vorn_scene_frame_start();
// Whether the game's own menu is up, told by the frame-start hook every
// frame.
void vorn_scene_set_menu_active(bool active);
// Frames the composer has handed out.
std::uint32_t vorn_scene_native_presents();
// The camera of the last composition.
vornscenehost::View vorn_scene_debug_view();
// Composes one frame of width x height on the active bus and writes it to
// `path` as a binary PPM; false when the view cannot be composed or the file
// cannot be written.
bool vorn_scene_debug_shot(const char* path, int width, int height);
