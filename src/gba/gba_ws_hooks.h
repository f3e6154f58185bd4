// The widescreen hook globals: process-wide settings and optional providers
// that decide what a widened view shows outside the console's 240 x 160
// screen. The wide rasterizer reads them while it draws a line; the shell
// resets them at the start of a run, the widescreen sidecar installs its map
// provider and pillarbox, the netplay view saves and restores the whole set
// around each line it draws, and the video unit sets the pillarbox when it
// loads a state with margins.
//
// They are plain globals on purpose: their owners set them on the guest
// thread between lines, and the rasterizer reads them without a lock.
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

// What the shell does to the hooks when a run starts: every provider a run
// installs for itself is removed, the margin settings go back to their
// defaults and the affine filter follows the run's option. The object y,
// window x and interface pixel providers and the native view column keep
// their values.
void ws_reset_hooks_for_run(int affine_filter_enabled);

}  // namespace gba

// Written by the shell with the view size; the renderer reads none of these.
extern std::uint32_t g_ws_view_width;  // 240
extern std::uint32_t g_ws_extra_left;
extern std::uint32_t g_ws_extra_right;
extern std::uint32_t g_ws_extra;  // the larger side margin
extern std::uint32_t g_ws_active;

// When >= 0, the view column of console column 0, overriding the left margin.
extern std::int32_t g_ws_native_view_left;  // -1
// Non-zero: both side margins (or the left or right one) are black.
extern std::int32_t g_ws_pillarbox;
extern std::int32_t g_ws_pillarbox_left;
extern std::int32_t g_ws_pillarbox_right;
// Non-zero when the game draws its own margins.
extern std::int32_t g_ws_authored_margin_layers;
// Bilinear filtering of affine backgrounds may be used.
extern std::int32_t g_ws_affine_filter_enabled;
extern int (*g_ws_affine_filter_provider)(int layer, int line);

extern int (*g_ws_tilemap_provider)(int layer, int x, int y, std::uint16_t* entry);
extern int (*g_ws_bg_xy_provider)(int layer, int x, int line, int* src_x, int* src_y);
extern std::uint32_t g_ws_bg_xy_provider_layers;  // 15: BG0-BG3
extern int (*g_ws_bg_x_provider)(int layer, int view_column, int line, int* src_x);
extern std::uint32_t g_ws_bg_x_provider_layers;  // 15: BG0-BG3
extern int (*g_ws_window_x_provider)(int x, int line, int* window_x);
extern int (*g_ws_obj_window_x_provider)(int x, int line, int* window_x);
extern int (*g_ws_obj_attr_y_provider)(int n, std::uint16_t attr0, std::uint16_t attr1, std::uint16_t attr2,
                                       int* y);
extern int (*g_ws_obj_attr_x_provider)(int n, std::uint16_t attr0, std::uint16_t attr1, std::uint16_t attr2,
                                       int* x);
extern int (*g_ws_obj_x_provider)(int raw_x, int* x);
extern int (*g_ws_obj_x_period_provider)(int n, std::uint16_t attr0, std::uint16_t attr1,
                                         std::uint16_t attr2);
// Non-zero: objects are drawn only inside the console's 240 columns.
extern std::int32_t g_ws_obj_native_clip;
extern const gba::WsMarginObjPixel* (*g_ws_obj_margin_provider)(int line, int* first_x, int* count);
extern int (*g_ws_ui_pixel_provider)(int x, int line, std::uint16_t* bgr555);
