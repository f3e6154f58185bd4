// Sector light rows and the light tables.
#include <gtest/gtest.h>

#include "game/scene/scene_internal.h"
#include "game/support/vorn_synth.h"
#include "scene_fixture.h"

namespace {

using vornscene_test::options;
using vornscene_test::Scene;

constexpr std::uint32_t kRecord = 0x02030000;

struct LightCase {
  std::uint8_t b0, b1;
  std::uint16_t flags;
  std::uint32_t tick;
  std::int32_t index;
  std::int32_t row;
};

std::int32_t light_of(vornsynth::Image& image, const LightCase& c, std::uint64_t rom_size) {
  image.put8(kRecord + 0x00, c.b0);
  image.put8(kRecord + 0x01, c.b1);
  image.put16(kRecord + 0x18, c.flags);
  vornscene::Guest g{image.ewram.data(), image.iwram.data(), image.rom.data(), rom_size, nullptr, nullptr};
  return vornscene::sector_light(g, kRecord, c.index, c.tick);
}

TEST(VornSceneLight, SectorLightRowsFollowTheLightRules) {
  // The synthetic ROM holds 20 + b at 0x08035F94 + 4 b and flicker byte k
  // non-zero unless k % 3 == 0.
  const LightCase cases[] = {
      // Steady lights: 255 is row 0, 0..7 row 31; bytes 1..14 but 7 and 8
      // take the ROM row.
      {200, 0, 0, 0, 0, 6},
      {255, 0, 0, 0, 0, 0},
      {7, 0, 0, 0, 0, 31},
      {8, 0, 0, 0, 0, 30},
      {0, 0, 0, 0, 0, 31},
      {15, 0, 0, 0, 0, 30},
      {3, 0, 0, 0, 0, 23},
      {1, 0, 0, 0, 0, 21},
      {14, 0, 0, 0, 0, 34},
      // Slow strobe (flags 0x0001): the first level while (phase & 0x3FFF)
      // is below 0x1E00; sector 0's phase is the tick.
      {255, 0, 0x0001, 0x1DFF, 0, 0},
      {255, 0, 0x0001, 0x1E00, 0, 31},
      {255, 0, 0x0001, 0x3FFF, 0, 31},
      {255, 0, 0x0001, 0x4000, 0, 0},
      // Sector 1's phase is offset by (1 << 11) ^ (1 << 4) = 0x810 ...
      {255, 0, 0x0001, 0x15EF, 1, 0},
      {255, 0, 0x0001, 0x15F0, 1, 31},
      // ... unless flag bit 1 makes every sector share the tick.
      {255, 0, 0x0003, 0x15F0, 1, 0},
      {255, 0, 0x0003, 0x1E00, 1, 31},
      // Fast strobe: the first level while (phase & 0x1FFF) <= 0xEFF.
      {255, 0, 0x0005, 0x0EFF, 0, 0},
      {255, 0, 0x0005, 0x0F00, 0, 31},
      {255, 0, 0x0005, 0x2000, 0, 0},
      // Glow between 40 and 200: a triangle of period 0x8000.
      {200, 40, 0x0009, 0x0000, 0, 26},
      {200, 40, 0x0009, 0x2000, 0, 16},
      {200, 40, 0x0009, 0x4000, 0, 6},
      {200, 40, 0x0009, 0x6000, 0, 16},
      {40, 200, 0x0009, 0x1000, 0, 11},
      // The shift is arithmetic: (-8 * 1) >> 14 is -1, so v = 7, row 31.
      {0, 8, 0x0009, 0x0001, 0, 31},
      // Glow wins over the other effect bits.
      {200, 40, 0x001D, 0x4000, 0, 6},
      // Flicker: k = ((tick >> 10) + (index << 4)) & 31 picks a ROM byte.
      {255, 0, 0x0011, 0x0000, 0, 31},  // k 0: byte 0
      {255, 0, 0x0011, 0x0400, 0, 0},   // k 1
      {255, 0, 0x0011, 0x0000, 1, 0},   // k 16
      {255, 0, 0x0011, 0x0800, 1, 31},  // k 18: byte 0
      {255, 0, 0x0011, 0xFC00, 1, 31},  // k (63 + 16) & 31 = 15: byte 0
  };
  vornsynth::Image image;
  for (const LightCase& c : cases) {
    EXPECT_EQ(light_of(image, c, image.rom.size()), c.row)
        << int(c.b0) << "/" << int(c.b1) << " flags " << c.flags << " tick " << c.tick << " sector "
        << c.index;
  }
}

TEST(VornSceneLight, RomTablesBeyondTheRomSizeReadAsZero) {
  vornsynth::Image image;
  // Light byte 3's row lies at 0x35FA0..0x35FA4.
  EXPECT_EQ(light_of(image, {3, 0, 0, 0, 0, 0}, 0x35FA4), 23);
  EXPECT_EQ(light_of(image, {3, 0, 0, 0, 0, 0}, 0x35FA3), 0);
  // A flicker byte beyond the ROM gives the second level (k 1 is non-zero).
  EXPECT_EQ(light_of(image, {255, 0, 0x0011, 0x0400, 0, 0}, 0x35F76), 0);
  EXPECT_EQ(light_of(image, {255, 0, 0x0011, 0x0400, 0, 0}, 0x35F75), 31);
}

TEST(VornSceneLight, FrameGivesEachSectorItsOwnPhase) {
  vornsynth::Level level;
  level.sectors.resize(2);
  for (auto& s : level.sectors) {
    s.light = 255;
    s.light2 = 0;
    s.light_flags = 0x0001;
  }
  level.tick = 0x15F0;  // sector 0: phase 0x15F0; sector 1: 0x1E00
  Scene scene(level);
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  EXPECT_EQ(frame.sector_info[0].light, 0);
  EXPECT_EQ(frame.sector_info[1].light, 31);
}

TEST(VornSceneLight, LightTablesMapTheColourMapThroughThePalette) {
  Scene scene;
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  // The synthetic colour map's row k maps index j to (j + k) & 0xFF.
  for (int k : {0, 1, 31, 45}) {
    for (int j : {0, 7, 200, 255})
      EXPECT_EQ(frame.light_tables[k][j], frame.palette[(j + k) & 0xFF]) << k << "," << j;
  }
}

TEST(VornSceneLight, UnreadableColourMapRowsBecomeThePalette) {
  Scene scene;
  // In IWRAM the first row would run past 0x03008000: no row is readable.
  scene.image.put32(0x03002E6C, 0x03007F80);
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  for (int k = 0; k < vornscene::kLightRowCount; ++k)
    ASSERT_EQ(std::memcmp(frame.light_tables[k], frame.palette, sizeof frame.palette), 0) << k;

  // At 0x0203F000 rows 0..15 end inside EWRAM and rows 16..45 do not.
  for (std::uint32_t k = 0; k < 16; ++k)
    for (std::uint32_t j = 0; j < 256; ++j)
      scene.image.put8(0x0203F000 + 256 * k + j, static_cast<std::uint8_t>(255 - j));
  scene.image.put32(0x03002E6C, 0x0203F000);
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  EXPECT_EQ(frame.light_tables[15][0], frame.palette[255]);
  EXPECT_EQ(frame.light_tables[15][255], frame.palette[0]);
  EXPECT_EQ(std::memcmp(frame.light_tables[16], frame.palette, sizeof frame.palette), 0);
  EXPECT_EQ(std::memcmp(frame.light_tables[45], frame.palette, sizeof frame.palette), 0);
}

}  // namespace
