// The first-person-view cartridge as a player runs it: 600 headless frames
// through its translated program and again with the reference interpreter
// forced write the same picture, and that picture is a first-person view:
// a ceiling at the top, a floor at the bottom and walls across the horizon.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "korvane_runner.h"
#include "png_reader.h"

namespace korvane::test {
namespace {

using Colour = std::array<uint8_t, 3>;

// The console widens a 5-bit channel to 8 bits as (v << 3) | (v >> 2).
Colour widened(unsigned r, unsigned g, unsigned b) {
  auto w = [](unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); };
  return {w(r), w(g), w(b)};
}

// The cartridge's row shades: the ceiling darkens towards the horizon, the
// floor brightens towards the bottom, one shade every four rows.
Colour ceiling_shade(unsigned y) {
  const unsigned s = y >> 2;
  return widened(4 + (19 - s) / 2, 6 + (19 - s) / 2, 12 + (19 - s) / 2);
}
Colour floor_shade(unsigned y) {
  const unsigned s = (y - 80) >> 2;
  return widened(6 + s / 2, 4 + s / 3, 2 + s / 4);
}

Colour pixel(const Picture& picture, uint32_t x, uint32_t y) {
  const uint8_t* p = picture.at(x, y);
  return {p[0], p[1], p[2]};
}

TEST(RaycastView, SixHundredFramesShowWallsFloorAndCeilingAlikeInBothEngines) {
  KorvaneRunner runner;
  auto run = [&](const std::string& tag, std::vector<std::pair<std::string, std::string>> env) {
    const fs::path picture = runner / (tag + ".png");
    const ProcessResult result = runner.run(
        {fixture("raycast.toml").string(), "--no-window", "--frames", "600", "--dump-png", picture.string()},
        env);
    EXPECT_EQ(result.code, 0) << result.err;
    return picture;
  };
  const fs::path translated = run("translated", {});
  const fs::path interpreted = run("interpreted", {{"KORVANE_FORCE_INTERP", "1"}});
  const std::vector<uint8_t> bytes = read_bytes(translated);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(bytes == read_bytes(interpreted)) << "the two engines drew different pictures";

  const Picture picture = read_png(translated.string());
  ASSERT_TRUE(picture.ok());
  ASSERT_EQ(picture.width, 240u);
  ASSERT_EQ(picture.height, 160u);
  // Rows clear of the HUD: the top and bottom rows show ceiling and floor
  // wherever no wall reaches them, and the horizon is wall in every column
  // but the cross-hair's.
  uint32_t ceiling = 0, floor = 0;
  std::set<Colour> wall_colours;
  for (uint32_t x = 0; x < 240; ++x) {
    ceiling += pixel(picture, x, 0) == ceiling_shade(0);
    floor += pixel(picture, x, 159) == floor_shade(159);
    if (x >= 116 && x < 124) continue;
    const Colour horizon = pixel(picture, x, 80);
    EXPECT_NE(horizon, floor_shade(80)) << "no wall at column " << x;
    EXPECT_NE(horizon, ceiling_shade(79)) << "no wall at column " << x;
    wall_colours.insert(horizon);
  }
  EXPECT_GE(ceiling, 60u) << "too little ceiling in the top row";
  EXPECT_GE(floor, 60u) << "too little floor in the bottom row";
  // Textured walls, not one flat colour.
  EXPECT_GE(wall_colours.size(), 4u);
}

}  // namespace
}  // namespace korvane::test
