// The native wall routine's driver and its clip stages: the view transform
// with the per-frame vertex cache, rejection, the near plane, the narrowing
// of the column window, the side planes, the wall's heights and textures and
// the splitting into pieces. Every step keeps the game's own arithmetic,
// roundings and side effects, because the rest of the game's frame reads
// what it leaves in guest memory.
#include <cstdint>

#include "game/scene_hle/hle_internal.h"

namespace vornhle {

namespace {

// Depth at or below which a point is in front of the near plane, and the
// depth a clipped end is moved towards.
constexpr std::uint32_t kNear = 0x200;
constexpr std::uint32_t kNearTarget = 0x400;
// Projected positions are relative to the view centre until the driver adds
// 60 columns (in sixteenths).
constexpr std::uint32_t kCentre = 0x3C0;
constexpr std::uint32_t kLastColumn = 119;

// The second end of a piece becomes the midpoint and a new piece takes
// over from there, or one half is dropped.
void take_first_half(Piece& p, std::uint32_t xm, std::uint32_t zm, std::uint32_t tm, std::uint32_t pm) {
  p.xb = xm;
  p.zb = zm;
  p.tb = tm;
  p.pb = pm;
}
void take_second_half(Piece& p, std::uint32_t xm, std::uint32_t zm, std::uint32_t tm, std::uint32_t pm) {
  p.xa = xm;
  p.za = zm;
  p.ta = tm;
  p.pa = pm;
}

}  // namespace

std::uint32_t Hle::clip(Piece& piece, std::uint32_t segment, std::uint32_t& left, std::uint32_t& right) {
  const std::uint32_t vertices = word(guest::kVertices);
  const std::uint32_t a = vertices + 20u * u16(segment + 10);
  const std::uint32_t b = vertices + 20u * u16(segment + 12);
  // A stamp above 0xFFFF never matches a halfword, so then no vertex is
  // current.
  const std::uint32_t stamp = word(guest::kFrameStamp);
  const std::uint32_t r1 = word(guest::kRotation), r2 = word(guest::kRotation + 4);
  const std::uint32_t r3 = word(guest::kRotation + 8), r4 = word(guest::kRotation + 12);
  const std::uint32_t camera_x = word(guest::kCameraX), camera_y = word(guest::kCameraY);
  const auto current = [&](std::uint32_t vertex) { return u16(vertex + 16) == stamp; };

  // Vertex A: its depth now, its view x once B is done.
  std::uint32_t dxa = 0, dya = 0, xa = 0, za = 0;
  if (!current(a)) {
    dxa = s16(a) * 256u - camera_x;
    dya = s16(a + 2) * 256u - camera_y;
    za = sar(dxa * r3 + dya * r4, 8);
    put32(a + 8, za);
  } else {
    xa = word(a + 4);
    za = word(a + 8);
  }

  std::uint32_t xb = 0, zb = 0;
  if (!current(b)) {
    const std::uint32_t dxb = s16(b) * 256u - camera_x;
    const std::uint32_t dyb = s16(b + 2) * 256u - camera_y;
    zb = sar(dxb * r3 + dyb * r4, 8);
    put32(b + 8, zb);
    const std::uint32_t sb = dxb * r1 + dyb * r2;
    if (sv(zb) > sv(kNear)) {
      xb = sar(sb, 8);
      put32(b + 4, xb);
      put16(b + 16, stamp);
      put32(b + 12, div(sb << 4, zb));
    } else {
      // Both ends in front of the near plane: nothing of the wall is seen.
      if (sv(za) <= sv(kNear)) return 1;
      xb = sar(sb, 8);
      put32(b + 4, xb);
      put16(b + 16, stamp);
    }
  } else {
    xb = word(b + 4);
    zb = word(b + 8);
  }

  // A's stamp is read again: when both indices name one vertex, B has just
  // made it current and A's view x stays 0.
  if (u16(a + 16) != stamp) {
    const std::uint32_t sa = dxa * r1 + dya * r2;
    xa = sar(sa, 8);
    put32(a + 4, xa);
    if (sv(za) > sv(kNear)) put32(a + 12, div(sa << 4, word(a + 8)));
  }
  // Stored as a whole word, so the two bytes after A's stamp take the
  // stamp's upper half.
  put32(a + 16, stamp);

  // Both ends beyond the same rejection plane (x / z past 1/4).
  const std::uint32_t xa4 = xa * 4u, xb4 = xb * 4u;
  const bool left_a = static_cast<std::int64_t>(sv(za)) + sv(xa4) < 0;
  const bool left_b = static_cast<std::int64_t>(sv(zb)) + sv(xb4) < 0;
  const bool right_a = sv(xa4) > sv(za);
  const bool right_b = sv(xb4) > sv(zb);
  if ((left_a && left_b) || (right_a && right_b)) return 1;

  std::uint32_t ta = s16(segment);
  std::uint32_t tb = s16(segment + 2);

  std::uint32_t pa = 0, pb = 0;
  if (sv(za) <= sv(kNear)) {
    const std::uint32_t d = zb - za;
    const std::uint32_t q = div((kNearTarget - za) << 12, d);
    za = za + sar(d * q, 12);
    if (sv(za) <= sv(kNear)) return 1;
    xa = xa + sar((xb - xa) * q, 12);
    if (xa == xb && za == zb) return 1;
    ta = ta + sar((tb - ta) * q, 12);
    pa = div(xa << 12, za);
    pb = word(b + 12);
  } else if (sv(zb) <= sv(kNear)) {
    const std::uint32_t d = za - zb;
    const std::uint32_t q = div((kNearTarget - zb) << 12, d);
    zb = zb + sar(d * q, 12);
    if (sv(zb) <= sv(kNear)) return 1;
    xb = xb + sar((xa - xb) * q, 12);
    if (xb == xa && zb == za) return 1;
    tb = tb - sar((tb - ta) * q, 12);
    pb = div(xb << 12, zb);
    pa = word(a + 12);
  } else {
    pa = word(a + 12);
    pb = word(b + 12);
  }
  piece = Piece{xa, xb, za, zb, ta, tb, pa, pb};

  // Narrow the window to the open columns the wall covers. The flag scans
  // read through the address rule, so they end at the first byte that
  // reads 0, at the latest where the mapped regions end.
  const std::uint32_t ca = sar(pa, 4), cb = sar(pb, 4);
  const std::uint32_t last = smin(smin(cb + 61u, right) - 1u, kLastColumn);
  std::uint32_t x = smax(ca + 59u, left);
  bool found = false;
  for (;;) {
    x += 1;
    if (u8(guest::kSolidFlags + x) == 0) {
      found = true;
      break;
    }
    if (!(sv(x) < sv(last))) break;
  }
  std::uint32_t scan = 1;
  if (found && sv(x) >= 0) {
    std::uint32_t x1 = last;
    while (u8(guest::kSolidFlags + x1) != 0) x1 -= 1;
    left = x == 0 ? 0xFFFFFFFFu : x - 2u;
    right = x1 + 2u == 121u ? 120u : x1 + 2u;
    scan = 0;
  }

  if (sv(cb) < sv(smax(ca, static_cast<std::uint32_t>(-60))) || sv(ca) > 59 || sv(left - 60u) > sv(cb) ||
      sv(right - 59u) <= sv(ca))
    return 1;
  return scan;
}

std::uint32_t Hle::side_clip(Piece& p) {
  // Both planes use the slopes of the ends as the segment clip left them.
  const std::uint32_t ka = sar(p.xa * 60u, 4);
  const std::uint32_t kb = sar(p.xb * 60u, 4);
  if (static_cast<std::int64_t>(sv(p.za)) + sv(ka) < 0) {
    const std::uint32_t a = ka + p.za, b = kb + p.zb;
    if (a != b) {
      const std::uint32_t q = div(a << 12, a - b);
      p.za = p.za + sar((p.zb - p.za) * q, 12);
      if (sv(p.za) <= 0) return 1;
      p.xa = p.xa + sar((p.xb - p.xa) * q, 12);
      p.ta = p.ta + sar((p.tb - p.ta) * q, 12);
      p.pa = div(p.xa << 12, p.za);
    }
  }
  if (sv(kb) > sv(p.zb)) {
    const std::uint32_t a = ka - p.za, b = kb - p.zb;
    if (a != b) {
      const std::uint32_t q = div(b << 12, b - a);
      p.zb = p.zb - sar((p.zb - p.za) * q, 12);
      if (sv(p.zb) <= 0) return 1;
      p.xb = p.xb - sar((p.xb - p.xa) * q, 12);
      p.tb = p.tb - sar((p.tb - p.ta) * q, 12);
      p.pb = div(p.xb << 12, p.zb);
    }
  }
  return 0;
}

void Hle::middle_texture(const WallSetup& wall) {
  std::uint32_t t = word(guest::kMiddleTexture);
  std::uint32_t record = word(guest::kTextures) + 64u * t;
  std::uint32_t extra = 0;
  if (u8(record + 60) & 0x10) {
    t = t + s8(word(guest::kAnimationTable) + t);
    record = word(guest::kTextures) + 64u * t;
    put32(guest::kMiddleTexture, t);
    if (sv(s8(record + 60)) < 0 && word(record + 12) == 0) extra = word(guest::kScroll);
  }
  const std::uint32_t mask = word(record) - 1u;
  put32(guest::kMiddleMask, mask);
  std::uint32_t row = s16(wall.side + 18);
  if (u16(wall.line + 8) & 0x0010) {
    const std::uint32_t v =
        wall.back == 0 ? wall.fl - wall.hi : smax(wall.fl, wall.bfloor) - smin(wall.hi, wall.bceil);
    put32(guest::kMiddleRow, v);
    row += v;
  }
  put32(guest::kMiddleRow, ((row + extra) & mask) << 12);

  if (!(u8(record + 60) & 0x02)) return;
  // A masked middle texture is drawn as such only where the line allows it.
  if (!(u16(wall.line + 8) & 0x0004)) return;
  put32(guest::kDrawer, guest::kDrawerMasked);
  if (u16(wall.line + 8) & 0x0002) put32(guest::kMiddleRow, 0);
  const std::uint32_t h = word(guest::kMiddleMask) + 1u;
  const std::uint32_t num = h * 4096u - word(guest::kMiddleRow);
  const std::uint32_t span = smin(wall.hi, wall.bceil) - smax(wall.fl, wall.bfloor);
  put32(guest::kMaskedRatio, sv(num) > sv(span * 4096u) ? 0x1000u : div(num, span));
}

int Hle::split(Pieces& pieces) {
  const Piece& first = pieces[0];
  std::uint32_t lim = sar(smin(first.za, first.zb) + 0x800u, 8);
  lim = sar(lim * lim, 7);
  lim = smax(lim, 0x180);
  int n = 1;
  int i = 0;
  int examined = 0;
  do {
    if (examined == kMaxExaminations) {
      // Damaged data: the midpoints stopped narrowing. Keep the piece as it
      // is and go on with the next.
      ++i;
      examined = 0;
      continue;
    }
    ++examined;
    Piece& p = pieces[static_cast<std::size_t>(i)];
    if (sv(p.pb - p.pa) < sv(lim)) {
      ++i;
      examined = 0;
      continue;
    }
    const std::uint32_t xm = sar(p.xa + p.xb, 1);
    const std::uint32_t zm = sar(p.za + p.zb, 1);
    const std::uint32_t tm = sar(p.ta + p.tb, 1);
    const std::uint32_t pm = zm == 0 ? kCentre : div(xm << 12, zm) + kCentre;
    const std::uint32_t k = sar(pm, 4);
    if (sv(k) > sv(word(guest::kWindowRight))) {
      take_first_half(p, xm, zm, tm, pm);
    } else if (sv(k) < sv(word(guest::kWindowLeft))) {
      take_second_half(p, xm, zm, tm, pm);
    } else {
      Piece& second = pieces[static_cast<std::size_t>(n)];
      second = p;
      take_second_half(second, xm, zm, tm, pm);
      take_first_half(p, xm, zm, tm, pm);
      ++n;
    }
  } while (n <= kMaxPieces - 1 && i < n);
  return n;
}

std::uint32_t Hle::wall(std::uint32_t segment, std::uint32_t left, std::uint32_t right) {
  Pieces pieces{};
  Piece& p0 = pieces[0];

  put32(guest::kPieceCount, 1);
  if (word(guest::kMode) != 0 && (u16(segment + 14) & 0x0008)) return 1;
  if (clip(p0, segment, left, right)) return 1;
  if (side_clip(p0)) return 1;
  if (sv(p0.pa) > sv(p0.pb)) return 1;

  put32(guest::kSideIndex, u16(segment + 6));
  put32(guest::kWindowLeft, left);
  put32(guest::kWindowRight, right);
  WallSetup w;
  w.side = word(guest::kSides) + 20u * word(guest::kSideIndex);
  const std::uint32_t front = word(guest::kSectors) + 40u * s16(w.side + 14);
  w.line = word(guest::kLines) + 20u * s16(w.side + 12);
  const std::uint32_t flags = u16(segment + 14);
  put8(guest::kTextured, flags & 0x0001);

  p0.pa += kCentre;
  p0.pb += kCentre;

  // Heights: whole units for the comparisons, 24.8 with the fraction
  // cleared for the edges relative to the camera.
  const std::uint32_t fc = word(front + 36), ff = word(front + 32);
  w.hi = sar(fc, 8);
  w.fl = sar(ff, 8);
  const std::uint32_t cz = word(guest::kCameraHeight);
  put32(guest::kEqualFloors, 0);
  const std::uint32_t top = cz - (fc & ~0xFFu);
  const std::uint32_t bot = cz - (ff & ~0xFFu);
  std::uint32_t open_top = top, open_bot = bot;
  if (!(flags & 0x2000)) {
    put32(guest::kFloorRelation, 0);
    put32(guest::kCeilingRelation, 0);
    put32(guest::kUpperWall, 0);
    put32(guest::kLowerWall, 0);
  } else {
    std::uint32_t other = s16(w.line + 4);
    if (other == word(guest::kSideIndex)) other = s16(w.line + 6);
    w.back = word(guest::kSectors) + 40u * s16(word(guest::kSides) + 20u * other + 14);
    w.bceil = sar(word(w.back + 36), 8);
    w.bfloor = sar(word(w.back + 32), 8);
    if ((flags & 0x0004) && w.bfloor == w.fl && w.bceil == w.hi) return 1;
    put32(guest::kFloorRelation, sv(w.bfloor) < sv(w.fl) ? 1u : (sv(cz) < sv(w.bfloor * 256u) ? 1u : 0u));
    put32(guest::kCeilingRelation, sv(w.bceil) > sv(w.hi) ? 1u : (sv(w.bceil * 256u) < sv(cz) ? 1u : 0u));
    if (word(guest::kMode) != 0 && w.bfloor == w.fl) put32(guest::kEqualFloors, 1);
    const std::uint32_t ceiling_edge = cz - w.bceil * 256u;
    const std::uint32_t floor_edge = cz - w.bfloor * 256u;
    put32(guest::kUpperWall, sv(top) < sv(ceiling_edge) ? 1u : 0u);
    put32(guest::kLowerWall, sv(bot) > sv(floor_edge) ? 1u : 0u);
    open_top = smax(top, ceiling_edge);
    open_bot = smin(bot, floor_edge);
  }

  const std::uint32_t flag80 = flags & 0x0080;
  put32(guest::kSegmentFlag80, flag80);
  if (flag80 == 0) {
    if (flags & 0x0800) put32(guest::kUpperWall, 0);
    put32(guest::kWallMark, 1);
  }

  put32(guest::kMiddleTexture, s16(w.side + 2));
  put32(guest::kFrontTop, top);
  put32(guest::kFrontBottom, bot);
  put32(guest::kOpeningTop, open_top);
  put32(guest::kOpeningBottom, open_bot);
  put32(guest::kFrontSector, front);
  put32(guest::kBackSector, w.back);

  if (project(p0, p0.za, p0.zb)) return 1;

  if (u8(guest::kTextured) != 0) {
    put32(guest::kDrawer, (flags & 0x4000) ? guest::kDrawerSolid : guest::kDrawerTextured);
    if (word(guest::kUpperWall) != 0 && s16(w.side) == 0xFFFFFFFFu) put32(guest::kUpperWall, 0);
    if (word(guest::kLowerWall) != 0 && s16(w.side + 4) == 0xFFFFFFFFu) put32(guest::kLowerWall, 0);
    if (sv(word(guest::kMiddleTexture)) >= 0) middle_texture(w);
  }

  if (flags & 0x0040) {
    put32(guest::kSegmentFlag40, 1);
  } else {
    put32(guest::kSegmentFlag40, 0);
    put32(guest::kWallMark, 1);
  }
  if (word(guest::kSeenOff) == 0) put16(w.line + 8, u16(w.line + 8) | 0x0400);
  put32(guest::kPlaneFlags, 0);

  // The column passes take the window as the clip stage narrowed it.
  if (u8(guest::kTextured) == 0) {
    put8(guest::kMaskedPass, 0);
    loop_general(p0, left, right);
    return 0;
  }
  const int count = split(pieces);
  put32(guest::kPieceCount, static_cast<std::uint32_t>(count));
  const std::uint32_t drawer = word(guest::kDrawer);
  if (drawer == guest::kDrawerSolid) {
    for (int k = 0; k < count; ++k) loop_solid(pieces[static_cast<std::size_t>(k)], left, right);
    return 0;
  }
  if (drawer == guest::kDrawerMasked) {
    // The masked columns of this wall take room in the masked column
    // buffer only when some column was counted and the count held.
    put32(guest::kMaskedCount, 0);
    const std::uint32_t buffer = word(guest::kMaskedBuffer);
    put8(guest::kMaskedPass, 1);
    for (int k = 0; k < count; ++k) loop_general(pieces[static_cast<std::size_t>(k)], left, right);
    if (sv(word(guest::kMaskedCount)) <= 0) {
      put32(guest::kMaskedBuffer, buffer);
    } else {
      put32(guest::kMaskedBuffer, word(guest::kMaskedBuffer) + 13u);
    }
    return 0;
  }
  put8(guest::kMaskedPass, 0);
  for (int k = 0; k < count; ++k) loop_general(pieces[static_cast<std::size_t>(k)], left, right);
  return 0;
}

}  // namespace vornhle
