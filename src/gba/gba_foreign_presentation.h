// Hooks through which something outside the console can compose the
// console's picture: a foreign background that replaces the background
// layers, a focus transform that moves, scales or hides objects, and a small
// screen overlay. They are process-wide, owned by whoever installs them, and
// read by the rasterizer without synchronisation on the guest thread.
//
// Only the hook points stand so far: the pointers with their setters, the
// validity check of a focus transform and the object step's call, which
// leaves every object where the console put it. Composing a foreign
// background, an overlay or a moved object comes with the presentation layer
// that installs them.
#pragma once

#include <cstdint>

namespace gba {

struct GbaForeignObjFocusTransform {
  uint32_t tag;  // must be kForeignObjFocusTag
  int16_t source_x, source_y;
  int16_t target_x, target_y;
  uint16_t half_width, half_height;
  uint32_t flags;
  uint16_t first_tile_start, first_tile_count;
  uint16_t second_tile_start, second_tile_count;
  int16_t scale;  // 1/256; 0 means none
  uint16_t reserved0;
  uint64_t oam_keep[2];  // objects 0-63, then 64-127
  uint8_t bg_layer_mask;
  uint8_t bg_enable;
  uint16_t reserved1;
  uint16_t map_column, map_row, map_width, map_height;
  uint16_t screen_x, screen_y, screen_width, screen_height;
};

inline constexpr uint32_t kForeignObjFocusTag = 9;
inline constexpr uint32_t kFocusFlagCornerInside = 1u << 1;
inline constexpr uint32_t kFocusFlagTileSelect = 1u << 2;
inline constexpr uint32_t kFocusFlagHideLarge = 1u << 3;
inline constexpr uint32_t kFocusFlagHideAll = 1u << 4;
inline constexpr uint32_t kFocusFlagKeepMask = 1u << 5;

struct GbaForeignScreenOverlay;

namespace foreign_presentation_internal {

// 240 x 160 BGR555 colours, row-major.
extern const uint16_t* g_foreign_background;
extern const GbaForeignObjFocusTransform* g_foreign_obj_focus;
extern const GbaForeignScreenOverlay* g_foreign_screen_overlay;

void set_background(const uint16_t* colors);
const uint16_t* background();
void set_obj_focus(const GbaForeignObjFocusTransform* focus);
const GbaForeignObjFocusTransform* obj_focus();
void set_screen_overlay(const GbaForeignScreenOverlay* overlay);
const GbaForeignScreenOverlay* screen_overlay();
void clear();

}  // namespace foreign_presentation_internal

bool valid_foreign_obj_focus(const GbaForeignObjFocusTransform* focus);

// Result of apply_foreign_obj_focus: the action in the low 32 bits, the
// scale in 1/256 in the high 32 bits.
inline constexpr uint32_t kForeignFocusUntouched = 0;
inline constexpr uint32_t kForeignFocusMoved = 1;
inline constexpr uint32_t kForeignFocusHidden = 2;

// Passes one object (top-left corner, size, first tile, OAM index) through
// the installed focus transform. Without a valid transform the object is
// untouched at scale 256.
uint64_t apply_foreign_obj_focus(int* x, int* y, int w, int h, unsigned tile, bool allow_scale, unsigned n);

}  // namespace gba
