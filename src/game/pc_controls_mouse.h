// Mouse aim and the keyboard layout of the game's PC controls.
//
// Relative mouse motion turns the player (the u16 yaw of the player's entity
// record in EWRAM) and tilts the view (the signed pitch word in IWRAM). The
// writes happen in a function-entry hook at the start of the game's own
// player-update routine, so the game takes them as if its input code had
// made them. A WASD layout and the mouse buttons become GBA keys through the
// launch record's input-frame hook. The mouse is held in SDL relative mode
// only while gameplay is live and a window has keyboard focus; every change
// of that capture is logged to "vorn_mouse.log" beside "vorn_pc.ini".
//
// The frame-start hook keeps the bookkeeping that decides when gameplay is
// live (the last player update is recent and the screen is in BG mode 4),
// re-enables the hooks and the re-centring override every frame, and tells
// the scene host whether the game's own menu is up.
//
// Threads: the hooks, the input frame and every capture change run on the
// main thread. The SDL event watch may run on whichever thread pushes an
// event: there it only counts motion, clicks and wheel steps (atomics), and
// leaves the capture and the re-arm to the main thread, which the input frame
// records, so SDL's video calls never run elsewhere. The debug entries may
// come from the debug server's own thread and touch only atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/run_options.h"
#include "game/pc_controls.h"
#include "runtime_iface/arm_cpu_state.h"

union SDL_Event;

namespace vornpc {

inline constexpr const char* kMouseHookId = "vorn.mouse_aim";

// The game's routines the hooks sit on (Thumb) and its re-centring compares.
inline constexpr std::uint32_t kPlayerUpdatePc = 0x0801BDCC;
inline constexpr std::uint32_t kMenuUpdatePc = 0x08013924;
inline constexpr std::uint32_t kMenuUpdatePc2 = 0x08016794;
inline constexpr std::uint32_t kRecentreMaxPc = 0x0801C3E4;
inline constexpr std::uint32_t kRecentreMinPc = 0x0801C3FA;

// The guest words the aim reads and writes.
inline constexpr std::uint32_t kEntityPointer = 0x03001344;
inline constexpr std::uint32_t kEntityYaw = 0x74;  // offset in the entity record
inline constexpr std::uint32_t kViewPitch = 0x03002F10;
inline constexpr std::uint32_t kEntityFirst = 0x02000000;
inline constexpr std::uint32_t kEntityLast = 0x0203FF00;

inline constexpr double kYawStep = 4.0;  // per count of motion per sensitivity step
inline constexpr double kPitchStep = 0.088;
inline constexpr std::int32_t kPitchLimit = 60;
inline constexpr std::uint64_t kTrustWindow = 20;  // frames
inline constexpr std::uint64_t kMenuWindow = 3;    // frames
// An input frame is live while its age is at most 199 ms; a gap of more
// than 200 ms makes the next one stale; an unwanted capture is kept for up
// to 200 ms.
inline constexpr std::uint32_t kLiveMs = 199;
inline constexpr std::uint32_t kStaleMs = 200;
inline constexpr std::uint32_t kGraceMs = 200;
inline constexpr int kMaxLogLines = 2000;

// The module state. Plain values are the main thread's; the atomics are
// shared with the event watch and the debug entries.
extern int g_mouse_hook_registered;
extern std::uint64_t g_frame;
extern std::uint32_t g_entity;
extern std::uint64_t g_last_update_frame;
extern bool g_trusted;
extern std::atomic<bool> g_in_gameplay;
extern std::atomic<std::int32_t> g_mouse_dx;
extern std::atomic<std::int32_t> g_mouse_dy;
extern double g_fraction;
extern double g_pitch_fraction;
extern std::atomic<std::int32_t> g_left_clicks;
extern std::atomic<std::int32_t> g_right_clicks;
extern std::atomic<std::int32_t> g_wheel;
extern std::atomic<bool> g_captured;
extern bool g_capture_busy;
extern std::recursive_mutex g_capture_mutex;
extern std::uint32_t g_unwanted_since_ms;
extern std::atomic<std::uint32_t> g_last_policy_ms;
extern std::atomic<bool> g_test_capture;
extern std::atomic<bool> g_test_pointer;
extern std::atomic<std::int32_t> g_test_pointer_x;
extern std::atomic<std::int32_t> g_test_pointer_y;
// The filter of the PC menu's overlay (vorn_pc_controls_set_overlay_input).
extern std::atomic<VornOverlayInput> g_overlay_input;
// The game's menu the menu routines ran last, and the frame they ran in.
extern std::uint32_t g_menu;
extern std::uint64_t g_menu_frame;

// Registers the three hooks under kMouseHookId, stopping at the first
// refusal; g_mouse_hook_registered is 1 only when all three were taken.
// Called once, during static initialisation.
void register_mouse_hooks();

// The launch record's frame-start hook.
void frame_start(const korvane::ExtendedViewFrameInfo* info);
// The launch record's input-frame hook: the synthesized key mask, active low.
std::uint16_t input_frame(const korvane::TouchFrameInfo* info);

bool player_update_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
bool menu_update_hook(std::uint32_t pc, std::uint32_t thumb, ArmCpuState* cpu);
// The runtime's Thumb ALU-immediate override while the layer runs.
bool recentre_override(std::uint32_t pc, std::uint32_t imm, std::uint32_t* out);

// The SDL event watch; always 0.
int event_watch(void* userdata, SDL_Event* event);
// Takes or releases the relative-mouse capture as the moment asks.
void update_capture();

}  // namespace vornpc
