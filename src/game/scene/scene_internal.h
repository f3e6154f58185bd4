// The renderer's internal records: the bounded guest view, the per-call
// frame with its tables, the bands, the picture caches and the few hooks the
// tests use to make thread starts and allocations fail. Only the renderer's
// own sources and its tests include this header.
#pragma once

#include <atomic>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "game/scene/vornscene.h"

namespace vornscene {

// Guest addresses of the level header: the game's own variables in IWRAM.
inline constexpr std::uint32_t kStateByte = 0x0300002F;
inline constexpr std::uint32_t kAnimationTable = 0x03000D94;
inline constexpr std::uint32_t kThings = 0x0300105C;
inline constexpr std::uint32_t kSegs = 0x0300267C;
inline constexpr std::uint32_t kSides = 0x03002728;
inline constexpr std::uint32_t kCameraAngle = 0x03002820;
inline constexpr std::uint32_t kSectors = 0x03002824;
inline constexpr std::uint32_t kCameraZ = 0x03002828;
inline constexpr std::uint32_t kNodes = 0x03002840;
inline constexpr std::uint32_t kCameraY = 0x03002870;
inline constexpr std::uint32_t kLines = 0x03002884;
inline constexpr std::uint32_t kScrollY = 0x03002E50;
inline constexpr std::uint32_t kCameraX = 0x03002E64;
inline constexpr std::uint32_t kScrollX = 0x03002E68;
inline constexpr std::uint32_t kColourMap = 0x03002E6C;
inline constexpr std::uint32_t kRootNode = 0x03002E74;
inline constexpr std::uint32_t kVertices = 0x03002E7C;
inline constexpr std::uint32_t kPitch = 0x03002F10;
inline constexpr std::uint32_t kSubsectors = 0x03002F3C;
inline constexpr std::uint32_t kTick = 0x03002F44;

// ROM tables the sector lights read.
inline constexpr std::uint32_t kFlickerBytes = 0x08035F74;  // 32 bytes
inline constexpr std::uint32_t kLightRows = 0x08035F94;     // i32 per light byte

// Picture descriptors (64 bytes each) and the base their data offsets count from.
inline constexpr std::uint32_t kDescriptors = 0x08280E64;
inline constexpr std::uint32_t kDescriptorSize = 64;
inline constexpr std::uint32_t kPictureData = 0x08294764;
inline constexpr int kPictureCount = 1252;

inline constexpr int kSectorSize = 40;
inline constexpr int kMaxSectors = 4096;
inline constexpr int kLightRowCount = 46;
inline constexpr int kMaxBands = 32;
inline constexpr std::uint32_t kClearColour = 0xFF000000u;
inline constexpr float kFarDepth = 1e30f;

// Record sizes of the level arrays. Thing indices count 4-byte units (thing
// n lies at the thing address + 4 * n), so 36-byte thing records laid out
// back to back lie 9 indices apart.
inline constexpr std::uint32_t kNodeSize = 36;
inline constexpr std::uint32_t kSubsectorSize = 12;
inline constexpr std::uint32_t kSegSize = 16;
inline constexpr std::uint32_t kVertexSize = 20;
inline constexpr std::uint32_t kSideSize = 20;
inline constexpr std::uint32_t kLineSize = 20;
inline constexpr std::uint32_t kThingSize = 36;
inline constexpr std::uint32_t kThingIndexUnit = 4;
inline constexpr int kMaxNodeDepth = 64;
inline constexpr int kMaxSegsPerSubsector = 512;
inline constexpr int kMaxThingsPerSubsector = 64;
inline constexpr float kNearDepth = 2.0f;
inline constexpr float kRowLimit = 1000000.0f;
// OAM bytes of the sprite colour remap and the IWRAM remap tables.
inline constexpr std::uint32_t kOamRemap = 0x264;
inline constexpr std::uint32_t kRemapTables = 0x03002A40;

// Every float-to-integer conversion of the renderer goes through these:
// guest data can put any value into a depth, a texture coordinate or a
// step, and a float outside the target type's range has no defined
// conversion. Not a number becomes 0 and everything else is clamped to the
// 64-bit range, so values in range convert exactly as a plain cast would.
inline std::int64_t saturate_i64(double v) {
  if (v != v) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}
// The low 32 bits, for values the renderer masks or wraps.
inline std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
inline std::int64_t floor_i64(float v) { return saturate_i64(std::floor(v)); }
inline std::int64_t ceil_i64(float v) { return saturate_i64(std::ceil(v)); }
inline int clamp_column(std::int64_t v, int lo, int hi) {
  return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}

// The bounded view of guest memory: every read of the renderer goes through
// it. A read that does not lie wholly inside one region (EWRAM, IWRAM, ROM;
// no mirrors) or whose base is null yields 0.
struct Guest {
  const std::uint8_t* ewram = nullptr;
  const std::uint8_t* iwram = nullptr;
  const std::uint8_t* rom = nullptr;
  std::uint64_t rom_size = 0;
  const std::uint16_t* palette = nullptr;
  const std::uint8_t* oam = nullptr;

