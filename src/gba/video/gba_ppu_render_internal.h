// Pieces the line renderers share: register offsets into the I/O bytes,
// little-endian readers and the per-layer drawing steps. Not part of the
// video unit's interface.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/video/gba_ppu_effects.h"
#include "gba/video/gba_ppu_render.h"

namespace gba::render_internal {

// Register offsets from the start of the I/O area.
inline constexpr unsigned kRegBg0Cnt = 0x08;
inline constexpr unsigned kRegBg0Hofs = 0x10;
inline constexpr unsigned kRegBg0Vofs = 0x12;
inline constexpr unsigned kRegBg2Pa = 0x20;  // BG3's affine block follows at +0x10
inline constexpr unsigned kRegBg2X = 0x28;
inline constexpr unsigned kRegBg2Y = 0x2C;
inline constexpr unsigned kRegWin0H = 0x40;
inline constexpr unsigned kRegWin1H = 0x42;
inline constexpr unsigned kRegWin0V = 0x44;
inline constexpr unsigned kRegWin1V = 0x46;
inline constexpr unsigned kRegWinIn = 0x48;
inline constexpr unsigned kRegWinOut = 0x4A;
inline constexpr unsigned kRegMosaic = 0x4C;
inline constexpr unsigned kRegBldCnt = 0x50;
inline constexpr unsigned kRegBldAlpha = 0x52;
inline constexpr unsigned kRegBldY = 0x54;

// Display control bits.
inline constexpr uint16_t kDispFrameSelect = 1u << 4;
inline constexpr uint16_t kDispObj1D = 1u << 6;
inline constexpr uint16_t kDispForcedBlank = 1u << 7;
inline constexpr uint16_t kDispBg0 = 1u << 8;
inline constexpr uint16_t kDispObj = 1u << 12;
inline constexpr uint16_t kDispWin0 = 1u << 13;
inline constexpr uint16_t kDispWin1 = 1u << 14;
inline constexpr uint16_t kDispObjWin = 1u << 15;

inline constexpr uint32_t kObjTileBase = 0x10000;

inline uint16_t read16(const uint8_t* p, uint32_t offset) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
  } else {
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
  }
}
inline int16_t read_s16(const uint8_t* p, uint32_t offset) { return static_cast<int16_t>(read16(p, offset)); }
inline uint32_t read32(const uint8_t* p, uint32_t offset) {
  return static_cast<uint32_t>(read16(p, offset)) | static_cast<uint32_t>(read16(p, offset + 2)) << 16;
}
// The 28-bit signed affine reference points; bits 28-31 are ignored.
inline int32_t read_reference(const uint8_t* p, uint32_t offset) {
  return static_cast<int32_t>(read32(p, offset) << 4) >> 4;
}
inline uint16_t palette_color(const uint8_t* palette, unsigned index) { return read16(palette, index * 2); }

// The first column or line of the mosaic block of `size` that holds `p`:
// blocks are counted from the screen's top-left corner, and a position
// left of or above it belongs to the block that ends just before it.
inline int mosaic_start(int p, int size) {
  const int r = p % size;
  return p - (r < 0 ? r + size : r);
}
// The background block sizes (MOSAIC bits 0-7), or 0 for a background that
// does not ask for mosaic (BGnCNT bit 6) or a register that leaves every
// block one pixel.
inline uint16_t background_mosaic(const uint8_t* io, uint16_t cnt) {
  return (cnt & 0x40) ? static_cast<uint16_t>(read16(io, kRegMosaic) & 0xFF) : 0;
}
inline int mosaic_width(uint16_t mosaic) { return (mosaic & 15) + 1; }
inline int mosaic_height(uint16_t mosaic) { return ((mosaic >> 4) & 15) + 1; }

// Eight bytes at a time: the line arrays and tile rows are looked at as
// 64-bit words, one byte per column or pixel.
inline constexpr uint64_t kEveryByte = 0x0101010101010101ull;

inline uint64_t load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bit 7 of every byte that is not zero, nothing else.
inline uint64_t nonzero_bytes(uint64_t v) {
  constexpr uint64_t low7 = kEveryByte * 0x7F;
  return (((v & low7) + low7) | v) & (kEveryByte * 0x80);
}

// Bit 7 of the first n bytes (n from 0 to 8).
inline uint64_t first_bytes(int n) {
  return n >= 8 ? kEveryByte * 0x80 : (kEveryByte * 0x80) & ((uint64_t{1} << (8 * n)) - 1);
}

