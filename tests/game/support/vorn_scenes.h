// Named levels of the renderer's tests and tools, built on vorn_synth's
// Image and Level: a room, a window, a masked middle wall, a room without a
// ceiling, a visiting-order pair, a degenerate tree, a long seg list, a room
// with things, and the benchmark grid with masked walls and things. Every
// picture they use is one colour index, so expected colours are exact
// (light byte 255 gives colour-map row 0, which maps every index to
// itself).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "game/support/vorn_synth.h"

namespace vornsynth {

// One-colour pictures of the scenes (part of every Image).
inline constexpr int kSceneWall = 400;        // 64 x 64 texture, index kWallIndex
inline constexpr int kSceneUpper = 401;       // 64 x 64 texture, index kUpperIndex
inline constexpr int kSceneLower = 402;       // 64 x 64 texture, index kLowerIndex
inline constexpr int kSceneFar = 403;         // 64 x 64 texture, index kFarIndex
inline constexpr int kSceneRows64 = 404;      // 2 x 64 texture, row r = 1 + r
inline constexpr int kSceneFence = 405;       // 64 x 32 masked texture, index kFenceIndex
inline constexpr int kSceneColumns = 406;     // 64 x 8 texture, column j = 1 + j
inline constexpr int kSceneFloor = 410;       // flat, index kFloorIndex
inline constexpr int kSceneCeiling = 411;     // flat, index kCeilingIndex
inline constexpr int kSceneFloor2 = 412;      // flat, index kFloor2Index
inline constexpr int kSceneCeiling2 = 413;    // flat, index kCeiling2Index
inline constexpr int kSceneSprite = 420;      // 16 x 32 sprite, index kSpriteIndex
inline constexpr int kSceneSprite2 = 421;     // 16 x 32 sprite, index kSprite2Index
inline constexpr int kSceneSpriteTall = 422;  // 16 x 32 sprite drawn 64 high, index kSpriteTallIndex

inline constexpr std::uint8_t kWallIndex = 0x41;
inline constexpr std::uint8_t kUpperIndex = 0x42;
inline constexpr std::uint8_t kLowerIndex = 0x43;
inline constexpr std::uint8_t kFarIndex = 0x45;
inline constexpr std::uint8_t kFenceIndex = 0x44;
inline constexpr std::uint8_t kFloorIndex = 0x51;
inline constexpr std::uint8_t kCeilingIndex = 0x52;
inline constexpr std::uint8_t kFloor2Index = 0x53;
inline constexpr std::uint8_t kCeiling2Index = 0x54;
inline constexpr std::uint8_t kSpriteIndex = 0x61;
inline constexpr std::uint8_t kSprite2Index = 0x62;
inline constexpr std::uint8_t kSpriteTallIndex = 0x63;

// The sprite remaps every Image carries: IWRAM remap table k (at
// 0x03002A40 + 256 (k - 1)) sends colour index i to i + kRemapAdd[k - 1],
// and OAM byte 0x264 + i holds i + kOamRemapAdd.
inline constexpr std::uint8_t kRemapAdd[3] = {0x20, 0x30, 0x40};
inline constexpr std::uint8_t kOamRemapAdd = 0x10;

// Adds the scene pictures and remap tables to an Image (its constructor
// calls this).
void add_scene_pictures(Image& image);

// The room: 1024 x 1024 map units, one sector (floor 0, ceiling 128, floor
// and ceiling flats kSceneFloor and kSceneCeiling), four one-sided walls of
// kSceneWall, the camera at its centre (41 units up) facing +y.
Level room_scene();
// The room cut in two at y = 512 by a two-sided seg with upper and lower
// pictures; the back half has a raised floor (32), a lowered ceiling (96)
// and its own flats, and its far wall is kSceneFar. The camera stands at
// (512, 256) facing the window. Returns the seg index of the window in
// `window_seg` and its side in `window_side` when asked.
Level window_scene(int* window_seg = nullptr, int* window_side = nullptr, int* back_sector = nullptr);
// The window scene with both halves at the room's heights and a masked
// middle picture (kSceneFence) on the window.
Level masked_scene();
// The room with ceiling picture 0xFFFE.
Level no_ceiling_scene();
// Two subsectors, each a wall across the whole view (child A's at y = 600 in
// kSceneWall, child B's at y = 800 in kSceneFar), under one node whose
// partition line x = 512 runs through the camera.
Level order_scene();
// A chain of `depth` nodes whose last one holds the room's subsector.
Level deep_scene(int depth = 66);
// One subsector of 600 segs: 511 behind the camera, then a wall over the
// left half of the view (the 512th) and one over the right half (the 513th).
Level many_segs_scene();
// The room with things: kSceneSprite in front of the far wall, kSceneSprite2
// behind it, kSceneSpriteTall beside the camera's view centre.
Level things_scene();
// The benchmark grid with masked middle pictures on some of its windows.
Level full_scene();

struct NamedScene {
  const char* name;
  Level (*build)();
};
const std::vector<NamedScene>& named_scenes();
// Null when no scene has that name.
const NamedScene* find_scene(std::string_view name);

}  // namespace vornsynth
