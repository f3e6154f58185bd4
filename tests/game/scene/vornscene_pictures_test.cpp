// Flat and texture decoding, the picture caches and animated pictures.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "game/scene/scene_internal.h"
#include "game/support/vorn_synth.h"
#include "scene_fixture.h"

namespace {

using vornscene_test::options;
using vornscene_test::Scene;

std::uint8_t texel(const vornscene::CachedTexture& t, int column, int row) {
  return t.texels[static_cast<std::size_t>(column * t.height + row)];
}

vornscene::Guest guest_of(const Scene& scene) {
  const vornscene::Memory m = scene.memory();
  return vornscene::Guest{m.ewram, m.iwram, m.rom, m.rom_size, m.palette, m.oam};
}

TEST(VornScenePictures, FlatsDecodeOnlyAWholeSixtyFourSquareDescriptor) {
  Scene scene;
  const vornscene::Guest g = guest_of(scene);
  const vornscene::CachedFlat* plain = vornscene::flat(g, vornsynth::kFlatPlain);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->missing, 0);
  EXPECT_EQ(plain->fill, 0x11);
  for (int i : {0, 1, 255, 256, 1023}) EXPECT_EQ(plain->texels[i], i & 0xFF) << i;

  // 64 x 32: a placeholder in its fill colour although its data is there.
  const vornscene::CachedFlat* short_flat = vornscene::flat(g, vornsynth::kFlatShort);
  ASSERT_NE(short_flat, nullptr);
  EXPECT_EQ(short_flat->missing, 1);
  EXPECT_EQ(short_flat->fill, 0x2A);
  EXPECT_EQ(std::count(std::begin(short_flat->texels), std::end(short_flat->texels), 0), 1024);

  const vornscene::CachedFlat* no_data = vornscene::flat(g, vornsynth::kFlatNoData);
  ASSERT_NE(no_data, nullptr);
  EXPECT_EQ(no_data->missing, 1);
  EXPECT_EQ(no_data->fill, 0x33);

  EXPECT_EQ(vornscene::flat(g, -1), nullptr);
  EXPECT_EQ(vornscene::flat(g, 1252), nullptr);
  EXPECT_EQ(vornscene::flat(g, vornsynth::kFlatPlain), plain);
}