// The eight nibbles of a 16-colour tile row, one per byte, the low nibble
// (the left pixel) first.
inline uint64_t spread_nibbles(uint32_t packed) {
#if defined(__SSE2__)
  // The low and high nibbles of the four bytes, interleaved.
  const __m128i v = _mm_cvtsi32_si128(static_cast<int>(packed));
  const __m128i low = _mm_set1_epi8(0x0F);
  return static_cast<uint64_t>(
      _mm_cvtsi128_si64(_mm_unpacklo_epi8(_mm_and_si128(v, low), _mm_and_si128(_mm_srli_epi16(v, 4), low))));
#else
  uint64_t v = packed;
  v = (v | v << 16) & 0x0000FFFF0000FFFFull;
  v = (v | v << 8) & 0x00FF00FF00FF00FFull;
  v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
  return v;
#endif
}

// How far a column of the line has got in the front-to-back pass.
inline constexpr uint8_t kColumnEmpty = 0;        // nothing placed yet
inline constexpr uint8_t kColumnWantsSecond = 1;  // the front pixel may blend with the next one
inline constexpr uint8_t kColumnDone = 2;         // nothing further can change the column

// The line arrays are read eight state bytes at a time, and the state
// bytes also in blocks of sixty-four columns, so they carry this much slack
// past the last column.
inline constexpr int kColumnSlack = 64;

// Whether the colour effect can use the candidate behind `p` when `p` ends
// up in front: a first target that may blend (any first target under alpha,
// a semi-transparent object under every effect).
inline bool wants_second(uint64_t p, bool alpha) {
  return (p & kPackedFirstTarget) != 0 && (alpha || ((p >> 16) & 7) == kLayerObj);
}

// The columns a layer draws into. Column i of the arrays shows native
// column i + origin_x, so a view wider than the screen can reuse the steps.
//
// Layers are drawn front to back in the order of their keys, so the first
// pixel placed in a column is its front candidate and the second its next
// one; a column is done as soon as nothing behind can matter, and later
// layers skip it. Objects are gathered first into their own two slots per
// column (`obj_front`, `obj_back`, by the strict insertion rule) when
// something may move them, and join the line before the backgrounds of
// their priority (place_objects_before) or at the end (finish_line); else
// they are placed straight into the line, a priority at a time
// (place_objects). Backgrounds are drawn with a target without object
// slots.
struct LineTarget {
  SlotPixel* top;
  SlotPixel* second;
  uint8_t* state;
  // Null when the line has no object pixel; else kEmptyPixel where a
  // column has none left. `obj_back` needs no filling: the insertion rule
  // writes it before it reads it, and a column's back slot is only looked
  // at while its front one holds a pixel.
  PackedPixel* obj_front;
  PackedPixel* obj_back;
  const uint8_t* mask;
  int columns;
  int origin_x;
  uint16_t bldcnt;
  // The effect is alpha blending.
  bool alpha;
  // Some window is enabled, so the mask is not 0x3F everywhere.
  bool windowed;

  // Places a candidate in an open column: the first becomes the front one,
  // the second the one behind it.
  void place(int c, SlotPixel p) const {
    if (state[c] == kColumnEmpty) {
      top[c] = p;
      state[c] = wants_second(p, alpha) ? kColumnWantsSecond : kColumnDone;
    } else {
      second[c] = p;
      state[c] = kColumnDone;
    }
  }

  // A packed candidate has to be turned into its slot form first.
  void place(int c, PackedPixel p) const = delete;

  bool open(int c) const { return state[c] != kColumnDone; }
};

// What one layer puts into a column, apart from the colour: the candidate
// with and without the first-target flag (the window's effect bit picks one
// per column) and the state the column takes when that candidate becomes
// its front one. Objects use the same candidate for both.
struct LayerCandidates {
  SlotPixel with_first;
  SlotPixel plain;
  uint8_t state_first;
  uint8_t state_plain;
};

// The columns of `open` (bit 7 of a byte per column) whose state byte is
// not kColumnDone.
inline uint64_t open_columns(uint64_t states) { return nonzero_bytes(states ^ (kEveryByte * kColumnDone)); }

