// Synthetic guest memory for the game layer's tests, benchmarks and tools:
// zeroed EWRAM and IWRAM, a palette, an OAM and a ROM image, filled with
// records laid out as the game keeps them (level header, record arrays,
// colour map, picture descriptors and data, the ROM light tables, the
// player's entity with its yaw and the view pitch), and the frame-start
// records the shell hands the game layer. Every value is chosen here by
// hand; no byte comes from the game.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/run_options.h"
#include "game/scene/vornscene.h"

namespace gba {
class GbaBus;
class Machine;
}  // namespace gba

namespace vornsynth {

inline constexpr std::uint32_t kEwramSize = 0x40000;
inline constexpr std::uint32_t kIwramSize = 0x8000;
inline constexpr std::uint32_t kRomSize = 0x300000;

// Guest addresses of the ROM tables the renderer reads.
inline constexpr std::uint32_t kDescriptors = 0x08280E64;
inline constexpr std::uint32_t kPictureData = 0x08294764;
inline constexpr std::uint32_t kFlickerBytes = 0x08035F74;
inline constexpr std::uint32_t kLightRows = 0x08035F94;

// The standard picture set every Image carries (the renderer's caches are
// process-wide, so one executable sees one set).
inline constexpr int kFlatPlain = 1;        // 64 x 64 descriptor, texel i = i & 0xFF, fill 0x11
inline constexpr int kFlatShort = 2;        // 64 x 32 descriptor: a placeholder, fill 0x2A
inline constexpr int kFlatNoData = 3;       // 64 x 64 with data offset 0: a placeholder, fill 0x33
inline constexpr int kTextureRuns = 10;     // 5 x 24: see standard_pictures()
inline constexpr int kTextureTall = 11;     // 2 x 96, column j row r = 1 + (r + j) % 200
inline constexpr int kTextureNoTable = 12;  // 8 x 8 with column table -1
inline constexpr int kAnimScrollX = 20;     // animated, scrolling, +1 to 21 whose +0x0C is 5
inline constexpr int kAnimScrollY = 22;     // animated, scrolling, +1 to 23 whose +0x0C is 0
inline constexpr int kAnimPlain = 24;       // animated, not scrolling, -2 to 22
inline constexpr int kAnimPast = 1250;      // animated, scrolling, +5: past the last picture
inline constexpr int kBurstFirst = 100;     // 16 textures 16 x 16 for the cache race
inline constexpr int kBurstCount = 16;
inline constexpr int kWallFirst = 200;      // 4 wall textures 64 x 64
inline constexpr int kBenchFlatFirst = 30;  // 4 flats 64 x 64
inline constexpr int kSpriteFirst = 300;    // 2 masked sprite textures 32 x 48

// The scroll amounts a level carries by default.
inline constexpr std::int32_t kScrollX = 7;
inline constexpr std::int32_t kScrollY = -9;

struct Sector {
  std::uint8_t light = 255;
  std::uint8_t light2 = 0;
  std::uint16_t floor_picture = kFlatPlain;
  std::uint16_t ceiling_picture = kFlatPlain;  // 0xFFFE: no ceiling
  std::uint16_t light_flags = 0;
  std::int32_t floor = 0;           // 24.8 fixed point
  std::int32_t ceiling = 128 << 8;  // 24.8 fixed point
};

struct Vertex {
  std::int16_t x = 0, y = 0;
};

struct Line {
  std::int16_t side0 = -1, side1 = -1;
  std::uint16_t flags = 0;
};

struct Side {
  std::int16_t upper = -1, middle = -1, lower = -1;
  std::int16_t line = 0;
  std::int16_t sector = 0;
  std::int16_t x_offset = 0, y_offset = 0;
};

struct Seg {
  std::uint16_t offset = 0;
  std::int16_t next = -1;
  std::int16_t side = 0;
  std::uint16_t v1 = 0, v2 = 0;
  std::uint16_t flags = 1;
};

struct Subsector {
  std::int16_t sector = 0;
  std::int16_t first_seg = -1;
  std::int16_t first_thing = -1;
};

struct Node {
  std::int16_t x = 0, y = 0, nx = 0, ny = 0;
  std::int16_t child_node[2] = {-1, -1};  // -1: the child is a subsector
  std::int16_t child_subsector[2] = {0, 0};
};

// Thing links (`next` here and `first_thing` of a subsector) name records
// of Level::things; place_level() stores them as the game's thing indices,
// which count 4-byte units (record n is index 9 * n).
struct Thing {
  std::uint8_t flags = 0x20;  // bit 5: visible
  std::uint8_t scale = 255;   // scale - 1 in 1/256
  std::int16_t picture = kSpriteFirst;
  std::int16_t next = -1;
  std::int32_t more_flags = 0;
  std::int32_t x = 0, z = 0, y = 0;  // 24.8 fixed point
};

// A level as the game keeps it in EWRAM, with the header values.
struct Level {
  std::vector<Sector> sectors{Sector{}};
  std::vector<Vertex> vertices;
  std::vector<Line> lines;
  std::vector<Side> sides;
  std::vector<Seg> segs;
  std::vector<Subsector> subsectors{Subsector{}};
  std::vector<Node> nodes{Node{}};
  std::vector<Thing> things;
  std::int32_t root = 0;
  std::uint8_t state = 2;
  std::int32_t camera_x = 0, camera_y = 0, camera_z = 41 << 8;  // 24.8 fixed point
  std::uint16_t camera_angle = 0;
  std::int32_t pitch = 0;
  std::uint32_t tick = 0;
  std::int32_t scroll_x = kScrollX, scroll_y = kScrollY;
  // Animation offsets: (picture index, signed offset) pairs; the rest are 0.
  std::vector<std::pair<int, std::int8_t>> animation{
      {kAnimScrollX, 1}, {kAnimScrollY, 1}, {kAnimPlain, -2}, {kAnimPast, 5}};
};

// The player as the mouse aim finds it: the IWRAM word pointing at the
// player's entity record, the u16 yaw at +0x74 in that record and the
// signed view pitch word in IWRAM.
inline constexpr std::uint32_t kPlayerPointer = 0x03001344;
inline constexpr std::uint32_t kPlayerYawOffset = 0x74;
inline constexpr std::uint32_t kViewPitch = 0x03002F10;

struct Player {
  std::uint32_t entity = 0x02001000;  // stored as given, valid or not
  std::uint16_t yaw = 0;              // written only when the record lies in EWRAM
  std::int32_t pitch = 0;
};

// What the shell's frame-start record carries of the I/O registers: DISPCNT
// in BG mode 4 (the game's 3D view) or BG mode 3, or no I/O bytes at all.
enum class FrameIo { kMode4, kMode3, kNone };

// A frame-start record with I/O bytes of its own. It points into itself, so
// it is neither copied nor moved.
class FrameInfo {
 public:
  explicit FrameInfo(FrameIo io);
  FrameInfo(const FrameInfo&) = delete;
  FrameInfo& operator=(const FrameInfo&) = delete;
  const korvane::ExtendedViewFrameInfo* get() const { return &info_; }

