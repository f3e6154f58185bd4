// The named scenes of vorn_scenes.h.
#include "game/support/vorn_scenes.h"

namespace vornsynth {

namespace {

// Builds small Level values by code and the one-colour pictures they name. Most scenes start from
// base_level, append walls through add_seg and then adjust sectors, nodes, things or the camera;
// the grid scene starts from benchmark_level instead. Records refer to each other by index, so
// they have to be appended in the order in which those indices are taken. The level builders touch
// no guest memory; add_scene_pictures is the one function here that writes into an Image. Callers
// take a scene directly or look it up by name through named_scenes and find_scene.
constexpr std::uint16_t kOneSided = 0x0001;
constexpr std::uint16_t kTwoSided = 0x2001;

// The outer vector holds columns, the order add_texture expects: one_colour(64, 32, i) is 64
// columns of 32 texels.
std::vector<std::vector<std::uint8_t>> one_colour(int width, int height, std::uint8_t index) {
  return std::vector<std::vector<std::uint8_t>>(
      static_cast<std::size_t>(width), std::vector<std::uint8_t>(static_cast<std::size_t>(height), index));
}

// Corners are not shared: two walls that meet each append their own copy of the point.
std::uint16_t vertex(Level& level, int x, int y) {
  level.vertices.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)});
  return static_cast<std::uint16_t>(level.vertices.size() - 1);
}

// Appends a seg from (xa, ya) to (xb, yb) at the end of subsector `sub`'s
// list, with its own side and line; returns the seg's index.
int add_seg(Level& level, int sub, int xa, int ya, int xb, int yb, const Side& side,
            std::uint16_t flags = kOneSided) {
  Seg seg;
  seg.v1 = vertex(level, xa, ya);
  seg.v2 = vertex(level, xb, yb);
  // Side and line indices are read before the push, so they equal the places the new records are
  // about to take.
  seg.side = static_cast<std::int16_t>(level.sides.size());
  seg.flags = flags;
  Side s = side;
  // Replaces any line number the caller's side carried, so one Side value can serve several walls.
  s.line = static_cast<std::int16_t>(level.lines.size());
  level.sides.push_back(s);
  Line line;
  line.side0 = seg.side;
  level.lines.push_back(line);
  const int index = static_cast<int>(level.segs.size());
  level.segs.push_back(seg);
  Subsector& s_ = level.subsectors[static_cast<std::size_t>(sub)];
  if (s_.first_seg < 0) {
    s_.first_seg = static_cast<std::int16_t>(index);
  } else {
    int last = s_.first_seg;
    // A negative `next` ends the list, so this relies on a new Seg starting with one. The walk
    // starts at the head each time, which makes adding n segs quadratic.
    while (level.segs[static_cast<std::size_t>(last)].next >= 0)
      last = level.segs[static_cast<std::size_t>(last)].next;
    level.segs[static_cast<std::size_t>(last)].next = static_cast<std::int16_t>(index);
  }
  return index;
}

Side wall_side(int sector, int middle) {
  Side s;
  s.sector = static_cast<std::int16_t>(sector);
  s.middle = static_cast<std::int16_t>(middle);
  return s;
}

Sector room_sector() {
  Sector s;
  s.floor_picture = kSceneFloor;
  s.ceiling_picture = kSceneCeiling;
  return s;
}

// A level with `subsectors` empty subsectors, one sector and one node whose
// children are subsectors 0 (A) and 1 (B) across the partition x = 0 (the
// camera, right of it, sees A first).
Level base_level(int subsectors) {
  // Camera positions carry 8 fraction bits (512 << 8 is 512 map units), while vertices and node
  // coordinates are whole units.
  Level level;
  level.sectors = {room_sector()};
  level.subsectors.assign(static_cast<std::size_t>(subsectors), Subsector{});
  Node node;
  node.x = 0;
  node.y = 0;
  node.nx = 1;
  node.ny = 0;
  node.child_subsector[0] = 0;
  node.child_subsector[1] = 1;
  level.nodes = {node};
  level.root = 0;
  level.camera_x = 512 << 8;
  level.camera_y = 512 << 8;
  level.camera_angle = 0;
  return level;
}

// The walls run clockwise with y up, which keeps the room on the right of each seg.
void add_room_walls(Level& level, int sub, int sector) {
  add_seg(level, sub, 0, 1024, 1024, 1024, wall_side(sector, kSceneWall));
  add_seg(level, sub, 1024, 1024, 1024, 0, wall_side(sector, kSceneWall));
  add_seg(level, sub, 1024, 0, 0, 0, wall_side(sector, kSceneWall));
  add_seg(level, sub, 0, 0, 0, 1024, wall_side(sector, kSceneWall));
}

}  // namespace

