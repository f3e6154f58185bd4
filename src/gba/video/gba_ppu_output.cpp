// The last steps of a line: the colour effects over the candidate slots and
// the conversion of the finished colours to RGB888 bytes. Both run over
// every column of every line, so on x86-64 they work on eight columns at a
// time in SSE2 registers (part of every x86-64 processor), with the same
// arithmetic as the one-column forms in gba_ppu_effects.h, which handle the
// columns past the last full group and other processors.
#include <cstring>

#include "gba/video/gba_ppu_render_internal.h"
#include "gba/video/gba_simd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif
#endif

namespace gba::render_internal {

namespace {

#if defined(__SSE2__)

// Eight slots (colour in bits 0-15, layer and flags above, the rank at the
// top), as two registers of four.
struct LowHalves {
  __m128i a, b;
};

inline LowHalves low_halves(const SlotPixel* p) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4))};
}

// Bits 0-15 of each of the eight, one 16-bit lane each (the unsigned pack
// keeps them exact once the bits above are cleared; without it the signed
// pack does after sign extension).
inline __m128i colors_of(const LowHalves& h) {
#if defined(__SSE4_1__)
  const __m128i low = _mm_set1_epi32(0xFFFF);
  return _mm_packus_epi32(_mm_and_si128(h.a, low), _mm_and_si128(h.b, low));
#else
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(h.a, 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(h.b, 16), 16));
#endif
}

// Bits 16-21 of each (layer, first target, second target, valid) in bits 0-5
// of its lane; the rank above them is cleared first so that the signed
// narrowing keeps them.
inline __m128i flags_of(const LowHalves& h) {
  const __m128i flags = _mm_set1_epi32(0x3F);
  return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(h.a, 16), flags),
                         _mm_and_si128(_mm_srli_epi32(h.b, 16), flags));
}

// The effect channels of eight colours: red and blue with five bits, green
// with six (bit 15 below the five green bits).
struct Channels {
  __m128i r, g6, b;
};

inline Channels channels_of(__m128i c) {
  const __m128i five = _mm_set1_epi16(31);
  return {_mm_and_si128(c, five),
          _mm_or_si128(_mm_and_si128(_mm_srli_epi16(c, 4), _mm_set1_epi16(62)), _mm_srli_epi16(c, 15)),
          _mm_and_si128(_mm_srli_epi16(c, 10), five)};
}

inline __m128i join(const Channels& ch) {
  return _mm_or_si128(_mm_or_si128(ch.r, _mm_slli_epi16(_mm_srli_epi16(ch.g6, 1), 5)),
                      _mm_slli_epi16(ch.b, 10));
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The colour effects of eight columns, as compose_pixel has them.
inline __m128i compose8(const SlotPixel* top, const SlotPixel* second, const ColorEffects& fx) {
  const LowHalves t = low_halves(top);
  const __m128i color = colors_of(t);
#if defined(__SSE4_1__)
  // Most groups hold no first target at all: one test of the flag decides.
  if (_mm_testz_si128(_mm_or_si128(t.a, t.b), _mm_set1_epi32(static_cast<int>(kPackedFirstTarget)))) {
    return color;
  }
#endif
  const __m128i tflags = flags_of(t);
  const __m128i first = _mm_cmpeq_epi16(_mm_and_si128(tflags, _mm_set1_epi16(8)), _mm_set1_epi16(8));
  if (_mm_movemask_epi8(first) == 0) return color;

  // The slot behind is only looked at where the front candidate may blend,
  // and the front pass filled it exactly there; elsewhere its lanes are
  // read but never chosen.
  const LowHalves s = low_halves(second);
  const __m128i back = colors_of(s);
  const __m128i sflags = flags_of(s);
  const __m128i obj = _mm_set1_epi16(kLayerObj);
  const __m128i seven = _mm_set1_epi16(7);
  const __m128i t_obj = _mm_cmpeq_epi16(_mm_and_si128(tflags, seven), obj);
  const __m128i s_obj = _mm_cmpeq_epi16(_mm_and_si128(sflags, seven), obj);
  // Valid (bit 5) and a second target (bit 4).
  const __m128i s_usable = _mm_cmpeq_epi16(_mm_and_si128(sflags, _mm_set1_epi16(0x30)), _mm_set1_epi16(0x30));
  const __m128i may_blend = fx.effect == 1 ? first : _mm_and_si128(first, t_obj);
  const __m128i blend = _mm_andnot_si128(_mm_and_si128(t_obj, s_obj), _mm_and_si128(may_blend, s_usable));

  const Channels ct = channels_of(color);
  __m128i result = color;
  if (_mm_movemask_epi8(blend) != 0) {
    const Channels cs = channels_of(back);
    const __m128i eva = _mm_set1_epi16(fx.eva);
    const __m128i evb = _mm_set1_epi16(fx.evb);
    const __m128i eight = _mm_set1_epi16(8);
    auto mix = [&](__m128i a, __m128i b, int limit) {
      const __m128i sum =
          _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, eva), _mm_mullo_epi16(b, evb)), eight);
      return _mm_min_epi16(_mm_srli_epi16(sum, 4), _mm_set1_epi16(static_cast<int16_t>(limit)));
    };
    const __m128i blended = join({mix(ct.r, cs.r, 31), mix(ct.g6, cs.g6, 63), mix(ct.b, cs.b, 31)});
    result = select(blend, blended, result);
  }
  if (fx.effect >= 2) {
    const __m128i evy = _mm_set1_epi16(fx.evy);
    __m128i faded;
    if (fx.effect == 2) {
      auto up = [&](__m128i v, int limit) {
        const __m128i room = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(limit)), v);
        return _mm_add_epi16(v,
                             _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(room, evy), _mm_set1_epi16(8)), 4));
      };
      faded = join({up(ct.r, 31), up(ct.g6, 63), up(ct.b, 31)});
    } else {
      auto down = [&](__m128i v) {
        return _mm_sub_epi16(v, _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, evy), _mm_set1_epi16(7)), 4));
      };
      faded = join({down(ct.r), down(ct.g6), down(ct.b)});
    }
    result = select(_mm_andnot_si128(blend, first), faded, result);
  }
  return result;
}

