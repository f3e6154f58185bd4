/*
 * Builds synthetic guest memory holding one wall scene: three byte vectors stand for EWRAM, IWRAM
 * and ROM and are addressed by guest address. The constructor writes what does not depend on a
 * level (mode words, an open clip array, the reciprocal tables), then place() stores a level's
 * records in fixed EWRAM slots and points the IWRAM words at them. Reads go through host(), which
 * turns a guest address into a byte pointer or throws. differences() compares two such memories
 * byte by byte, so a copy kept from before a run shows which addresses the run changed.
 */
#include "game/support/vorn_wall_synth.h"

#include <stdexcept>
#include <string>

namespace vornsynth {

namespace {

// Where place() puts each array in EWRAM, and how many records fit.
constexpr std::uint32_t kVertexBase = 0x02010000;
constexpr std::uint32_t kSideBase = 0x02012000;
constexpr std::uint32_t kLineBase = 0x02014000;
constexpr std::uint32_t kSectorBase = 0x02016000;
constexpr std::uint32_t kTextureBase = 0x02018000;
constexpr std::uint32_t kAnimationBase = 0x0201A000;
constexpr std::uint32_t kSegmentBase = 0x0201C000;
// Bytes per array, equal to the spacing of the bases above; a larger value would let one array run
// into the next.
constexpr std::uint32_t kArrayRoom = 0x2000;

// An array that fills its room exactly passes: 128 textures of 64 bytes take all 0x2000 bytes, a
// 129th throws. With 20-byte records 409 fit.
void check_room(std::size_t count, std::uint32_t stride, const char* what) {
  if (count * stride > kArrayRoom) throw std::length_error(std::string("vorn_wall_synth: too many ") + what);
}

}  // namespace

// From 1024 up the entry is 2^40 / index, so index 1024 gives 0x40000000. Below that the entry is
// a marker distinct for each index; a true quotient would need more than 32 bits for an index of
// 256 or less, and index 0 would divide by zero. Rounding up matters for index 3000: 366503876 *
// 3000 >> 40 is 1, while the truncated 366503875 would give 0.
std::uint32_t reciprocal_entry(std::uint32_t index) {
  if (index < 1024) return 0x7FFF0000u + index;
  // Rounded up, so that a quotient of exact multiples is not one short.
  return static_cast<std::uint32_t>(((std::uint64_t{1} << 40) + index - 1) / index);
}

// The same rounding up on a 2^30 scale: w = 1 gives 0x40000000, w = 3 gives 357913942. Zero has no
// reciprocal and gets 0.
std::uint32_t small_reciprocal_entry(std::uint32_t w) {
  if (w == 0) return 0;
  return static_cast<std::uint32_t>(((std::uint64_t{1} << 30) + w - 1) / w);
}

// The vectors take their full, zeroed size before the first store, since stores need the addressed
// bytes to exist.
WallMemory::WallMemory() : iwram(kWallIwramSize, 0), ewram(kWallEwramSize, 0), rom(kWallRomSize, 0) {
  put32(0x030024A0, 1);           // a level is in play
  put32(0x03002834, 0x08002F51);  // the game's own wall handler is installed
  put32(0x03002E84, 1);
  put32(0x0300254C, kWallClipArray);
  put32(0x03002550, kWallSpanArray);
  for (std::uint32_t column = 0; column < 120; ++column) put16(kWallClipArray + 2 * column, kOpenClipEntry);
  put32(0x03003344, kStartPower);
  for (std::uint32_t i = 0; i < kReciprocalEntries; ++i) put32(kReciprocalTable + 4 * i, reciprocal_entry(i));
  put32(0x030025AC, kSmallTable);
  for (std::uint32_t w = 0; w < 256; ++w) put32(kSmallTable + 4 * w, small_reciprocal_entry(w));
}

// All record counts are checked before the first store, so a level with too many records throws
// and leaves the memory as it was. Nothing is cleared: a second, smaller level leaves the tail of
// the earlier arrays in place, as well as record bytes that no field covers.
WallPlacement WallMemory::place(const WallLevel& level) {
  check_room(level.vertices.size(), 20, "vertices");
  check_room(level.sides.size(), 20, "sides");
  check_room(level.lines.size(), 20, "lines");
  check_room(level.sectors.size(), 40, "sectors");
  check_room(level.textures.size(), 64, "textures");
  check_room(level.segments.size(), 16, "segments");
  // Set ahead of the loops, because the animation stores and the pointer words below take their
  // addresses from it.
  at = WallPlacement{kVertexBase,  kSideBase,      kLineBase,   kSectorBase,
                     kTextureBase, kAnimationBase, kSegmentBase};
  for (std::size_t i = 0; i < level.vertices.size(); ++i) {
    const std::uint32_t v = vertex(static_cast<int>(i));
    put16(v, static_cast<std::uint16_t>(level.vertices[i].x));
    put16(v + 2, static_cast<std::uint16_t>(level.vertices[i].y));
  }
  for (std::size_t i = 0; i < level.sides.size(); ++i) {
    const WallSide& s = level.sides[i];
    const std::uint32_t r = side(static_cast<int>(i));
    put16(r + 0, static_cast<std::uint16_t>(s.upper));
    put16(r + 2, static_cast<std::uint16_t>(s.middle));
    put16(r + 4, static_cast<std::uint16_t>(s.lower));
    put16(r + 12, static_cast<std::uint16_t>(s.line));
    put16(r + 14, static_cast<std::uint16_t>(s.sector));
    put16(r + 18, static_cast<std::uint16_t>(s.row));
  }
  for (std::size_t i = 0; i < level.lines.size(); ++i) {
    const WallLine& l = level.lines[i];
    const std::uint32_t r = line(static_cast<int>(i));
    put16(r + 4, static_cast<std::uint16_t>(l.front));
    put16(r + 6, static_cast<std::uint16_t>(l.back));
    put16(r + 8, l.flags);
  }
  for (std::size_t i = 0; i < level.sectors.size(); ++i) {
    const WallSector& s = level.sectors[i];
    const std::uint32_t r = sector(static_cast<int>(i));
    put16(r + 0, s.field0);
    put16(r + 2, s.field2);
    put16(r + 4, s.field4);
    put16(r + 12, static_cast<std::uint16_t>(s.floor_picture));
    put16(r + 14, static_cast<std::uint16_t>(s.ceiling_picture));
    put32(r + 24, s.flags);
    put32(r + 32, static_cast<std::uint32_t>(s.floor));
    put32(r + 36, static_cast<std::uint32_t>(s.ceiling));
  }
  for (std::size_t i = 0; i < level.textures.size(); ++i) {
    const WallTexture& t = level.textures[i];
    const std::uint32_t r = texture(static_cast<int>(i));
    put32(r + 0, t.height);
    put32(r + 12, t.word12);
    put8(r + 60, t.flags);
  }
  // One byte per picture number, so the room allows numbers 0 to 0x1FFF; an offset of -2 is stored
  // as 0xFE. A number outside throws after the earlier arrays are already written.
  for (const auto& [number, offset] : level.animation) {
    if (number < 0 || static_cast<std::uint32_t>(number) >= kArrayRoom)
      throw std::out_of_range("vorn_wall_synth: animation entry outside the table");
    put8(at.animation + static_cast<std::uint32_t>(number), static_cast<std::uint8_t>(offset));
  }
  for (std::size_t i = 0; i < level.segments.size(); ++i) {
    const WallSegment& s = level.segments[i];
    const std::uint32_t r = segment(static_cast<int>(i));
    put16(r + 0, static_cast<std::uint16_t>(s.t0));
    put16(r + 2, static_cast<std::uint16_t>(s.t1));
    put16(r + 6, s.side);
    put16(r + 10, s.a);
    put16(r + 12, s.b);
    put16(r + 14, s.flags);
  }

  // The words through which the arrays are found hold guest addresses, not host pointers.
  put32(0x03000D94, at.animation);
  put32(0x03002474, at.textures);
  put32(0x03002728, at.sides);
  put32(0x03002824, at.sectors);
  put32(0x03002884, at.lines);
  put32(0x03002E7C, at.vertices);
  put32(0x03002574, static_cast<std::uint32_t>(level.horizon));
  put32(0x0300264C, level.stamp);
  put32(0x03002828, static_cast<std::uint32_t>(level.camera_height));
  put32(0x03002E50, static_cast<std::uint32_t>(level.scroll));
  put32(0x03002EA4, static_cast<std::uint32_t>(level.camera_x));
  put32(0x03002EAC, static_cast<std::uint32_t>(level.camera_y));
  for (std::uint32_t k = 0; k < 4; ++k)
    put32(0x03002EC4 + 4 * k, static_cast<std::uint32_t>(level.rotation[k]));
  return at;
}

// The top address byte picks the memory and the rest is the offset, with no mirroring: 0x09000000
// throws even though 0x08000000 is ROM. The pointer goes into the vector's storage and is good
// only until that vector is resized.
const std::uint8_t* WallMemory::host(std::uint32_t address, std::uint32_t n) const {
  const std::uint32_t top = address >> 24;
  const std::vector<std::uint8_t>* region = nullptr;
  std::uint32_t offset = 0;
  if (top == 0x02) {
    region = &ewram;
    offset = address - 0x02000000;
  } else if (top == 0x03) {
    region = &iwram;
    offset = address - 0x03000000;
  } else if (top == 0x08) {
    region = &rom;
    offset = address - 0x08000000;
  }
  // Testing the offset first keeps the subtraction from wrapping; the second test then refuses an
  // access that starts inside but runs past the end, such as 4 bytes at size - 2.
  if (!region || offset > region->size() || region->size() - offset < n)
    throw std::out_of_range("vorn_wall_synth: address outside the synthetic memories");
  return region->data() + offset;
}

void WallMemory::put8(std::uint32_t address, std::uint8_t value) { *host(address, 1) = value; }

void WallMemory::put16(std::uint32_t address, std::uint16_t value) {
  std::uint8_t* p = host(address, 2);
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

void WallMemory::put32(std::uint32_t address, std::uint32_t value) {
  std::uint8_t* p = host(address, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint8_t WallMemory::get8(std::uint32_t address) const { return *host(address, 1); }

std::uint16_t WallMemory::get16(std::uint32_t address) const {
  const std::uint8_t* p = host(address, 2);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t WallMemory::get32(std::uint32_t address) const {
  const std::uint8_t* p = host(address, 4);
  std::uint32_t value = 0;
  // Widened before the shift, since a byte promoted to int and shifted by 24 could reach the sign
  // bit.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return value;
}

// Returns one guest address per differing byte, so a changed 32-bit word can add up to four. The
// order is IWRAM, EWRAM, ROM, hence not ascending over the whole list; equal memories give an
// empty list.
std::vector<std::uint32_t> differences(const WallMemory& a, const WallMemory& b) {
  std::vector<std::uint32_t> out;
  const auto compare = [&out](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y,
                              std::uint32_t base) {
    for (std::size_t i = 0; i < x.size() || i < y.size(); ++i) {
      // A byte past the end of the shorter vector counts as -1, which no stored byte equals, so
      // even a surplus zero is reported.
      const int vx = i < x.size() ? x[i] : -1;
      const int vy = i < y.size() ? y[i] : -1;
      if (vx != vy) out.push_back(base + static_cast<std::uint32_t>(i));
    }
  };
  compare(a.iwram, b.iwram, 0x03000000);
  compare(a.ewram, b.ewram, 0x02000000);
  compare(a.rom, b.rom, 0x08000000);
  return out;
}

}  // namespace vornsynth