TEST(VornScenePictures, MaskedColumnsKeepTheirRunsAndPlainOnesCopyEveryByte) {
  Scene scene;
  const vornscene::Guest g = guest_of(scene);
  const vornscene::CachedTexture* masked = vornscene::texture(g, vornsynth::kTextureRuns, true);
  const vornscene::CachedTexture* plain = vornscene::texture(g, vornsynth::kTextureRuns, false);
  ASSERT_NE(masked, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(masked, plain);
  for (const auto* t : {masked, plain}) {
    EXPECT_EQ(t->width, 5);
    EXPECT_EQ(t->height, 24);
    EXPECT_EQ(t->pow2, 0);
    ASSERT_EQ(t->texels.size(), 120u);
  }
  // Column 0 is 0A 04 14 and the run 0x50..0x5F, then 0x60..0x64.
  for (int r = 0; r < 24; ++r) {
    EXPECT_EQ(texel(*masked, 0, r), r >= 4 && r < 20 ? 0x50 + (r - 4) : 0) << r;
    const int stored = r == 0   ? 0x0A
                       : r == 1 ? 0x04
                       : r == 2 ? 0x14
                       : r < 19 ? 0x50 + (r - 3)
                                : 0x60 + (r - 19);
    EXPECT_EQ(texel(*plain, 0, r), stored) << r;
  }
  // Column 1 holds the bytes 0x80 + r with the run headers 00 0A 09 at row 3
  // (rows 3..8 go) and 00 0A C8 at row 12 (rows 12..19 go).
  for (int r = 0; r < 24; ++r) {
    const int stored = r == 3 || r == 12   ? 0
                       : r == 4 || r == 13 ? 0x0A
                       : r == 5            ? 0x09
                       : r == 14           ? 0xC8
                                           : 0x80 + r;
    EXPECT_EQ(texel(*plain, 1, r), stored) << r;
    const bool removed = (r >= 3 && r < 9) || (r >= 12 && r < 20);
    EXPECT_EQ(texel(*masked, 1, r), removed ? 0 : stored) << r;
  }
  // Column 4 holds 0x90 + r with 00 0A 03 at row 2 (an end row not past the
  // header: eight rows go) and 00 0A 18 at row 14 (the column's end).
  for (int r = 0; r < 24; ++r) {
    const int stored = r == 2 || r == 14   ? 0
                       : r == 3 || r == 15 ? 0x0A
                       : r == 4            ? 0x03
                       : r == 16           ? 0x18
                                           : 0x90 + r;
    EXPECT_EQ(texel(*plain, 4, r), stored) << r;
    const bool removed = (r >= 2 && r < 10) || r >= 14;
    EXPECT_EQ(texel(*masked, 4, r), removed ? 0 : stored) << r;
  }
  // An empty column and one whose data lies beyond the ROM stay 0.
  for (int column : {2, 3}) {
    for (int r = 0; r < 24; ++r) {
      EXPECT_EQ(texel(*masked, column, r), 0);
      EXPECT_EQ(texel(*plain, column, r), 0);
    }
  }
}

TEST(VornScenePictures, TexturesRecordTheirShapeOrNoPicture) {
  Scene scene;
  const vornscene::Guest g = guest_of(scene);
  const vornscene::CachedTexture* tall = vornscene::texture(g, vornsynth::kTextureTall, false);
  ASSERT_NE(tall, nullptr);
  EXPECT_EQ(tall->width, 2);
  EXPECT_EQ(tall->height, 96);
  EXPECT_EQ(tall->pow2, 0);
  EXPECT_EQ(texel(*tall, 1, 95), 1 + (95 + 1) % 200);
  const vornscene::CachedTexture* square = vornscene::texture(g, vornsynth::kBurstFirst, false);
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(square->pow2, 1);
  const vornscene::CachedTexture* sprite = vornscene::texture(g, vornsynth::kSpriteFirst, true);
  ASSERT_NE(sprite, nullptr);
  EXPECT_EQ(sprite->origin_x, 16);
  EXPECT_EQ(sprite->sprite_height, 48);

  const vornscene::CachedTexture* none = vornscene::texture(g, vornsynth::kTextureNoTable, false);
  ASSERT_NE(none, nullptr);  // a failed decoding is kept too
  EXPECT_EQ(none->width, 0);
  EXPECT_TRUE(none->texels.empty());
  // No descriptor at all: a height of 0.
  EXPECT_EQ(vornscene::texture(g, 900, true)->width, 0);
  EXPECT_EQ(vornscene::texture(g, 1252, false), nullptr);
  EXPECT_EQ(vornscene::texture(g, -5, true), nullptr);
}

TEST(VornScenePictures, AnimatedPicturesMoveByTheTableAndReportTheirScroll) {
  struct Case {
    int picture, drawn;
    std::int32_t sx, sy;
  };
  const Case cases[] = {
      {vornsynth::kAnimScrollX, vornsynth::kAnimScrollX + 1, vornsynth::kScrollX, 0},
      {vornsynth::kAnimScrollY, vornsynth::kAnimScrollY + 1, 0, vornsynth::kScrollY},
      // Not scrolling itself, though the picture it moves to is.
      {vornsynth::kAnimPlain, vornsynth::kAnimScrollY, 0, 0},
      // Moved past 1,251: unchanged and no scroll.
      {vornsynth::kAnimPast, vornsynth::kAnimPast, 0, 0},
      {vornsynth::kTextureTall, vornsynth::kTextureTall, 0, 0},
      {-1, -1, 0, 0},
      {1252, 1252, 0, 0},
  };
  Scene scene;
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  for (const Case& c : cases) {
    std::int32_t sx = 0, sy = 0;
    EXPECT_EQ(vornscene::animated(frame, c.picture, sx, sy), c.drawn) << c.picture;
    EXPECT_EQ(sx, c.sx) << c.picture;
    EXPECT_EQ(sy, c.sy) << c.picture;
  }
  // With the animation table unreadable the picture stays, and its own +0x0C
  // (0) chooses the vertical scroll.
  frame.animation_table = 0x04000000;
  std::int32_t sx = 0, sy = 0;
  EXPECT_EQ(vornscene::animated(frame, vornsynth::kAnimScrollX, sx, sy), vornsynth::kAnimScrollX);
  EXPECT_EQ(sx, 0);
  EXPECT_EQ(sy, vornsynth::kScrollY);
  // With the descriptors beyond the ROM nothing is animated.
  frame.guest.rom_size = 0x280000;
  EXPECT_EQ(vornscene::animated(frame, vornsynth::kAnimScrollX, sx, sy), vornsynth::kAnimScrollX);
}

TEST(VornScenePictures, ThreadsAskingAtOnceDecodeEachPictureOnce) {
  Scene scene;
  const vornscene::Guest g = guest_of(scene);
  constexpr int kThreads = 32;
  const std::uint64_t before = vornscene::g_decode_count.load();
  std::vector<std::array<const vornscene::CachedTexture*, vornsynth::kBurstCount>> seen(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread walks the pictures from a different one.
      for (int k = 0; k < vornsynth::kBurstCount; ++k) {
        const int index = (k + t) % vornsynth::kBurstCount;
        seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(index)] =
            vornscene::texture(g, vornsynth::kBurstFirst + index, true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(vornscene::g_decode_count.load() - before, static_cast<std::uint64_t>(vornsynth::kBurstCount));
  for (int k = 0; k < vornsynth::kBurstCount; ++k) {
    const vornscene::CachedTexture* first = seen[0][static_cast<std::size_t>(k)];
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, 16);
    EXPECT_EQ(texel(*first, 3, 5), (k + 5 + 3) | 1);
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)], first);
  }
}

}  // namespace
