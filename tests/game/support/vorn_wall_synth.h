// Synthetic guest memory for the native wall routine: 32 KiB of IWRAM,
// 256 KiB of EWRAM and a small ROM image, holding the records and IWRAM
// words the routine reads in the game's layouts. The reciprocal table in the
// ROM is our own (the game's values are not known here): its entries from
// 1024 up are 2^40 / index rounded up, so quotients come out right, and the entries
// below, which a normalised divisor never reaches, are markers that tell
// which word was read.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vornsynth {

inline constexpr std::uint32_t kWallIwramSize = 0x8000;
inline constexpr std::uint32_t kWallEwramSize = 0x40000;
inline constexpr std::uint32_t kWallRomSize = 0x4000;
inline constexpr std::uint32_t kReciprocalTable = 0x08000770;
inline constexpr std::uint32_t kReciprocalEntries = 2049;

// Where the game keeps its per-column arrays, and the open clip entry a
// frame starts with (nothing closed above row 0, the row below the view
// closed).
inline constexpr std::uint32_t kWallClipArray = 0x03002730;
inline constexpr std::uint32_t kWallSpanArray = 0x03002D60;
inline constexpr std::uint32_t kWallSolidFlags = 0x03002690;
inline constexpr std::uint16_t kOpenClipEntry = 0x00A1;

// The division cache a fixture starts with: a power of 1024 with exponent 0
// keeps every normalised table index in 1024 ..= 2048.
inline constexpr std::uint32_t kStartPower = 0x400;

// The table word at an index.
std::uint32_t reciprocal_entry(std::uint32_t index);

// The small reciprocal table of column counts below 256, whose address the
// word 0x030025AC holds: entry w is 2^30 / w rounded up, so a step of D rows
// over w columns, hi32((D << 10) x entry), comes out as D / w in 24.8.
inline constexpr std::uint32_t kSmallTable = 0x0201E000;
std::uint32_t small_reciprocal_entry(std::uint32_t w);

struct WallVertex {
  std::int16_t x = 0, y = 0;  // map units
};

struct WallSide {
  std::int16_t upper = -1, middle = -1, lower = -1;  // texture numbers, -1 none
  std::int16_t line = 0;
  std::int16_t sector = 0;
  std::int16_t row = 0;  // row offset
};

struct WallLine {
  std::int16_t front = 0, back = -1;  // side indices
  std::uint16_t flags = 0;
};

struct WallSector {
  std::uint16_t field0 = 0, field2 = 0, field4 = 0;  // the words the occlusion test compares
  std::int16_t floor_picture = 1;
  std::int16_t ceiling_picture = 1;  // -2: sky
  std::uint32_t flags = 0;
  std::int32_t floor = 0;           // 24.8
  std::int32_t ceiling = 128 << 8;  // 24.8
};

struct WallTexture {
  std::uint32_t height = 64;
  std::uint32_t word12 = 0;  // +12, tested for zero by the scrolling rule
  std::uint8_t flags = 0;    // 0x02 masked, 0x10 animated, 0x80 scrolling
};

struct WallSegment {
  std::int16_t t0 = 0, t1 = 0;  // texture columns at the two vertices
  std::uint16_t side = 0;
  std::uint16_t a = 0, b = 1;  // vertex indices
  std::uint16_t flags = 0x0001;
};

// A level's wall records and the view words. The default camera stands at
// the origin looking along +y: view x is map x and depth is map y, both
// 24.8.
struct WallLevel {
  std::vector<WallVertex> vertices;
  std::vector<WallSide> sides;
  std::vector<WallLine> lines;
  std::vector<WallSector> sectors{WallSector{}};
  std::vector<WallTexture> textures;
  std::vector<WallSegment> segments;
  std::vector<std::pair<int, std::int8_t>> animation;  // (texture number, signed offset)
  std::int32_t camera_x = 0, camera_y = 0;             // 24.8
  std::int32_t camera_height = 41 << 8;                // 24.8
  std::int32_t rotation[4] = {256, 0, 0, 256};  // x = dx R1 + dy R2, z = dx R3 + dy R4 (8 fraction bits)
  std::uint32_t stamp = 1;
  std::int32_t scroll = 0;
  std::int32_t horizon = 80;
};

// Guest addresses of the arrays place() wrote.
struct WallPlacement {
  std::uint32_t vertices = 0, sides = 0, lines = 0, sectors = 0, textures = 0, animation = 0, segments = 0;
};

class WallMemory {
 public:
  // Zeroed memories with the four words of a level in play, the clip and
  // span array addresses, open clip entries, the starting division cache
  // and the ROM with its reciprocal table.
  WallMemory();

  std::vector<std::uint8_t> iwram, ewram, rom;

  // Writes the level's records into EWRAM and its words into IWRAM.
  WallPlacement place(const WallLevel& level);
  WallPlacement at;

  std::uint32_t segment(int index) const { return at.segments + 16u * static_cast<std::uint32_t>(index); }
  std::uint32_t vertex(int index) const { return at.vertices + 20u * static_cast<std::uint32_t>(index); }
  std::uint32_t side(int index) const { return at.sides + 20u * static_cast<std::uint32_t>(index); }
  std::uint32_t line(int index) const { return at.lines + 20u * static_cast<std::uint32_t>(index); }
  std::uint32_t sector(int index) const { return at.sectors + 40u * static_cast<std::uint32_t>(index); }
  std::uint32_t texture(int index) const { return at.textures + 64u * static_cast<std::uint32_t>(index); }

  // Little-endian accesses at guest addresses inside one of the three
  // arrays (throw std::out_of_range elsewhere).
  void put8(std::uint32_t address, std::uint8_t value);
  void put16(std::uint32_t address, std::uint16_t value);
  void put32(std::uint32_t address, std::uint32_t value);
  std::uint8_t get8(std::uint32_t address) const;
  std::uint16_t get16(std::uint32_t address) const;
  std::uint32_t get32(std::uint32_t address) const;

 private:
  const std::uint8_t* host(std::uint32_t address, std::uint32_t n) const;
  std::uint8_t* host(std::uint32_t address, std::uint32_t n) {
    return const_cast<std::uint8_t*>(static_cast<const WallMemory&>(*this).host(address, n));
  }
};

// The guest addresses of the IWRAM and EWRAM bytes that differ between two
// memories, in address order (IWRAM first, then EWRAM), and the ROM's.
std::vector<std::uint32_t> differences(const WallMemory& a, const WallMemory& b);

}  // namespace vornsynth
