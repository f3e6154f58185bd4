// libFuzzer harness for the native scene renderer. Guest memory reaches it
// from save states and diagnostic recordings, so it is outside bytes: the
// input fills IWRAM and then the start of EWRAM, over a ROM image built
// once with a few pictures (the picture caches live for the process, so
// the ROM must not change between inputs). The renderer must neither crash
// nor read outside the arrays, whatever the level says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "game/scene/vornscene.h"

namespace {

constexpr std::size_t kEwramSize = 0x40000;
constexpr std::size_t kIwramSize = 0x8000;
constexpr std::size_t kEwramFilled = 0x10000;
constexpr std::size_t kRomSize = 0x2A0000;
constexpr std::uint32_t kDescriptors = 0x280E64;
constexpr std::uint32_t kPictureData = 0x294764;

void put32(std::vector<std::uint8_t>& rom, std::uint32_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) rom[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void descriptor(std::vector<std::uint8_t>& rom, int index, std::int32_t height, std::int32_t width,
                std::int32_t table, std::int32_t flat, std::int32_t flags) {
  const std::uint32_t d = kDescriptors + 64u * static_cast<std::uint32_t>(index);
  put32(rom, d + 0x00, static_cast<std::uint32_t>(height));
  put32(rom, d + 0x04, static_cast<std::uint32_t>(width));
  put32(rom, d + 0x14, static_cast<std::uint32_t>(table));
  put32(rom, d + 0x18, static_cast<std::uint32_t>(flat));
  put32(rom, d + 0x3C, static_cast<std::uint32_t>(flags));
}

// Flats 0 and 1 (one with texels, one placeholder), textures 2..4 with
// plain, masked-run and empty columns, picture 5 animated and scrolling,
// the flicker bytes and light rows; every other descriptor reads as zero.
std::vector<std::uint8_t> build_rom() {
  std::vector<std::uint8_t> rom(kRomSize, 0);
  for (std::uint32_t k = 0; k < 32; ++k) rom[0x35F74 + k] = static_cast<std::uint8_t>(k & 1);
  for (std::uint32_t b = 0; b < 16; ++b) put32(rom, 0x35F94 + 4 * b, 16 + b);
  std::uint32_t data = 0x10;
  for (std::uint32_t i = 0; i < 1024; ++i) rom[kPictureData + data + i] = static_cast<std::uint8_t>(i * 7);
  descriptor(rom, 0, 64, 64, -1, static_cast<std::int32_t>(data), 0x1200);
  descriptor(rom, 1, 32, 64, -1, static_cast<std::int32_t>(data), 0x3400);
  data += 1024;
  // Column data: a plain column, a masked run 0A 02 0E and a column holding
  // run headers; the table points at them and at nothing.
  const std::uint32_t plain = data;
  for (std::uint32_t r = 0; r < 16; ++r) rom[kPictureData + plain + r] = static_cast<std::uint8_t>(r + 1);
  const std::uint32_t run = plain + 16;
  rom[kPictureData + run] = 0x0A;
  rom[kPictureData + run + 1] = 2;
  rom[kPictureData + run + 2] = 14;
  for (std::uint32_t r = 0; r < 12; ++r)
    rom[kPictureData + run + 3 + r] = static_cast<std::uint8_t>(0x40 + r);
  const std::uint32_t headers = run + 16;
  const std::uint8_t header_bytes[16] = {5, 0, 0x0A, 9, 1, 1, 1, 1, 1, 0, 0x0A, 200, 3, 3, 3, 3};
  std::copy(std::begin(header_bytes), std::end(header_bytes), rom.begin() + kPictureData + headers);
  const std::uint32_t table = headers + 16;
  const std::uint32_t entries[4] = {plain, run, headers, 0};
  for (std::uint32_t j = 0; j < 4; ++j) put32(rom, kPictureData + table + 4 * j, entries[j]);
  descriptor(rom, 2, 16, 4, static_cast<std::int32_t>(table), 0, 0);
  descriptor(rom, 3, 16, 4, static_cast<std::int32_t>(table), 0, 0);
  descriptor(rom, 4, 16, 4, -1, 0, 0);
  descriptor(rom, 5, 16, 4, static_cast<std::int32_t>(table), 0, 0x90);
  return rom;
}

const std::vector<std::uint8_t>& rom() {
  static const std::vector<std::uint8_t> image = build_rom();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exact-size allocations, so the sanitizer catches any read past them.
  std::vector<std::uint8_t> iwram(kIwramSize, 0);
  std::vector<std::uint8_t> ewram(kEwramSize, 0);
  const std::size_t to_iwram = std::min(size, kIwramSize);
  std::copy(data, data + to_iwram, iwram.begin());
  const std::size_t to_ewram = std::min(size - to_iwram, kEwramFilled);
  std::copy(data + to_iwram, data + to_iwram + to_ewram, ewram.begin());
  std::vector<std::uint16_t> palette(512);
  for (std::size_t e = 0; e < palette.size(); ++e) palette[e] = static_cast<std::uint16_t>(e * 97);
  std::vector<std::uint8_t> oam(1024, 0x11);

  const vornscene::Memory memory{ewram.data(), iwram.data(),   rom().data(),
                                 rom().size(), palette.data(), oam.data()};
  vornscene::Options options;
  options.width = 64;
  options.height = 48;
  options.threads = 1;
  options.fov_scale = 1.0f;
  (void)vornscene::in_level(memory);
  std::vector<std::uint32_t> out(64 * 48, 0);
  const bool drawn = vornscene::render(memory, options, out.data());
  if (drawn) {
    // A true result promises every pixel written, each opaque.
    for (std::uint32_t pixel : out) {
      if ((pixel >> 24) != 0xFF) std::abort();
    }
  }
  return 0;
}