// The colours of eight columns, one 16-bit lane each.
struct EightColors {
#if defined(__SSE2__)
  __m128i v;
  void store(uint16_t* out) const { _mm_store_si128(reinterpret_cast<__m128i*>(out), v); }
  // The palette colours of eight indices (bit 7.. of each byte of
  // `indices`, the first column in the low byte), each inserted straight
  // into its lane rather than stored and loaded again as a whole.
  static EightColors from_palette(const uint8_t* palette, uint64_t indices) {
    __m128i v = _mm_cvtsi32_si128(read16(palette, static_cast<uint32_t>(indices & 0xFF) * 2u));
    v = _mm_insert_epi16(v, read16(palette, static_cast<uint32_t>((indices >> 8) & 0xFF) * 2u), 1);
    v = _mm_insert_epi16(v, read16(palette, static_cast<uint32_t>((indices >> 16) & 0xFF) * 2u), 2);
    v = _mm_insert_epi16(v, read16(palette, static_cast<uint32_t>((indices >> 24) & 0xFF) * 2u), 3);
    v = _mm_insert_epi16(v, read16(palette, static_cast<uint32_t>((indices >> 32) & 0xFF) * 2u), 4);
    v = _mm_insert_epi16(v, read16(palette, static_cast<uint32_t>((indices >> 40) & 0xFF) * 2u), 5);
    v = _mm_insert_epi16(v, read16(palette, static_cast<uint32_t>((indices >> 48) & 0xFF) * 2u), 6);
    v = _mm_insert_epi16(v, read16(palette, static_cast<uint32_t>(indices >> 56) * 2u), 7);
    return {v};
  }
  static EightColors load(const uint8_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
#else
  uint16_t c[8];
  void store(uint16_t* out) const { std::memcpy(out, c, sizeof c); }
  static EightColors from_palette(const uint8_t* palette, uint64_t indices) {
    EightColors e;
    for (int i = 0; i < 8; ++i)
      e.c[i] = read16(palette, static_cast<uint32_t>((indices >> (8 * i)) & 0xFF) * 2u);
    return e;
  }
  static EightColors load(const uint8_t* p) {
    EightColors e;
    for (int i = 0; i < 8; ++i) e.c[i] = read16(p, 2u * i);
    return e;
  }
#endif
};

// The front slots of eight columns from `slots` on take the candidates
// `proto | palette colour of index j` where bit 7 of byte j of `take` is
// set and keep what they hold elsewhere: eight selects without a branch,
// cheaper than visiting the chosen columns one by one once a few are. With
// SSE4.1 the candidates are gathered four to a register as they are made
// and chosen by byte blends.
inline void place_front_eight(SlotPixel* slots, const uint8_t* palette, uint64_t indices, SlotPixel proto,
                              uint64_t take) {
#if defined(__SSE4_1__)
  auto color = [&](int j) {
    return static_cast<int>(read16(palette, static_cast<uint32_t>((indices >> (8 * j)) & 0xFF) * 2u));
  };
  __m128i low = _mm_cvtsi32_si128(color(0));
  low = _mm_insert_epi32(low, color(1), 1);
  low = _mm_insert_epi32(low, color(2), 2);
  low = _mm_insert_epi32(low, color(3), 3);
  __m128i high = _mm_cvtsi32_si128(color(4));
  high = _mm_insert_epi32(high, color(5), 1);
  high = _mm_insert_epi32(high, color(6), 2);
  high = _mm_insert_epi32(high, color(7), 3);
  const __m128i p = _mm_set1_epi32(static_cast<int>(proto));
  const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>((take >> 7) * 0xFF));
  __m128i* dst = reinterpret_cast<__m128i*>(slots);
  _mm_storeu_si128(dst,
                   _mm_blendv_epi8(_mm_loadu_si128(dst), _mm_or_si128(low, p), _mm_cvtepi8_epi32(bytes)));
  _mm_storeu_si128(dst + 1, _mm_blendv_epi8(_mm_loadu_si128(dst + 1), _mm_or_si128(high, p),
                                            _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4))));
#else
  for (int j = 0; j < 8; ++j) {
    const SlotPixel p = proto | read16(palette, static_cast<uint32_t>((indices >> (8 * j)) & 0xFF) * 2u);
    const SlotPixel old = slots[j];
    slots[j] = ((take >> (8 * j + 7)) & 1) ? p : old;
  }
#endif
}

#if defined(__SSE4_1__)
// The sixteen colours of one 16-colour palette bank with their low and high
// bytes apart, so that two byte shuffles look up the colours of eight
// pixels at once instead of eight loads and inserts.
struct BankColors {
  __m128i low;
  __m128i high;