#endif

}  // namespace

void compose_columns(uint16_t* colors, const SlotPixel* top, const SlotPixel* second, int count,
                     const ColorEffects& fx) {
  int c = 0;
#if defined(__SSE2__)
  for (; c + 8 <= count; c += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(colors + c), compose8(top + c, second + c, fx));
  }
#endif
  for (; c < count; ++c) colors[c] = compose_pixel(top[c], &second[c], fx);
}

namespace {

#if defined(__SSE2__)

// Eight colours as RGB888, four pixels of 0x00BBGGRR in each of the two
// registers. A channel v widens to (v << 3) | (v >> 2), which is v * 33 / 4
// rounded down; the multiplies take each channel straight from where it sits
// in the colour: red by 33 and a shift, green by 66 from bit 5 (its widened
// value lands in the upper byte, the bits below it are masked off), blue by
// the upper half of a multiply by 528 from bit 10.
[[gnu::always_inline]] inline void rgb_lanes(__m128i c, __m128i& low, __m128i& high) {
  const __m128i r =
      _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(c, _mm_set1_epi16(0x001F)), _mm_set1_epi16(33)), 2);
  const __m128i g =
      _mm_and_si128(_mm_mullo_epi16(_mm_and_si128(c, _mm_set1_epi16(0x03E0)), _mm_set1_epi16(66)),
                    _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
  const __m128i b =
      _mm_mulhi_epu16(_mm_and_si128(c, _mm_set1_epi16(0x7C00)), _mm_set1_epi16(static_cast<int16_t>(528)));
  const __m128i rg = _mm_or_si128(r, g);
  low = _mm_unpacklo_epi16(rg, b);
  high = _mm_unpackhi_epi16(rg, b);
}

// Four pixels of 0x00BBGGRR squeezed into the low 12 bytes with SSE2 alone:
// pixels 0 and 2 stay in the low half of their 64-bit lanes, 1 and 3 move
// down next to them, then the upper lane's six bytes join the lower lane's.
[[gnu::always_inline]] inline __m128i squeeze_sse2(__m128i v) {
  const __m128i even_lanes = _mm_set_epi32(0, -1, 0, -1);
  const __m128i pairs =
      _mm_or_si128(_mm_and_si128(v, even_lanes), _mm_srli_epi64(_mm_andnot_si128(even_lanes, v), 8));
  const __m128i low_lane = _mm_set_epi32(0, 0, -1, -1);
  return _mm_or_si128(_mm_and_si128(pairs, low_lane), _mm_srli_si128(_mm_andnot_si128(low_lane, pairs), 2));
}

// Four 12-byte groups joined into 48 bytes.
[[gnu::always_inline]] inline void store48(uint8_t* dst, __m128i g0, __m128i g1, __m128i g2, __m128i g3) {
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  _mm_storeu_si128(out, _mm_or_si128(g0, _mm_slli_si128(g1, 12)));
  _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(g1, 4), _mm_slli_si128(g2, 8)));
  _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(g2, 8), _mm_slli_si128(g3, 4)));
}