 private:
  std::array<std::uint8_t, 0x400> io_{};
  korvane::ExtendedViewFrameInfo info_;
};

// A menu of the game as its menu routine runs it: a descriptor in the ROM
// (the item count at +0x18, the item tables of variants 0..3 at +0x1C), item
// tables of 24-byte entries (action word at +0x04, flag word at +0x0C), the
// item entity records in EWRAM (hidden bit 0x10 at +0x0C, x at +0x0E, y at
// +0x12, the OAM byte offsets of the item's sprites at +0x44 and +0x46) with
// their pointers in IWRAM, the sprites in the OAM or in the game's shadow
// OAM, the cursor word and the confirm byte.
inline constexpr std::uint32_t kMenuDescriptor = 0x08200000;
inline constexpr std::uint32_t kMenuEntityBase = 0x02010000;  // item i's record at + 0x80 * i
inline constexpr std::uint32_t kMenuEntityStride = 0x80;
inline constexpr std::uint32_t kMenuEntityPointers = 0x030011F0;
inline constexpr std::uint32_t kMenuCursorWord = 0x030011D0;
inline constexpr std::uint32_t kMenuConfirmByte = 0x030011A0;
inline constexpr std::uint32_t kMenuVariantByte = 0x03000EA6;
inline constexpr std::uint32_t kShadowOamPointer = 0x02002CA4;
inline constexpr std::uint32_t kShadowOamBase = 0x02002CA8;
inline constexpr std::uint32_t kRedirect = 9999;  // a word taken from variant 0's entry

// One sprite of a menu item.
struct MenuSprite {
  int x = 0, y = 0;         // screen position; stored as the OAM stores it (9 and 8 bits)
  int shape = 0, size = 0;  // square, wide, tall or 3 (prohibited); size 0..3
  bool hidden = false;      // attribute 0 bit 9 without bit 8
};

struct MenuEntry {
  std::uint32_t action = 1;         // variant 0's action word; 0: a value item
  std::uint32_t flags = 1;          // variant 0's flag word; bit 0: selectable
  bool has_entity = true;           // false: the entity pointer is 0, outside EWRAM
  bool hidden = false;              // the entity's hidden bit
  int x = 0, y = 0;                 // the entity's position
  std::vector<MenuSprite> sprites;  // OAM entries one after another
};

// The action and flag words of one entry of a variant's table.
struct MenuWords {
  std::uint32_t action = 1, flags = 1;
};

struct GameMenu {
  std::uint32_t descriptor = kMenuDescriptor;
  std::int64_t count = -1;  // the stored item count; -1: items.size()
  std::vector<MenuEntry> items;
  // The tables of variants 1..3, one pair per item; an empty one stores the
  // table pointer 0 (not usable).
  std::array<std::vector<MenuWords>, 3> variants;
  // Where each table is stored (ROM addresses); 0 puts it after the
  // descriptor, variant v at descriptor + 0x40 + 0x200 * v.
  std::array<std::uint32_t, 4> table_at{};
  std::uint8_t variant = 0;  // the variant byte (the low two bits choose)
  std::uint32_t cursor = 0;
  std::uint8_t confirm = 0;  // 1: the menu confirms with START
  // The sprites go to the shadow OAM, whose pointer word then holds this
  // value, and the hardware OAM entries of the items are hidden; 0: the
  // sprites are in the hardware OAM.
  std::uint32_t shadow_pointer = 0;
  int first_oam = 4;  // the OAM index of item 0's first sprite
};

// A list of `n` selectable items one under another, item i with its entity
// at (100, 30 + 24 i) and one 32 x 16 sprite at (92, 26 + 24 i): with the
// growth by 2 the box is [90, 126) x [24 + 24 i, 44 + 24 i).
GameMenu menu_list(int n);

// Where place_level() put each array (guest addresses).
struct Placement {
  std::uint32_t things, vertices, sides, segs, subsectors, nodes, colour_map, animation, sectors, lines;
};

class Image {
 public:
  // Zeroed memories with the default palette (entry e = e * 0x0421 & 0x7FFF
  // for e < 32, then e * 37 & 0x7FFF), the ROM light tables and the
  // standard picture set.
  Image();