  static BankColors of(const uint8_t* bank) {
    const __m128i even = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i odd = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bank));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bank + 16));
    return {_mm_unpacklo_epi64(_mm_shuffle_epi8(a, even), _mm_shuffle_epi8(b, even)),
            _mm_unpacklo_epi64(_mm_shuffle_epi8(a, odd), _mm_shuffle_epi8(b, odd))};
  }

  // The colours of eight pixels (colour numbers 0-15, one per byte, the
  // first column in the low byte), one 16-bit lane each.
  __m128i eight(uint64_t pixels) const {
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(pixels));
    return _mm_unpacklo_epi8(_mm_shuffle_epi8(low, v), _mm_shuffle_epi8(high, v));
  }
};

// The candidates `proto | colour j` of eight columns, four to a register.
struct EightSlots {
  __m128i low;
  __m128i high;

  EightSlots(__m128i colors, SlotPixel proto) {
    const __m128i p = _mm_set1_epi32(static_cast<int>(proto));
    low = _mm_or_si128(_mm_cvtepu16_epi32(colors), p);
    high = _mm_or_si128(_mm_cvtepu16_epi32(_mm_srli_si128(colors, 8)), p);
  }

  EightSlots(__m128i lo, __m128i hi) : low(lo), high(hi) {}

  void store(SlotPixel* slots) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(slots), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(slots) + 1, high);
  }

  // Places the eight in the group of columns at `start`, which lies wholly
  // on the target, where byte j of `wanted` (the low eight) is all ones:
  // in front where the column is empty, behind its front candidate
  // elsewhere. `states` holds the group's state bytes as they stand (the
  // low eight), `front_state` the state a column takes when the candidate
  // goes in front (every byte). Each column takes at most one candidate, so
  // the states read hold throughout; the new ones are written at once.
  void place(const LineTarget& target, int start, __m128i wanted, __m128i states, __m128i front_state) const {
    const __m128i to_front = _mm_and_si128(wanted, _mm_cmpeq_epi8(states, _mm_setzero_si128()));
    const unsigned front_bits = static_cast<unsigned>(_mm_movemask_epi8(to_front));
    if (front_bits == 0xFF) {
      store(target.top + start);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(target.state + start), front_state);
      return;
    }
    const __m128i to_back = _mm_andnot_si128(to_front, wanted);
    if (front_bits != 0) blend_slots(target.top + start, low, high, to_front);
    if (static_cast<unsigned>(_mm_movemask_epi8(to_back)) != 0) {
      blend_slots(target.second + start, low, high, to_back);
    }
    const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(target.state + start),
                     _mm_blendv_epi8(_mm_blendv_epi8(states, front_state, to_front), done, to_back));
  }

  // Only the slots where byte j of `bytes` (the low eight) is all ones
  // take theirs; the others are all zeros.
  void store_where_bytes(SlotPixel* slots, __m128i bytes) const { blend_slots(slots, low, high, bytes); }

  // The same for the eight candidates `lo` (four) and `hi` (four more).
  static void blend_slots(SlotPixel* slots, __m128i lo, __m128i hi, __m128i bytes) {
    __m128i* dst = reinterpret_cast<__m128i*>(slots);
    _mm_storeu_si128(dst, _mm_blendv_epi8(_mm_loadu_si128(dst), lo, _mm_cvtepi8_epi32(bytes)));
    _mm_storeu_si128(
        dst + 1, _mm_blendv_epi8(_mm_loadu_si128(dst + 1), hi, _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4))));
  }

  // Only the slots where bit 7 of byte j of `take` is set take theirs.
  void store_where(SlotPixel* slots, uint64_t take) const {
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>((take >> 7) * 0xFF));
    __m128i* dst = reinterpret_cast<__m128i*>(slots);
    _mm_storeu_si128(dst, _mm_blendv_epi8(_mm_loadu_si128(dst), low, _mm_cvtepi8_epi32(bytes)));
    _mm_storeu_si128(dst + 1, _mm_blendv_epi8(_mm_loadu_si128(dst + 1), high,
                                              _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4))));
  }
};
#endif