// The columns from `i` on, one at a time.
void write_tail(uint8_t* dst, const uint16_t* colors, int i, int count) {
  for (; i < count; ++i) {
    const uint32_t rgb = rgb888_of(colors[i]);
    uint8_t* p = dst + 3 * i;
    p[0] = static_cast<uint8_t>(rgb);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb >> 16);
  }
}

void write_row_sse2(uint8_t* dst, const uint16_t* colors, int count) {
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i p0, p1, p2, p3;
    rgb_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colors + i)), p0, p1);
    rgb_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colors + i + 8)), p2, p3);
    store48(dst + 3 * i, squeeze_sse2(p0), squeeze_sse2(p1), squeeze_sse2(p2), squeeze_sse2(p3));
  }
  write_tail(dst, colors, i, count);
}

// The columns of compose_row from `i` on, through the colour array.
void compose_tail(uint8_t* dst, const SlotPixel* top, const SlotPixel* second, int i, int count,
                  const ColorEffects& fx) {
  uint16_t colors[16];
  for (int c = i; c < count; ++c) colors[c - i] = compose_pixel(top[c], &second[c], fx);
  write_tail(dst + 3 * i, colors, 0, count - i);
}

// compose_columns and write_row in one pass, sixteen columns at a time,
// the colours kept in registers between the two.
void compose_row_sse2(uint8_t* dst, const SlotPixel* top, const SlotPixel* second, int count,
                      const ColorEffects& fx) {
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i p0, p1, p2, p3;
    rgb_lanes(compose8(top + i, second + i, fx), p0, p1);
    rgb_lanes(compose8(top + i + 8, second + i + 8, fx), p2, p3);
    store48(dst + 3 * i, squeeze_sse2(p0), squeeze_sse2(p1), squeeze_sse2(p2), squeeze_sse2(p3));
  }
  // A row of whole blocks (the console's 240 columns) has no tail.
  if (i < count) compose_tail(dst, top, second, i, count, fx);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KORVANE_HAVE_SSSE3_ROW 1
// The same with one byte shuffle per four pixels, for processors with SSSE3
// (nearly all of them), chosen once at start-up.
[[gnu::target("ssse3")]] void write_row_ssse3(uint8_t* dst, const uint16_t* colors, int count) {
  const __m128i squeeze = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i p0, p1, p2, p3;
    rgb_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colors + i)), p0, p1);
    rgb_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colors + i + 8)), p2, p3);
    store48(dst + 3 * i, _mm_shuffle_epi8(p0, squeeze), _mm_shuffle_epi8(p1, squeeze),
            _mm_shuffle_epi8(p2, squeeze), _mm_shuffle_epi8(p3, squeeze));
  }
  write_tail(dst, colors, i, count);
}

[[gnu::target("ssse3")]] void compose_row_ssse3(uint8_t* dst, const SlotPixel* top, const SlotPixel* second,
                                                int count, const ColorEffects& fx) {
  const __m128i squeeze = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i p0, p1, p2, p3;
    rgb_lanes(compose8(top + i, second + i, fx), p0, p1);
    rgb_lanes(compose8(top + i + 8, second + i + 8, fx), p2, p3);
    store48(dst + 3 * i, _mm_shuffle_epi8(p0, squeeze), _mm_shuffle_epi8(p1, squeeze),
            _mm_shuffle_epi8(p2, squeeze), _mm_shuffle_epi8(p3, squeeze));
  }
  if (i < count) compose_tail(dst, top, second, i, count, fx);
}

// compose8 for sixteen columns, with AVX2. The 256-bit packs work within
// each 128-bit half, so the sixteen 16-bit lanes hold columns 0-3, 8-11,
// 4-7 and 12-15 in that order; the effects work lane by lane, and the
// order is undone when the bytes are written.

// The constants of the effect steps and the line's coefficients, made once
// per row, the first time a block needs them, and read from memory there:
// made where they are used, each would be built anew from an integer
// register at every block.
struct Effects16 {
  __m256i low16, first, seven, obj, usable, five, green, limit31, limit63, round8, round7;
  __m256i eva, evb, evy;

  [[gnu::target("avx2")]] static Effects16 of(const ColorEffects& fx) {
    return {_mm256_set1_epi32(0xFFFF),    _mm256_set1_epi16(8),     _mm256_set1_epi16(7),
            _mm256_set1_epi16(kLayerObj), _mm256_set1_epi16(0x30),  _mm256_set1_epi16(31),
            _mm256_set1_epi16(62),        _mm256_set1_epi16(31),    _mm256_set1_epi16(63),
            _mm256_set1_epi16(8),         _mm256_set1_epi16(7),     _mm256_set1_epi16(fx.eva),
            _mm256_set1_epi16(fx.evb),    _mm256_set1_epi16(fx.evy)};
  }
};

