#include "gba/gba_ws_hooks.h"

std::uint32_t g_ws_view_width = 240;
std::uint32_t g_ws_extra_left = 0;
std::uint32_t g_ws_extra_right = 0;
std::uint32_t g_ws_extra = 0;
std::uint32_t g_ws_active = 0;

std::int32_t g_ws_native_view_left = -1;
std::int32_t g_ws_pillarbox = 0;
std::int32_t g_ws_pillarbox_left = 0;
std::int32_t g_ws_pillarbox_right = 0;
std::int32_t g_ws_authored_margin_layers = 0;
std::int32_t g_ws_affine_filter_enabled = 0;
int (*g_ws_affine_filter_provider)(int, int) = nullptr;

int (*g_ws_tilemap_provider)(int, int, int, std::uint16_t*) = nullptr;
int (*g_ws_bg_xy_provider)(int, int, int, int*, int*) = nullptr;
std::uint32_t g_ws_bg_xy_provider_layers = 15;
int (*g_ws_bg_x_provider)(int, int, int, int*) = nullptr;
std::uint32_t g_ws_bg_x_provider_layers = 15;
int (*g_ws_window_x_provider)(int, int, int*) = nullptr;
int (*g_ws_obj_window_x_provider)(int, int, int*) = nullptr;
int (*g_ws_obj_attr_y_provider)(int, std::uint16_t, std::uint16_t, std::uint16_t, int*) = nullptr;
int (*g_ws_obj_attr_x_provider)(int, std::uint16_t, std::uint16_t, std::uint16_t, int*) = nullptr;
int (*g_ws_obj_x_provider)(int, int*) = nullptr;
int (*g_ws_obj_x_period_provider)(int, std::uint16_t, std::uint16_t, std::uint16_t) = nullptr;
std::int32_t g_ws_obj_native_clip = 0;
const gba::WsMarginObjPixel* (*g_ws_obj_margin_provider)(int, int*, int*) = nullptr;
int (*g_ws_ui_pixel_provider)(int, int, std::uint16_t*) = nullptr;

namespace gba {

void publish_read_only_wide_bg_providers(int (*provider)(int layer, int line, WsBgXSpan* span), int flag) {
  (void)provider;
  (void)flag;
}

void clear_read_only_wide_bg_providers() {}

void ws_reset_hooks_for_run(int affine_filter_enabled) {
  g_ws_tilemap_provider = nullptr;
  g_ws_bg_x_provider = nullptr;
  g_ws_bg_xy_provider = nullptr;
  g_ws_obj_attr_x_provider = nullptr;
  g_ws_obj_x_provider = nullptr;
  g_ws_obj_x_period_provider = nullptr;
  g_ws_obj_window_x_provider = nullptr;
  g_ws_obj_margin_provider = nullptr;
  g_ws_affine_filter_provider = nullptr;
  g_ws_obj_native_clip = 0;
  g_ws_pillarbox = 0;
  g_ws_pillarbox_left = 0;
  g_ws_pillarbox_right = 0;
  g_ws_authored_margin_layers = 0;
  g_ws_bg_xy_provider_layers = 15;
  g_ws_bg_x_provider_layers = 15;
  g_ws_affine_filter_enabled = affine_filter_enabled;
}

}  // namespace gba