// The same with the candidate of each column chosen by the window: `first`
// where bit 7 of byte j of `firsts` is set, `plain` elsewhere.
inline void place_front_eight(SlotPixel* slots, const uint8_t* palette, uint64_t indices, SlotPixel first,
                              SlotPixel plain, uint64_t firsts, uint64_t take) {
  for (int j = 0; j < 8; ++j) {
    const SlotPixel proto = ((firsts >> (8 * j + 7)) & 1) ? first : plain;
    const SlotPixel p = proto | read16(palette, static_cast<uint32_t>((indices >> (8 * j)) & 0xFF) * 2u);
    const SlotPixel old = slots[j];
    slots[j] = ((take >> (8 * j + 7)) & 1) ? p : old;
  }
}

// The column-by-column form of place_eight's stores.
inline void place_each(const LineTarget& target, int start, const uint16_t* colors, uint64_t wanted,
                       uint64_t to_front, uint64_t firsts, const LayerCandidates& layer) {
  for (uint64_t m = wanted; m != 0; m &= m - 1) {
    const int j = std::countr_zero(m) >> 3;
    const SlotPixel p = (((firsts >> (8 * j)) & 0x80) ? layer.with_first : layer.plain) | colors[j];
    (((to_front >> (8 * j)) & 0x80) ? target.top : target.second)[start + j] = p;
  }
}

// Places a layer's pixels into the eight columns start .. start + 7, all on
// the line: column start + j takes colour j where bit 7 of byte j of
// `wanted` is set (those columns are open), in front where it is empty and
// behind its front pixel otherwise; `states` are the columns' eight state
// bytes as they stand and `firsts` marks (bit 7) the columns whose window
// lets effects through. The stores of the eight slots are whole-register
// selects, with no branch per pixel.
inline void place_eight(const LineTarget& target, int start, const EightColors& colors, uint64_t wanted,
                        uint64_t states, uint64_t firsts, const LayerCandidates& layer) {
#if defined(__SSE4_1__)
  if (wanted == kEveryByte * 0x80 && states == 0 && firsts == kEveryByte * 0x80 &&
      start + 8 <= target.columns) {
    // Eight opaque pixels over eight empty columns that all let the effect
    // through, as when the first layer of a line is drawn: every colour
    // joins the first-target candidate and goes in front.
    const __m128i proto = _mm_set1_epi32(static_cast<int>(layer.with_first));
    __m128i* const dst = reinterpret_cast<__m128i*>(target.top + start);
    const __m128i c = colors.v;
    _mm_storeu_si128(dst, _mm_or_si128(_mm_cvtepu16_epi32(c), proto));
    _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_cvtepu16_epi32(_mm_srli_si128(c, 8)), proto));
    const uint64_t front = kEveryByte * layer.state_first;
    std::memcpy(target.state + start, &front, 8);
    return;
  }
#endif
  const uint64_t to_front = wanted & ~nonzero_bytes(states);
  const uint64_t to_back = wanted & ~to_front;
  const uint64_t front_bytes = (to_front >> 7) * 0xFF;
  const uint64_t back_bytes = (to_back >> 7) * 0xFF;
  const uint64_t first_bytes_all = (firsts >> 7) * 0xFF;
#if defined(__SSE2__)
  if (start + 8 > target.columns) [[unlikely]] {
    // The slot arrays end with the line: the last, partial group goes
    // column by column.
    alignas(16) uint16_t each[8];
    colors.store(each);
    place_each(target, start, each, wanted, to_front, firsts, layer);
  } else {
    // Column j's candidate: the flags and rank of the first-target or
    // plain form above the colour.
    const __m128i color = colors.v;
    const __m128i zero = _mm_setzero_si128();
    const __m128i first8 = _mm_set_epi64x(0, static_cast<long long>(first_bytes_all));
    const __m128i first16 = _mm_unpacklo_epi8(first8, first8);
    const __m128i with_first = _mm_set1_epi32(static_cast<int>(layer.with_first));
    const __m128i plain = _mm_set1_epi32(static_cast<int>(layer.plain));
    auto slots_of = [&](__m128i color32, __m128i first32) {
      return _mm_or_si128(color32,
                          _mm_or_si128(_mm_and_si128(first32, with_first), _mm_andnot_si128(first32, plain)));
    };
    const __m128i pixels[2] = {
        slots_of(_mm_unpacklo_epi16(color, zero), _mm_unpacklo_epi16(first16, first16)),
        slots_of(_mm_unpackhi_epi16(color, zero), _mm_unpackhi_epi16(first16, first16))};
    auto blend_into = [&](SlotPixel* slots, uint64_t bytes) {
      __m128i* dst = reinterpret_cast<__m128i*>(slots + start);
      if (bytes == ~uint64_t{0}) {
        for (int k = 0; k < 2; ++k) _mm_storeu_si128(dst + k, pixels[k]);
        return;
      }
      // Byte masks widened to one 32-bit lane per column.
      const __m128i b8 = _mm_set_epi64x(0, static_cast<long long>(bytes));
      const __m128i b16 = _mm_unpacklo_epi8(b8, b8);
      const __m128i m[2] = {_mm_unpacklo_epi16(b16, b16), _mm_unpackhi_epi16(b16, b16)};
      for (int k = 0; k < 2; ++k) {
#if defined(__SSE4_1__)
        _mm_storeu_si128(dst + k, _mm_blendv_epi8(_mm_loadu_si128(dst + k), pixels[k], m[k]));
#else
        const __m128i old = _mm_loadu_si128(dst + k);
        _mm_storeu_si128(dst + k, _mm_or_si128(_mm_and_si128(m[k], pixels[k]), _mm_andnot_si128(m[k], old)));
#endif
      }
    };
    if (front_bytes != 0) blend_into(target.top, front_bytes);
    if (back_bytes != 0) blend_into(target.second, back_bytes);
  }