struct Channels16 {
  __m256i r, g6, b;
};

[[gnu::target("avx2")]] inline Channels16 channels16(__m256i c, const Effects16& k) {
  return {_mm256_and_si256(c, k.five),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(c, 4), k.green), _mm256_srli_epi16(c, 15)),
          _mm256_and_si256(_mm256_srli_epi16(c, 10), k.five)};
}

[[gnu::target("avx2")]] inline __m256i join16(const Channels16& ch) {
  return _mm256_or_si256(_mm256_or_si256(ch.r, _mm256_slli_epi16(_mm256_srli_epi16(ch.g6, 1), 5)),
                         _mm256_slli_epi16(ch.b, 10));
}

[[gnu::target("avx2")]] inline __m256i select16(__m256i mask, __m256i yes, __m256i no) {
  return _mm256_blendv_epi8(no, yes, mask);
}

// The channel steps of compose8's alpha blend, brightening and darkening.
[[gnu::target("avx2")]] inline __m256i mix16(__m256i a, __m256i b, const Effects16& k, __m256i limit) {
  const __m256i sum = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(a, k.eva), _mm256_mullo_epi16(b, k.evb)), k.round8);
  return _mm256_min_epi16(_mm256_srli_epi16(sum, 4), limit);
}

[[gnu::target("avx2")]] inline __m256i up16(__m256i v, const Effects16& k, __m256i limit) {
  const __m256i room = _mm256_sub_epi16(limit, v);
  return _mm256_add_epi16(v,
                          _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(room, k.evy), k.round8), 4));
}

[[gnu::target("avx2")]] inline __m256i down16(__m256i v, const Effects16& k) {
  return _mm256_sub_epi16(v, _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, k.evy), k.round7), 4));
}

// The sixteen columns of a block where some front candidate is a first
// target, as compose8 has them, with the constants of `k` read from
// memory, so that the row loop's common case (no effect anywhere in the
// sixteen: the colours as they stand) keeps its own in registers.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i compose16_effects(const SlotPixel* top,
                                                                             const SlotPixel* second,
                                                                             const ColorEffects& fx,
                                                                             const Effects16& k) {
  const __m256i ta = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
  const __m256i tb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 8));
  const __m256i color = _mm256_packus_epi32(_mm256_and_si256(ta, k.low16), _mm256_and_si256(tb, k.low16));
  // The upper halves (layer and flags in bits 0-5, the rank above them)
  // fit a 16-bit lane as they stand; every test below masks its bits.
  const __m256i tflags = _mm256_packus_epi32(_mm256_srli_epi32(ta, 16), _mm256_srli_epi32(tb, 16));
  const __m256i first = _mm256_cmpeq_epi16(_mm256_and_si256(tflags, k.first), k.first);
  const __m256i sa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second));
  const __m256i sb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + 8));
  const __m256i sflags = _mm256_packus_epi32(_mm256_srli_epi32(sa, 16), _mm256_srli_epi32(sb, 16));
  const __m256i t_obj = _mm256_cmpeq_epi16(_mm256_and_si256(tflags, k.seven), k.obj);
  const __m256i s_obj = _mm256_cmpeq_epi16(_mm256_and_si256(sflags, k.seven), k.obj);
  const __m256i s_usable = _mm256_cmpeq_epi16(_mm256_and_si256(sflags, k.usable), k.usable);
  const __m256i may_blend = fx.effect == 1 ? first : _mm256_and_si256(first, t_obj);
  const __m256i blend =
      _mm256_andnot_si256(_mm256_and_si256(t_obj, s_obj), _mm256_and_si256(may_blend, s_usable));

  const Channels16 ct = channels16(color, k);
  __m256i result = color;
  if (!_mm256_testz_si256(blend, blend)) {
    const __m256i back = _mm256_packus_epi32(_mm256_and_si256(sa, k.low16), _mm256_and_si256(sb, k.low16));
    const Channels16 cs = channels16(back, k);
    const __m256i blended = join16({mix16(ct.r, cs.r, k, k.limit31), mix16(ct.g6, cs.g6, k, k.limit63),
                                    mix16(ct.b, cs.b, k, k.limit31)});
    result = select16(blend, blended, result);
  }
  if (fx.effect >= 2) {
    __m256i faded;
    if (fx.effect == 2) {
      faded = join16({up16(ct.r, k, k.limit31), up16(ct.g6, k, k.limit63), up16(ct.b, k, k.limit31)});
    } else {
      faded = join16({down16(ct.r, k), down16(ct.g6, k), down16(ct.b, k)});
    }
    result = select16(_mm256_andnot_si256(blend, first), faded, result);
  }
  return result;
}