  std::vector<std::uint8_t> ewram, iwram, rom, oam;
  std::vector<std::uint16_t> palette;  // 512 entries (1 KiB)

  vornscene::Memory memory() const;

  // Little-endian stores at guest addresses in EWRAM, IWRAM or ROM.
  void put8(std::uint32_t address, std::uint8_t value);
  void put16(std::uint32_t address, std::uint16_t value);
  void put32(std::uint32_t address, std::uint32_t value);
  std::uint32_t get32(std::uint32_t address) const;

  // Writes the level's arrays into EWRAM (the sector array just below the
  // line array), the colour map (row k entry j = (j + k) & 0xFF) and the
  // level header words into IWRAM.
  Placement place_level(const Level& level);

  // Writes the entity pointer and the pitch word into IWRAM and, when the
  // pointer names a record inside EWRAM, the yaw into that record.
  void place_player(const Player& player);

  // Writes the menu's descriptor and tables into the ROM, its entities and
  // their pointers, the cursor word, the confirm and variant bytes and its
  // sprites into the memories.
  void place_menu(const GameMenu& menu);
  std::uint16_t get16(std::uint32_t address) const;

  // Picture data: appends bytes after the picture data base and returns
  // their offset from it (never 0, which means "none").
  std::uint32_t add_data(const std::vector<std::uint8_t>& bytes);
  void set_descriptor(int index, std::int32_t height, std::int32_t width, std::int32_t origin_x,
                      std::int32_t sprite_height, std::int32_t column_table, std::int32_t flat_data,
                      std::int32_t flags);
  // A texture whose column j holds columns[j] as stored (empty: table entry 0).
  void add_texture(int index, std::int32_t height, const std::vector<std::vector<std::uint8_t>>& columns,
                   std::int32_t flags = 0, std::int32_t origin_x = 0, std::int32_t sprite_height = 0);
  void add_flat(int index, const std::vector<std::uint8_t>& texels, std::uint8_t fill);

