/*
 * Keeps the installed presentation pointers, checks the structures behind two of them, and works
 * out what the focus transform does to one object. The setters store whatever they are given, so
 * validity is tested at the time of use. apply_foreign_obj_focus makes that test on each call and
 * passes the object on to apply_valid_obj_focus, which relies on it. The object's corner is
 * rewritten only when the result says moved.
 */
#include "gba/enhance/gba_foreign_presentation.h"

namespace gba {

namespace foreign_presentation_internal {

// Null means nothing is installed. Only the pointer is kept, so the data behind it must outlive
// its use here, until it is replaced or cleared.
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

// The sum is computed in int, so a large count cannot wrap around 16 bits. Start 1023 with count 1
// passes, with count 2 it fails.
bool valid_tile_range(uint16_t start, uint16_t count) { return start < 1024 && start + count <= 1024; }

}  // namespace

bool valid_foreign_obj_focus(const GbaForeignObjFocusTransform* f) {
  if (f == nullptr || f->tag != kForeignObjFocusTag) return false;
  if (f->half_width > 240 || f->half_height > 160) return false;
  const bool tile_select = f->flags & kFocusFlagTileSelect;
  if (f->scale != 0 && (f->scale < 128 || f->scale > 256 || !tile_select)) return false;
  if (f->reserved0 != 0) return false;
  if (f->bg_layer_mask > 15 || f->bg_enable > 1 || f->reserved1 != 0) return false;

  // One nonzero field commits the transform to a complete background focus, with both rectangles
  // checked; all zeros skip those checks.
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
  // The keep mask is consulted only for unselected objects, and without tile selection every
  // object counts as selected.
  if ((f->flags & kFocusFlagKeepMask) && !tile_select) return false;
  if (!tile_select) return true;
  if (f->first_tile_count == 0 || !valid_tile_range(f->first_tile_start, f->first_tile_count)) return false;
  if (f->second_tile_count != 0 && !valid_tile_range(f->second_tile_start, f->second_tile_count))
    return false;
  return true;
}

bool valid_foreign_screen_overlay(const GbaForeignScreenOverlay* o) {
  if (o == nullptr || o->kind != kForeignScreenOverlayKind) return false;
  if (o->colors == nullptr || o->alpha == nullptr) return false;
  // The array lengths cannot be checked here: both must reach (height - 1) * stride + width
  // entries, 156 for 16 x 8 at stride 20. The position is not checked either.
  if (o->width < 1 || o->width > kForeignOverlayMaxSize || o->height < 1 ||
      o->height > kForeignOverlayMaxSize || o->stride < o->width || o->stride > kForeignOverlayMaxSize) {
    return false;
  }
  for (uint8_t b : o->reserved) {
    if (b != 0) return false;
  }
  return true;
}

namespace {

bool in_tile_range(unsigned tile, uint16_t start, uint16_t count) {
  return tile >= start && tile - start < count;
}

// offset * scale / 256 to the nearest integer, halves away from zero.
int64_t scaled_offset(int64_t offset, int64_t scale) {
  // Integer division truncates toward zero, so rounding is done on the magnitude and the sign put
  // back: -3 at scale 128 gives -384, then 512 / 256, so -2.
  const int64_t product = offset * scale;
  const int64_t magnitude = (product < 0 ? -product : product) + 128;
  return product < 0 ? -(magnitude / 256) : magnitude / 256;
}

constexpr uint64_t focus_result(uint32_t action, uint32_t scale) { return uint64_t{scale} << 32 | action; }

}  // namespace

uint64_t apply_foreign_obj_focus(int* x, int* y, int w, int h, unsigned tile, bool allow_scale, unsigned n) {
  const GbaForeignObjFocusTransform* f = foreign_presentation_internal::g_foreign_obj_focus;
  if (!valid_foreign_obj_focus(f)) return focus_result(kForeignFocusUntouched, 256);
  return apply_valid_obj_focus(*f, x, y, w, h, tile, allow_scale, n);
}

uint64_t apply_valid_obj_focus(const GbaForeignObjFocusTransform& focus, int* x, int* y, int w, int h,
                               unsigned tile, bool allow_scale, unsigned n) {
  constexpr uint64_t kUntouched = focus_result(kForeignFocusUntouched, 256);
  constexpr uint64_t kHidden = focus_result(kForeignFocusHidden, 256);
  if (x == nullptr || y == nullptr || w <= 0 || h <= 0) return kUntouched;
  const GbaForeignObjFocusTransform* f = &focus;

  // 64-bit throughout: the corner comes from the caller and the rectangle
  // reaches past the screen on every side.
  const int64_t ox = *x;
  const int64_t oy = *y;
  // The source point is the middle of the area and both edges count: half width 8 around 100 takes
  // in 92 to 108.
  auto inside = [f](int64_t px, int64_t py) {
    return f->source_x - f->half_width <= px && px <= f->source_x + f->half_width &&
           f->source_y - f->half_height <= py && py <= f->source_y + f->half_height;
  };
  const bool corner_in = inside(ox, oy);
  const bool centre_in = inside(ox + w / 2, oy + h / 2);

  const bool tile_select = f->flags & kFocusFlagTileSelect;
  const bool selected =
      !tile_select || in_tile_range(tile, f->first_tile_start, f->first_tile_count) ||
      (f->second_tile_count != 0 && in_tile_range(tile, f->second_tile_start, f->second_tile_count));
  if (selected) {
    const bool in = corner_in || (!(f->flags & kFocusFlagCornerInside) && centre_in);
    if (!in) return kUntouched;
    // Scaling shrinks the corner's distance from the source point, not the object itself. With
    // source 120, target 60 and scale 128, a corner at 130 lands at 60 + 5 = 65. At 256 the offset
    // is unchanged.
    const int64_t scale = allow_scale && tile_select && f->scale != 0 ? f->scale : 256;
    *x = static_cast<int>(f->target_x + scaled_offset(ox - f->source_x, scale));
    *y = static_cast<int>(f->target_y + scaled_offset(oy - f->source_y, scale));
    return focus_result(kForeignFocusMoved, static_cast<uint32_t>(scale));
  }

  // Unselected objects stay, unless the transform clears them out of the
  // way of the selected ones.
  if (f->flags & kFocusFlagKeepMask) {
    // The mask overrides both hide flags and ignores position, so an unkept object is hidden even
    // outside the source area. Object 70 is bit 6 of the second word; the bound on n guards the
    // array index.
    const bool kept = n < 128 && ((f->oam_keep[n >> 6] >> (n & 63)) & 1);
    return kept ? kUntouched : kHidden;
  }
  const bool large = w >= 32 || h >= 32;
  const bool hide = (f->flags & kFocusFlagHideAll) || ((f->flags & kFocusFlagHideLarge) && large);
  // Either point inside is enough here, since the corner-inside flag narrows only the choice of
  // objects to move.
  return (corner_in || centre_in) && hide ? kHidden : kUntouched;
}

}  // namespace gba