// compose_row for processors with AVX2, sixteen columns to a register,
// the colours widened to RGB888 as write_row_ssse3 widens them.
[[gnu::target("avx2")]] void compose_row_avx2(uint8_t* dst, const SlotPixel* top, const SlotPixel* second,
                                              int count, const ColorEffects& fx) {
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                           5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i gather24 = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i first_target = _mm256_set1_epi32(static_cast<int>(kPackedFirstTarget));
  Effects16 made_k;
  // The constants are read through a pointer the compiler cannot see into,
  // so that they stay in memory rather than being rebuilt in the loop.
  const Effects16* k = &made_k;
  asm("" : "+r"(k));
  bool made = false;
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i ta = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i));
    const __m256i tb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i + 8));
    __m256i c;
    if (_mm256_testz_si256(_mm256_or_si256(ta, tb), first_target)) [[likely]] {
      c = _mm256_packus_epi32(_mm256_and_si256(ta, low16), _mm256_and_si256(tb, low16));
    } else {
      if (!made) {
        made_k = Effects16::of(fx);
        asm("" : : "r"(k) : "memory");
        made = true;
      }
      c = compose16_effects(top + i, second + i, fx, *k);
    }
    const __m256i r = _mm256_srli_epi16(
        _mm256_mullo_epi16(_mm256_and_si256(c, _mm256_set1_epi16(0x001F)), _mm256_set1_epi16(33)), 2);
    const __m256i g = _mm256_and_si256(
        _mm256_mullo_epi16(_mm256_and_si256(c, _mm256_set1_epi16(0x03E0)), _mm256_set1_epi16(66)),
        _mm256_set1_epi16(static_cast<int16_t>(0xFF00)));
    const __m256i b = _mm256_mulhi_epu16(_mm256_and_si256(c, _mm256_set1_epi16(0x7C00)),
                                         _mm256_set1_epi16(static_cast<int16_t>(528)));
    const __m256i rg = _mm256_or_si256(r, g);
    // The 16-bit unpacks also work within each half, which puts columns
    // 0-7 in the first register and 8-15 in the second, twelve bytes to a
    // half; the 32-bit permute closes the gap between the halves.
    const __m256i low =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_unpacklo_epi16(rg, b), squeeze), gather24);
    const __m256i high =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_unpackhi_epi16(rg, b), squeeze), gather24);
    // Bytes 24-31 of the first store are filled again by the second.
    uint8_t* const out = dst + 3 * i;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_castsi256_si128(high));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(high, 1));
  }
  if (i < count) compose_tail(dst, top, second, i, count, fx);
}

#define KORVANE_COMPOSE512_TARGET "avx512f,avx512bw,avx512vbmi"
// GCC 12's 512-bit shift and minimum intrinsics start from an undefined
// register, which its own uninitialized-use check then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// compose_row for processors with AVX-512 and its byte permutes, sixteen
// slots to a register as they stand, with no packing to 16-bit lanes: the
// effects work on the colours in the low half of each 32-bit lane, with
// mask registers for the tests, and the bytes come straight out of the
// lanes. The constants fit the 32 registers, so nothing is spilled.
struct Compose512 {
  __m512i fields, high5, squeeze, first;

  [[gnu::target(KORVANE_COMPOSE512_TARGET)]] static Compose512 make() {
    // Byte j of the 48 written is byte j % 6 of 64-bit lane j / 6.
    alignas(64) static constexpr uint8_t kSqueeze[64] = {
        0,  1,  2,  3,  4,  5,  8,  9,  10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 24, 25, 26, 27,
        28, 29, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 45, 48, 49, 50, 51, 52, 53, 56, 57,
        58, 59, 60, 61, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    // Each 64-bit lane holds two slots. Output byte 0 of a lane takes the
    // eight bits from three below the first colour's red on (the lane
    // turns round, so three bits of the second slot's rank come below
    // them), byte 1 those from three below green, byte 2 from three below
    // blue, bytes 3-5 the same for the second slot: each channel v lands
    // as v << 3 with three bits to replace by v >> 2.
    return {_mm512_set1_epi64(0x000027221D07023Dll), _mm512_set1_epi8(static_cast<char>(0xF8)),
            _mm512_load_si512(kSqueeze), _mm512_set1_epi32(static_cast<int>(kPackedFirstTarget))};
  }
};

// The RGB888 bytes of the colours in bits 0-14 of sixteen 32-bit lanes, in
// the low 48 bytes. v << 3 | v >> 2 of a byte holding v << 3 over three
// stray bits: its own top three bits, shifted down by five, replace them
// (the 16-bit shift brings the next byte's bits only above bit 2).
[[gnu::target(KORVANE_COMPOSE512_TARGET), gnu::always_inline]] inline __m512i rgb48(__m512i c,
                                                                                    const Compose512& k) {
  const __m512i placed = _mm512_multishift_epi64_epi8(k.fields, c);
  const __m512i widened = _mm512_ternarylogic_epi32(placed, _mm512_srli_epi16(placed, 5), k.high5, 0xE4);
  return _mm512_permutexvar_epi8(k.squeeze, widened);
}

// The coefficients and channel masks of the effect steps, for sixteen
// colours in the low halves of 32-bit lanes.
struct Effects512 {
  __m512i seven, obj, usable, coefficients, evy, low16, five, green, five_pairs, green_pairs, green_join,
      round8, round7, limit31, limit63;