  // Copies the memories into the machine's bus and attaches the ROM (which
  // must outlive the machine's use of it).
  void load_into(gba::Machine& machine) const;

 private:
  std::uint8_t* host(std::uint32_t address, std::uint32_t n);
  const std::uint8_t* host(std::uint32_t address, std::uint32_t n) const;
  std::uint32_t data_end_ = 0x10;
};

// The 2D side of the game's screen as the scene host reads it, written into
// a real bus: the word naming the page the scene is drawn into, the two
// mode-4 pages, the BG and OBJ palettes, OBJ tiles and OAM, and the display,
// blending and interrupt registers.
inline constexpr std::uint32_t kDrawPageWord = 0x03000F04;
inline constexpr std::uint32_t kPage0 = 0x06000000;
inline constexpr std::uint32_t kPage1 = 0x0600A000;
// BG mode 4 with BG 2 and the sprites on, one-dimensional OBJ mapping.
inline constexpr std::uint16_t kDispcntView = 0x1444;

struct ScreenIo {
  std::uint16_t dispcnt = kDispcntView;
  std::uint16_t bldcnt = 0;
  std::uint16_t bldy = 0;
  std::uint16_t ime = 1;
  std::uint16_t ie = 1;  // V-blank
  std::uint16_t if_flags = 0;
};
// Writes the registers through the I/O unit (IF by requesting its bits).
void set_screen_io(gba::GbaBus& bus, const ScreenIo& io);

// One OAM entry in the game's terms.
struct ObjSprite {
  int x = 0, y = 0;         // screen position of the box's top-left corner
  int shape = 0, size = 0;  // square, wide or tall (3: prohibited); size 0..3
  bool affine = false;
  bool double_size = false;  // with affine
  bool hidden = false;       // without affine
  int mode = 0;              // 2: object window
  bool colours256 = false;
  int palette = 0;  // 16-colour bank
  int tile = 512;
  int priority = 0;
  bool hflip = false, vflip = false;
  int affine_group = 0;
};
// Every entry hidden (attribute 0 alone is written, so the renderer's remap
// bytes further into OAM stay as they are).
void clear_oam(gba::GbaBus& bus);
void put_sprite(gba::GbaBus& bus, int entry, const ObjSprite& sprite);
// The four parameters of an affine group (8.8 fixed point).
void put_affine(gba::GbaBus& bus, int group, int pa, int pb, int pc, int pd);
// `count` tiles from `first` (32-byte units of OBJ VRAM) filled with one
// colour index; a 256-colour tile takes two units.
void fill_obj_tiles(gba::GbaBus& bus, int first, int count, bool colours256, std::uint8_t index);
// One page filled with one palette index.
void fill_page(gba::GbaBus& bus, int page, std::uint8_t index);
void put_bg_colour(gba::GbaBus& bus, int index, std::uint16_t bgr555);
void put_obj_colour(gba::GbaBus& bus, int index, std::uint16_t bgr555);

// The benchmark level: a grid of rooms, some of them pillars (floor at the
// ceiling) and some with raised floors and lowered ceilings seen through
// windows, with several wall textures and flats and a hundred things.
Level benchmark_level();

}  // namespace vornsynth