  // The host address of `n` bytes at guest `address`, or null when they are
  // not all readable.
  const std::uint8_t* at(std::uint32_t address, std::uint32_t n) const {
    const std::uint64_t offset = address & 0xFFFFFFu;
    switch (address >> 24) {
      case 2:
        return ewram != nullptr && offset + n <= 0x40000u ? ewram + offset : nullptr;
      case 3:
        return iwram != nullptr && offset + n <= 0x8000u ? iwram + offset : nullptr;
      case 8:
      case 9: {
        const std::uint64_t rom_offset = address - 0x08000000u;
        return rom != nullptr && rom_offset + n <= rom_size ? rom + rom_offset : nullptr;
      }
      default:
        return nullptr;
    }
  }
  bool readable(std::uint32_t address, std::uint32_t n) const { return at(address, n) != nullptr; }

  std::uint8_t u8(std::uint32_t address) const {
    const std::uint8_t* p = at(address, 1);
    return p != nullptr ? *p : 0;
  }
  std::int8_t s8(std::uint32_t address) const { return static_cast<std::int8_t>(u8(address)); }
  std::uint16_t u16(std::uint32_t address) const {
    const std::uint8_t* p = at(address, 2);
    return p != nullptr ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : 0;
  }
  std::int16_t s16(std::uint32_t address) const { return static_cast<std::int16_t>(u16(address)); }
  std::uint32_t u32(std::uint32_t address) const {
    const std::uint8_t* p = at(address, 4);
    return p != nullptr ? static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                              static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24
                        : 0;
  }
  std::int32_t i32(std::uint32_t address) const { return static_cast<std::int32_t>(u32(address)); }
};

// A flat of the floor and ceiling pictures: 32 rows of 32 colour indices.
struct CachedFlat {
  std::uint8_t missing = 1;  // 1 for the placeholder, drawn in `fill`
  std::uint8_t fill = 0;
  std::uint8_t texels[1024] = {};
};

// A wall or sprite picture, column-major: texel (j, r) at j * height + r.
struct CachedTexture {
  std::int32_t width = 0;  // 0: not decodable, no picture anywhere
  std::int32_t height = 0;
  std::int32_t origin_x = 0;
  std::int32_t sprite_height = 0;
  std::int32_t flags = 0;
  std::uint8_t pow2 = 0;
  std::vector<std::uint8_t> texels;
};

struct SectorInfo {
  float floor = 0.0f;
  float ceiling = 0.0f;
  std::int32_t light = 0;  // light table row before clamping
  const CachedFlat* floor_flat = nullptr;
  const CachedFlat* ceiling_flat = nullptr;
  std::uint8_t has_ceiling = 0;
};

struct SpriteDraw {
  float side = 0.0f;
  float depth = 0.0f;
  float z = 0.0f;
  float scale = 0.0f;
  const CachedTexture* texture = nullptr;
  std::int32_t light = 0;
  std::int32_t remap = 0;
  std::uint8_t oam_remap = 0;
};

struct MaskedDraw {
  float x1 = 0.0f, x2 = 0.0f;
  float inv_z1 = 0.0f, inv_z2 = 0.0f;
  float u_z1 = 0.0f, u_z2 = 0.0f;
  float top_height = 0.0f, bottom_height = 0.0f;
  float v_offset = 0.0f;
  const CachedTexture* texture = nullptr;
  std::int32_t light = 0;
  std::int32_t x_offset = 0;
  float mean_depth = 0.0f;
};

// The state of one render call, shared read-only by every band.
struct Frame {
  Guest guest;
  std::int32_t width = 0, height = 0;
  float cam_x = 0.0f, cam_y = 0.0f, cam_z = 0.0f;
  float fwd_x = 0.0f, fwd_y = 0.0f;
  float right_x = 0.0f, right_y = 0.0f;
  float focal = 0.0f;
  float center_x = 0.0f, center_y = 0.0f;
  std::uint32_t lines = 0, vertices = 0, sides = 0, sectors = 0, subsectors = 0, segs = 0, nodes = 0,
                things = 0, animation_table = 0;
  std::int32_t root = 0;
  std::int32_t sector_count = 0;
  std::int32_t scroll_x = 0, scroll_y = 0;
  std::vector<SectorInfo> sector_info;
  std::uint32_t light_tables[kLightRowCount][256] = {};
  std::uint32_t palette[256] = {};
  std::vector<float> row_scale;
  std::uint32_t* color = nullptr;
  float* depth = nullptr;
  bool sprites = false;
};

// One vertical strip of the frame, rendered by one thread.
struct Band {
  Band(const Frame& frame, int x0, int x1);