  [[gnu::target(KORVANE_COMPOSE512_TARGET)]] static Effects512 of(const ColorEffects& fx) {
    return {_mm512_set1_epi32(7 << 16),
            _mm512_set1_epi32(kLayerObj << 16),
            _mm512_set1_epi32(static_cast<int>(kPackedValid | kPackedSecondTarget)),
            _mm512_set1_epi32(fx.eva | fx.evb << 16),
            _mm512_set1_epi32(fx.evy),
            _mm512_set1_epi32(0xFFFF),
            _mm512_set1_epi32(31),
            _mm512_set1_epi32(62),
            _mm512_set1_epi32(0x001F001F),
            _mm512_set1_epi32(0x003E003E),
            _mm512_set1_epi32(0x3E0),
            _mm512_set1_epi32(8),
            _mm512_set1_epi32(7),
            _mm512_set1_epi32(31),
            _mm512_set1_epi32(63)};
  }
};

// The colour of channels r, g6 (green with bit 15 below it) and b, each
// in a clean 32-bit lane: (g6 >> 1) << 5 is (g6 << 4) with bit 4 cleared.
[[gnu::target(KORVANE_COMPOSE512_TARGET), gnu::always_inline]] inline __m512i join512(__m512i r, __m512i g6,
                                                                                      __m512i b,
                                                                                      const Effects512& e) {
  return _mm512_or_si512(_mm512_ternarylogic_epi32(_mm512_slli_epi32(g6, 4), r, e.green_join, 0xEC),
                         _mm512_slli_epi32(b, 10));
}

// The channel steps of the alpha blend (from a pair of the front and the
// back channel in the two halves of a lane), the brightening and the
// darkening, as blend_alpha, brighten and darken have them.
[[gnu::target(KORVANE_COMPOSE512_TARGET), gnu::always_inline]] inline __m512i mix512(__m512i pairs,
                                                                                     const Effects512& e,
                                                                                     __m512i limit) {
  return _mm512_min_epi32(
      _mm512_srli_epi32(_mm512_add_epi32(_mm512_madd_epi16(pairs, e.coefficients), e.round8), 4), limit);
}

// The products fit the lower 16 bits, and the upper ones of the lanes are
// zero, so 16-bit multiplies serve.
[[gnu::target(KORVANE_COMPOSE512_TARGET), gnu::always_inline]] inline __m512i up512(__m512i v,
                                                                                    const Effects512& e,
                                                                                    __m512i limit) {
  const __m512i room = _mm512_sub_epi32(limit, v);
  return _mm512_add_epi32(v,
                          _mm512_srli_epi32(_mm512_add_epi32(_mm512_mullo_epi16(room, e.evy), e.round8), 4));
}

[[gnu::target(KORVANE_COMPOSE512_TARGET), gnu::always_inline]] inline __m512i down512(__m512i v,
                                                                                      const Effects512& e) {
  return _mm512_sub_epi32(v, _mm512_srli_epi32(_mm512_add_epi32(_mm512_mullo_epi16(v, e.evy), e.round7), 4));
}

// The effects of compose_pixel over sixteen columns whose front candidates
// `t` hold a first target where `firsts` says so, the candidates behind
// read only where `columns` lie on the row. Effect kEffect as in
// ColorEffects; the colour comes back in the low half of each lane.
template <int kEffect>
[[gnu::target(KORVANE_COMPOSE512_TARGET), gnu::always_inline]] inline __m512i effects512(
    __m512i t, const SlotPixel* second, __mmask16 firsts, __mmask16 columns, const Effects512& e) {
  const __m512i s = _mm512_maskz_loadu_epi32(columns, second);
  const __mmask16 t_obj = _mm512_cmpeq_epi32_mask(_mm512_and_si512(t, e.seven), e.obj);
  const __mmask16 s_obj = _mm512_cmpeq_epi32_mask(_mm512_and_si512(s, e.seven), e.obj);
  const __mmask16 s_usable = _mm512_cmpeq_epi32_mask(_mm512_and_si512(s, e.usable), e.usable);
  const __mmask16 may_blend = kEffect == 1 ? firsts : static_cast<__mmask16>(firsts & t_obj);
  const __mmask16 blend = static_cast<__mmask16>(may_blend & s_usable & ~(t_obj & s_obj));
  __m512i result = t;
  if (blend != 0) {
    // Front colour in the low half of each lane, the one behind in the
    // high half: one multiply-add per channel gives a * eva + b * evb.
    const __m512i pairs = _mm512_ternarylogic_epi32(t, _mm512_slli_epi32(s, 16), e.low16, 0xE4);
    const __m512i r = _mm512_and_si512(pairs, e.five_pairs);
    const __m512i g6 = _mm512_ternarylogic_epi32(_mm512_srli_epi16(pairs, 4), _mm512_srli_epi16(pairs, 15),
                                                 e.green_pairs, 0xEC);
    const __m512i b = _mm512_and_si512(_mm512_srli_epi16(pairs, 10), e.five_pairs);

    result = _mm512_mask_mov_epi32(
        result, blend,
        join512(mix512(r, e, e.limit31), mix512(g6, e, e.limit63), mix512(b, e, e.limit31), e));
  }
  if constexpr (kEffect >= 2) {
    const __mmask16 faded = static_cast<__mmask16>(firsts & ~blend);
    if (faded != 0) {
      const __m512i c = _mm512_and_si512(t, e.low16);
      const __m512i r = _mm512_and_si512(c, e.five);
      const __m512i g6 =
          _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c, 4), e.green), _mm512_srli_epi32(c, 15));
      const __m512i b = _mm512_and_si512(_mm512_srli_epi32(c, 10), e.five);
      __m512i changed;
      if constexpr (kEffect == 2) {
        changed = join512(up512(r, e, e.limit31), up512(g6, e, e.limit63), up512(b, e, e.limit31), e);
      } else {
        changed = join512(down512(r, e), down512(g6, e), down512(b, e), e);
      }
      result = _mm512_mask_mov_epi32(result, faded, changed);
    }
  }
  return result;
}

