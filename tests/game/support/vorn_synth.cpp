// Builds the synthetic guest memory of vorn_synth.h. Layouts follow the
// game's records field by field; the values are our own.
#include "game/support/vorn_synth.h"

#include <algorithm>
#include <stdexcept>

#include "game/support/vorn_scenes.h"
#include "gba/machine.h"

namespace vornsynth {

namespace {

// Fills byte buffers that stand for the console's memories with pictures, level records and menu
// records, and offers helpers that set registers, sprites, tiles and colours straight on a bus.
// Constructing an Image writes the pictures and fixed tables, with picture data appended through
// add_data. place_level, place_menu and place_player then add their records and the pointer words
// that lead to them, and load_into copies the result into a machine. Guest addresses pass through
// `host`, which picks the buffer and checks the range. benchmark_level is separate: it returns a
// Level that still has to be placed.
constexpr std::uint32_t kEwramBase = 0x02000000;
// Things are written one record after another. The game's thing indices
// count 4-byte units, so record n is thing index 9 * n.
constexpr std::uint32_t kThingStride = 36;
constexpr int kThingIndexStep = 9;

// Record 2 becomes 18, while a negative end mark is kept, so -1 is stored as 0xFFFF. Up to record
// 3640 (index 32760) the result still fits a signed 16-bit field.
std::uint16_t thing_index(std::int16_t record) {
  return static_cast<std::uint16_t>(record < 0 ? record : record * kThingIndexStep);
}

// `value` is a plain function pointer, so a lambda passed here cannot capture anything.
std::vector<std::uint8_t> bytes_of(int n, std::uint8_t (*value)(int)) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = value(i);
  return out;
}

// Data offsets follow from the order of these calls, so pictures are best found by number and not
// by a fixed offset.
void standard_pictures(Image& image) {
  // Flats: one with texels, one whose descriptor is 64 x 32 (its data is
  // there, but the size makes it a placeholder), one without data.
  image.add_flat(kFlatPlain, bytes_of(1024, [](int i) { return static_cast<std::uint8_t>(i & 0xFF); }), 0x11);
  const std::uint32_t short_data = image.add_data(std::vector<std::uint8_t>(1024, 0x77));
  // Height comes before width in set_descriptor. The -1 means no column table, and 0x2A sits in
  // bits 8 to 15 of the flags, where add_flat also puts its fill colour.
  image.set_descriptor(kFlatShort, 32, 64, 0, 0, -1, static_cast<std::int32_t>(short_data), 0x2A << 8);
  image.set_descriptor(kFlatNoData, 64, 64, 0, 0, -1, 0, 0x33 << 8);

  // kTextureRuns, 24 texels high:
  //  column 0: one masked run 0A 04 14 and its 16 texels 0x50..0x5F, then
  //            0x60..0x64, so a plain decoding copies the header bytes too;
  //  column 1: plain bytes holding two run headers, 00 0A 09 at row 3 (rows
  //            3..8 go) and 00 0A C8 at row 12 (an end row out of range:
  //            rows 12..19 go);
  //  column 2: an empty column (table entry 0);
  //  column 3: data beyond the ROM;
  //  column 4: bytes 0x90 + r with 00 0A 03 at row 2 (an end row not past
  //            the header: rows 2..9 go) and 00 0A 18 at row 14 (the end
  //            row is the column's end: rows 14..23 go).
  std::vector<std::uint8_t> run{0x0A, 0x04, 0x14};
  // The header spans rows 0x04 to 0x14, which is 16 texels; 3 header bytes, 16 texels and 5
  // trailing bytes make 24, the texture's height.
  for (int i = 0; i < 16; ++i) run.push_back(static_cast<std::uint8_t>(0x50 + i));
  for (int i = 0; i < 5; ++i) run.push_back(static_cast<std::uint8_t>(0x60 + i));
  std::vector<std::uint8_t> headers(24);
  // The background bytes 0x80 to 0x97 contain neither 0x00 nor 0x0A, so run headers occur just
  // where they are planted below.
  for (int r = 0; r < 24; ++r) headers[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(0x80 + r);
  headers[3] = 0x00;
  headers[4] = 0x0A;
  headers[5] = 0x09;
  headers[12] = 0x00;
  headers[13] = 0x0A;
  headers[14] = 0xC8;
  std::vector<std::uint8_t> edges(24);
  // Again the filler, 0x90 to 0xA7, holds no header byte, and it differs from column 1 in every
  // row.
  for (int r = 0; r < 24; ++r) edges[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(0x90 + r);
  edges[2] = 0x00;
  edges[3] = 0x0A;
  edges[4] = 0x03;
  edges[14] = 0x00;
  edges[15] = 0x0A;
  edges[16] = 0x18;
  const std::uint32_t run_offset = image.add_data(run);
  const std::uint32_t headers_offset = image.add_data(headers);
  const std::uint32_t edges_offset = image.add_data(edges);
  const std::uint32_t table = image.add_data(std::vector<std::uint8_t>(20, 0));
  // The out-of-range offset is stored as a plain number; `host` checks the address of the table
  // entry, not the value put in it.
  const std::uint32_t entries[5] = {run_offset, headers_offset, 0, 0x00100000, edges_offset};
  for (int j = 0; j < 5; ++j)
    image.put32(kPictureData + table + 4u * static_cast<std::uint32_t>(j), entries[j]);
  image.set_descriptor(kTextureRuns, 24, 5, 0, 0, static_cast<std::int32_t>(table), 0, 0);

  // Texels run from 1 to 97, none of them 0, and column 1 is column 0 moved up by one row.
  std::vector<std::vector<std::uint8_t>> tall(2, std::vector<std::uint8_t>(96));
  for (int j = 0; j < 2; ++j)
    for (int r = 0; r < 96; ++r)
      tall[static_cast<std::size_t>(j)][static_cast<std::size_t>(r)] =
          static_cast<std::uint8_t>(1 + (r + j) % 200);
  image.add_texture(kTextureTall, 96, tall);
  image.set_descriptor(kTextureNoTable, 8, 8, 0, 0, -1, 0, 0);

  // Animated pictures (their offsets are in the level's animation table).
  const std::vector<std::vector<std::uint8_t>> small(2, std::vector<std::uint8_t>(8, 5));
  // Each scrolling picture is followed by one with flags 0; origin_x 5 after kAnimScrollX and 0
  // after kAnimScrollY is where those two followers differ.
  image.add_texture(kAnimScrollX, 8, small, 0x90);
  image.add_texture(kAnimScrollX + 1, 8, small, 0, 5);
  image.add_texture(kAnimScrollY, 8, small, 0x90);
  image.add_texture(kAnimScrollY + 1, 8, small, 0, 0);
  image.add_texture(kAnimPlain, 8, small, 0x10);
  image.add_texture(kAnimPast, 8, small, 0x90, 3);

  for (int k = 0; k < kBurstCount; ++k) {
    // The `| 1` keeps each texel odd and so never 0; neighbouring sums such as 4 and 5 both give
    // 5.
    std::vector<std::vector<std::uint8_t>> columns(16, std::vector<std::uint8_t>(16));
    for (int j = 0; j < 16; ++j)
      for (int r = 0; r < 16; ++r)
        columns[static_cast<std::size_t>(j)][static_cast<std::size_t>(r)] =
            static_cast<std::uint8_t>((k + r + j) | 1);
    image.add_texture(kBurstFirst + k, 16, columns);
  }
  for (int k = 0; k < 4; ++k) {
    // An 8 x 8 checker plus a ramp over the row. Picture k uses 32 + 40k to 55 + 40k, so the four
    // pictures share no colour: 32 to 55, 72 to 95, 112 to 135 and 152 to 175.
    std::vector<std::vector<std::uint8_t>> columns(64, std::vector<std::uint8_t>(64));
    for (int j = 0; j < 64; ++j)
      for (int r = 0; r < 64; ++r)
        columns[static_cast<std::size_t>(j)][static_cast<std::size_t>(r)] =
            static_cast<std::uint8_t>(32 + 40 * k + ((j / 8 + r / 8) & 1) * 16 + (r & 7));
    image.add_texture(kWallFirst + k, 64, columns);
    // Values run from 64 + 30k to 92 + 30k, again separate for each k. The last argument of
    // add_flat gives each flat its own fill colour.
    std::vector<std::uint8_t> texels(1024);
    for (int i = 0; i < 1024; ++i)
      texels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(64 + 30 * k + (i % 29));
    image.add_flat(kBenchFlatFirst + k, texels, static_cast<std::uint8_t>(64 + k));
  }
  for (int k = 0; k < 2; ++k) {
    std::vector<std::vector<std::uint8_t>> columns(32);
    for (int j = 0; j < 32; ++j) {
      auto& c = columns[static_cast<std::size_t>(j)];
      // Each column is stored as one masked run: rows 8 to 39 of 48 have texels and the rows above
      // and below have none, so 35 bytes are kept. Sprite 0 uses colours 180 to 195 and sprite 1
      // uses 200 to 215.
      c = {0x0A, 8, 40};
      for (int r = 8; r < 40; ++r) c.push_back(static_cast<std::uint8_t>(180 + k * 20 + (r + j) % 16));
    }
    image.add_texture(kSpriteFirst + k, 48, columns, 0, 16, 48);
  }
}

}  // namespace

// Sizes the buffers first, since the later writes go through `host` and throw when a buffer is too
// small. Colour e * 37 is at most 18907, so the mask cuts nothing and the 512 entries all differ.
Image::Image() : ewram(kEwramSize, 0), iwram(kIwramSize, 0), rom(kRomSize, 0), oam(1024, 0), palette(512, 0) {
  for (int e = 0; e < 512; ++e)
    palette[static_cast<std::size_t>(e)] = static_cast<std::uint16_t>((e * 37) & 0x7FFF);
  // The flicker pattern and the light rows of light bytes 0..15.
  for (std::uint32_t k = 0; k < 32; ++k) put8(kFlickerBytes + k, k % 3 != 0 ? 1 : 0);
  // Rows 20 to 35, all within the 46 colour-map rows that place_level writes.
  for (std::uint32_t b = 0; b < 16; ++b) put32(kLightRows + 4 * b, 20 + b);
  standard_pictures(*this);
  add_scene_pictures(*this);
}

// The view points into this Image's buffers: later writes show through it, and it must not outlive
// the Image.
vornscene::Memory Image::memory() const {
  return vornscene::Memory{ewram.data(), iwram.data(), rom.data(), rom.size(), palette.data(), oam.data()};
}

// The top byte of the address picks the buffer. There is no mirroring: an address past the end of
// a buffer, or in another region, throws.
const std::uint8_t* Image::host(std::uint32_t address, std::uint32_t n) const {
  const std::uint32_t offset = address & 0xFFFFFF;
  const std::vector<std::uint8_t>* memory = nullptr;
  std::uint64_t start = offset;
  switch (address >> 24) {
    case 2:
      memory = &ewram;
      break;
    case 3:
      memory = &iwram;
      break;
    case 8:
    case 9:
      memory = &rom;
      // Cartridge space spans two top bytes, so the full distance from 0x08000000 is used:
      // 0x09000000 gives 0x01000000, not 0.
      start = address - 0x08000000u;
      break;
    default:
      break;
  }
  // The sum is 64 bits wide, so a large `n` cannot wrap round and pass the check.
  if (memory == nullptr || start + n > memory->size())
    throw std::out_of_range("vorn_synth: guest address outside the synthetic memories");
  return memory->data() + start;
}

std::uint8_t* Image::host(std::uint32_t address, std::uint32_t n) {
  // Casting const away is sound here because this overload is called on a non-const Image.
  return const_cast<std::uint8_t*>(static_cast<const Image*>(this)->host(address, n));
}

void Image::put8(std::uint32_t address, std::uint8_t value) { *host(address, 1) = value; }
void Image::put16(std::uint32_t address, std::uint16_t value) {
  std::uint8_t* p = host(address, 2);
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}
// Stores the low byte first, one byte at a time, so neither the host's byte order nor the
// alignment of the address matters: 0x11223344 becomes 44 33 22 11.
void Image::put32(std::uint32_t address, std::uint32_t value) {
  std::uint8_t* p = host(address, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t Image::get32(std::uint32_t address) const {
  const std::uint8_t* p = host(address, 4);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t Image::get16(std::uint32_t address) const {
  const std::uint8_t* p = host(address, 2);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The pointer and pitch are stored whatever the entity is. The yaw is written only when both its
// bytes lie in EWRAM, so a null or stray entity pointer can be planted without `host` throwing.
void Image::place_player(const Player& player) {
  put32(kPlayerPointer, player.entity);
  put32(kViewPitch, static_cast<std::uint32_t>(player.pitch));
  const std::uint32_t yaw = player.entity + kPlayerYawOffset;
  if (player.entity >= kEwramBase && yaw + 2 <= kEwramBase + kEwramSize) put16(yaw, player.yaw);
}

// The two bytes read as 0x0403 or 0x0404: bit 10 shows BG 2 and the low bits are the mode.
FrameInfo::FrameInfo(FrameIo io) {
  // DISPCNT with BG 2 shown as the game has it, in the mode asked for.
  io_[0] = io == FrameIo::kMode3 ? 0x03 : 0x04;
  io_[1] = 0x04;
  if (io != FrameIo::kNone) {
    // Points into this object's own io_, so the info holds only while the object lives and stays
    // where it is. With kNone these fields keep their defaults.
    info_.io = io_.data();
    info_.io_size = io_.size();
  }
}

// Appends and never frees. `host` is asked first, so data that does not fit throws before
// data_end_ moves.
std::uint32_t Image::add_data(const std::vector<std::uint8_t>& bytes) {
  const std::uint32_t offset = data_end_;
  std::uint8_t* p = host(kPictureData + offset, static_cast<std::uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), p);
  // Rounds up to a multiple of 4: 35 bytes at offset 0x100 leave the next offset at 0x124.
  data_end_ = (offset + static_cast<std::uint32_t>(bytes.size()) + 3u) & ~3u;
  return offset;
}

// Writes seven words of the 64-byte record; the other bytes keep what they held.
void Image::set_descriptor(int index, std::int32_t height, std::int32_t width, std::int32_t origin_x,
                           std::int32_t sprite_height, std::int32_t column_table, std::int32_t flat_data,
                           std::int32_t flags) {
  const std::uint32_t d = kDescriptors + 64u * static_cast<std::uint32_t>(index);
  put32(d + 0x00, static_cast<std::uint32_t>(height));
  put32(d + 0x04, static_cast<std::uint32_t>(width));
  put32(d + 0x0C, static_cast<std::uint32_t>(origin_x));
  put32(d + 0x10, static_cast<std::uint32_t>(sprite_height));
  put32(d + 0x14, static_cast<std::uint32_t>(column_table));
  put32(d + 0x18, static_cast<std::uint32_t>(flat_data));
  put32(d + 0x3C, static_cast<std::uint32_t>(flags));
}

// `columns` may be shorter than `height`, since a column can hold a masked run instead of plain
// texels. An empty column becomes table entry 0, and the width is the number of columns.
void Image::add_texture(int index, std::int32_t height, const std::vector<std::vector<std::uint8_t>>& columns,
                        std::int32_t flags, std::int32_t origin_x, std::int32_t sprite_height) {
  std::vector<std::uint32_t> entries;
  for (const auto& column : columns) entries.push_back(column.empty() ? 0 : add_data(column));
  // The table can only be filled once the columns have their offsets; these are relative to
  // kPictureData, not addresses.
  const std::uint32_t table = add_data(std::vector<std::uint8_t>(4 * entries.size(), 0));
  for (std::size_t j = 0; j < entries.size(); ++j)
    put32(kPictureData + table + 4u * static_cast<std::uint32_t>(j), entries[j]);
  set_descriptor(index, height, static_cast<std::int32_t>(columns.size()), origin_x, sprite_height,
                 static_cast<std::int32_t>(table), 0, flags);
}

void Image::add_flat(int index, const std::vector<std::uint8_t>& texels, std::uint8_t fill) {
  const std::uint32_t offset = add_data(texels);
  // The size is recorded as 64 x 64 whatever the length of `texels`. A fill of 0x11 is stored as
  // flags 0x1100.
  set_descriptor(index, 64, 64, 0, 0, -1, static_cast<std::int32_t>(offset), fill << 8);
}

// Lays the record arrays one after another in EWRAM, then publishes their addresses in IWRAM. Each
// call starts at the same address, so a second level overwrites the first. Record bytes that are
// not named here keep their earlier contents.
Placement Image::place_level(const Level& level) {
  Placement at{};
  std::uint32_t cursor = kEwramBase + 0x100;
  const auto take = [&](std::size_t bytes) {
    const std::uint32_t start = cursor;
    cursor = (cursor + static_cast<std::uint32_t>(bytes) + 3u) & ~3u;
    // Thrown before the block in question is written and before any IWRAM word changes, though
    // earlier blocks are already in place.
    if (cursor > kEwramBase + kEwramSize) throw std::length_error("vorn_synth: level does not fit in EWRAM");
    return start;
  };

  at.things = take(kThingStride * level.things.size());
  for (std::size_t n = 0; n < level.things.size(); ++n) {
    const Thing& t = level.things[n];
    const std::uint32_t a = at.things + kThingStride * static_cast<std::uint32_t>(n);
    put8(a + 0x00, t.flags);
    put8(a + 0x01, t.scale);
    put16(a + 0x02, static_cast<std::uint16_t>(t.picture));
    // Links between things are scaled by thing_index; the links between segs below are plain
    // record numbers.
    put16(a + 0x08, thing_index(t.next));
    put32(a + 0x10, static_cast<std::uint32_t>(t.more_flags));
    put32(a + 0x14, static_cast<std::uint32_t>(t.x));
    // The height comes between the two map coordinates, so the order in memory is x, z, y.
    put32(a + 0x18, static_cast<std::uint32_t>(t.z));
    put32(a + 0x1C, static_cast<std::uint32_t>(t.y));
  }
  at.vertices = take(20 * level.vertices.size());
  for (std::size_t i = 0; i < level.vertices.size(); ++i) {
    const std::uint32_t a = at.vertices + 20 * static_cast<std::uint32_t>(i);
    put16(a + 0, static_cast<std::uint16_t>(level.vertices[i].x));
    put16(a + 2, static_cast<std::uint16_t>(level.vertices[i].y));
  }
  at.sides = take(20 * level.sides.size());
  for (std::size_t i = 0; i < level.sides.size(); ++i) {
    const Side& s = level.sides[i];
    const std::uint32_t a = at.sides + 20 * static_cast<std::uint32_t>(i);
    put16(a + 0x00, static_cast<std::uint16_t>(s.upper));
    put16(a + 0x02, static_cast<std::uint16_t>(s.middle));
    put16(a + 0x04, static_cast<std::uint16_t>(s.lower));
    put16(a + 0x0C, static_cast<std::uint16_t>(s.line));
    put16(a + 0x0E, static_cast<std::uint16_t>(s.sector));
    put16(a + 0x10, static_cast<std::uint16_t>(s.x_offset));
    put16(a + 0x12, static_cast<std::uint16_t>(s.y_offset));
  }
  at.segs = take(16 * level.segs.size());
  for (std::size_t i = 0; i < level.segs.size(); ++i) {
    const Seg& s = level.segs[i];
    const std::uint32_t a = at.segs + 16 * static_cast<std::uint32_t>(i);
    put16(a + 0x00, s.offset);
    put16(a + 0x04, static_cast<std::uint16_t>(s.next));
    put16(a + 0x06, static_cast<std::uint16_t>(s.side));
    put16(a + 0x0A, s.v1);
    put16(a + 0x0C, s.v2);
    put16(a + 0x0E, s.flags);
  }
  at.subsectors = take(12 * level.subsectors.size());
  for (std::size_t i = 0; i < level.subsectors.size(); ++i) {
    const Subsector& s = level.subsectors[i];
    const std::uint32_t a = at.subsectors + 12 * static_cast<std::uint32_t>(i);
    put16(a + 0x00, static_cast<std::uint16_t>(s.sector));
    put16(a + 0x02, static_cast<std::uint16_t>(s.first_seg));
    // Of the two list heads only this one is scaled: first_seg 2 is stored as 2, first_thing 2 as
    // 18.
    put16(a + 0x08, thing_index(s.first_thing));
  }
  at.nodes = take(36 * level.nodes.size());
  for (std::size_t i = 0; i < level.nodes.size(); ++i) {
    const Node& n = level.nodes[i];
    const std::uint32_t a = at.nodes + 36 * static_cast<std::uint32_t>(i);
    put16(a + 0x00, static_cast<std::uint16_t>(n.x));
    put16(a + 0x02, static_cast<std::uint16_t>(n.y));
    put16(a + 0x08, static_cast<std::uint16_t>(n.nx));
    put16(a + 0x0A, static_cast<std::uint16_t>(n.ny));
    for (int c = 0; c < 2; ++c) {
      // Each child takes 12 bytes from 0x0C on, so the node links land at 0x14 and 0x20 and the
      // subsector numbers at 0x16 and 0x22.
      put16(a + 0x0C + 12 * c + 0x08, static_cast<std::uint16_t>(n.child_node[c]));
      put16(a + 0x0C + 12 * c + 0x0A, static_cast<std::uint16_t>(n.child_subsector[c]));
    }
  }
  at.colour_map = take(46 * 256);
  // Row k adds k to the colour index and wraps at 256: row 0 changes nothing, and row 20 turns
  // 0x41 into 0x55.
  for (std::uint32_t k = 0; k < 46; ++k)
    for (std::uint32_t j = 0; j < 256; ++j)
      put8(at.colour_map + 256 * k + j, static_cast<std::uint8_t>(j + k));
  at.animation = take(1252);
  // One byte for each picture number. An index has to stay below 1252, or the byte lands in the
  // block that follows.
  for (const auto& [index, offset] : level.animation)
    put8(at.animation + static_cast<std::uint32_t>(index), static_cast<std::uint8_t>(offset));
  at.sectors = take(40 * level.sectors.size());
  for (std::size_t i = 0; i < level.sectors.size(); ++i) {
    const Sector& s = level.sectors[i];
    const std::uint32_t a = at.sectors + 40 * static_cast<std::uint32_t>(i);
    put8(a + 0x00, s.light);
    put8(a + 0x01, s.light2);
    put16(a + 0x0C, s.floor_picture);
    put16(a + 0x0E, s.ceiling_picture);
    put16(a + 0x18, s.light_flags);
    put32(a + 0x20, static_cast<std::uint32_t>(s.floor));
    put32(a + 0x24, static_cast<std::uint32_t>(s.ceiling));
  }
  // The sector records end where the line records begin.
  at.lines = cursor;
  // The start was already saved in at.lines, so the result is dropped. At least one record is
  // reserved, even for a level without lines.
  take(20 * std::max<std::size_t>(level.lines.size(), 1));
  for (std::size_t i = 0; i < level.lines.size(); ++i) {
    const Line& l = level.lines[i];
    const std::uint32_t a = at.lines + 20 * static_cast<std::uint32_t>(i);
    put16(a + 0x04, static_cast<std::uint16_t>(l.side0));
    put16(a + 0x06, static_cast<std::uint16_t>(l.side1));
    put16(a + 0x08, l.flags);
  }

  // From here on the fixed words through which the records are found; they come last because the
  // addresses are known only after the blocks are taken.
  put8(0x0300002F, level.state);
  put32(0x03000D94, at.animation);
  put32(0x0300105C, at.things);
  put32(0x0300267C, at.segs);
  put32(0x03002728, at.sides);
  put16(0x03002820, level.camera_angle);
  put32(0x03002824, at.sectors);
  put32(0x03002828, static_cast<std::uint32_t>(level.camera_z));
  put32(0x03002840, at.nodes);
  put32(0x03002870, static_cast<std::uint32_t>(level.camera_y));
  put32(0x03002884, at.lines);
  put32(0x03002E50, static_cast<std::uint32_t>(level.scroll_y));
  put32(0x03002E64, static_cast<std::uint32_t>(level.camera_x));
  put32(0x03002E68, static_cast<std::uint32_t>(level.scroll_x));
  put32(0x03002E6C, at.colour_map);
  // A node number, unlike the pointers around it.
  put32(0x03002E74, static_cast<std::uint32_t>(level.root));
  put32(0x03002E7C, at.vertices);
  put32(0x03002F10, static_cast<std::uint32_t>(level.pitch));
  put32(0x03002F3C, at.subsectors);
  put32(0x03002F44, level.tick);
  return at;
}

// Items are 24 pixels apart, each with one sprite 8 to the left and 4 above: item 2 is at y = 78
// and its sprite at y = 74.
GameMenu menu_list(int n) {
  GameMenu menu;
  for (int i = 0; i < n; ++i) {
    MenuEntry item;
    item.x = 100;
    item.y = 30 + 24 * i;
    item.sprites.push_back(MenuSprite{92, 26 + 24 * i, 1, 2, false});
    menu.items.push_back(item);
  }
  return menu;
}

// Writes the item tables first and then, for each item, an entity and its sprites. Tables and
// entities are matched by item index, so both must follow the order of `menu.items`.
void Image::place_menu(const GameMenu& menu) {
  // A negative count means the real number of items; any other value is stored as it is, even if
  // it disagrees with the table.
  const std::uint32_t count = menu.count >= 0 ? static_cast<std::uint32_t>(menu.count)
                                              : static_cast<std::uint32_t>(menu.items.size());
  std::array<std::uint32_t, 4> tables{};
  for (std::uint32_t v = 0; v < 4; ++v) {
    const bool present = v == 0 || !menu.variants[v - 1].empty();
    if (!present) continue;
    // The default tables are 0x200 bytes apart, room for 21 entries of 24 bytes; longer ones need
    // their own table_at. An absent variant keeps pointer 0.
    tables[v] = menu.table_at[v] != 0 ? menu.table_at[v] : menu.descriptor + 0x40 + 0x200 * v;
  }
  put32(menu.descriptor + 0x18, count);
  for (std::uint32_t v = 0; v < 4; ++v) put32(menu.descriptor + 0x1C + 4 * v, tables[v]);
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    const std::uint32_t entry = tables[0] + 24 * static_cast<std::uint32_t>(i);
    put32(entry + 0x04, menu.items[i].action);
    put32(entry + 0x0C, menu.items[i].flags);
  }
  for (std::uint32_t v = 1; v < 4; ++v) {
    const std::vector<MenuWords>& words = menu.variants[v - 1];
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint32_t entry = tables[v] + 24 * static_cast<std::uint32_t>(i);
      put32(entry + 0x04, words[i].action);
      put32(entry + 0x0C, words[i].flags);
    }
  }

  put32(kMenuCursorWord, menu.cursor);
  put8(kMenuConfirmByte, menu.confirm);
  put8(kMenuVariantByte, menu.variant);
  put32(kShadowOamPointer, menu.shadow_pointer);
  // Runs on across the items, so their sprites occupy consecutive OAM entries. The index is not
  // checked against the 128 entries, and entries 76 to 108 overlap the remap bytes of
  // add_scene_pictures.
  int oam_index = menu.first_oam;
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    const MenuEntry& item = menu.items[i];
    const std::uint32_t entity = kMenuEntityBase + kMenuEntityStride * static_cast<std::uint32_t>(i);
    put32(kMenuEntityPointers + 4 * static_cast<std::uint32_t>(i), item.has_entity ? entity : 0);
    // An item without an entity uses up no OAM entries.
    if (!item.has_entity) continue;
    put8(entity + 0x0C, item.hidden ? 0x10 : 0x00);
    put16(entity + 0x0E, static_cast<std::uint16_t>(item.x));
    put16(entity + 0x12, static_cast<std::uint16_t>(item.y));
    // Together with the word at 0x46 this marks the item's sprites as byte offsets, start included
    // and end excluded. With first_oam 0 and one sprite each, item 1 gets 8 and 16.
    put16(entity + 0x44, static_cast<std::uint16_t>(8 * oam_index));
    for (const MenuSprite& sprite : item.sprites) {
      // Attribute 0 holds y in 8 bits and the shape in bits 14 and 15; attribute 1 below holds x
      // in 9 bits, so x = -8 becomes 0x1F8.
      std::uint16_t a0 = static_cast<std::uint16_t>((sprite.y & 0xFF) | (sprite.shape & 3) << 14);
      if (sprite.hidden) a0 |= 1u << 9;
      const std::uint16_t a1 = static_cast<std::uint16_t>((sprite.x & 0x1FF) | (sprite.size & 3) << 14);
      // Any non-zero shadow_pointer sends the sprites to kShadowOamBase, even when the pointer has
      // another value.
      std::uint8_t* slot = menu.shadow_pointer != 0
                               ? host(kShadowOamBase + 8 * static_cast<std::uint32_t>(oam_index), 8)
                               : &oam[8 * static_cast<std::size_t>(oam_index)];
      slot[0] = static_cast<std::uint8_t>(a0);
      slot[1] = static_cast<std::uint8_t>(a0 >> 8);
      slot[2] = static_cast<std::uint8_t>(a1);
      slot[3] = static_cast<std::uint8_t>(a1 >> 8);
      if (menu.shadow_pointer != 0) {
        // The hardware OAM shows nothing of the item, so only the shadow
        // can give it a box.
        std::uint8_t* hw = &oam[8 * static_cast<std::size_t>(oam_index)];
        hw[0] = 0x00;
        hw[1] = 0x02;
      }
      ++oam_index;
    }
    put16(entity + 0x46, static_cast<std::uint16_t>(8 * oam_index));
  }
}

// Copies the buffers, so later changes to the Image do not reach the machine. VRAM and the display
// registers are not set here.
void Image::load_into(gba::Machine& machine) const {
  std::copy(ewram.begin(), ewram.end(), machine.bus.ewram.begin());
  std::copy(iwram.begin(), iwram.end(), machine.bus.iwram.begin());
  for (std::size_t e = 0; e < palette.size(); ++e) {
    machine.bus.palette[2 * e] = static_cast<std::uint8_t>(palette[e]);
    machine.bus.palette[2 * e + 1] = static_cast<std::uint8_t>(palette[e] >> 8);
  }
  machine.bus.oam.assign(0, oam.data(), oam.size());
  machine.load_cartridge(rom.data(), rom.size());
}

// On this hardware, writing a 1 to a bit of 0x202 clears that request, so pending flags cannot be
// set by a write and go through request_irq instead.
void set_screen_io(gba::GbaBus& bus, const ScreenIo& io) {
  bus.io.write16(0x000, io.dispcnt);
  bus.io.write16(0x050, io.bldcnt);
  bus.io.write16(0x054, io.bldy);
  bus.io.write16(0x200, io.ie);
  bus.io.write16(0x202, 0xFFFF);  // acknowledges every pending request
  bus.io.write16(0x208, io.ime);
  // Has to follow the acknowledging write, which would otherwise clear these requests again.
  if (io.if_flags != 0) bus.io.request_irq(io.if_flags);
}

// Hides all 128 entries by setting bit 9 with bit 8 clear. Call it before put_sprite, since it
// would hide sprites already placed; bytes 2 to 7 are left alone.
void clear_oam(gba::GbaBus& bus) {
  for (std::size_t e = 0; e < 128; ++e) {
    bus.oam.set(8 * e, 0x00);
    bus.oam.set(8 * e + 1, 0x02);
  }
}

void put_sprite(gba::GbaBus& bus, int entry, const ObjSprite& s) {
  std::uint32_t a0 = static_cast<std::uint32_t>(s.y) & 0xFFu;
  if (s.affine) a0 |= 1u << 8;
  // Bit 9 has two meanings: double size for an affine sprite, hidden for a normal one. `hidden`
  // therefore has no effect on an affine sprite.
  if (s.affine ? s.double_size : s.hidden) a0 |= 1u << 9;
  a0 |= (static_cast<std::uint32_t>(s.mode) & 3u) << 10;
  if (s.colours256) a0 |= 1u << 13;
  a0 |= (static_cast<std::uint32_t>(s.shape) & 3u) << 14;
  std::uint32_t a1 = static_cast<std::uint32_t>(s.x) & 0x1FFu;
  // Bits 9 to 13 hold the affine group, which covers the two flip bits, so the flips count for
  // normal sprites only.
  if (s.affine) {
    a1 |= (static_cast<std::uint32_t>(s.affine_group) & 31u) << 9;
  } else {
    if (s.hflip) a1 |= 1u << 12;
    if (s.vflip) a1 |= 1u << 13;
  }
  a1 |= (static_cast<std::uint32_t>(s.size) & 3u) << 14;
  const std::uint32_t a2 = (static_cast<std::uint32_t>(s.tile) & 0x3FFu) |
                           (static_cast<std::uint32_t>(s.priority) & 3u) << 10 |
                           (static_cast<std::uint32_t>(s.palette) & 15u) << 12;
  const std::uint32_t words[3] = {a0, a1, a2};
  // Writes 6 of the entry's 8 bytes. The last two belong to the affine parameters, so put_sprite
  // and put_affine can be called in either order.
  for (std::size_t k = 0; k < 3; ++k) {
    bus.oam.set(8 * static_cast<std::size_t>(entry) + 2 * k, static_cast<std::uint8_t>(words[k]));
    bus.oam.set(8 * static_cast<std::size_t>(entry) + 2 * k + 1, static_cast<std::uint8_t>(words[k] >> 8));
  }
}

void put_affine(gba::GbaBus& bus, int group, int pa, int pb, int pc, int pd) {
  const int values[4] = {pa, pb, pc, pd};
  for (std::size_t k = 0; k < 4; ++k) {
    // A group is spread over four OAM entries: group 1 has its values at bytes 38, 46, 54 and 62.
    // They are 8.8 fixed point, so 0x100 is 1.0.
    const std::size_t at = 32 * static_cast<std::size_t>(group) + 6 + 8 * k;
    bus.oam.set(at, static_cast<std::uint8_t>(values[k]));
    bus.oam.set(at + 1, static_cast<std::uint8_t>(static_cast<std::uint32_t>(values[k]) >> 8));
  }
}

void fill_obj_tiles(gba::GbaBus& bus, int first, int count, bool colours256, std::uint8_t index) {
  // With 16 colours a byte holds two pixels, so index 5 gives 0x55; with 256 colours it holds one.
  const std::uint8_t byte =
      colours256 ? index : static_cast<std::uint8_t>((index & 15u) | (index & 15u) << 4);
  const std::size_t units = static_cast<std::size_t>(count) * (colours256 ? 2 : 1);
  for (std::size_t i = 0; i < units * 32; ++i) {
    // `first` counts 32-byte units in both colour modes, so two 256-colour tiles from 4 fill units
    // 4 to 7. The area wraps after 0x8000 bytes, and unit 1024 is unit 0 again.
    const std::size_t at = 0x10000 + (static_cast<std::size_t>(first) * 32 + i) % 0x8000;
    bus.vram[at] = byte;
  }
}

void fill_page(gba::GbaBus& bus, int page, std::uint8_t index) {
  // One byte per pixel, 0x9600 bytes in a page. Page 1 reaches 0x13600 and so overwrites sprite
  // tiles 0 to 431; fill the page before the tiles if both are needed.
  std::fill_n(bus.vram.begin() + 0xA000 * page, 240 * 160, index);
}

void put_bg_colour(gba::GbaBus& bus, int index, std::uint16_t bgr555) {
  bus.palette[2 * static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(bgr555);
  bus.palette[2 * static_cast<std::size_t>(index) + 1] = static_cast<std::uint8_t>(bgr555 >> 8);
}

void put_obj_colour(gba::GbaBus& bus, int index, std::uint16_t bgr555) {
  // Sprite colours follow the 256 background colours in the same palette memory.
  put_bg_colour(bus, 256 + index, bgr555);
}

Level benchmark_level() {
  // An 8 x 8 grid of rooms 256 map units wide. Rooms at (x % 3 == 1,
  // y % 3 == 1) are pillars; every fourth diagonal has a raised floor and a
  // lowered ceiling, seen from its neighbours through window-like steps.
  constexpr int kGrid = 8;
  constexpr int kRoom = 256;
  Level level;
  // Dropping whatever a new Level starts with makes the first record of each kind index 0, so
  // room, sector and subsector share one number.
  level.sectors.clear();
  level.subsectors.clear();
  level.nodes.clear();
  const auto sector_of = [](int x, int y) { return y * kGrid + x; };
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) {
      Sector s;
      s.light = static_cast<std::uint8_t>(160 + 12 * ((x + 2 * y) % 8));
      s.floor_picture = static_cast<std::uint16_t>(kBenchFlatFirst + (x + y) % 4);
      s.ceiling_picture =
          static_cast<std::uint16_t>((x * y) % 5 == 4 ? 0xFFFE : kBenchFlatFirst + (x + 3) % 4);
      // Tested before the diagonal rule, so room (4, 4), which meets both, stays a pillar. Equal
      // floor and ceiling leave it no open height.
      if (x % 3 == 1 && y % 3 == 1) {
        s.floor = s.ceiling = 128 << 8;
      } else if ((x + y) % 4 == 0) {
        s.floor = 32 << 8;
        s.ceiling = 96 << 8;
      }
      level.sectors.push_back(s);
    }
  }
  // Corners are shared here: 9 x 9 points, with y * 9 + x as the index, so (0, 1) is vertex 9.
  for (int y = 0; y <= kGrid; ++y)
    for (int x = 0; x <= kGrid; ++x)
      level.vertices.push_back({static_cast<std::int16_t>(x * kRoom), static_cast<std::int16_t>(y * kRoom)});
  const auto vertex_of = [](int x, int y) { return static_cast<std::uint16_t>(y * (kGrid + 1) + x); };

  // Each room's four edges, walked so that the room lies on the segs' right.
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) {
      const int room = sector_of(x, y);
      Subsector sub;
      sub.sector = static_cast<std::int16_t>(room);
      const int corners[5][2] = {{x, y}, {x, y + 1}, {x + 1, y + 1}, {x + 1, y}, {x, y}};
      // In the same order as the edges: edge 0 runs from (x, y) to (x, y + 1) and faces the room
      // at x - 1.
      const int neighbours[4][2] = {{x - 1, y}, {x, y + 1}, {x + 1, y}, {x, y - 1}};
      int previous = -1;
      for (int e = 0; e < 4; ++e) {
        const int nx = neighbours[e][0];
        const int ny = neighbours[e][1];
        const bool outside = nx < 0 || ny < 0 || nx >= kGrid || ny >= kGrid;
        Line line;
        Side side;
        side.sector = static_cast<std::int16_t>(room);
        side.line = static_cast<std::int16_t>(level.lines.size());
        const std::int16_t wall = static_cast<std::int16_t>(kWallFirst + (x + y + e) % 4);
        Seg seg;
        seg.v1 = vertex_of(corners[e][0], corners[e][1]);
        seg.v2 = vertex_of(corners[e + 1][0], corners[e + 1][1]);
        seg.side = static_cast<std::int16_t>(level.sides.size());
        if (outside) {
          side.middle = wall;
          seg.flags = 0x0001;
        } else {
          side.upper = wall;
          side.lower = wall;
          seg.flags = 0x2001;
          // The front side takes the next index and the back side the one after it, so they must
          // be pushed in that order: with 10 sides present they become 10 and 11.
          line.side1 = static_cast<std::int16_t>(level.sides.size() + 1);
        }
        line.side0 = seg.side;
        level.sides.push_back(side);
        if (!outside) {
          // The back side belongs to this line alone. The neighbouring room walks the same edge
          // itself and adds its own line, sides and seg, which makes 256 segs in all, 224 of them
          // two-sided.
          Side back = side;
          back.sector = static_cast<std::int16_t>(sector_of(nx, ny));
          level.sides.push_back(back);
        }
        level.lines.push_back(line);
        const int index = static_cast<int>(level.segs.size());
        level.segs.push_back(seg);
        if (previous < 0) {
          sub.first_seg = static_cast<std::int16_t>(index);
        } else {
          level.segs[static_cast<std::size_t>(previous)].next = static_cast<std::int16_t>(index);
        }
        previous = index;
      }
      level.subsectors.push_back(sub);
    }
  }

  // A hundred things in the open rooms, linked per room.
  for (int n = 0; static_cast<int>(level.things.size()) < 100; ++n) {
    const int room = (n * 7) % (kGrid * kGrid);
    const int x = room % kGrid;
    const int y = room / kGrid;
    if (x % 3 == 1 && y % 3 == 1) continue;
    Thing t;
    t.picture = static_cast<std::int16_t>(kSpriteFirst + n % 2);
    // The offset within the room is 40 to 215 of its 256 units, so no thing stands on an edge.
    t.x = (x * kRoom + 40 + (n * 37) % 176) << 8;
    t.y = (y * kRoom + 40 + (n * 53) % 176) << 8;
    t.z = level.sectors[static_cast<std::size_t>(room)].floor;
    Subsector& sub = level.subsectors[static_cast<std::size_t>(room)];
    // Inserts at the head: the old first thing has to be read before it is replaced, and later
    // things come first in the list.
    t.next = sub.first_thing;
    sub.first_thing = static_cast<std::int16_t>(level.things.size());
    level.things.push_back(t);
  }

  // The tree: each node halves a block of rooms across its longer side;
  // child A is the half the partition's normal points into.
  struct Builder {
    Level& level;
    // Returns a room number when `leaf` comes back true and a node index otherwise; the caller has
    // to look at `leaf` to know which.
    int build(int x0, int y0, int x1, int y1, bool& leaf) {
      if (x1 - x0 == 1 && y1 - y0 == 1) {
        leaf = true;
        return y0 * kGrid + x0;
      }
      Node node;
      int a[4], b[4];
      // On a tie x is split first: the 8 x 8 block is cut at x = 4 (map unit 1024), then each 4 x
      // 8 half at y = 4.
      if (x1 - x0 >= y1 - y0) {
        const int xm = (x0 + x1) / 2;
        node.x = static_cast<std::int16_t>(xm * kRoom);
        node.y = static_cast<std::int16_t>(y0 * kRoom);
        node.nx = 1;
        node.ny = 0;
        const int ha[4] = {xm, y0, x1, y1}, hb[4] = {x0, y0, xm, y1};
        std::copy(ha, ha + 4, a);
        std::copy(hb, hb + 4, b);
      } else {
        const int ym = (y0 + y1) / 2;
        node.x = static_cast<std::int16_t>(x0 * kRoom);
        node.y = static_cast<std::int16_t>(ym * kRoom);
        node.nx = 0;
        node.ny = 1;
        const int ha[4] = {x0, ym, x1, y1}, hb[4] = {x0, y0, x1, ym};
        std::copy(ha, ha + 4, a);
        std::copy(hb, hb + 4, b);
      }
      const int index = static_cast<int>(level.nodes.size());
      // Pushed before its children are built, which gives the root index 0 and makes parents come
      // before their children.
      level.nodes.push_back(node);
      const int* halves[2] = {a, b};
      for (int c = 0; c < 2; ++c) {
        bool child_leaf = false;
        const int child = build(halves[c][0], halves[c][1], halves[c][2], halves[c][3], child_leaf);
        // Looked up again after the recursion, because building the child may have grown the
        // vector and moved its nodes.
        Node& n = level.nodes[static_cast<std::size_t>(index)];
        // A -1 here says that the child is a subsector; for an inner child the subsector field is
        // just 0.
        n.child_node[c] = static_cast<std::int16_t>(child_leaf ? -1 : child);
        n.child_subsector[c] = static_cast<std::int16_t>(child_leaf ? child : 0);
      }
      leaf = false;
      return index;
    }
  };
  bool leaf = false;
  level.root = Builder{level}.build(0, 0, kGrid, kGrid, leaf);

  // The middle of room (3, 0), which is neither a pillar nor on a raised diagonal.
  level.camera_x = (3 * kRoom + 128) << 8;
  level.camera_y = 128 << 8;
  level.camera_z = 41 << 8;
  level.camera_angle = 0x1000;
  return level;
}

}  // namespace vornsynth
