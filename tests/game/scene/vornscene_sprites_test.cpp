// Things collected as sprites, their light rows and colour remaps, and the
// far-to-near pass that draws sprites and masked middle walls with a depth
// test.
#include <gtest/gtest.h>

#include "game/scene/scene_internal.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "scene_fixture.h"

namespace {

using vornscene_test::colour;
using vornscene_test::options;
using vornscene_test::Scene;
using vornscene_test::shoot;
using vornscene_test::Shot;

// The room with only these things, linked in this order from the room's
// subsector.
vornsynth::Level room_with(std::vector<vornsynth::Thing> things) {
  vornsynth::Level level = vornsynth::room_scene();
  // Each thing links to the one after it and -1 ends the list: three things get 1, 2 and -1. The
  // vector is the function's own copy, so the caller's things keep their links.
  for (std::size_t i = 0; i < things.size(); ++i)
    things[i].next = static_cast<std::int16_t>(i + 1 < things.size() ? i + 1 : -1);
  level.things = std::move(things);
  // With no things the subsector must hold -1, or it would name a record that is not there.
  level.subsectors[0].first_thing = level.things.empty() ? -1 : 0;
  return level;
}

// Positions are 24.8 fixed point, so 800 is stored as 204800. Fields not set here keep the
// builder's defaults, with which a thing is visible.
vornsynth::Thing thing_at(int x, int y, int picture = vornsynth::kSceneSprite) {
  vornsynth::Thing t;
  t.picture = static_cast<std::int16_t>(picture);
  t.x = x << 8;
  t.y = y << 8;
  return t;
}

// The sprites one band collects from the room's subsector (no frame drawn).
std::vector<vornscene::SpriteDraw> collect(const Scene& scene, int subsector = 0) {
  // The frame must be prepared before a band is built on it, and it only borrows the two buffers,
  // so they stay alive beside the band. Calling subsector directly leaves the tree walk out: what
  // comes back is what this one subsector collected, in list order.
  vornscene::Frame frame;
  EXPECT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  std::vector<std::uint32_t> color(64 * 48);
  std::vector<float> depth(64 * 48, vornscene::kFarDepth);
  frame.color = color.data();
  frame.depth = depth.data();
  vornscene::Band band(frame, 0, 64);
  band.subsector(subsector);
  return band.sprites;
}

TEST(VornSceneSprites, SpriteBehindAWallIsHiddenAndInFrontIsDrawn) {
  // The run without the wall proves that the second sprite is in view at all, so its absence in
  // the first run is the wall's doing.
  for (bool wall : {true, false}) {
    vornsynth::Level level = vornsynth::things_scene();
    if (!wall) level.segs[0].side = -1;  // the far wall is skipped
    Scene scene(level);
    const Shot shot = shoot(scene, 160, 120);
    ASSERT_TRUE(shot.ok);
    EXPECT_GT(shot.count(colour(scene.image, vornsynth::kSpriteIndex)), 20) << wall;
    EXPECT_EQ(shot.count(colour(scene.image, vornsynth::kSprite2Index)) > 0, !wall) << wall;
  }
}

TEST(VornSceneSprites, SpritesAtOneDepthDrawInCollectionOrder) {
  // Both things share one position, so depth cannot decide between them. Swapping the pictures
  // shows that the order in the list does, not the picture number: the later one covers the
  // earlier completely.
  for (bool swapped : {false, true}) {
    const int first = swapped ? vornsynth::kSceneSprite2 : vornsynth::kSceneSprite;
    const int second = swapped ? vornsynth::kSceneSprite : vornsynth::kSceneSprite2;
    Scene scene(room_with({thing_at(512, 800, first), thing_at(512, 800, second)}));
    const Shot shot = shoot(scene, 160, 120);
    ASSERT_TRUE(shot.ok);
    const auto index = [&](int picture) {
      return picture == vornsynth::kSceneSprite ? vornsynth::kSpriteIndex : vornsynth::kSprite2Index;
    };
    EXPECT_GT(shot.count(colour(scene.image, index(second))), 20) << swapped;
    EXPECT_EQ(shot.count(colour(scene.image, index(first))), 0) << swapped;
  }
}

TEST(VornSceneSprites, MaskedWallAtASpritesDepthDrawsFirst) {
  // The fence's seg lies 256 units ahead at both ends, so its mean depth is
  // the depth of a thing on it; the thing's base is at 96, across the
  // fence's rows (96..128).
  const auto sprite_pixels = [](bool fence, int y) {
    vornsynth::Level level = vornsynth::masked_scene();
    // Without its middle texture the fence is gone, while the rest of the scene stays as it was.
    if (!fence) level.sides[0].middle = -1;
    vornsynth::Thing t = thing_at(512, y);
    t.z = 96 << 8;
    level.things = {t};
    level.subsectors[0].first_thing = 0;
    Scene scene(level);
    const Shot shot = shoot(scene, 160, 120);
    EXPECT_TRUE(shot.ok);
    return std::pair{shot.count(colour(scene.image, vornsynth::kSpriteIndex)),
                     shot.count(colour(scene.image, vornsynth::kFenceIndex))};
  };
  const auto [alone, no_fence] = sprite_pixels(false, 512);
  // Guards the comparison below, which would also hold if no sprite were drawn in either run.
  ASSERT_GT(alone, 20);
  EXPECT_EQ(no_fence, 0);
  const auto [at_fence, fence_left] = sprite_pixels(true, 512);
  EXPECT_EQ(at_fence, alone);  // the fence came first and the sprite covers it
  EXPECT_GT(fence_left, 0);
  // At y = 520 the thing is 8 units behind the fence, 264 units ahead instead of 256.
  const auto [behind, fence_over] = sprite_pixels(true, 520);
  EXPECT_LT(behind, alone);  // farther than the fence: drawn first, partly covered
  EXPECT_GT(fence_over, 0);
}

TEST(VornSceneSprites, CollectionTakesVisibleThingsBeyondTheNearPlaneAndAtMostSixtyFour) {
  struct Case {
    const char* name;
    std::vector<vornsynth::Thing> things;
    std::size_t collected;
  };
  // One more than a band takes; the last is dropped without an error.
  std::vector<vornsynth::Thing> many(65, thing_at(512, 800));
  vornsynth::Thing hidden = thing_at(512, 800);
  hidden.flags = 0x00;
  vornsynth::Thing no_picture = thing_at(512, 800, -1);
  vornsynth::Thing empty_picture = thing_at(512, 800, vornsynth::kTextureNoTable);
  vornsynth::Thing past_last = thing_at(512, 800, 1300);
  // The camera stands at y = 512, so 514 is exactly 2.0 ahead. The near test is strict, and a
  // thing on the plane is left out.
  vornsynth::Thing at_near = thing_at(512, 514);  // depth exactly 2.0
  vornsynth::Thing beyond_near = at_near;
  // One step of the 24.8 value is the smallest distance past the plane that a thing can have.
  beyond_near.y += 1;  // 2 + 1/256
  const Case cases[] = {
      {"65 things", many, 64},
      {"not visible", {hidden}, 0},
      {"negative picture", {no_picture}, 0},
      {"picture of width 0", {empty_picture}, 0},
      {"picture past the last", {past_last}, 0},
      {"depth exactly 2.0", {at_near}, 0},
      {"just beyond 2.0", {beyond_near}, 1},
      {"behind the camera", {thing_at(512, 100)}, 0},
  };
  for (const Case& c : cases) {
    Scene scene(room_with(c.things));
    EXPECT_EQ(collect(scene).size(), c.collected) << c.name;
  }
  // With the option off nothing is collected.
  Scene scene(room_with(many));
  vornscene::Options o = options(64, 48);
  o.sprites = 0;
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), o, frame));
  // The check is on the switch that prepare_frame sets from the option; no band is run here.
  EXPECT_FALSE(frame.sprites);
}

