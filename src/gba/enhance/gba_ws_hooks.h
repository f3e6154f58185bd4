// The widescreen hook globals: process-wide settings and optional providers
// that decide what a widened view shows outside the console's 240 x 160
// screen. The wide rasterizer reads them while it draws a line; the shell
// resets them at the start of a run, the widescreen sidecar installs its map
// provider and pillarbox, the netplay view saves and restores the whole set
// around each line it draws, and the video unit sets the pillarbox when it
// loads a state with margins.
//
// They are one plain struct on purpose: their owners set them on the guest
// thread between lines, the rasterizer reads them without a lock, and saving,
// restoring or resetting the whole set is a copy.
//
// Positions handed to and returned by the providers are console coordinates:
// x = view column - left margin (negative in the left margin, 240 or more in
// the right one), line = console line (negative above the screen, 160 or more
// below it).
#pragma once

#include <cstdint>

namespace gba {

// One object pixel of a margin run supplied by g_ws_obj_margin_provider.
struct WsMarginObjPixel {
  std::uint16_t color;            // BGR555; bit 15 set means no pixel
  std::uint8_t priority;          // 0..3; larger means no pixel
  std::uint8_t order;             // low 7 bits order equal priorities like an OAM index
  std::uint8_t semi_transparent;  // the pixel's first-target flag
  std::uint8_t unused;
};
static_assert(sizeof(WsMarginObjPixel) == 6);

// A run of source x positions for one line of a text background, the form in
// which a read-only provider could publish where a widened line samples its
// map. Nothing publishes one in this program.
struct WsBgXSpan {
  int layer;
  int line;
  int first_x;  // console x of the first entry
  int count;
  const int* src_x;
};

// Entry points for such a provider. They keep nothing: no widened view in
// this program takes its source positions from a published span.
void publish_read_only_wide_bg_providers(int (*provider)(int layer, int line, WsBgXSpan* span), int flag);
void clear_read_only_wide_bg_providers();

// The hooks a run installs for itself, with the margin settings a run starts
// from; the shell puts them back to these values when a run starts.
struct WsRunHooks {
  std::int32_t pillarbox = 0;
  std::int32_t pillarbox_left = 0;
  std::int32_t pillarbox_right = 0;
  std::int32_t authored_margin_layers = 0;
  std::int32_t affine_filter_enabled = 0;
  int (*affine_filter_provider)(int layer, int line) = nullptr;
  int (*tilemap_provider)(int layer, int x, int y, std::uint16_t* entry) = nullptr;
  int (*bg_xy_provider)(int layer, int x, int line, int* src_x, int* src_y) = nullptr;
  std::uint32_t bg_xy_provider_layers = 15;
  int (*bg_x_provider)(int layer, int view_column, int line, int* src_x) = nullptr;
  std::uint32_t bg_x_provider_layers = 15;
  int (*obj_window_x_provider)(int x, int line, int* window_x) = nullptr;
  int (*obj_attr_x_provider)(int n, std::uint16_t attr0, std::uint16_t attr1, std::uint16_t attr2,
                             int* x) = nullptr;
  int (*obj_x_provider)(int raw_x, int* x) = nullptr;
  int (*obj_x_period_provider)(int n, std::uint16_t attr0, std::uint16_t attr1,
                               std::uint16_t attr2) = nullptr;
  std::int32_t obj_native_clip = 0;
  const WsMarginObjPixel* (*obj_margin_provider)(int line, int* first_x, int* count) = nullptr;
};

// Every widescreen hook, each at its start value: the view the shell set, the
// providers and the view column that outlive a run, and the run's own hooks.
struct WsHookState {
  std::uint32_t view_width = 240;
  std::uint32_t extra_left = 0;
  std::uint32_t extra_right = 0;
  std::uint32_t extra = 0;
  std::uint32_t active = 0;
  std::int32_t native_view_left = -1;
  int (*window_x_provider)(int x, int line, int* window_x) = nullptr;
  int (*obj_attr_y_provider)(int n, std::uint16_t attr0, std::uint16_t attr1, std::uint16_t attr2,
                             int* y) = nullptr;
  int (*ui_pixel_provider)(int x, int line, std::uint16_t* bgr555) = nullptr;
  WsRunHooks run;
};

// The one set of hooks; saving it is a copy and `= {}` puts every hook back.
extern WsHookState g_ws_hooks;

// What the shell does to the hooks when a run starts: every provider a run
// installs for itself is removed, the margin settings go back to their
// defaults and the affine filter follows the run's option. The object y,
// window x and interface pixel providers and the native view column keep
// their values.
void ws_reset_hooks_for_run(int affine_filter_enabled);

}  // namespace gba