void add_scene_pictures(Image& image) {
  image.add_texture(kSceneWall, 64, one_colour(64, 64, kWallIndex));
  image.add_texture(kSceneUpper, 64, one_colour(64, 64, kUpperIndex));
  image.add_texture(kSceneLower, 64, one_colour(64, 64, kLowerIndex));
  image.add_texture(kSceneFar, 64, one_colour(64, 64, kFarIndex));
  // Two equal columns whose texels run from 1 at row 0 to 64 at row 63, so a drawn colour tells
  // the row it came from.
  std::vector<std::vector<std::uint8_t>> rows(2, std::vector<std::uint8_t>(64));
  for (auto& column : rows)
    for (int r = 0; r < 64; ++r) column[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(1 + r);
  image.add_texture(kSceneRows64, 64, rows);
  image.add_texture(kSceneFence, 32, one_colour(64, 32, kFenceIndex));
  std::vector<std::vector<std::uint8_t>> columns;
  for (int j = 0; j < 64; ++j) columns.emplace_back(8, static_cast<std::uint8_t>(1 + j));
  image.add_texture(kSceneColumns, 8, columns);
  image.add_flat(kSceneFloor, std::vector<std::uint8_t>(1024, kFloorIndex), 0x01);
  image.add_flat(kSceneCeiling, std::vector<std::uint8_t>(1024, kCeilingIndex), 0x02);
  image.add_flat(kSceneFloor2, std::vector<std::uint8_t>(1024, kFloor2Index), 0x03);
  image.add_flat(kSceneCeiling2, std::vector<std::uint8_t>(1024, kCeiling2Index), 0x04);
  // The last three arguments are flags, origin_x and sprite_height; origin 8 is half of the 16
  // columns.
  image.add_texture(kSceneSprite, 32, one_colour(16, 32, kSpriteIndex), 0, 8, 0);
  image.add_texture(kSceneSprite2, 32, one_colour(16, 32, kSprite2Index), 0, 8, 0);
  image.add_texture(kSceneSpriteTall, 32, one_colour(16, 32, kSpriteTallIndex), 0, 8, 64);
  // Sums wrap at 256: in the first table index 0x61 becomes 0x81, and 0xF0 becomes 0x10. The three
  // tables end at 0x03002D3F, clear of the words place_level writes.
  for (std::uint32_t k = 0; k < 3; ++k)
    for (std::uint32_t i = 0; i < 256; ++i)
      image.put8(0x03002A40 + 256 * k + i, static_cast<std::uint8_t>(i + kRemapAdd[k]));
  // These bytes cover OAM entries 76 to 108 in part or whole, so sprites placed there in the Image
  // overwrite the remap.
  for (std::size_t i = 0; i < 256; ++i) image.oam[0x264 + i] = static_cast<std::uint8_t>(i + kOamRemapAdd);
}

Level room_scene() {
  Level level = base_level(2);
  add_room_walls(level, 0, 0);
  return level;
}

Level window_scene(int* window_seg, int* window_side, int* back_sector) {
  Level level = base_level(2);
  Sector back = room_sector();
  // Against the front's 0 to 128 this leaves an opening from 32 to 96, with a lower step of 32
  // units and an upper step of 32.
  back.floor = 32 << 8;
  back.ceiling = 96 << 8;
  back.floor_picture = kSceneFloor2;
  back.ceiling_picture = kSceneCeiling2;
  level.sectors.push_back(back);
  // The partition is the window's line; its normal points at the front half.
  Node& node = level.nodes[0];
  node.x = 0;
  node.y = 512;
  // For the camera at y = 256 the side test gives (256 - 512) * -1 = 256, positive, so it stands
  // in child 0's half.
  node.nx = 0;
  node.ny = -1;

  Side front_side;
  front_side.sector = 0;
  front_side.upper = kSceneUpper;
  front_side.lower = kSceneLower;
  Side back_side = front_side;
  back_side.sector = 1;
  const int seg = add_seg(level, 0, 0, 512, 1024, 512, front_side, kTwoSided);
  add_seg(level, 0, 1024, 512, 1024, 0, wall_side(0, kSceneWall));
  add_seg(level, 0, 1024, 0, 0, 0, wall_side(0, kSceneWall));
  add_seg(level, 0, 0, 0, 0, 512, wall_side(0, kSceneWall));
  add_seg(level, 1, 0, 1024, 1024, 1024, wall_side(1, kSceneFar));
  add_seg(level, 1, 1024, 1024, 1024, 512, wall_side(1, kSceneWall));
  // Runs opposite to the front seg so that the back half lies on its right.
  const int back_seg = add_seg(level, 1, 1024, 512, 0, 512, back_side, kTwoSided);
  add_seg(level, 1, 0, 512, 0, 1024, wall_side(1, kSceneWall));
  level.subsectors[1].sector = 1;
  // Both sides of the window belong to one line.
  const int line = level.sides[static_cast<std::size_t>(level.segs[static_cast<std::size_t>(seg)].side)].line;
  // add_seg gave the back side a line of its own; both directions of the link must change, side1
  // here and the side's `line` below.
  level.lines[static_cast<std::size_t>(line)].side1 = level.segs[static_cast<std::size_t>(back_seg)].side;
  level.sides[static_cast<std::size_t>(level.segs[static_cast<std::size_t>(back_seg)].side)].line =
      static_cast<std::int16_t>(line);
  level.camera_y = 256 << 8;
  if (window_seg != nullptr) *window_seg = seg;
  if (window_side != nullptr) *window_side = level.segs[static_cast<std::size_t>(seg)].side;
  if (back_sector != nullptr) *back_sector = 1;
  return level;
}

Level masked_scene() {
  int side = 0;
  Level level = window_scene(nullptr, &side, nullptr);
  // Equal heights leave no upper or lower step, so the fence spans the whole opening. Only the
  // front side gets it.
  level.sectors[1].floor = level.sectors[0].floor;
  level.sectors[1].ceiling = level.sectors[0].ceiling;
  level.sides[static_cast<std::size_t>(side)].middle = kSceneFence;
  return level;
}

Level no_ceiling_scene() {
  Level level = room_scene();
  level.sectors[0].ceiling_picture = 0xFFFE;
  return level;
}

Level order_scene() {
  Level level = base_level(2);
  // The camera's x is also 512, so its distance from the partition is exactly 0, the tie case of
  // the side test.
  level.nodes[0].x = 512;
  add_seg(level, 0, -3000, 600, 4000, 600, wall_side(0, kSceneWall));
  add_seg(level, 1, -3000, 800, 4000, 800, wall_side(0, kSceneFar));
  level.camera_y = 256 << 8;
  return level;
}

Level deep_scene(int depth) {
  Level level = base_level(2);
  add_room_walls(level, 0, 0);
  level.nodes.clear();
  for (int i = 0; i < depth; ++i) {
    Node node;
    node.nx = 1;
    // Nodes 0 to depth - 2 link to the next one; the last holds -1 and so falls to subsector 0.
    // The root stays 0, so depth must be at least 1.
    node.child_node[0] = static_cast<std::int16_t>(i + 1 < depth ? i + 1 : -1);
    node.child_subsector[0] = 0;
    node.child_subsector[1] = 1;
    level.nodes.push_back(node);
  }
  return level;
}

Level many_segs_scene() {
  Level level = base_level(2);
  level.camera_y = 256 << 8;
  for (int k = 0; k < 600; ++k) {
    // The two visible walls meet at x = 512, the camera's x. A list cut after 512 segs would keep
    // the left wall and lose the right one.
    if (k == 511) {
      add_seg(level, 0, -3000, 800, 512, 800, wall_side(0, kSceneWall));
    } else if (k == 512) {
      add_seg(level, 0, 512, 800, 4000, 800, wall_side(0, kSceneFar));
    } else {
      add_seg(level, 0, 0, 100, 10, 100, wall_side(0, kSceneWall));  // behind the camera
    }
  }
  return level;
}

Level things_scene() {
  Level level = room_scene();
  Thing front;
  front.picture = kSceneSprite;
  front.x = 512 << 8;
  front.y = 800 << 8;
  Thing behind = front;
  behind.picture = kSceneSprite2;
  behind.y = 1100 << 8;
  Thing tall = front;
  tall.picture = kSceneSpriteTall;
  tall.x = 400 << 8;
  tall.y = 700 << 8;
  // Links are set after the copies: had `front.next` been 1 earlier, `tall` would have inherited
  // it and closed the loop 1, 2, 1.
  front.next = 1;
  behind.next = 2;
  level.things = {front, behind, tall};
  level.subsectors[0].first_thing = 0;
  return level;
}

Level full_scene() {
  Level level = benchmark_level();
  // A fence in every third window, drawn by the far-to-near pass.
  for (std::size_t i = 0; i < level.segs.size(); ++i) {
    Seg& seg = level.segs[i];
    // The index counts outer walls too: segs 0 and 3 are outer edges of room 0 and are passed
    // over, while seg 6, room 1's edge to room 2, gets a fence.
    if ((seg.flags & 0x2000u) != 0 && i % 3 == 0)
      level.sides[static_cast<std::size_t>(seg.side)].middle = kSceneFence;
  }
  return level;
}

const std::vector<NamedScene>& named_scenes() {
  // Built once, on the first call, so pointers from find_scene stay valid afterwards. The lambdas
  // are there because a function pointer does not carry default arguments.
  static const std::vector<NamedScene> scenes = {
      {"room", room_scene},           {"window", [] { return window_scene(); }},
      {"masked", masked_scene},       {"no_ceiling", no_ceiling_scene},
      {"order", order_scene},         {"deep", [] { return deep_scene(); }},
      {"many_segs", many_segs_scene}, {"things", things_scene},
      {"grid", full_scene},
  };
  return scenes;
}

const NamedScene* find_scene(std::string_view name) {
  for (const NamedScene& scene : named_scenes()) {
    if (name == scene.name) return &scene;
  }
  return nullptr;
}

}  // namespace vornsynth
