#include "gba/gba_foreign_presentation.h"

namespace gba {

namespace foreign_presentation_internal {

const uint16_t* g_foreign_background = nullptr;
const GbaForeignObjFocusTransform* g_foreign_obj_focus = nullptr;
const GbaForeignScreenOverlay* g_foreign_screen_overlay = nullptr;

void set_background(const uint16_t* colors) { g_foreign_background = colors; }
const uint16_t* background() { return g_foreign_background; }
void set_obj_focus(const GbaForeignObjFocusTransform* focus) { g_foreign_obj_focus = focus; }
const GbaForeignObjFocusTransform* obj_focus() { return g_foreign_obj_focus; }
void set_screen_overlay(const GbaForeignScreenOverlay* overlay) { g_foreign_screen_overlay = overlay; }
const GbaForeignScreenOverlay* screen_overlay() { return g_foreign_screen_overlay; }

void clear() {
  g_foreign_background = nullptr;
  g_foreign_obj_focus = nullptr;
  g_foreign_screen_overlay = nullptr;
}

}  // namespace foreign_presentation_internal

namespace {

bool valid_tile_range(uint16_t start, uint16_t count) { return start < 1024 && start + count <= 1024; }

}  // namespace

bool valid_foreign_obj_focus(const GbaForeignObjFocusTransform* f) {
  if (f == nullptr || f->tag != kForeignObjFocusTag) return false;
  if (f->half_width > 240 || f->half_height > 160) return false;
  const bool tile_select = f->flags & kFocusFlagTileSelect;
  if (f->scale != 0 && (f->scale < 128 || f->scale > 256 || !tile_select)) return false;
  if (f->reserved0 != 0) return false;
  if (f->bg_layer_mask > 15 || f->bg_enable > 1 || f->reserved1 != 0) return false;

  const bool any_bg_focus = f->bg_layer_mask || f->bg_enable || f->map_column || f->map_row || f->map_width ||
                            f->map_height || f->screen_x || f->screen_y || f->screen_width ||
                            f->screen_height;
  if (any_bg_focus) {
    if (f->bg_enable != 1 || f->bg_layer_mask == 0) return false;
    if (f->map_width == 0 || f->map_height == 0 || f->map_column >= 64 || f->map_row >= 64 ||
        f->map_column + f->map_width > 64 || f->map_row + f->map_height > 64) {
      return false;
    }
    if (f->screen_width == 0 || f->screen_height == 0 || f->screen_x >= 240 || f->screen_y >= 160 ||
        f->screen_x + f->screen_width > 240 || f->screen_y + f->screen_height > 160) {
      return false;
    }
  }

  if (f->flags > 63) return false;
  if ((f->flags & kFocusFlagKeepMask) && !tile_select) return false;
  if (!tile_select) return true;
  if (f->first_tile_count == 0 || !valid_tile_range(f->first_tile_start, f->first_tile_count)) return false;
  if (f->second_tile_count != 0 && !valid_tile_range(f->second_tile_start, f->second_tile_count))
    return false;
  return true;
}

uint64_t apply_foreign_obj_focus(int* x, int* y, int w, int h, unsigned tile, bool allow_scale, unsigned n) {
  constexpr uint64_t kUntouched = uint64_t{256} << 32 | kForeignFocusUntouched;
  (void)tile;
  (void)allow_scale;
  (void)n;
  if (x == nullptr || y == nullptr || w <= 0 || h <= 0) return kUntouched;
  if (!valid_foreign_obj_focus(foreign_presentation_internal::g_foreign_obj_focus)) return kUntouched;
  // Moving, scaling and hiding objects arrive with the presentation layer
  // that installs a transform; until then every object keeps its place.
  return kUntouched;
}

}  // namespace gba
