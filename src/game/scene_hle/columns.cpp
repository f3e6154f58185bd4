// The native wall routine's projection stage and its two column passes:
// the screen rows of the wall's edges at both ends with their per-column
// steps, the occlusion test of a wall without a middle texture, and the
// passes that update the clip entries, the span entries, the solid flags and
// the counters column by column. The game's fixed-point formats, roundings
// and division-cache side effects are kept exactly: the rest of the game's
// frame reads what these leave in guest memory.
#include <cstdint>

#include "game/scene_hle/hle_internal.h"

namespace vornhle {

namespace {

// Rows 0 to 159 are the view; 161 is the row below it.
constexpr std::uint32_t kRowBelow = 161;
constexpr std::uint32_t kLastRowEdge = 0xA1FF;  // a bottom edge beyond it ends at row 160
// Edge distances for which the game's column drawers refresh the division
// cache: above the first, and whole rows up to the second.
constexpr std::uint32_t kCacheFloor = 0xFF0FF;
constexpr std::uint32_t kCacheCeiling = 0x10000;
// The masked column buffer: its limit and the bytes of one column.
constexpr std::uint32_t kMaskedLimit = 0x750;
constexpr std::uint32_t kMaskedColumnBytes = 7;
// The occlusion test's sky picture.
constexpr std::uint32_t kSky = 0xFFFFFFFEu;

std::uint32_t smin3(std::uint32_t a, std::uint32_t b, std::uint32_t c) { return smin(smin(a, b), c); }

std::uint32_t clamp_rows(std::uint32_t v) { return smin(smax(v, 0), kRowBelow); }

// The columns a pass covers: the first is c0 + 1, the last c1, and the
// edge rows start `skip` columns past the wall's projected first end.
struct Span {
  std::uint32_t c0 = 0, c1 = 0, skip = 0;
};

// Steps 1, 2 and 4 shared by both passes; false when no column is left.
bool pass_span(const Piece& p, std::uint32_t first_end, std::uint32_t left, std::uint32_t right, Span& s) {
  if (sv(p.pb - p.pa) < 0) return false;
  s.c0 = sar(p.pa, 4);
  s.c1 = sar(p.pb, 4);
  s.skip = s.c0 - sar(first_end, 4);
  if (sv(left) > sv(s.c0) && s.c1 != s.c0) {
    s.skip = s.skip + left - s.c0;
    s.c0 = left;
  }
  s.c1 = smin(s.c1, right - 1u);
  return sv(s.c1) >= sv(s.c0 + 1u);
}

}  // namespace

std::uint32_t Hle::project(Piece& p, std::uint32_t za, std::uint32_t zb) {
  // Both reciprocals first; the second lookup sees the cache the first
  // left.
  const Reciprocal ra = reciprocal(za);
  const Reciprocal rb = reciprocal(zb);
  const auto ta = [&](std::uint32_t v) { return apply(v << 8, ra); };
  const auto tb = [&](std::uint32_t v) { return apply(v << 8, rb); };

  const std::uint32_t h = word(guest::kHorizon);
  put32(guest::kOpenBottomA, h + ta(word(guest::kOpeningBottom)));
  put32(guest::kOpenBottomB, h + tb(word(guest::kOpeningBottom)));
  put32(guest::kOpenTopA, h + ta(word(guest::kOpeningTop)));
  put32(guest::kOpenTopB, h + tb(word(guest::kOpeningTop)));
  std::uint32_t reference = 0;
  if (word(guest::kUpperWall) == 0) {
    put32(guest::kUpperTopB, word(guest::kOpenTopB));
    put32(guest::kUpperTopA, word(guest::kOpenTopA));
    reference = word(guest::kOpeningTop);
  } else {
    put32(guest::kUpperTopA, h + ta(word(guest::kFrontTop)));
    put32(guest::kUpperTopB, h + tb(word(guest::kFrontTop)));
    reference = word(guest::kFrontTop);
  }
  put32(guest::kReferenceA, h + ta(reference + 0x8000u));
  put32(guest::kReferenceB, h + tb(reference + 0x8000u));
  const std::uint32_t k = sv(word(guest::kFrontBottom)) > 0 ? 1u : 0u;
  if (word(guest::kLowerWall) == 0) {
    put32(guest::kLowerBottomA, word(guest::kOpenBottomA) - k);
    put32(guest::kLowerBottomB, word(guest::kOpenBottomB) - k);
  } else {
    put32(guest::kLowerBottomA, h - k + ta(word(guest::kFrontBottom)));
    put32(guest::kLowerBottomB, h - k + tb(word(guest::kFrontBottom)));
  }

  put32(guest::kEndB, p.pb);
  put32(guest::kEndA, p.pa);
  const std::uint32_t w = sar(p.pb, 4) - sar(p.pa, 4);
  // A wall one column wide keeps the steps of the wall before it.
  if (w != 0) {
    const bool small = sv(w) < 256;
    const std::uint32_t small_r = small ? word(word(guest::kSmallTable) + 4u * w) : 0;
    const Reciprocal rw = small ? Reciprocal{} : reciprocal(w);
    const auto step = [&](std::uint32_t d) { return small ? hi32(d << 10, small_r) : apply(d << 8, rw); };
    put32(guest::kStepOpenTop, step(word(guest::kOpenTopB) - word(guest::kOpenTopA)));
    put32(guest::kStepOpenBottom, step(word(guest::kOpenBottomB) - word(guest::kOpenBottomA)));
    put32(guest::kStepReference, step(word(guest::kReferenceB) - word(guest::kReferenceA)));
    put32(guest::kStepUpperTop, step(word(guest::kUpperTopB) - word(guest::kUpperTopA)));
    put32(guest::kStepLowerBottom, step(word(guest::kLowerBottomB) - word(guest::kLowerBottomA)));
  }

  put32(guest::kBytesOnly, 0);
  if (word(guest::kMiddleTexture) != 0xFFFFFFFFu) return 0;

  // A wall without a middle texture is drawn only where it shows above or
  // below what the walls nearer the camera left open.
  const std::uint32_t front = word(guest::kFrontSector);
  const std::uint32_t back = word(guest::kBackSector);
  const std::uint32_t cz = word(guest::kCameraHeight);
  if (s16(front + 14) == kSky && s16(back + 14) == kSky && sv(word(front + 32)) <= sv(cz) &&
      sv(word(back + 32)) <= sv(cz) && u16(back + 2) != u16(back + 4))
    put32(guest::kBytesOnly, 1);
  if (word(front + 24) & 1u) return 0;
  const std::uint32_t df = word(front) - word(back);
  const std::uint32_t cf = s16(front + 14);
  const std::uint32_t ck = s16(back + 14);
  bool floors = true;
  if (!(ck == cf && df == 0 && word(back + 36) == word(front + 36))) {
    if (ceiling_scan(p, cf) == 0) return 0;
    floors = df == 0;
  }
  if (floors && word(back + 32) == word(front + 32) && s16(back + 12) == s16(front + 12)) return 1;
  return floor_scan(p, cf);
}

std::uint32_t Hle::ceiling_scan(const Piece& p, std::uint32_t front_ceiling) {
  std::uint32_t c0 = sar(p.pa, 4);
  std::uint32_t c1 = sar(p.pb, 4) + (front_ceiling == kSky ? 1u : 0u);
  std::uint32_t y = 0, st = 0;
  if (sv(word(guest::kOpenTopA)) > sv(word(guest::kUpperTopA))) {
    y = word(guest::kOpenTopA);
    st = word(guest::kStepOpenTop);
  } else {
    y = word(guest::kUpperTopA);
    st = word(guest::kStepUpperTop);
  }
  y <<= 8;
  const std::uint32_t left = word(guest::kWindowLeft);
  if (sv(left - c0) > 0) {
    y += (left - c0) * st;
    c0 = left;
  }
  const std::uint32_t right = word(guest::kWindowRight);
  if (sv(c1) >= sv(right)) c1 = right - 1u;
  const std::uint32_t clip = word(guest::kClipArray);
  std::uint32_t at = clip + 2u * c0 + 2u;
  const std::uint32_t end = clip + 2u * c1;
  if (end < at) return 1;
  // The clip pointer moves on only at open columns, the row and the flag
  // at every column, as the game's loop does: past a closed column the next
  // open one meets the entry after the last one read.
  at += 1;
  std::uint32_t flag = guest::kSolidFlags + 1u + c0;
  do {
    if (u8(flag) == 0) {
      const std::uint32_t top = u8(at);
      at += 2;
      if (sv(sar(y, 8)) > sv(top)) return 0;
    }
    y += st;
    flag += 1;
  } while (at <= end);
  return 1;
}

std::uint32_t Hle::floor_scan(const Piece& p, std::uint32_t front_ceiling) {
  std::uint32_t c0 = sar(p.pa, 4);
  std::uint32_t c1 = sar(p.pb, 4) + (front_ceiling == kSky ? 1u : 0u);
  std::uint32_t y = 0, st = 0;
  if (sv(word(guest::kOpenBottomA)) < sv(word(guest::kLowerBottomA))) {
    y = word(guest::kOpenBottomA);
    st = word(guest::kStepOpenBottom);
  } else {
    y = word(guest::kLowerBottomA);
    st = word(guest::kStepLowerBottom);
  }
  y <<= 8;
  const std::uint32_t left = word(guest::kWindowLeft);
  if (sv(left - c0) > 0) {
    y += (left - c0) * st;
    c0 = left;
  }
  const std::uint32_t right = word(guest::kWindowRight);
  if (sv(c1) >= sv(right)) c1 = right - 1u;
  const std::uint32_t clip = word(guest::kClipArray);
  std::uint32_t at = clip + 2u * c0 + 2u;
  const std::uint32_t end = clip + 2u * c1;
  if (end < at) return 1;
  std::uint32_t flag = guest::kSolidFlags + 1u + c0;
  do {
    if (u8(flag) == 0) {
      const std::uint32_t bottom = u8(at);
      at += 2;
      if (sv(sar(y, 8)) < sv(bottom)) return 0;
    }
    y += st;
    flag += 1;
  } while (at <= end);
  return 1;
}

void Hle::loop_general(const Piece& p, std::uint32_t left, std::uint32_t right) {
  Span s;
  if (!pass_span(p, word(guest::kEndA), left, right, s)) return;
  std::uint32_t ut = word(guest::kUpperTopA) << 8;
  std::uint32_t lb = word(guest::kLowerBottomA) << 8;
  std::uint32_t ot = word(guest::kOpenTopA) << 8;
  std::uint32_t ob = word(guest::kOpenBottomA) << 8;
  std::uint32_t rf = word(guest::kReferenceA) << 8;
  if (s.skip != 0) {
    ut += s.skip * word(guest::kStepUpperTop);
    lb += s.skip * word(guest::kStepLowerBottom);
    ot += s.skip * word(guest::kStepOpenTop);
    ob += s.skip * word(guest::kStepOpenBottom);
    rf += s.skip * word(guest::kStepReference);
  }

  const bool textured = word(guest::kTextured) != 0;
  const std::uint32_t w = p.pb - p.pa;
  // The texture-column quotient of the game's drawer setup, of which only
  // the cache refresh remains.
  if (textured && sv(w) > 255 && ((p.tb - p.ta) << 12) >= w * 8u) reciprocal(w);

  const std::uint32_t clip = word(guest::kClipArray);
  const std::uint32_t spans = word(guest::kSpanArray);
  for (std::uint32_t x = s.c0 + 1u; sv(x) <= sv(s.c1); ++x) {
    const std::uint32_t e = clip + 2u * x;
    const std::uint32_t n = spans + 2u * x;
    const std::uint32_t entry = u16(e);
    const std::uint32_t g0 = entry >> 8, k = entry & 0xFFu;
    const bool bytes = word(guest::kBytesOnly) != 0;
    if (sv(g0) < sv(k - 1u) && sv(lb - ut) > 0 && sv(rf - ut) > 0) {
      const std::uint32_t q = sar(lb, 8);
      const std::uint32_t r = sv(lb) > sv(kLastRowEdge) ? 160u : smax(q - 1u, 0);
      std::uint32_t planes = word(guest::kPlaneFlags) | (sv(r) < sv(k) ? 2u : 0u);
      std::uint32_t top_row = sar(ut, 8) + 1u;
      if (bytes) {
        put32(guest::kPlaneFlags, planes);
        put8(n, r);
      } else {
        const std::uint32_t xr = clamp_rows(top_row);
        if (sv(xr) > sv(g0)) planes |= 1u;
        put32(guest::kPlaneFlags, planes);
        put16(n, (xr << 8) | r);
      }
      const std::uint32_t o = rf - ut;
      if (textured && sv(o) > sv(kCacheFloor) && (o >> 8) <= kCacheCeiling) reciprocal(o >> 8);

      std::uint32_t g = g0;
      if (sv(g) < sv(top_row)) {
        top_row = smin(top_row, k);
        g = top_row - 1u;
      }
      std::uint32_t xo = sar(ot, 8);
      if (sv(g) < sv(xo) && word(guest::kUpperWall) != 0) {
        xo = smin3(xo, q, k);
        g = xo - 1u;
      }
      std::uint32_t yo = sar(ob, 8);
      if (sv(g) < sv(yo) && word(guest::kMiddleTexture) != 0xFFFFFFFFu) {
        if (u8(guest::kMaskedPass) != 0) {
          // The masked middle is drawn later from the masked column buffer:
          // a column that shows some of it takes a slot while there is room.
          const std::uint32_t m = smin3(q, k, xo + sar((yo - xo) * word(guest::kMaskedRatio), 12));
          if (sv(smax(xo, g + 1u)) < sv(m)) {
            if (sv(word(guest::kMaskedBuffer)) <= sv(kMaskedLimit)) {
              put32(guest::kMaskedBuffer, word(guest::kMaskedBuffer) + kMaskedColumnBytes);
              put32(guest::kMaskedCount, word(guest::kMaskedCount) + 1u);
            } else {
              put32(guest::kMaskedCount, 0xFFFFFFFFu);
            }
          }
        } else {
          yo = smin3(yo, q, k);
          g = yo - 1u;
        }
      }
      std::uint32_t z = sv(q) >= sv(k) ? k : smax(q, g + 1u);
      if (sv(z) > sv(yo) && word(guest::kLowerWall) != 0) {
        const std::uint32_t m = smax(top_row, yo);
        z = sv(g) >= sv(m) ? g + 1u : m;
      }
      if (bytes) {
        put8(e, z);
      } else {
        if (sv(z - 1u) <= sv(g)) {
          put32(guest::kClosedCount, word(guest::kClosedCount) + 1u);
          put8(guest::kSolidFlags + x, 1);
        }
        put16(e, (g << 8) | z);
      }
    } else if (bytes) {
      put8(e, k);
    } else {
      put16(e, (g0 << 8) | k);
    }
    ut += word(guest::kStepUpperTop);
    lb += word(guest::kStepLowerBottom);
    ot += word(guest::kStepOpenTop);
    ob += word(guest::kStepOpenBottom);
    rf += word(guest::kStepReference);
  }
}

void Hle::loop_solid(const Piece& p, std::uint32_t left, std::uint32_t right) {
  Span s;
  if (!pass_span(p, word(guest::kEndA), left, right, s)) return;
  const std::uint32_t w = p.pb - p.pa;
  if (sv(w) > 255 && ((p.tb - p.ta) << 12) >= w * 8u) reciprocal(w);

  std::uint32_t ut = word(guest::kUpperTopA) << 8;
  std::uint32_t lb = word(guest::kLowerBottomA) << 8;
  std::uint32_t rf = word(guest::kReferenceA) << 8;
  if (s.skip != 0) {
    ut += s.skip * word(guest::kStepUpperTop);
    lb += s.skip * word(guest::kStepLowerBottom);
    rf += s.skip * word(guest::kStepReference);
  }

  const std::uint32_t clip = word(guest::kClipArray);
  const std::uint32_t spans = word(guest::kSpanArray);
  for (std::uint32_t x = s.c0 + 1u; sv(x) <= sv(s.c1); ++x) {
    const std::uint32_t e = clip + 2u * x;
    const std::uint32_t n = spans + 2u * x;
    const std::uint32_t entry = u16(e);
    const std::uint32_t g = entry >> 8, k = entry & 0xFFu;
    if (sv(g) < sv(k - 1u) && sv(lb - ut) > 0 && sv(rf - ut) > 0) {
      const std::uint32_t o = rf - ut + 0x100u;
      const std::uint32_t qt = sar(ut, 8);
      const std::uint32_t qb = sar(lb, 8);
      const std::uint32_t r = sv(lb) > sv(kLastRowEdge) ? 160u : smax(qb - 1u, 0);
      std::uint32_t planes = word(guest::kPlaneFlags) | (sv(k) > sv(r) ? 2u : 0u);
      const std::uint32_t top_row = clamp_rows(qt);
      if (sv(g) < sv(top_row)) planes |= 1u;
      put32(guest::kPlaneFlags, planes);
      put16(n, (top_row << 8) | r);
      if (sv(o) > sv(kCacheFloor) && (o >> 8) <= kCacheCeiling) reciprocal(o >> 8);

      // The wall closes the column: what stays open above it and below it
      // is cut off at its edges.
      const std::uint32_t t = sv(g) >= sv(qt) ? g : smin(k, qt) - 1u;
      std::uint32_t new_top = 0, new_bottom = 0;
      if (sv(qb) > sv(t)) {
        const std::uint32_t m = smin(k, qb);
        new_top = m - 1u;
        new_bottom = m;
      } else {
        new_top = t;
        new_bottom = sv(k) >= sv(qb) ? t + 1u : k;
      }
      put32(guest::kClosedCount, word(guest::kClosedCount) + 1u);
      put8(guest::kSolidFlags + x, 1);
      put16(e, (new_top << 8) | new_bottom);
    } else {
      put16(e, (g << 8) | k);
    }
    ut += word(guest::kStepUpperTop);
    lb += word(guest::kStepLowerBottom);
    rf += word(guest::kStepReference);
  }
}

}  // namespace vornhle