TEST(VornSceneSprites, ThingIndicesCountFourByteUnits) {
  // Records 0 and 1 lie 36 bytes apart, indices 0 and 9; every field
  // differs.
  vornsynth::Thing a = thing_at(400, 800, vornsynth::kSceneSprite);
  vornsynth::Thing b = thing_at(640, 700, vornsynth::kSceneSprite2);
  // Bit 0x20 keeps the thing visible and 0x80 asks for light row 33, which the light check below
  // expects.
  b.flags = 0x20 | 0x80;
  b.scale = 127;
  b.more_flags = 0x20;
  b.z = 16 << 8;
  Scene scene(room_with({a, b}));
  EXPECT_EQ(scene.image.get32(scene.at.subsectors + 8) & 0xFFFF, 0u);
  // The builder turns the link to the second thing into 36 / 4 = 9. The 16-bit link is the low
  // half of the word at offset 8, hence the mask.
  EXPECT_EQ(scene.image.get32(scene.at.things + 8) & 0xFFFF, 9u);
  const auto sprites = collect(scene);
  ASSERT_EQ(sprites.size(), 2u);
  // With the camera at (512, 512), a thing at (400, 800) has side 400 - 512 = -112 and depth 800 -
  // 512 = 288.
  EXPECT_EQ(sprites[0].side, -112.0f);
  EXPECT_EQ(sprites[0].depth, 288.0f);
  EXPECT_EQ(sprites[0].scale, 1.0f);
  EXPECT_EQ(sprites[1].side, 128.0f);
  EXPECT_EQ(sprites[1].depth, 188.0f);
  EXPECT_EQ(sprites[1].z, 16.0f);
  // A stored scale of 127 gives (127 + 1) / 256 = 0.5, as the default of the first thing gives
  // 1.0.
  EXPECT_EQ(sprites[1].scale, 0.5f);
  EXPECT_EQ(sprites[1].light, 33);
  // The remap number sits in bits 4 and 5 of more_flags: 0x20 >> 4 = 2. It counts from 1, so its
  // colours are found under kRemapAdd[1] below.
  EXPECT_EQ(sprites[1].remap, 2);
  const Shot shot = shoot(scene, 160, 120);
  ASSERT_TRUE(shot.ok);
  // Each appears on its own side of the view centre, in its own picture.
  EXPECT_GT(shot.count_in_column(40, colour(scene.image, vornsynth::kSpriteIndex)), 0);
  // Both changes add up in the pixel: the remap's offset first, then 33 for the light row.
  EXPECT_GT(
      shot.count_in_column(145, colour(scene.image, static_cast<std::uint8_t>(vornsynth::kSprite2Index +
                                                                              vornsynth::kRemapAdd[1] + 33))),
      0);

  // A thing at an index that is no multiple of 9 is read 4 bytes per index.
  vornsynth::Level level = room_with({a, a, a});
  // With the flags cleared, a reader that rounded index 5 down to a whole record would find an
  // invisible thing and collect nothing.
  level.things[0].flags = level.things[1].flags = level.things[2].flags = 0;
  Scene raw(level);
  // Index 5 starts 20 bytes in, across the end of the first record and the start of the second.
  // Counting whole records instead would give 5 * 36 = 180, past the 108 bytes of all three.
  const std::uint32_t record = raw.at.things + 4 * 5;
  raw.image.put8(record + 0x00, 0x20);
  raw.image.put8(record + 0x01, 255);
  raw.image.put16(record + 0x02, vornsynth::kSceneSprite);
  // 0xFFFF is -1 as a signed link and ends the list after this thing.
  raw.image.put16(record + 0x08, 0xFFFF);
  raw.image.put32(record + 0x10, 0);
  raw.image.put32(record + 0x14, 500 << 8);
  raw.image.put32(record + 0x18, 0);
  raw.image.put32(record + 0x1C, 900 << 8);
  raw.image.put16(raw.at.subsectors + 0x08, 5);
  const auto one = collect(raw);
  ASSERT_EQ(one.size(), 1u);
  // The values prove the record was read from byte 20: 900 - 512 = 388 ahead and 500 - 512 = -12
  // to the side.
  EXPECT_EQ(one[0].depth, 388.0f);
  EXPECT_EQ(one[0].side, -12.0f);
}