#else
  place_each(target, start, colors.c, wanted, to_front, firsts, layer);
#endif
  const uint64_t front_state = (kEveryByte * layer.state_first & first_bytes_all) |
                               (kEveryByte * layer.state_plain & ~first_bytes_all);
  const uint64_t updated = (states & ~(front_bytes | back_bytes)) | (front_state & front_bytes) |
                           (kEveryByte * kColumnDone & back_bytes);
  std::memcpy(target.state + start, &updated, 8);
}

// Starts a line: every column open, the slack past the last one closed.
void begin_line(const LineTarget& target);
// Places the waiting object candidates with keys below `key` in their
// columns, front first, as far as the columns take them.
void place_objects_before(const LineTarget& target, int32_t key);
// Ends the background and object work of a line: the object candidates
// still waiting and then the backdrop join every open column. `backdrop`
// holds no first-target flag; `backdrop_first` is added where the column's
// mask enables effects.
void finish_line(const LineTarget& target, SlotPixel backdrop, SlotPixel backdrop_first);

// One background layer of a native line, by the mode's kind of layer.
void draw_background(unsigned mode, unsigned bg, unsigned line, uint16_t dispcnt, const uint8_t* io,
                     const uint8_t* vram, const uint8_t* palette, const LineTarget& target);

// The background layers of a mode, each with its key, front to back.
struct LayerOrder {
  unsigned count = 0;
  uint8_t bg[4];
  // The priority of each, from its BGnCNT.
  uint8_t priority[4];
};
LayerOrder background_order(uint16_t dispcnt, const uint8_t* io, unsigned mode);

// The colour a column shows: its front candidate `t`, changed by the colour
// effect. The candidate behind it is read only when the effect can use it,
// which is exactly when the front pass placed one there.
inline uint16_t compose_pixel(SlotPixel t, const SlotPixel* second, const ColorEffects& fx) {
  const uint16_t color = static_cast<uint16_t>(t);
  if (!(t & kPackedFirstTarget)) return color;
  const bool t_obj = ((t >> 16) & 7) == kLayerObj;
  if (t_obj || fx.effect == 1) {
    const SlotPixel s = *second;
    // A semi-transparent object asks for a blend whatever the selected
    // effect; two objects never blend with each other.
    if ((s & kPackedValid) && (s & kPackedSecondTarget) && !(t_obj && ((s >> 16) & 7) == kLayerObj)) {
      return blend_alpha(color, static_cast<uint16_t>(s), fx.eva, fx.evb);
    }
  }
  if (fx.effect == 2) return brighten(color, fx.evy);
  if (fx.effect == 3) return darken(color, fx.evy);
  return color;
}

// The output bytes of a colour, red, green, blue packed little-endian into
// 32 bits (byte 3 zero); bit 15 plays no part. Computed rather than looked
// up: six operations cost less than the cache misses a 128 KiB table takes
// on direct-colour pictures, where nearly every pixel has its own colour.
inline uint32_t rgb888_of(uint16_t c) {
  const uint32_t spread = (c & 31u) | (c & (31u << 5)) << 3 | (c & (31u << 10)) << 6;
  return spread << 3 | ((spread >> 2) & 0x070707u);
}

