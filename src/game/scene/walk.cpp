// The walk of one band through the level's BSP tree, front to back from the
// camera, and the drawing of each subsector's segs: the ceiling and floor
// planes, the solid middle walls and the upper and lower steps of two-sided
// walls, column by column, narrowing or closing each column's clip window.
// The walk of a band ends as soon as all of its columns are closed.
//
// The precision of the intermediate values is part of the picture: single
// precision for positions, depths and plane coordinates, double precision
// for the wall's texture row.
#include <algorithm>

#include "game/scene/scene_internal.h"

namespace vornscene {

namespace {

std::int16_t s16_at(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }
std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool valid_sector(const Frame& f, int index) { return index >= 0 && index < f.sector_count; }

int clamp_light(std::int32_t row) { return std::clamp(row, 0, kLightRowCount - 1); }

// The row a height lands in at depth z, kept within a million rows of the
// screen before it becomes an integer.
std::int32_t project_row(const Frame& f, float h, float z) {
  float y = std::ceil(f.center_y - (h - f.cam_z) * f.focal / z - 0.5f);
  if (y < -kRowLimit) y = -kRowLimit;
  if (y > kRowLimit) y = kRowLimit;
  return static_cast<std::int32_t>(saturate_i64(y));
}

}  // namespace

// One wall piece of a seg: its picture and where its texture rows start.
struct Band::WallPiece {
  const CachedTexture* texture = nullptr;
  float reference = 0.0f;
  float v_offset = 0.0f;
  std::int64_t x_offset = 0;
};

// The per-seg values every column of the seg uses.
struct Band::SegView {
  float x1s, x2s, r;
  float inv_z1, inv_z2, u_z1, u_z2;
  const SectorInfo* front;
  const SectorInfo* back;  // null for a one-sided seg
  WallPiece middle, upper, lower;
};

void Band::node(int index, int depth) {
  if (open <= 0 || depth > kMaxNodeDepth || index < 0) return;
  const Frame& f = frame;
  const std::uint8_t* p = f.guest.at(f.nodes + kNodeSize * static_cast<std::uint32_t>(index), kNodeSize);
  if (p == nullptr) return;
  // Child indices are 16-bit; only the root's may lie beyond, and the root
  // is reached once.
  const std::size_t seen = static_cast<std::size_t>(index);
  if (seen < nodes_seen.size()) {
    if (nodes_seen.test(seen)) return;
    nodes_seen.set(seen);
  }
  const float x = s16_at(p + 0x00);
  const float y = s16_at(p + 0x02);
  const float nx = s16_at(p + 0x08);
  const float ny = s16_at(p + 0x0A);
  const float d = (f.cam_x - x) * nx + (f.cam_y - y) * ny;
  // On the partition line itself (d = 0) child B is the near side.
  const int first = d > 0.0f ? 0 : 1;
  for (int k = 0; k < 2; ++k) {
    if (open <= 0) return;
    const std::uint8_t* child = p + 0x0C + 12 * (k == 0 ? first : 1 - first);
    const int n = s16_at(child + 0x08);
    if (n == -1) {
      subsector(s16_at(child + 0x0A));
    } else {
      node(n, depth + 1);
    }
  }
}

void Band::subsector(int index) {
  const Frame& f = frame;
  if (index < 0) return;
  const std::uint32_t record = f.subsectors + kSubsectorSize * static_cast<std::uint32_t>(index);
  if (!f.guest.readable(record, kSubsectorSize) || subsectors_seen.test(static_cast<std::size_t>(index)))
    return;
  subsectors_seen.set(static_cast<std::size_t>(index));
  if (f.sprites) collect_things(record);
  int s = f.guest.s16(record + 0x02);
  if (s == -1) return;
  for (int count = 0; count < kMaxSegsPerSubsector; ++count) {
    if (open <= 0) return;
    const std::uint8_t* p = f.guest.at(f.segs + kSegSize * static_cast<std::uint32_t>(s), kSegSize);
    if (p == nullptr) return;
    const std::size_t seen = static_cast<std::uint16_t>(s);
    if (!segs_seen.test(seen)) {
      segs_seen.set(seen);
      seg(p);
    }
    s = s16_at(p + 0x04);
    if (s == -1) return;
  }
}

void Band::seg(const std::uint8_t* record) {
  const Frame& f = frame;
  const Guest& g = f.guest;
  const int side = s16_at(record + 0x06);
  if (side < 0) return;
  const std::uint16_t seg_flags = u16_at(record + 0x0E);

  // Ends relative to the camera: side offset r and depth z.
  const std::uint32_t v1 = f.vertices + kVertexSize * u16_at(record + 0x0A);
  const std::uint32_t v2 = f.vertices + kVertexSize * u16_at(record + 0x0C);
  const float px1 = g.s16(v1), py1 = g.s16(v1 + 2);
  const float px2 = g.s16(v2), py2 = g.s16(v2 + 2);
  const float dx1 = px1 - f.cam_x, dy1 = py1 - f.cam_y;
  const float dx2 = px2 - f.cam_x, dy2 = py2 - f.cam_y;
  float r1 = dx1 * f.right_x + dy1 * f.right_y;
  float z1 = dx1 * f.fwd_x + dy1 * f.fwd_y;
  float r2 = dx2 * f.right_x + dy2 * f.right_y;
  float z2 = dx2 * f.fwd_x + dy2 * f.fwd_y;
  const float len = std::sqrt((px2 - px1) * (px2 - px1) + (py2 - py1) * (py2 - py1));

  // Near clip and backface test; q >= 0 means the seg faces away.
  const float q = r1 * z2 - z1 * r2;
  float u0, u1;
  if (z1 < kNearDepth) {
    if (z2 < kNearDepth || q >= 0.0f) return;
    const float t = (kNearDepth - z1) / (z2 - z1);
    r1 += (r2 - r1) * t;
    z1 = kNearDepth;
    u0 = t * len;
    u1 = len;
  } else {
    if (q >= 0.0f) return;
    u0 = 0.0f;
    if (z2 < kNearDepth) {
      const float t = (kNearDepth - z1) / (z2 - z1);
      r2 = r1 + (r2 - r1) * t;
      z2 = kNearDepth;
      u1 = t * len;
    } else {
      u1 = len;
    }
  }

  SegView s{};
  s.x1s = f.center_x + r1 * f.focal / z1;
  s.x2s = f.center_x + r2 * f.focal / z2;
  if (s.x1s >= s.x2s) return;
  const int xs = clamp_column(ceil_i64(s.x1s - 0.5f), x0, x1);
  const int xe = clamp_column(ceil_i64(s.x2s - 0.5f), x0, x1);
  if (xs >= xe) return;

  const std::uint32_t side_record = f.sides + kSideSize * static_cast<std::uint32_t>(side);
  const int front = g.s16(side_record + 0x0E);
  if (!valid_sector(f, front)) return;
  const int line = g.s16(side_record + 0x0C);
  const std::uint32_t line_record = f.lines + kLineSize * static_cast<std::uint32_t>(line);
  const std::uint16_t line_flags = g.u16(line_record + 0x08);
  s.front = &f.sector_info[static_cast<std::size_t>(front)];
  s.back = nullptr;
  if ((seg_flags & 0x2000u) != 0) {
    int p = g.s16(line_record + 0x04);
    if (p == side) p = g.s16(line_record + 0x06);
    if (p >= 0) {
      const int back = g.s16(f.sides + kSideSize * static_cast<std::uint32_t>(p) + 0x0E);
      if (valid_sector(f, back)) s.back = &f.sector_info[static_cast<std::size_t>(back)];
    }
  }
  const std::int64_t x_offset = std::int64_t{g.s16(side_record + 0x10)} + (u16_at(record + 0x00) >> 4);
  const std::int64_t y_offset = g.s16(side_record + 0x12);

  // A piece's picture through the animation table, with the scroll it
  // reports; a picture of width 0 is none.
  const auto piece = [&](int index, bool masked, std::int32_t& sx, std::int32_t& sy) -> const CachedTexture* {
    sx = 0;
    sy = 0;
    const CachedTexture* t = texture(g, animated(f, index, sx, sy), masked);
    return t != nullptr && t->width != 0 ? t : nullptr;
  };
  const SectorInfo& fr = *s.front;
  std::int32_t sx = 0, sy = 0;
  if (s.back == nullptr) {
    if ((seg_flags & 1u) != 0) {
      s.middle.texture = piece(g.s16(side_record + 0x02), false, sx, sy);
      s.middle.reference = fr.ceiling;
      s.middle.v_offset = static_cast<float>(y_offset + sy);
      if ((line_flags & 0x10u) != 0) s.middle.v_offset += fr.floor - fr.ceiling;
      s.middle.x_offset = x_offset + sx;
    }
  } else if ((seg_flags & 1u) != 0) {
    const SectorInfo& bk = *s.back;
    if (fr.ceiling > bk.ceiling) {
      s.upper.texture = piece(g.s16(side_record + 0x00), false, sx, sy);
      s.upper.reference = fr.ceiling;
      s.upper.v_offset = static_cast<float>(y_offset + sy);
      if ((line_flags & 0x08u) == 0) s.upper.v_offset += bk.ceiling - fr.ceiling;
      s.upper.x_offset = x_offset + sx;
    }
    if (bk.floor > fr.floor) {
      s.lower.texture = piece(g.s16(side_record + 0x04), false, sx, sy);
      s.lower.reference = bk.floor;
      s.lower.v_offset = static_cast<float>(y_offset + sy);
      if ((seg_flags & 0x1000u) != 0) s.lower.v_offset += fr.ceiling - bk.floor;
      s.lower.x_offset = x_offset + sx;
    }
    const int middle = g.s16(side_record + 0x02);
    if (middle >= 0) {
      if (const CachedTexture* t = piece(middle, true, sx, sy)) {
        MaskedDraw m;
        m.x1 = s.x1s;
        m.x2 = s.x2s;
        m.inv_z1 = 1.0f / z1;
        m.inv_z2 = 1.0f / z2;
        m.u_z1 = u0 / z1;
        m.u_z2 = u1 / z2;
        m.top_height = std::min(fr.ceiling, bk.ceiling);
        m.bottom_height = std::max(fr.floor, bk.floor);
        float v = static_cast<float>(y_offset + sy);
        if ((line_flags & 0x10u) != 0) v += m.bottom_height - m.top_height;
        if ((line_flags & 0x02u) != 0) v = 0.0f;
        const float h = static_cast<float>(t->height);
        v -= h * std::floor(v / h);
        m.v_offset = v;
        m.texture = t;
        m.light = fr.light;
        m.x_offset = low32(x_offset + sx);
        m.mean_depth = (z1 + z2) * 0.5f;
        masked.push_back(m);
      }
    }
  }

  s.r = 1.0f / (s.x2s - s.x1s);
  s.inv_z1 = 1.0f / z1;
  s.inv_z2 = 1.0f / z2;
  s.u_z1 = u0 / z1;
  s.u_z2 = u1 / z2;
  for (int x = xs; x < xe; ++x) column(s, x);
}

void Band::close(int x) {
  const std::size_t c = static_cast<std::size_t>(x - x0);
  top[c] = 0;
  bottom[c] = 0;
  --open;
}

void Band::column(const SegView& s, int x) {
  const Frame& f = frame;
  const std::size_t c = static_cast<std::size_t>(x - x0);
  const std::int32_t window_top = top[c];
  const std::int32_t window_bottom = bottom[c];
  if (window_top >= window_bottom) return;

  const float t = (static_cast<float>(x) + 0.5f - s.x1s) * s.r;
  const float z = 1.0f / ((s.inv_z2 - s.inv_z1) * t + s.inv_z1);
  const int u = low32(floor_i64(((s.u_z2 - s.u_z1) * t + s.u_z1) * z));
  const SectorInfo& fr = *s.front;
  const std::int32_t cy = project_row(f, fr.ceiling, z);
  const std::int32_t fy = project_row(f, fr.floor, z);
  const int light = clamp_light(fr.light);

  if (fr.has_ceiling != 0 && fr.ceiling > f.cam_z && fr.ceiling_flat != nullptr)
    plane(x, window_top, std::min(cy, window_bottom), fr.ceiling, *fr.ceiling_flat, light);
  if (f.cam_z > fr.floor && fr.floor_flat != nullptr)
    plane(x, std::max(window_top, fy), window_bottom, fr.floor, *fr.floor_flat, light);

  std::int32_t a = std::max(window_top, cy);
  std::int32_t b = std::min(window_bottom, fy);
  if (s.back == nullptr) {
    if (a < b && s.middle.texture != nullptr) wall(x, a, b, z, u, s.middle, light);
    close(x);
    return;
  }
  const SectorInfo& bk = *s.back;
  if (a >= b) {
    close(x);
    return;
  }
  if (fr.ceiling > bk.ceiling && s.upper.texture != nullptr) {
    const std::int32_t e = std::min(project_row(f, bk.ceiling, z), b);
    if (a < e) {
      wall(x, a, e, z, u, s.upper, light);
      if (e >= b) {
        close(x);
        return;
      }
      a = e;
    }
  }
  if (bk.floor > fr.floor && s.lower.texture != nullptr) {
    const std::int32_t m = std::max(a, project_row(f, bk.floor, z));
    if (m < b) {
      wall(x, m, b, z, u, s.lower, light);
      b = m;
    }
    if (a >= b) {
      close(x);
      return;
    }
  }
  if (bk.floor >= bk.ceiling) {
    close(x);
    return;
  }
  top[c] = a;
  bottom[c] = b;
}

void Band::plane(int x, int y0, int y1, float height, const CachedFlat& flat, int light) {
  const Frame& f = frame;
  if (y0 >= y1) return;
  const std::size_t base = static_cast<std::size_t>(x) * static_cast<std::size_t>(f.height);
  std::uint32_t* color = f.color + base;
  float* depth = f.depth + base;
  const std::uint32_t* table = f.light_tables[light];
  const float dh = height - f.cam_z;
  if (flat.missing != 0) {
    const std::uint32_t fill = table[flat.fill];
    for (int y = y0; y < y1; ++y) {
      color[y] = fill;
      depth[y] = f.row_scale[static_cast<std::size_t>(y)] * dh;
    }
    return;
  }
  const float slope = (static_cast<float>(x) + 0.5f - f.center_x) / f.focal;
  const float ray_x = f.right_x * slope + f.fwd_x;
  const float ray_y = f.right_y * slope + f.fwd_y;
  const float cam_u = f.cam_x * 0.5f;
  const float cam_v = f.cam_y * 0.5f;
  for (int y = y0; y < y1; ++y) {
    const float d = f.row_scale[static_cast<std::size_t>(y)] * dh;
    const std::int32_t u = low32(floor_i64(ray_x * 0.5f * d + cam_u));
    const std::int32_t v = low32(floor_i64(ray_y * 0.5f * d + cam_v));
    // Flat rows run against the map's y axis.
    const std::uint8_t texel = flat.texels[((~v) & 31) * 32 + (u & 31)];
    color[y] = table[texel];
    depth[y] = d;
  }
}

void Band::wall(int x, int r0, int r1, float z, int u, const WallPiece& piece, int light) {
  const Frame& f = frame;
  const CachedTexture& t = *piece.texture;
  const int h = t.height;
  const double step = static_cast<double>(z) / static_cast<double>(f.focal);
  const float start = piece.reference - f.cam_z + piece.v_offset;
  double v =
      static_cast<double>(start) + (static_cast<double>(r0) + 0.5 - static_cast<double>(f.center_y)) * step;
  v -= static_cast<double>(h) * std::floor(v / static_cast<double>(h));
  if (v >= static_cast<double>(h)) v -= static_cast<double>(h);
  // Far beyond the picture's rows the subtraction loses the fraction, and an
  // infinite v leaves no number at all; the exact remainder, or row 0, keeps
  // the first texel inside the column.
  if (!(v >= 0.0 && v < static_cast<double>(h))) {
    v = std::fmod(v, static_cast<double>(h));
    if (v < 0.0) v += static_cast<double>(h);
    if (!(v >= 0.0 && v < static_cast<double>(h))) v = 0.0;
  }
  std::uint32_t frac = static_cast<std::uint32_t>(saturate_i64(v * 65536.0));
  const std::uint32_t dstep = static_cast<std::uint32_t>(saturate_i64(step * 65536.0));

  std::int64_t j = (std::int64_t{u} + piece.x_offset) % t.width;
  if (j < 0) j += t.width;
  const std::uint8_t* texels = t.texels.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(h);
  const std::size_t base = static_cast<std::size_t>(x) * static_cast<std::size_t>(f.height);
  std::uint32_t* color = f.color + base;
  float* depth = f.depth + base;
  const std::uint32_t* table = f.light_tables[light];
  if (t.pow2 != 0) {
    const std::uint32_t mask = static_cast<std::uint32_t>(h - 1);
    for (int y = r0; y < r1; ++y) {
      color[y] = table[texels[(frac >> 16) & mask]];
      depth[y] = z;
      frac += dstep;
    }
  } else {
    const std::uint32_t wrap = static_cast<std::uint32_t>(h) << 16;
    for (int y = r0; y < r1; ++y) {
      color[y] = table[texels[frac >> 16]];
      depth[y] = z;
      frac += dstep;
      // The same as subtracting the picture's height until frac is below
      // it, in one step whatever the step.
      if (frac >= wrap) frac %= wrap;
    }
  }
}

}  // namespace vornscene