TEST(VornSceneSprites, LightRowsFollowTheThingFlagsInTheirOrder) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::int32_t more;
    std::uint32_t tick;
    std::uint8_t sector_light;
    std::int16_t sector;
    std::int32_t row;
  };
  // Several cases set two bits at once to fix the order: bit 7 beats both bit 6 and more-flags bit
  // 2, and full bright beats pulsing. Full bright replaces the sector's row 6 with 0 but leaves
  // row 34 alone. The pulse takes the place of the sector's row; it stands at 15 for ticks 0x0F00
  // and 0x1000 and is back at 0 by 0x1F00. An invalid sector gives row 0, and the thing is still
  // collected.
  const Case cases[] = {
      {"the sector's row", 0x20, 0, 0, 200, 0, 6},
      {"full bright", 0x60, 0, 0, 200, 0, 0},
      {"full bright leaves rows above 33", 0x60, 0, 0, 14, 0, 34},
      {"bits 6 and 7: row 33", 0xE0, 0, 0, 200, 0, 33},
      {"more-flags bit 2", 0x20, 0x4, 0, 200, 0, 0},
      {"bit 7 wins over more-flags bit 2", 0xA0, 0x4, 0, 200, 0, 33},
      {"pulsing at 0x0F00", 0x20, 0x10000, 0x0F00, 200, 0, 15},
      {"pulsing at 0x1F00", 0x20, 0x10000, 0x1F00, 200, 0, 0},
      {"pulsing at 0x1000", 0x20, 0x10000, 0x1000, 200, 0, 15},
      {"pulsing and full bright", 0x60, 0x10000, 0x0F00, 200, 0, 0},
      {"invalid sector", 0x20, 0, 0, 200, 9, 0},
  };
  for (const Case& c : cases) {
    vornsynth::Thing t = thing_at(512, 800);
    t.flags = c.flags;
    t.more_flags = c.more;
    vornsynth::Level level = room_with({t});
    // The level has to be complete before Scene is built from it.
    level.tick = c.tick;
    level.sectors[0].light = c.sector_light;
    level.subsectors[0].sector = c.sector;
    Scene scene(level);
    const auto sprites = collect(scene);
    ASSERT_EQ(sprites.size(), 1u) << c.name;
    EXPECT_EQ(sprites[0].light, c.row) << c.name;
  }
}