// The colours of `count` columns (at most kMaxViewColumns): every front
// candidate's own colour, changed by the effect where it is a first target.
void compose_columns(uint16_t* colors, const SlotPixel* top, const SlotPixel* second, int count,
                     const ColorEffects& fx);

// The colours of `count` columns (at most kMaxViewColumns), as
// compose_columns has them, written as RGB888 bytes at `dst` as write_row
// writes them.
void compose_row(uint8_t* dst, const SlotPixel* top, const SlotPixel* second, int count,
                 const ColorEffects& fx);

// The forms of compose_row this processor can run, the one compose_row
// takes first; reachable so that the tests can hold each of them to the
// same bytes.
using ComposeRowForm = void (*)(uint8_t* dst, const SlotPixel* top, const SlotPixel* second, int count,
                                const ColorEffects& fx);
inline constexpr int kMaxComposeRowForms = 4;
int compose_row_forms(ComposeRowForm (&forms)[kMaxComposeRowForms]);

// Writes the RGB888 bytes of `count` columns (at most kMaxViewColumns) that
// show nothing but the backdrop `color`, as compose_row would write them,
// the columns' window masks at `mask` deciding where the effect applies.
void write_backdrop_row(uint8_t* dst, uint16_t color, const uint8_t* mask, int count, const ColorEffects& fx);

// Writes `count` colours (at most kMaxViewColumns) as RGB888 bytes at `dst`.
void write_row(uint8_t* dst, const uint16_t* colors, int count);
// The form of write_row for processors with SSE2 but without SSSE3, where
// write_row picks the other one; reachable so that the tests can hold it
// to the same bytes.
void write_row_sse2_only(uint8_t* dst, const uint16_t* colors, int count);

void draw_text_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                          const uint8_t* palette, const LineTarget& target);
// The form of draw_text_background for processors without AVX-512, where
// draw_text_background finds and places the pixels sixty-four columns at a
// time; reachable so that the tests can hold the two to the same slots.
void draw_text_background_by_groups(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                                    const uint8_t* palette, const LineTarget& target);
void draw_affine_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                            const uint8_t* palette, const LineTarget& target);
// The form of draw_affine_background for processors without the table
// lookups, where draw_affine_background looks a group's texels up in
// tables for steps small enough that it meets at most four map cells, and
// gathers them for larger ones; reachable so that the tests can hold the
// forms to the same slots.
void draw_affine_background_by_reads(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                                     const uint8_t* palette, const LineTarget& target);
void draw_bitmap_background(unsigned mode, unsigned line, uint16_t dispcnt, const uint8_t* io,
                            const uint8_t* vram, const uint8_t* palette, const LineTarget& target);
// The priorities (bit p for priority p) of the objects that can reach a
// native line where the console put them, or kObjectsMoved when a focus
// transform may move objects, which then go through draw_objects instead.
inline constexpr unsigned kObjectsMoved = 0x100;
unsigned object_priorities(unsigned line, const uint8_t* oam);
// Places the pixels of the objects of one priority that fall on console
// columns first_x .. end_x - 1 of a screen line straight into the line's
// columns, front to back; called with the index object_priorities brought
// up to date, before that priority's backgrounds.
void place_objects(unsigned line, uint16_t dispcnt, const uint8_t* vram, const uint8_t* oam,
                   const uint8_t* palette, const LineTarget& target, unsigned priority, int first_x,
                   int end_x);
// The objects of a native screen line (a target of the console's 240
// columns) placed as place_objects places them, a priority at a time:
// what placing an entry needs was mostly worked out when OAM changed, and
// what the priorities of the line share, among it the 16-colour banks
// looked up so far, is kept here from one priority to the next. Made after
// object_priorities has brought the index up to date.
class ScreenObjects {
 public:
  ScreenObjects(unsigned line, uint16_t dispcnt, const uint8_t* vram, const uint8_t* oam,
                const uint8_t* palette, const LineTarget& target)
      : target_(target), vram_(vram), oam_(oam), palette_(palette), line_(line), dispcnt_(dispcnt) {}

  void place(unsigned priority);