  const Frame& frame;
  int x0, x1;
  std::vector<std::int32_t> top, bottom;  // per column: rows top..bottom-1 are still open
  int open;
  std::vector<SpriteDraw> sprites;
  std::vector<MaskedDraw> masked;
  // Records this band's walk has reached. In a level the game built every
  // node, subsector, seg and thing is reached once; guest memory that links
  // them into loops or shares them between branches would otherwise make
  // the walk exponential (65 levels of nodes that name each other), so a
  // record reached again is not walked or drawn again.
  std::bitset<32768> nodes_seen;
  std::bitset<32768> subsectors_seen;
  std::bitset<65536> segs_seen;
  std::bitset<65536> things_seen;

  // Clears the band's columns, walks the level and draws the masked walls
  // and sprites far to near.
  void run();
  // Visits one node and everything below it, near side first.
  void node(int index, int depth);
  // Collects the subsector's things and draws its segs.
  void subsector(int index);
  void draw_sprite(const SpriteDraw& sprite);

 private:
  struct WallPiece;
  struct SegView;
  void seg(const std::uint8_t* record);
  void column(const SegView& s, int x);
  void plane(int x, int y0, int y1, float height, const CachedFlat& flat, int light);
  void wall(int x, int r0, int r1, float z, int u, const WallPiece& piece, int light);
  void close(int x);
  void collect_things(std::uint32_t subsector_record);
  void far_to_near();
  void draw_masked(const MaskedDraw& wall);
};

// Steps of a render call, apart so the tests can check them directly.
// Checks the arguments and the level header and builds the per-call tables
// (camera, projection, row distances, palette, light tables, sector
// information); false for what render refuses.
bool prepare_frame(const Memory& memory, const Options& options, Frame& frame);
// The light table row of sector `index` whose record is at `record`.
std::int32_t sector_light(const Guest& guest, std::uint32_t record, std::int32_t index, std::uint32_t tick);
// The number of bands for a frame `width` wide, and band i's columns.
int band_count(int width, int threads, int hardware_threads);
struct ColumnRange {
  int x0, x1;
};
ColumnRange band_columns(int width, int bands, int index);
// Copies the band's columns of the column-major colour buffer into the
// row-major `out`, in blocks of 32 columns.
void copy_out(const Frame& frame, int x0, int x1, std::uint32_t* out);

// The picture caches: slots published once, never freed or replaced.
extern std::atomic<const CachedFlat*> g_flats[kPictureCount];
extern std::atomic<const CachedTexture*> g_textures[2 * kPictureCount];
extern std::mutex g_cache_mutex;
// Decodings done by this process (flats and textures), for the tests.
extern std::atomic<std::uint64_t> g_decode_count;

const CachedFlat* flat(const Guest& guest, int index);
const CachedTexture* texture(const Guest& guest, int index, bool masked);
int animated(const Frame& frame, int picture, std::int32_t& scroll_x, std::int32_t& scroll_y);

// Test hooks. When set, `g_worker_start_fault` is asked before each worker
// start (with the band number) and a true answer makes the start fail as if
// the system had refused the thread. `g_allocation_fault` is asked before
// the renderer's allocations and a true answer makes that allocation fail.
enum class AllocationSite { tables, buffers, band };
using WorkerStartFault = bool (*)(int band);
using AllocationFault = bool (*)(AllocationSite site, int band);
extern std::atomic<WorkerStartFault> g_worker_start_fault;
extern std::atomic<AllocationFault> g_allocation_fault;

}  // namespace vornscene