// The bytes of the sixteen columns from `top` and `second` on as rgb48
// gives them; with kWhole all sixteen lie on the row, else those of
// `columns`, read by masked loads that touch nothing past it.
template <int kEffect, bool kWhole>
[[gnu::target(KORVANE_COMPOSE512_TARGET), gnu::always_inline]] inline __m512i compose_block512(
    const SlotPixel* top, const SlotPixel* second, __mmask16 columns, const Compose512& k,
    const Effects512& e) {
  const __m512i t = kWhole ? _mm512_loadu_si512(top) : _mm512_maskz_loadu_epi32(columns, top);
  const __mmask16 firsts = _mm512_test_epi32_mask(t, k.first);
  __m512i c = t;
  if (firsts != 0) c = effects512<kEffect>(t, second, firsts, columns, e);
  return rgb48(c, k);
}

template <int kEffect>
[[gnu::target(KORVANE_COMPOSE512_TARGET)]] void compose_row_avx512_of(uint8_t* dst, const SlotPixel* top,
                                                                      const SlotPixel* second, int count,
                                                                      const ColorEffects& fx) {
  Compose512 k = Compose512::make();
  Effects512 e = Effects512::of(fx);
  // Made opaque to the compiler, the constants stay in registers for the
  // row instead of being built again in every block.
  asm("" : "+v"(k.fields), "+v"(k.high5), "+v"(k.squeeze), "+v"(k.first));
  asm(""
      : "+v"(e.seven), "+v"(e.obj), "+v"(e.usable), "+v"(e.coefficients), "+v"(e.evy), "+v"(e.low16),
        "+v"(e.five), "+v"(e.green), "+v"(e.five_pairs));
  asm(""
      : "+v"(e.green_pairs), "+v"(e.green_join), "+v"(e.round8), "+v"(e.round7), "+v"(e.limit31),
        "+v"(e.limit63));
  int i = 0;
  // A whole 64-byte store while it stays on the row: the next block
  // writes its last sixteen bytes again.
  for (; i + 22 <= count; i += 16) {
    _mm512_storeu_si512(dst + 3 * i, compose_block512<kEffect, true>(top + i, second + i, 0xFFFF, k, e));
  }
  for (; i + 16 <= count; i += 16) {
    _mm512_mask_storeu_epi8(dst + 3 * i, (__mmask64{1} << 48) - 1,
                            compose_block512<kEffect, true>(top + i, second + i, 0xFFFF, k, e));
  }
  if (i < count) {
    const int rest = count - i;
    const __mmask16 columns = static_cast<__mmask16>((1u << rest) - 1);
    _mm512_mask_storeu_epi8(dst + 3 * i, (__mmask64{1} << (3 * rest)) - 1,
                            compose_block512<kEffect, false>(top + i, second + i, columns, k, e));
  }
}

