// Window masks and colour-effect arithmetic of the scanline rasterizer.
#include "gba/video/gba_ppu_effects.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include "gba/video/gba_ppu_render_internal.h"

namespace gba {

using render_internal::read16;

namespace {

// Whether a window's vertical range holds the line. A bottom edge past the
// screen or above the top edge stands for the end of the screen; top equal
// to bottom is an empty window.
bool covers_line(uint16_t winv, unsigned line) {
  const unsigned top = winv >> 8;
  const unsigned bottom = winv & 0xFF;
  if (line < top) return false;
  if (bottom > 160 || bottom < top) return true;
  return line < bottom;
}

void horizontal_edges(uint16_t winh, int& left, int& right) {
  left = winh >> 8;
  right = winh & 0xFF;
  if (right > 240 || right < left) right = 240;
}

}  // namespace

WindowLine WindowLine::for_line(unsigned line, uint16_t dispcnt, const uint8_t* io) {
  using namespace render_internal;
  WindowLine w;
  w.any_enabled = (dispcnt & (kDispWin0 | kDispWin1 | kDispObjWin)) != 0;
  if (!w.any_enabled) return w;
  w.obj_window = dispcnt & kDispObjWin;
  w.win0 = (dispcnt & kDispWin0) && covers_line(read16(io, kRegWin0V), line);
  w.win1 = (dispcnt & kDispWin1) && covers_line(read16(io, kRegWin1V), line);
  horizontal_edges(read16(io, kRegWin0H), w.win0_left, w.win0_right);
  horizontal_edges(read16(io, kRegWin1H), w.win1_left, w.win1_right);
  const uint16_t winin = read16(io, kRegWinIn);
  const uint16_t winout = read16(io, kRegWinOut);
  w.win0_enables = winin & 0x3F;
  w.win1_enables = (winin >> 8) & 0x3F;
  w.out_enables = winout & 0x3F;
  w.obj_enables = (winout >> 8) & 0x3F;
  return w;
}

void build_window_mask(uint8_t* mask, unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam) {
  using namespace render_internal;
  if (!(dispcnt & (kDispWin0 | kDispWin1 | kDispObjWin))) {
    std::fill(mask, mask + kScreenWidth, kWindowAll);
    return;
  }
  const bool obj_window = dispcnt & kDispObjWin;
  // The regions in rising order of precedence, each over the one before:
  // the outside, the object window, WIN1, WIN0 (as WindowLine::mask_at
  // decides).
  bool marked[kScreenWidth];
  if (obj_window) {
    std::memset(marked, 0, sizeof marked);
    if (line < static_cast<unsigned>(kScreenHeight))
      mark_obj_window_scanline(marked, line, dispcnt, read16(io, kRegMosaic), vram, oam);
  }
#if defined(__SSE2__)
  // Sixteen columns to a register, every region chosen by compares rather
  // than filled run by run. Column x lies in a window of `width` columns
  // from `left` exactly when the byte x - left, wrapping, is below the
  // width, since a window ends at column 240 at the latest; with both sides
  // moved by 0x80 that is one signed compare, and moving x - left by 0x80
  // is moving `left` by it. The bytes are spread from whole words made in
  // registers: a byte kept in memory and read back as a word would wait
  // for its store.
  auto spread = [](uint32_t byte) { return _mm_set1_epi32(static_cast<int>((byte & 0xFF) * 0x01010101u)); };
  struct Span {
    __m128i left, width;
  };
  auto span_of = [&](bool on, uint16_t winv, uint16_t winh) {
    int left = 0, right = 0;
    horizontal_edges(winh, left, right);
    const bool shown = on && covers_line(winv, line) && left < right;
    return Span{spread(static_cast<uint32_t>(left) ^ 0x80),
                spread(static_cast<uint32_t>(shown ? right - left : 0) ^ 0x80)};
  };
  const Span win0 = span_of(dispcnt & kDispWin0, read16(io, kRegWin0V), read16(io, kRegWin0H));
  const Span win1 = span_of(dispcnt & kDispWin1, read16(io, kRegWin1V), read16(io, kRegWin1H));
  const uint32_t winin = read16(io, kRegWinIn);
  const uint32_t winout = read16(io, kRegWinOut);
  const __m128i in0_enables = spread(winin & 0x3F);
  const __m128i in1_enables = spread((winin >> 8) & 0x3F);
  const __m128i out_enables = spread(winout & 0x3F);
  const __m128i obj_enables = spread((winout >> 8) & 0x3F);
  auto select = [](__m128i where, __m128i yes, __m128i no) {
#if defined(__SSE4_1__)
    return _mm_blendv_epi8(no, yes, where);
#else
    return _mm_or_si128(_mm_and_si128(where, yes), _mm_andnot_si128(where, no));
#endif
  };
  __m128i x = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i step = _mm_set1_epi8(16);
  static_assert(kScreenWidth % 16 == 0);
  for (int c = 0; c < kScreenWidth; c += 16, x = _mm_add_epi8(x, step)) {
    __m128i m = out_enables;
    if (obj_window) {
      const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marked + c));
      m = select(_mm_cmpeq_epi8(flags, _mm_setzero_si128()), out_enables, obj_enables);
    }
    m = select(_mm_cmpgt_epi8(win1.width, _mm_sub_epi8(x, win1.left)), in1_enables, m);
    m = select(_mm_cmpgt_epi8(win0.width, _mm_sub_epi8(x, win0.left)), in0_enables, m);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + c), m);
  }
#else
  const WindowLine w = WindowLine::for_line(line, dispcnt, io);
  for (int x = 0; x < kScreenWidth; ++x) mask[x] = w.mask_at(x, obj_window && marked[x]);
#endif
}

ColorEffects ColorEffects::from_io(const uint8_t* io) {
  using namespace render_internal;
  ColorEffects fx;
  fx.bldcnt = read16(io, kRegBldCnt);
  fx.effect = (fx.bldcnt >> 6) & 3;
  const uint16_t alpha = read16(io, kRegBldAlpha);
  fx.eva = static_cast<uint8_t>(std::min(alpha & 31, 16));
  fx.evb = static_cast<uint8_t>(std::min((alpha >> 8) & 31, 16));
  fx.evy = static_cast<uint8_t>(std::min(read16(io, kRegBldY) & 31, 16));
  return fx;
}

}  // namespace gba