 private:
  LineTarget target_;
  const uint8_t* vram_;
  const uint8_t* oam_;
  const uint8_t* palette_;
  unsigned line_;
  uint16_t dispcnt_;
  // Bit b: bank b's colours are in banks_, the low bytes of its sixteen
  // colours and then the high ones.
  uint32_t banks_ready_ = 0;
  alignas(16) uint8_t banks_[16][32];
};
// Gathers the objects of a native line into the target's object slots.
// The slots are the caller's arrays of target.columns entries; the front
// ones are filled with kEmptyPixel first when the line may hold an object, and the
// answer says whether that happened (false: no object reaches the line and
// the slots are untouched).
// `mosaic_register` is the MOSAIC value, whose bits 8-15 the objects with
// mosaic use. Only this and draw_wide_objects draw object mosaic: lines
// whose register has object sizes go by them (see has_object_mosaic).
bool draw_objects(unsigned line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, const LineTarget& target);
inline bool has_object_mosaic(const uint8_t* io) { return (read16(io, kRegMosaic) & 0xFF00) != 0; }

// The columns of a widened line that objects draw into: view column p shows
// console column p - left.
struct WideObjectTarget {
  // The line's object slots, the front ones filled with kEmptyPixel by
  // the caller.
  PackedPixel* obj_front;
  PackedPixel* obj_back;
  const uint8_t* mask;
  int width;
  int left;
  uint16_t bldcnt;
  // Objects the y provider placed may draw on margin lines and into margin
  // columns whatever the window mask says there.
  bool margin_bypass;
  bool* native_ok;
};

// Objects of one widened line, with the object hooks applied. On lines
// outside the screen only objects the y provider places are drawn.
void draw_wide_objects(int line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, const WideObjectTarget& target);

// The objects of a widened screen line that stay where the console put
// them (no provider moves them and no focus transform is in force): the
// priorities that have any, and the entries the period provider repeats
// every 240 columns.
struct WideObjectPlan {
  unsigned priorities = 0;
  uint64_t periodic[2] = {};
};
// Asks the period provider, when installed, about every entry shown on the
// line, as draw_wide_objects would.
WideObjectPlan plan_wide_objects(unsigned line, uint16_t dispcnt, const uint8_t* oam);
// Places the pixels of the objects of one priority straight into a widened
// line whose view column `left` shows console column 0, front to back, as
// place_objects does for objects the console placed: a repeated entry at
// every copy 240 columns apart that reaches the view, the others where they
// are; with `native_clip` only on the console's 240 columns. Called after
// plan_wide_objects, before that priority's backgrounds.
void place_wide_objects(unsigned line, uint16_t dispcnt, const uint8_t* vram, const uint8_t* oam,
                        const uint8_t* palette, const LineTarget& target, unsigned priority,
                        const WideObjectPlan& plan, int left, bool native_clip);

// One pixel of a text background looked up on its own: the map position
// after scrolling and wrapping, the byte address of its tile data, whether
// that lies inside VRAM, and the palette index (0 transparent).
struct TextTexel {
  unsigned map_x = 0, map_y = 0;
  uint32_t address = 0;
  bool inside = false;
  unsigned index = 0;
};
TextTexel text_texel(unsigned bg, const uint8_t* io, const uint8_t* vram, unsigned x, unsigned line);

// The installed screen overlay when it is to be drawn on `line`: valid, no
// foreign background installed, and one of its rows on the line.
const GbaForeignScreenOverlay* overlay_for_line(int line);
// Blends the overlay's row for `line` over the front candidates, overlay
// column k landing on target column x + k + left, where the window mask
// enables BG2; the old front candidate moves behind.
void apply_screen_overlay(const GbaForeignScreenOverlay& overlay, int line, int left,
                          const LineTarget& target);
// Draws the background layers and the backdrop alone, so that every
// column's front candidate is its frontmost background (or the backdrop),
// and back slots that take no pixel hold kEmptyPixel.
void draw_backgrounds_behind(unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                             const uint8_t* palette, const LineTarget& target, SlotPixel backdrop,
                             SlotPixel backdrop_first);
// Joins the gathered object slots to the line's candidates by the
// insertion rule.
void merge_objects(const LineTarget& target);
// A whole native line while a foreign background or screen overlay is
// installed: backgrounds (or the foreign picture), the presentation step,
// objects, composition, written to the 720-byte `row`.
void render_foreign_line(uint8_t* row, unsigned line, uint16_t dispcnt, const uint8_t* io,
                         const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                         const LineTarget& target, const ColorEffects& fx);

// The interface-layer instance's work for one line (see
// render_scanline_impl<true>).
void render_interface_line(unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                           const uint8_t* oam, const uint8_t* palette, const GbaUiLayerJob& job,
                           const GbaUiLayerOutput& output, const uint8_t* columns);

}  // namespace gba::render_internal