// The program's names for the hooks, each bound to its field of
// gba::g_ws_hooks at compile time.

// Written by the shell with the view size; the renderer reads none of these.
inline constexpr std::uint32_t& g_ws_view_width = gba::g_ws_hooks.view_width;  // 240
inline constexpr std::uint32_t& g_ws_extra_left = gba::g_ws_hooks.extra_left;
inline constexpr std::uint32_t& g_ws_extra_right = gba::g_ws_hooks.extra_right;
inline constexpr std::uint32_t& g_ws_extra = gba::g_ws_hooks.extra;  // the larger side margin
inline constexpr std::uint32_t& g_ws_active = gba::g_ws_hooks.active;

// When >= 0, the view column of console column 0, overriding the left margin.
inline constexpr std::int32_t& g_ws_native_view_left = gba::g_ws_hooks.native_view_left;  // -1
// Non-zero: both side margins (or the left or right one) are black.
inline constexpr std::int32_t& g_ws_pillarbox = gba::g_ws_hooks.run.pillarbox;
inline constexpr std::int32_t& g_ws_pillarbox_left = gba::g_ws_hooks.run.pillarbox_left;
inline constexpr std::int32_t& g_ws_pillarbox_right = gba::g_ws_hooks.run.pillarbox_right;
// Non-zero when the game draws its own margins.
inline constexpr std::int32_t& g_ws_authored_margin_layers = gba::g_ws_hooks.run.authored_margin_layers;
// Bilinear filtering of affine backgrounds may be used.
inline constexpr std::int32_t& g_ws_affine_filter_enabled = gba::g_ws_hooks.run.affine_filter_enabled;
inline constexpr int (*&g_ws_affine_filter_provider)(int layer,
                                                     int line) = gba::g_ws_hooks.run.affine_filter_provider;

inline constexpr int (*&g_ws_tilemap_provider)(int layer, int x, int y,
                                               std::uint16_t* entry) = gba::g_ws_hooks.run.tilemap_provider;
inline constexpr int (*&g_ws_bg_xy_provider)(int layer, int x, int line, int* src_x,
                                             int* src_y) = gba::g_ws_hooks.run.bg_xy_provider;
inline constexpr std::uint32_t& g_ws_bg_xy_provider_layers = gba::g_ws_hooks.run.bg_xy_provider_layers;  // 15
inline constexpr int (*&g_ws_bg_x_provider)(int layer, int view_column, int line,
                                            int* src_x) = gba::g_ws_hooks.run.bg_x_provider;
inline constexpr std::uint32_t& g_ws_bg_x_provider_layers = gba::g_ws_hooks.run.bg_x_provider_layers;  // 15
inline constexpr int (*&g_ws_window_x_provider)(int x, int line,
                                                int* window_x) = gba::g_ws_hooks.window_x_provider;
inline constexpr int (*&g_ws_obj_window_x_provider)(int x, int line, int* window_x) =
    gba::g_ws_hooks.run.obj_window_x_provider;
inline constexpr int (*&g_ws_obj_attr_y_provider)(int n, std::uint16_t attr0, std::uint16_t attr1,
                                                  std::uint16_t attr2,
                                                  int* y) = gba::g_ws_hooks.obj_attr_y_provider;
inline constexpr int (*&g_ws_obj_attr_x_provider)(int n, std::uint16_t attr0, std::uint16_t attr1,
                                                  std::uint16_t attr2,
                                                  int* x) = gba::g_ws_hooks.run.obj_attr_x_provider;
inline constexpr int (*&g_ws_obj_x_provider)(int raw_x, int* x) = gba::g_ws_hooks.run.obj_x_provider;
inline constexpr int (*&g_ws_obj_x_period_provider)(int n, std::uint16_t attr0, std::uint16_t attr1,
                                                    std::uint16_t attr2) =
    gba::g_ws_hooks.run.obj_x_period_provider;
// Non-zero: objects are drawn only inside the console's 240 columns.
inline constexpr std::int32_t& g_ws_obj_native_clip = gba::g_ws_hooks.run.obj_native_clip;
inline constexpr const gba::WsMarginObjPixel* (*&g_ws_obj_margin_provider)(
    int line, int* first_x, int* count) = gba::g_ws_hooks.run.obj_margin_provider;
inline constexpr int (*&g_ws_ui_pixel_provider)(int x, int line,
                                                std::uint16_t* bgr555) = gba::g_ws_hooks.ui_pixel_provider;