void compose_row_avx512(uint8_t* dst, const SlotPixel* top, const SlotPixel* second, int count,
                        const ColorEffects& fx) {
  switch (fx.effect) {
    case 0:
      compose_row_avx512_of<0>(dst, top, second, count, fx);
      break;
    case 1:
      compose_row_avx512_of<1>(dst, top, second, count, fx);
      break;
    case 2:
      compose_row_avx512_of<2>(dst, top, second, count, fx);
      break;
    default:
      compose_row_avx512_of<3>(dst, top, second, count, fx);
      break;
  }
}

#pragma GCC diagnostic pop

bool has_compose512() {
  __builtin_cpu_init();
  return gba::simd_level() >= gba::SimdLevel::Avx512 && __builtin_cpu_supports("avx512vbmi");
}

bool has_ssse3() { return gba::simd_level() >= gba::SimdLevel::Ssse3; }

bool has_avx2() { return gba::simd_level() >= gba::SimdLevel::Avx2; }
#endif

#endif

}  // namespace

void write_row_sse2_only(uint8_t* dst, const uint16_t* colors, int count) {
#if defined(__SSE2__)
  write_row_sse2(dst, colors, count);
#else
  write_row(dst, colors, count);
#endif
}

void write_row(uint8_t* dst, const uint16_t* colors, int count) {
#if defined(KORVANE_HAVE_SSSE3_ROW)
  static const auto best = has_ssse3() ? write_row_ssse3 : write_row_sse2;
  best(dst, colors, count);
#elif defined(__SSE2__)
  write_row_sse2(dst, colors, count);
#else
  for (int i = 0; i < count; ++i) {
    const uint32_t rgb = rgb888_of(colors[i]);
    uint8_t* p = dst + 3 * i;
    p[0] = static_cast<uint8_t>(rgb);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb >> 16);
  }
#endif
}

void write_backdrop_row(uint8_t* dst, uint16_t color, const uint8_t* mask, int count,
                        const ColorEffects& fx) {
  // The backdrop is alone in its column, so alpha blending finds nothing
  // to blend with; only brightening and darkening change it.
  uint16_t changed = color;
  if (fx.bldcnt & (1u << 5)) {
    if (fx.effect == 2) changed = brighten(color, fx.evy);
    if (fx.effect == 3) changed = darken(color, fx.evy);
  }
  if (changed == color) {
    // Sixteen pixels of the one colour make a 48-byte pattern that repeats
    // along the row.
    const uint32_t rgb = rgb888_of(color);
    uint8_t pattern[48];
    for (int i = 0; i < 16; ++i) std::memcpy(pattern + 3 * i, &rgb, 3);
    const size_t bytes = static_cast<size_t>(count) * 3;
    size_t at = 0;
    for (; at + sizeof pattern <= bytes; at += sizeof pattern) std::memcpy(dst + at, pattern, sizeof pattern);
    std::memcpy(dst + at, pattern, bytes - at);
    return;
  }
  uint16_t colors[kMaxViewColumns];
  for (int c = 0; c < count; ++c) colors[c] = (mask[c] & kWindowEffectBit) ? changed : color;
  write_row(dst, colors, count);
}

void compose_row(uint8_t* dst, const SlotPixel* top, const SlotPixel* second, int count,
                 const ColorEffects& fx) {
#if defined(KORVANE_HAVE_SSSE3_ROW)
  static const auto best = has_compose512() ? compose_row_avx512
                           : has_avx2()     ? compose_row_avx2
                           : has_ssse3()    ? compose_row_ssse3
                                            : compose_row_sse2;
  best(dst, top, second, count, fx);
#elif defined(__SSE2__)
  compose_row_sse2(dst, top, second, count, fx);
#else
  uint16_t colors[kMaxViewColumns];
  compose_columns(colors, top, second, count, fx);
  write_row(dst, colors, count);
#endif
}

int compose_row_forms(ComposeRowForm (&forms)[kMaxComposeRowForms]) {
  int n = 0;
#if defined(KORVANE_HAVE_SSSE3_ROW)
  if (has_compose512()) forms[n++] = compose_row_avx512;
  if (has_avx2()) forms[n++] = compose_row_avx2;
  if (has_ssse3()) forms[n++] = compose_row_ssse3;
  forms[n++] = compose_row_sse2;
#elif defined(__SSE2__)
  forms[n++] = compose_row_sse2;
#else
  forms[n++] = compose_row;
#endif
  return n;
}

}  // namespace gba::render_internal
