// The console's scanline rasterizer: turns one moment of video state (the
// display control value, the I/O register bytes 0x00..0x55, 96 KiB of VRAM,
// 1 KiB of OAM and 1 KiB of palette RAM) into one finished row of 240 RGB888
// pixels. It keeps no state of its own and depends on no bus: the video unit
// hands it raw byte arrays, so the same code serves H-blank line drawing,
// whole-frame captures and the tests.
//
// Every layer drops its pixels as candidates (`LinePixel`, kept packed in
// the line arrays) into two per-column slots, `top` and `second`, ordered by
// a priority key in which the lower key is in front. The colour effects then
// decide each column from that pair.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gba {

struct GbaUiLayerJob;
struct GbaUiLayerOutput;
class GbaHighResolutionFrame;

inline constexpr int kScreenWidth = 240;
inline constexpr int kScreenHeight = 160;
// The widest view a line of which can be drawn: the console's 240 columns
// with two side margins of 520.
inline constexpr int kMaxViewColumns = 1280;
inline constexpr size_t kFrameRowBytes = kScreenWidth * 3;
inline constexpr size_t kVramBytes = 0x18000;
inline constexpr size_t kOamBytes = 0x400;
inline constexpr size_t kPaletteBytes = 0x400;
// The rasterizer reads the register bytes up to and including BLDY.
inline constexpr size_t kRasterIoBytes = 0x56;

// One candidate pixel of a column.
struct LinePixel {
  uint16_t color;  // BGR555 exactly as read, bit 15 included
  int32_t key;     // lower is in front
  uint8_t layer;   // 0-3 BG0-BG3, 4 object, 5 backdrop
  uint8_t first_target;
  uint8_t second_target;
  uint8_t valid;
};

inline constexpr uint8_t kLayerObj = 4;
inline constexpr uint8_t kLayerBackdrop = 5;

// Priority keys. Objects and backgrounds share one scale so that a single
// comparison orders every layer: priority first, then objects before
// backgrounds, then OAM index or background number.
inline constexpr int32_t kKeyForeign = 0x10000;
inline constexpr int32_t kKeyBackdrop = 0x70000000;
inline constexpr int32_t kKeyEmpty = 0x7FFFFFFF;

constexpr int32_t object_key(unsigned priority, unsigned index) {
  return static_cast<int32_t>(priority * 256 + index);
}
constexpr int32_t background_key(unsigned priority, unsigned bg) {
  return static_cast<int32_t>(priority * 256 + 128 + bg);
}
// The bitmap of modes 3-5 is BG2 and takes BG2's place among the layers.
constexpr int32_t bitmap_key(unsigned priority) { return static_cast<int32_t>(priority * 256 + 130); }

// The line arrays hold candidates packed into 64 bits, key in the upper
// half, so that inserting one is a couple of integer compares and moves.
// Keys are never negative, so the unsigned order of the upper half is the
// order of the keys.
using PackedPixel = uint64_t;

inline constexpr PackedPixel kPackedFirstTarget = 1u << 19;
inline constexpr PackedPixel kPackedSecondTarget = 1u << 20;
inline constexpr PackedPixel kPackedValid = 1u << 21;
inline constexpr PackedPixel kPackedKeyMask = 0xFFFFFFFF00000000ull;

// The front and back slots of a line hold their candidates in half the
// room: the lower half of the packed form (colour, layer, flags and, in
// bits 22-31, the rank of the key). Every key a line can hold is an object
// or background key below 1021 or one of the three special keys, so the
// ranks keep the keys' order and the slots compare as the packed candidates
// do; twice as many slots go through a register, and a packed candidate
// becomes a slot by dropping its upper half.
using SlotPixel = uint32_t;

inline constexpr SlotPixel kSlotRankMask = 0xFFC00000u;
inline constexpr uint32_t kRankForeign = 1021;
inline constexpr uint32_t kRankBackdrop = 1022;
inline constexpr uint32_t kRankEmpty = 1023;

constexpr uint32_t key_rank(int32_t key) {
  if (key >= 0 && key < static_cast<int32_t>(kRankForeign)) return static_cast<uint32_t>(key);
  if (key == kKeyForeign) return kRankForeign;
  if (key == kKeyBackdrop) return kRankBackdrop;
  return kRankEmpty;
}

constexpr int32_t rank_key(uint32_t rank) {
  if (rank < kRankForeign) return static_cast<int32_t>(rank);
  if (rank == kRankForeign) return kKeyForeign;
  if (rank == kRankBackdrop) return kKeyBackdrop;
  return kKeyEmpty;
}

constexpr PackedPixel pack_pixel(const LinePixel& p) {
  return static_cast<PackedPixel>(static_cast<uint32_t>(p.key)) << 32 | key_rank(p.key) << 22 | p.color |
         static_cast<PackedPixel>(p.layer & 7) << 16 | (p.first_target ? kPackedFirstTarget : 0) |
         (p.second_target ? kPackedSecondTarget : 0) | (p.valid ? kPackedValid : 0);
}

constexpr LinePixel unpack_pixel(PackedPixel p) {
  return LinePixel{static_cast<uint16_t>(p),
                   static_cast<int32_t>(p >> 32),
                   static_cast<uint8_t>((p >> 16) & 7),
                   static_cast<uint8_t>((p >> 19) & 1),
                   static_cast<uint8_t>((p >> 20) & 1),
                   static_cast<uint8_t>((p >> 21) & 1)};
}