TEST(VornSceneSprites, RemapsChooseTheSpritesColours) {
  using vornsynth::kSpriteIndex;
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::int32_t more;
    bool oam;
    int index;  // expected colour index of the sprite's texels
  };
  // The room's own light gives row 0, so each 33 comes from flag bit 7. An IWRAM remap adds its
  // offset and the light's; the OAM remap replaces both, so 0xA0 with 0x2 shows no 33. With both
  // remaps set, as in 0x12, the OAM one counts.
  const Case cases[] = {
      {"light row 0", 0x20, 0, true, kSpriteIndex},
      {"light row 33", 0xA0, 0, true, kSpriteIndex + 33},
      {"OAM remap ignores the light", 0xA0, 0x2, true, kSpriteIndex + vornsynth::kOamRemapAdd},
      {"OAM remap at row 0", 0x20, 0x2, true, kSpriteIndex + vornsynth::kOamRemapAdd},
      {"OAM remap without OAM takes the light row", 0xA0, 0x2, false, kSpriteIndex + 33},
      {"IWRAM remap 1", 0x20, 0x10, true, kSpriteIndex + vornsynth::kRemapAdd[0]},
      {"IWRAM remap 3 through light row 33", 0xA0, 0x30, true, kSpriteIndex + vornsynth::kRemapAdd[2] + 33},
      {"OAM remap wins over an IWRAM remap", 0x20, 0x12, true, kSpriteIndex + vornsynth::kOamRemapAdd},
  };
  for (const Case& c : cases) {
    vornsynth::Thing t = thing_at(512, 800);
    t.flags = c.flags;
    t.more_flags = c.more;
    Scene scene(room_with({t}));
    vornscene::Memory memory = scene.memory();
    // Only this copy of the memory description loses its OAM; the frame still renders, and the
    // remap falls back to the light row.
    if (!c.oam) memory.oam = nullptr;
    const Shot shot = shoot(memory, options(160, 120));
    ASSERT_TRUE(shot.ok) << c.name;
    EXPECT_GT(shot.count(colour(scene.image, static_cast<std::uint8_t>(c.index))), 20) << c.name;
  }
}

TEST(VornSceneSprites, SpriteHeightStretchesTheRows) {
  const auto extent = [](int picture) {
    Scene scene(room_with({thing_at(512, 700, picture)}));
    const Shot shot = shoot(scene, 160, 120);
    EXPECT_TRUE(shot.ok);
    const std::uint32_t c =
        colour(scene.image,
               picture == vornsynth::kSceneSprite ? vornsynth::kSpriteIndex : vornsynth::kSpriteTallIndex);
    int columns = 0;
    // Counts the columns that show the sprite at all, which is its width on screen.
    for (int x = 0; x < 160; ++x) columns += shot.count_in_column(x, c) > 0 ? 1 : 0;
    return std::pair{shot.count_in_column(80, c), columns};
  };
  const auto [rows, columns] = extent(vornsynth::kSceneSprite);
  const auto [tall_rows, tall_columns] = extent(vornsynth::kSceneSpriteTall);
  ASSERT_GT(rows, 5);
  // Twice the rows at the same distance, give or take one row for rounding at the edges; the equal
  // column count shows that only the height is stretched.
  EXPECT_NEAR(tall_rows, 2 * rows, 1);
  EXPECT_EQ(tall_columns, columns);
}

TEST(VornSceneSprites, MaskedWallDoesNotRepeatVertically) {
  Scene scene(vornsynth::masked_scene());
  const Shot shot = shoot(scene, 160, 120);
  ASSERT_TRUE(shot.ok);
  const std::uint32_t fence = colour(scene.image, vornsynth::kFenceIndex);
  // One run from the opening's top: 32 of its 128 units, a quarter of its
  // rows, and nothing below.
  const std::vector<std::uint32_t> column = shot.column(80);
  const auto first = std::find(column.begin(), column.end(), fence);
  ASSERT_NE(first, column.end());
  const auto end = std::find_if(first, column.end(), [&](std::uint32_t c) { return c != fence; });
  // A texture that repeated would show a second run of fence pixels below the gap.
  EXPECT_EQ(std::find(end, column.end(), fence), column.end());
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(160, 120), frame));
  const float opening = 128.0f * frame.focal / 256.0f;
  // The fence is 256 units away, so 128 units of opening cover 128 * focal / 256 rows and the
  // fence's 32 units a quarter of that. The margin of 1.5 allows for rounding at both ends of the
  // run.
  EXPECT_NEAR(static_cast<float>(end - first), opening / 4.0f, 1.5f);
}

}  // namespace
