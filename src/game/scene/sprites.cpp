// The things of a subsector collected as sprites, and the far-to-near pass
// at the end of each band that draws the masked middle walls and the
// sprites. Neither kind is clipped against the walls' windows: each pixel is
// tested against the depth buffer instead, and neither writes it.
#include <algorithm>
#include <cstddef>

#include "game/scene/scene_internal.h"

namespace vornscene {

namespace {

// One entry of the far-to-near order.
struct Item {
  float depth;
  std::int32_t kind;  // 0 masked wall, 1 sprite
  std::int32_t index;
};

// Sort key of an item: a depth that is not a number sorts as the nearest,
// so the order stays a strict weak order whatever the level holds.
float order_depth(float depth) { return depth != depth ? -kFarDepth : depth; }

int clamp_light(std::int32_t row) { return std::clamp(row, 0, kLightRowCount - 1); }

}  // namespace

void Band::collect_things(std::uint32_t subsector_record) {
  const Frame& f = frame;
  const Guest& g = f.guest;
  int n = g.s16(subsector_record + 0x08);
  const int sector = g.s16(subsector_record + 0x00);
  const std::uint32_t tick = g.u32(kTick);
  for (int taken = 0; n != -1 && taken < kMaxThingsPerSubsector; ++taken) {
    const std::uint32_t a = f.things + kThingIndexUnit * static_cast<std::uint32_t>(n);
    if (!g.readable(a, kThingSize)) return;
    const std::size_t seen = static_cast<std::uint16_t>(n);
    n = g.s16(a + 0x08);
    if (things_seen.test(seen)) continue;
    things_seen.set(seen);
    const std::uint8_t flags = g.u8(a + 0x00);
    if ((flags & 0x20u) == 0) continue;
    const int picture = g.s16(a + 0x02);
    const std::uint32_t more = g.u32(a + 0x10);
    const float dx = static_cast<float>(g.i32(a + 0x14)) / 256.0f - f.cam_x;
    const float dy = static_cast<float>(g.i32(a + 0x1C)) / 256.0f - f.cam_y;
    const float depth = dx * f.fwd_x + dy * f.fwd_y;
    if (picture < 0 || !(depth > kNearDepth)) continue;
    const CachedTexture* t = texture(g, picture, true);
    if (t == nullptr || t->width == 0) continue;

    SpriteDraw sprite;
    sprite.side = dx * f.right_x + dy * f.right_y;
    sprite.depth = depth;
    sprite.z = static_cast<float>(g.i32(a + 0x18)) / 256.0f;
    sprite.scale = static_cast<float>(g.u8(a + 0x01) + 1) / 256.0f;
    sprite.texture = t;
    std::int32_t row;
    if ((more & 0x10000u) != 0) {
      // A pulsing light rises and falls with the tick.
      const std::int32_t k = static_cast<std::int32_t>((tick >> 8) & 31u);
      row = (tick & 0x1000u) != 0 ? 31 - k : k;
      if ((flags & 0x40u) != 0) row = 0;
    } else if (sector >= 0 && sector < f.sector_count) {
      row = f.sector_info[static_cast<std::size_t>(sector)].light;
      if ((flags & 0x40u) != 0 && row <= 33) row = 0;
    } else {
      row = 0;
    }
    if ((more & 0x4u) != 0) row = 0;
    if ((flags & 0x80u) != 0) row = 33;
    sprite.light = row;
    sprite.remap = static_cast<std::int32_t>((more >> 4) & 3u);
    sprite.oam_remap = static_cast<std::uint8_t>((more >> 1) & 1u);
    sprites.push_back(sprite);
  }
}

void Band::far_to_near() {
  if (masked.empty() && sprites.empty()) return;
  std::vector<Item> items;
  items.reserve(masked.size() + sprites.size());
  for (std::size_t i = 0; i < masked.size(); ++i)
    items.push_back({masked[i].mean_depth, 0, static_cast<std::int32_t>(i)});
  for (std::size_t i = 0; i < sprites.size(); ++i)
    items.push_back({sprites[i].depth, 1, static_cast<std::int32_t>(i)});
  // Greatest depth first; equal depths keep their order, so a masked wall
  // comes before a sprite at the same depth.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return order_depth(a.depth) > order_depth(b.depth); });
  for (const Item& item : items) {
    if (item.kind == 0) {
      draw_masked(masked[static_cast<std::size_t>(item.index)]);
    } else {
      draw_sprite(sprites[static_cast<std::size_t>(item.index)]);
    }
  }
}

void Band::draw_masked(const MaskedDraw& m) {
  const Frame& f = frame;
  const CachedTexture* t = m.texture;
  if (t == nullptr || t->width == 0) return;
  const int xs = clamp_column(ceil_i64(m.x1 - 0.5f), x0, x1);
  const int xe = clamp_column(ceil_i64(m.x2 - 0.5f), x0, x1);
  const float r = 1.0f / (m.x2 - m.x1);
  const std::uint32_t* table = f.light_tables[clamp_light(m.light)];
  const std::int64_t h = t->height;
  for (int x = xs; x < xe; ++x) {
    const float tx = (static_cast<float>(x) + 0.5f - m.x1) * r;
    const float z = 1.0f / ((m.inv_z2 - m.inv_z1) * tx + m.inv_z1);
    float top_row = std::ceil(f.center_y - (m.top_height - f.cam_z) * f.focal / z - 0.5f);
    if (top_row < -kRowLimit) top_row = 0.0f;
    if (top_row > kRowLimit) top_row = kRowLimit;
    if (top_row < 0.0f) top_row = 0.0f;
    float bottom_row = std::ceil(f.center_y - (m.bottom_height - f.cam_z) * f.focal / z - 0.5f);
    if (bottom_row < -kRowLimit) continue;
    if (bottom_row > kRowLimit) bottom_row = kRowLimit;
    // A row that is not a number draws nothing.
    const std::int64_t ytop = saturate_i64(top_row);
    const std::int64_t ybot = std::min<std::int64_t>(saturate_i64(bottom_row), f.height);
    if (ytop >= ybot) continue;

    const std::int32_t u = low32(floor_i64(((m.u_z2 - m.u_z1) * tx + m.u_z1) * z));
    std::int64_t j = (std::int64_t{u} + m.x_offset) % t->width;
    if (j < 0) j += t->width;
    const std::uint8_t* texels = t->texels.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(h);
    const double step = static_cast<double>(z) / static_cast<double>(f.focal);
    const float start = m.top_height - f.cam_z + m.v_offset;
    const double base = static_cast<double>(start) +
                        (static_cast<double>(ytop) + 0.5 - static_cast<double>(f.center_y)) * step;
    const std::size_t column = static_cast<std::size_t>(x) * static_cast<std::size_t>(f.height);
    std::uint32_t* color = f.color + column;
    const float* depth = f.depth + column;
    for (std::int64_t y = ytop; y < ybot; ++y) {
      const std::int64_t row = saturate_i64(std::floor(base + static_cast<double>(y - ytop) * step));
      if (row < 0) continue;
      // Masked pictures do not repeat vertically.
      if (row >= h) break;
      const std::uint8_t texel = texels[row];
      if (texel != 0 && z < depth[y]) color[y] = table[texel];
    }
  }
}

void Band::draw_sprite(const SpriteDraw& s) {
  const Frame& f = frame;
  const CachedTexture* t = s.texture;
  if (t == nullptr || t->width == 0) return;
  const float scale_to_screen = f.focal / s.depth;
  const float sw = s.scale * static_cast<float>(t->width) * scale_to_screen;
  const float l = static_cast<float>(t->sprite_height >= 1 ? t->sprite_height : t->height);
  const float sh = l * s.scale * scale_to_screen;
  if (!(sw > 0.0f) || !(sh > 0.0f)) return;
  const float left = (s.side - s.scale * static_cast<float>(t->origin_x)) * scale_to_screen + f.center_x;
  const float base = f.center_y - scale_to_screen * (s.z - f.cam_z);
  const float top_y = base - sh;
  const int xs = clamp_column(ceil_i64(left - 0.5f), x0, x1);
  const int xe = clamp_column(ceil_i64(left + sw - 0.5f), x0, x1);
  const int ys = clamp_column(ceil_i64(top_y - 0.5f), 0, f.height);
  const int ye = clamp_column(ceil_i64(base - 0.5f), 0, f.height);
  if (xs >= xe || ys >= ye) return;

  const int light = clamp_light(s.light);
  std::uint32_t remapped[256];
  const std::uint32_t* colours = f.light_tables[light];
  if (s.oam_remap != 0) {
    if (f.guest.oam != nullptr) {
      // The game's own sprite colours: no light is applied.
      for (int i = 0; i < 256; ++i)
        remapped[i] = f.palette[f.guest.oam[kOamRemap + static_cast<unsigned>(i)]];
      colours = remapped;
    }
  } else if (s.remap >= 1 && s.remap <= 3) {
    const std::uint8_t* table =
        f.guest.at(kRemapTables + 256u * static_cast<std::uint32_t>(s.remap - 1), 256);
    if (table != nullptr) {
      for (int i = 0; i < 256; ++i) remapped[i] = f.light_tables[light][table[i]];
      colours = remapped;
    }
  }

  const float a = static_cast<float>(t->width) / sw;
  const float b = static_cast<float>(t->height) / sh;
  const std::int64_t w = t->width;
  const std::int64_t h = t->height;
  for (int x = xs; x < xe; ++x) {
    const std::int64_t j =
        std::clamp<std::int64_t>(saturate_i64((static_cast<float>(x) + 0.5f - left) * a), 0, w - 1);
    const std::uint8_t* texels = t->texels.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(h);
    const std::size_t column = static_cast<std::size_t>(x) * static_cast<std::size_t>(f.height);
    std::uint32_t* color = f.color + column;
    const float* depth = f.depth + column;
    for (int y = ys; y < ye; ++y) {
      const std::int64_t r = saturate_i64((static_cast<float>(y) + 0.5f - top_y) * b);
      if (r < 0 || r >= h) continue;
      const std::uint8_t texel = texels[r];
      if (texel != 0 && s.depth < depth[y]) color[y] = colours[texel];
    }
  }
}

}  // namespace vornscene