constexpr SlotPixel slot_of(PackedPixel p) { return static_cast<uint32_t>(p); }

constexpr PackedPixel packed_of(SlotPixel s) {
  return static_cast<PackedPixel>(static_cast<uint32_t>(rank_key(s >> 22))) << 32 | s;
}

inline constexpr PackedPixel kEmptyPixel = pack_pixel(LinePixel{0, kKeyEmpty, kLayerBackdrop, 0, 0, 0});

// The strict insertion rule every layer uses: a candidate whose key ties one
// already present loses, so the first layer to claim a key keeps it.
inline void insert_candidate(PackedPixel& top, PackedPixel& second, PackedPixel candidate) {
  if (candidate < (top & kPackedKeyMask)) {
    second = top;
    top = candidate;
  } else if (candidate < (second & kPackedKeyMask)) {
    second = candidate;
  }
}

inline constexpr SlotPixel kEmptySlot = slot_of(kEmptyPixel);

// The insertion rule over two slots.
inline void insert_candidate(SlotPixel& top, SlotPixel& second, SlotPixel candidate) {
  if (candidate < (top & kSlotRankMask)) {
    second = top;
    top = candidate;
  } else if (candidate < (second & kSlotRankMask)) {
    second = candidate;
  }
}

// Object width and height in pixels, by shape (square, wide, tall) and size.
inline constexpr int kSpriteWH[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// Draws console line `line` into the 240-pixel frame at `out` (row stride
// 720 bytes). Lines 160 and above write nothing; every visible line writes
// all 720 bytes of its row and nothing else. `io` holds the register bytes
// from DISPCNT on (at least kRasterIoBytes), `vram` kVramBytes, `oam`
// kOamBytes and `palette` kPaletteBytes. The display control value comes from
// `dispcnt`, never from `io`.
//
// The native instance ignores the last three arguments. The interface-layer
// instance (kUiLayers, used by render_ui_layers) draws the line into the
// job's output instead: the full picture and the picture without the
// interface over the columns marked non-zero in `columns` (240 bytes), and
// the BG0 coverage map there; `out` is not used.
template <bool kUiLayers = false>
void render_scanline_impl(uint8_t* out, unsigned line, uint16_t dispcnt, const uint8_t* io,
                          const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                          const GbaUiLayerJob* job = nullptr, const GbaUiLayerOutput* job_out = nullptr,
                          const uint8_t* columns = nullptr);

extern template void render_scanline_impl<false>(uint8_t*, unsigned, uint16_t, const uint8_t*, const uint8_t*,
                                                 const uint8_t*, const uint8_t*, const GbaUiLayerJob*,
                                                 const GbaUiLayerOutput*, const uint8_t*);
extern template void render_scanline_impl<true>(uint8_t*, unsigned, uint16_t, const uint8_t*, const uint8_t*,
                                                const uint8_t*, const uint8_t*, const GbaUiLayerJob*,
                                                const GbaUiLayerOutput*, const uint8_t*);

// Draws console line `line` (negative above the screen, 160 and more below
// it) of a view `width` pixels wide whose console column 0 sits at view
// column `left` (or where g_ws_native_view_left puts it) and whose console
// line 0 is view row `top`: writes the width x 3 bytes of view row
// top + line at out + (top + line) x width x 3 and nothing else. The
// console's own columns come out as render_scanline_impl draws them; what
// the margins show follows the widescreen hooks (gba/enhance/gba_ws_hooks.h).
//
// `native_ok`, when given, is set true exactly when the row is a plain
// console line (on screen, width 240, no margins) and cleared when a hook
// changes anything on it, so a caller can tell whether the row equals the
// native renderer's.
//
// A width outside 240..1280, a left margin above width - 240 or a row above
// the view (top + line < 0) throws std::invalid_argument before anything is
// written. A high-resolution frame cannot be fed yet: a non-null
// `high_resolution` throws std::logic_error.
void render_scanline_wide_impl(uint8_t* out, int line, uint16_t dispcnt, const uint8_t* io,
                               const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                               uint32_t width, uint32_t left, uint32_t top,
                               GbaHighResolutionFrame* high_resolution, bool* native_ok);

// The rasterizer keeps its own index of OAM (which objects reach which
// line) and, for bytes it knows nothing about, compares all of OAM with the
// copy the index was built from on every line. While one of these lives on
// a thread, the calls made there take `stamp` as the name of the bytes at
// `oam`: when the index was last built from bytes of the same name it is up
// to date and nothing is compared. A stamp must never name two different
// contents, in any memory (OamMemory::stamp gives such names), and the
// bytes must not change while the scope lives; 0 names nothing. Scopes do
// not nest: the end of an inner one leaves nothing named, so the rest of
// an outer one's calls compare again.
class OamStampScope {
 public:
  OamStampScope(const uint8_t* oam, uint64_t stamp);
  ~OamStampScope();
  OamStampScope(const OamStampScope&) = delete;
  OamStampScope& operator=(const OamStampScope&) = delete;
};

// Sets mask[x] for every column 0..239 where an object in object-window mode
// has an opaque pixel on `line`, objects with mosaic drawn with the object
// block sizes of `mosaic_register` (the MOSAIC value). Never clears an
// entry: the caller zeroes the 240 flags first.
void mark_obj_window_scanline(bool* mask, unsigned line, uint16_t dispcnt, uint16_t mosaic_register,
                              const uint8_t* vram, const uint8_t* oam);

}  // namespace gba
