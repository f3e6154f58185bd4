// The game's pictures: flats for floors and ceilings and column-major
// textures for walls and sprites, decoded once per process from the ROM's
// picture descriptors into caches that are never invalidated, and the
// resolution of animated and scrolling pictures.
#include <algorithm>
#include <memory>

#include "game/scene/scene_internal.h"

namespace vornscene {

std::atomic<const CachedFlat*> g_flats[kPictureCount];
std::atomic<const CachedTexture*> g_textures[2 * kPictureCount];
std::mutex g_cache_mutex;
std::atomic<std::uint64_t> g_decode_count{0};

namespace {

std::uint32_t descriptor(int index) {
  return kDescriptors + kDescriptorSize * static_cast<std::uint32_t>(index);
}

std::unique_ptr<CachedFlat> decode_flat(const Guest& g, int index) {
  const std::uint32_t d = descriptor(index);
  auto result = std::make_unique<CachedFlat>();
  result->fill = static_cast<std::uint8_t>(g.u32(d + 0x3C) >> 8);
  const std::uint32_t offset = g.u32(d + 0x18);
  if (g.i32(d + 0x00) == 64 && g.i32(d + 0x04) == 64 && offset != 0) {
    if (const std::uint8_t* texels = g.at(kPictureData + offset, 1024)) {
      std::copy(texels, texels + 1024, result->texels);
      result->missing = 0;
    }
  }
  return result;
}

// Removes the run headers (0, 0x0A, end row) that a masked column keeps
// between its runs, over rows [begin, end) of one column.
void scan_run_headers(std::uint8_t* column, int begin, int end) {
  int i = begin;
  while (i < end) {
    if (column[i] == 0 && i + 2 < end && column[i + 1] == 0x0A) {
      const int k = column[i + 2];
      const int e = (i + 1 < k && k <= end) ? k : std::min(i + 8, end);
      std::fill(column + i, column + e, std::uint8_t{0});
      i = e;
    } else {
      ++i;
    }
  }
}

std::unique_ptr<CachedTexture> decode_texture(const Guest& g, int index, bool masked) {
  const std::uint32_t d = descriptor(index);
  auto result = std::make_unique<CachedTexture>();
  result->origin_x = g.i32(d + 0x0C);
  result->sprite_height = g.i32(d + 0x10);
  result->flags = g.i32(d + 0x3C);
  const std::int32_t h = g.i32(d + 0x00);
  const std::int32_t w = g.i32(d + 0x04);
  const std::int32_t table_offset = g.i32(d + 0x14);
  if (h < 1 || h > 1024 || w < 1 || w > 1024 || table_offset == -1) return result;
  const std::uint32_t table = kPictureData + static_cast<std::uint32_t>(table_offset);
  if (!g.readable(table, 4u * static_cast<std::uint32_t>(w))) return result;

  result->width = w;
  result->height = h;
  result->pow2 = ((w - 1) & w) == 0 && ((h - 1) & h) == 0;
  result->texels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (int j = 0; j < w; ++j) {
    const std::uint32_t entry = g.u32(table + 4u * static_cast<std::uint32_t>(j));
    if (entry == 0) continue;
    const std::uint32_t data = kPictureData + entry;
    std::uint8_t* column = result->texels.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(h);
    int begin = 0;
    int end = h;
    if (masked && g.u8(data) == 0x0A) {
      begin = g.u8(data + 1);
      end = std::min<int>(g.u8(data + 2), h);
      if (begin >= end) continue;
      const std::uint8_t* run = g.at(data + 3, static_cast<std::uint32_t>(end - begin));
      if (run == nullptr) continue;
      std::copy(run, run + (end - begin), column + begin);
    } else {
      const std::uint8_t* bytes = g.at(data, static_cast<std::uint32_t>(h));
      if (bytes == nullptr) continue;
      std::copy(bytes, bytes + h, column);
    }
    if (masked) scan_run_headers(column, begin, end);
  }
  return result;
}

// The cache protocol of both caches: a published slot is read without the
// lock; an empty one is looked at again under the lock and filled once.
template <typename Picture, typename Decode>
const Picture* cached(std::atomic<const Picture*>& slot, Decode decode) {
  if (const Picture* picture = slot.load(std::memory_order_acquire)) return picture;
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (const Picture* picture = slot.load(std::memory_order_acquire)) return picture;
  // Decoded pictures live until the process ends, so the slot owns them.
  const Picture* picture = decode().release();
  g_decode_count.fetch_add(1, std::memory_order_relaxed);
  slot.store(picture, std::memory_order_release);
  return picture;
}

}  // namespace

const CachedFlat* flat(const Guest& guest, int index) {
  if (index < 0 || index >= kPictureCount) return nullptr;
  return cached(g_flats[index], [&] { return decode_flat(guest, index); });
}

const CachedTexture* texture(const Guest& guest, int index, bool masked) {
  if (index < 0 || index >= kPictureCount) return nullptr;
  return cached(g_textures[(masked ? kPictureCount : 0) + index],
                [&] { return decode_texture(guest, index, masked); });
}

int animated(const Frame& frame, int picture, std::int32_t& scroll_x, std::int32_t& scroll_y) {
  const Guest& g = frame.guest;
  if (picture < 0 || picture >= kPictureCount) return picture;
  const std::uint32_t flags_address = descriptor(picture) + 0x3C;
  if (!g.readable(flags_address, 4)) return picture;
  const std::uint32_t flags = g.u32(flags_address);
  if ((flags & 0x10u) == 0) return picture;
  const std::uint32_t offset_address = frame.animation_table + static_cast<std::uint32_t>(picture);
  if (g.readable(offset_address, 1)) {
    const int q = picture + g.s8(offset_address);
    if (q < 0 || q >= kPictureCount) return picture;
    picture = q;
  }
  if ((flags & 0x80u) != 0) {
    const std::uint32_t origin = descriptor(picture) + 0x0C;
    if (g.readable(origin, 4) && g.i32(origin) != 0) {
      scroll_x = frame.scroll_x;
    } else {
      scroll_y = frame.scroll_y;
    }
  }
  return picture;
}

}  // namespace vornscene
