// Hooks through which something outside the console can compose the
// console's picture: a foreign background that replaces the background
// layers, a focus transform that moves, scales or hides objects (and keeps
// chosen background tiles in front of a foreign background), and a small
// screen overlay blended over the background layers. They are process-wide,
// owned by whoever installs them, and read by the rasterizer without
// synchronisation on the guest thread. Nothing in this program installs
// them; loading a state clears them.
//
// Beside them, render_ui_layers draws chosen spans of the screen from a
// self-contained copy of the video state into three outputs: the full
// picture, the picture without the layers and objects that make up an
// interface, and a coverage map of BG0.
#pragma once

#include <cstddef>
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

static_assert(offsetof(GbaForeignObjFocusTransform, source_x) == 4);
static_assert(offsetof(GbaForeignObjFocusTransform, target_x) == 8);
static_assert(offsetof(GbaForeignObjFocusTransform, half_width) == 12);
static_assert(offsetof(GbaForeignObjFocusTransform, flags) == 16);
static_assert(offsetof(GbaForeignObjFocusTransform, first_tile_start) == 20);
static_assert(offsetof(GbaForeignObjFocusTransform, second_tile_start) == 24);
static_assert(offsetof(GbaForeignObjFocusTransform, scale) == 28);
static_assert(offsetof(GbaForeignObjFocusTransform, reserved0) == 30);
static_assert(offsetof(GbaForeignObjFocusTransform, oam_keep) == 32);
static_assert(offsetof(GbaForeignObjFocusTransform, bg_layer_mask) == 48);
static_assert(offsetof(GbaForeignObjFocusTransform, bg_enable) == 49);
static_assert(offsetof(GbaForeignObjFocusTransform, reserved1) == 50);
static_assert(offsetof(GbaForeignObjFocusTransform, map_column) == 52);
static_assert(offsetof(GbaForeignObjFocusTransform, screen_x) == 60);
static_assert(sizeof(GbaForeignObjFocusTransform) == 72);

inline constexpr uint32_t kForeignObjFocusTag = 9;
inline constexpr uint32_t kFocusFlagCornerInside = 1u << 1;
inline constexpr uint32_t kFocusFlagTileSelect = 1u << 2;
inline constexpr uint32_t kFocusFlagHideLarge = 1u << 3;
inline constexpr uint32_t kFocusFlagHideAll = 1u << 4;
inline constexpr uint32_t kFocusFlagKeepMask = 1u << 5;

// A small picture blended over the background layers: the colour and alpha
// of overlay pixel (col, row) are at index row * stride + col. An alpha of
// 1..16 blends in sixteenths, anything else leaves the pixel transparent.
struct GbaForeignScreenOverlay {
  uint32_t kind;  // must be kForeignScreenOverlayKind
  const uint16_t* colors;
  const uint8_t* alpha;
  int16_t x, y;            // top-left corner in console pixels
  uint16_t width, height;  // 1..64 each
  uint16_t stride;         // width..64
  uint8_t reserved[6];     // must be 0
};

static_assert(offsetof(GbaForeignScreenOverlay, colors) == 8);
static_assert(offsetof(GbaForeignScreenOverlay, alpha) == 16);
static_assert(offsetof(GbaForeignScreenOverlay, x) == 24);
static_assert(offsetof(GbaForeignScreenOverlay, y) == 26);
static_assert(offsetof(GbaForeignScreenOverlay, width) == 28);
static_assert(offsetof(GbaForeignScreenOverlay, height) == 30);
static_assert(offsetof(GbaForeignScreenOverlay, stride) == 32);
static_assert(offsetof(GbaForeignScreenOverlay, reserved) == 34);
static_assert(sizeof(GbaForeignScreenOverlay) == 40);

inline constexpr uint32_t kForeignScreenOverlayKind = 1;
inline constexpr int kForeignOverlayMaxSize = 64;

// Whether an overlay may be drawn at all.
bool valid_foreign_screen_overlay(const GbaForeignScreenOverlay* overlay);

// One span of console pixels an interface-layer job draws.
struct GbaUiLayerSpan {
  int32_t x, y;
  int32_t width;   // 0..240
  int32_t height;  // 0..160
};
static_assert(sizeof(GbaUiLayerSpan) == 16);

inline constexpr size_t kUiLayerMinIoBytes = 96;
inline constexpr size_t kUiLayerMaxSpans = 32;

// A self-contained copy of the video state and what to draw from it.
struct GbaUiLayerJob {
  const uint8_t* io;  // from DISPCNT on
  size_t io_size;     // at least kUiLayerMinIoBytes
  const uint8_t* vram;
  size_t vram_size;  // exactly 0x18000
  const uint8_t* oam;
  size_t oam_size;  // exactly 1024
  const uint8_t* palette;
  size_t palette_size;  // exactly 1024
  const GbaUiLayerSpan* spans;
  size_t span_count;  // at most kUiLayerMaxSpans
  // Layers left out of the second picture: bits 0-3 BG0-BG3, bit 4 objects.
  uint8_t interface_layers;
  // Non-zero: the second picture keeps the object window; else it counts as
  // the outside area there.
  uint8_t obj_window;
  // Non-zero for each OAM entry that belongs to the interface.
  uint8_t selected[128];
};

static_assert(offsetof(GbaUiLayerJob, io_size) == 8);
static_assert(offsetof(GbaUiLayerJob, vram) == 16);
static_assert(offsetof(GbaUiLayerJob, oam) == 32);
static_assert(offsetof(GbaUiLayerJob, palette) == 48);
static_assert(offsetof(GbaUiLayerJob, spans) == 64);
static_assert(offsetof(GbaUiLayerJob, span_count) == 72);
static_assert(offsetof(GbaUiLayerJob, interface_layers) == 80);
static_assert(offsetof(GbaUiLayerJob, obj_window) == 81);
static_assert(offsetof(GbaUiLayerJob, selected) == 82);
static_assert(sizeof(GbaUiLayerJob) == 216);

// Where a job's pictures go: RGB888 rows of 720 bytes, and one coverage
// byte per console pixel.
struct GbaUiLayerOutput {
  uint8_t* full;
  size_t full_size;  // at least 115,200
  uint8_t* without_interface;
  size_t without_interface_size;  // at least 115,200
  uint8_t* bg0_map;
  size_t bg0_map_size;  // at least 38,400
};

static_assert(offsetof(GbaUiLayerOutput, full_size) == 8);
static_assert(offsetof(GbaUiLayerOutput, without_interface) == 16);
static_assert(offsetof(GbaUiLayerOutput, without_interface_size) == 24);
static_assert(offsetof(GbaUiLayerOutput, bg0_map) == 32);
static_assert(offsetof(GbaUiLayerOutput, bg0_map_size) == 40);
static_assert(sizeof(GbaUiLayerOutput) == 48);

inline constexpr size_t kUiLayerPictureBytes = 240 * 160 * 3;
inline constexpr size_t kUiLayerMapBytes = 240 * 160;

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
// The same through a transform the caller has already found valid, so that
// a renderer checks the transform once per line instead of once per object.
uint64_t apply_valid_obj_focus(const GbaForeignObjFocusTransform& focus, int* x, int* y, int w, int h,
                               unsigned tile, bool allow_scale, unsigned n);

// Draws the job's spans into the output and returns true, or refuses the
// job (returns false) before writing anything: bad sizes or pointers, more
// than 32 spans or a span of a bad size, a video state other than mode 0
// with a 16-colour BG0 of at most 256 x 256, an installed foreign hook, or
// (with the object-window flag) a selected object-window object that is not
// double-size.
bool render_ui_layers(const GbaUiLayerJob& job, const GbaUiLayerOutput& output);

}  // namespace gba
