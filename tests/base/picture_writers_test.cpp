#include "base/picture_writers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace korvane::base {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Table-driven, independent of the library's CRC-32.
uint32_t table_crc(const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

struct StoredBlock {
  bool final;
  uint16_t length;
};

// An independent reading of the file: chunk CRCs, the header, and the zlib
// stream inflated block by block (stored blocks only).
struct Png {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<StoredBlock> blocks;
  std::vector<uint8_t> inflated;
  uint32_t adler = 0;
};

Png read_png(const std::vector<uint8_t>& f) {
  Png png;
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_EQ(0, std::memcmp(f.data(), sig, 8));
  size_t pos = 8;
  std::vector<std::string> types;
  std::vector<uint8_t> idat;
  while (pos + 12 <= f.size()) {
    const uint32_t len = be32(&f[pos]);
    const std::string type(f.begin() + pos + 4, f.begin() + pos + 8);
    types.push_back(type);
    EXPECT_EQ(table_crc(&f[pos + 4], 4 + len), be32(&f[pos + 8 + len])) << type;
    if (type == "IHDR") {
      png.width = be32(&f[pos + 8]);
      png.height = be32(&f[pos + 12]);
      EXPECT_EQ(13u, len);
      EXPECT_EQ(8, f[pos + 16]);
      EXPECT_EQ(2, f[pos + 17]);
    } else if (type == "IDAT") {
      idat.assign(f.begin() + pos + 8, f.begin() + pos + 8 + len);
    }
    pos += 12 + len;
  }
  EXPECT_EQ(f.size(), pos);
  EXPECT_EQ((std::vector<std::string>{"IHDR", "IDAT", "IEND"}), types);
  EXPECT_EQ(0x78, idat.at(0));
  EXPECT_EQ(0x01, idat.at(1));
  size_t z = 2;
  for (bool final = false; !final;) {
    final = idat.at(z) == 1;
    const uint16_t len = le16(&idat.at(z + 1));
    EXPECT_EQ(static_cast<uint16_t>(~len), le16(&idat.at(z + 3)));
    png.blocks.push_back({final, len});
    png.inflated.insert(png.inflated.end(), idat.begin() + z + 5, idat.begin() + z + 5 + len);
    z += 5 + len;
  }
  png.adler = be32(&idat.at(z));
  EXPECT_EQ(idat.size(), z + 4);
  return png;
}

uint32_t adler32(const std::vector<uint8_t>& d) {
  uint64_t a = 1, b = 0;
  for (uint8_t x : d) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return static_cast<uint32_t>(b << 16 | a);
}

std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 31 + i / 7);
  return rgb;
}

class PictureWriters : public ::testing::Test {
 protected:
  std::string path(const char* name) { return dir_.path(name); }
  test::TempDir dir_;
};

TEST_F(PictureWriters, PngHoldsTheRowsInStoredBlocks) {
  struct Case {
    uint32_t w, h;
    std::vector<StoredBlock> blocks;
  };
  const Case cases[] = {
      {240, 160, {{false, 65535}, {true, 49825}}},
      {1, 1, {{true, 4}}},
      {0, 160, {{true, 160}}},
      {3, 0, {{true, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::vector<uint8_t> rgb = gradient(c.w, c.h);
    ASSERT_TRUE(write_png(path("a.png"), rgb.data(), c.w, c.h));
    const Png png = read_png(read_file(path("a.png")));
    EXPECT_EQ(c.w, png.width);
    EXPECT_EQ(c.h, png.height);
    ASSERT_EQ(c.blocks.size(), png.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(c.blocks[i].final, png.blocks[i].final);
      EXPECT_EQ(c.blocks[i].length, png.blocks[i].length);
    }
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < c.h; ++y) {
      expected.push_back(0);
      expected.insert(expected.end(), rgb.begin() + y * c.w * 3, rgb.begin() + (y + 1) * c.w * 3);
    }
    EXPECT_EQ(uint64_t{c.h} * (3 * c.w + 1), png.inflated.size());
    EXPECT_EQ(expected, png.inflated);
    EXPECT_EQ(adler32(expected), png.adler);
  }
}

TEST_F(PictureWriters, EmptyPngHasAdlerOne) {
  ASSERT_TRUE(write_png(path("e.png"), nullptr, 240, 0));
  EXPECT_EQ(1u, read_png(read_file(path("e.png"))).adler);
}

TEST_F(PictureWriters, BmpStoresPaddedRowsBottomUpInBlueGreenRed) {
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};  // width 1: top row, then bottom row
  ASSERT_TRUE(write_bmp(path("a.bmp"), rgb, 1, 2));
  const std::vector<uint8_t> f = read_file(path("a.bmp"));
  ASSERT_EQ(54u + 8, f.size());
  EXPECT_EQ('B', f[0]);
  EXPECT_EQ('M', f[1]);
  EXPECT_EQ(62u, le32(&f[2]));
  EXPECT_EQ(54u, le32(&f[10]));
  EXPECT_EQ(40u, le32(&f[14]));
  EXPECT_EQ(1u, le32(&f[18]));
  EXPECT_EQ(2u, le32(&f[22]));
  EXPECT_EQ(1u, le16(&f[26]));
  EXPECT_EQ(24u, le16(&f[28]));
  EXPECT_EQ(0u, le32(&f[30]));
  EXPECT_EQ(8u, le32(&f[34]));
  EXPECT_EQ(2835u, le32(&f[38]));
  EXPECT_EQ(2835u, le32(&f[42]));
  EXPECT_EQ((std::vector<uint8_t>{6, 5, 4, 0, 3, 2, 1, 0}), std::vector<uint8_t>(f.begin() + 54, f.end()));
}

TEST_F(PictureWriters, PicturesTooLargeForTheFormatAreRefusedWithoutAFile) {
  const uint8_t pixel[3] = {};
  EXPECT_FALSE(write_png(path("big.png"), pixel, 40000, 40000));
  EXPECT_FALSE(write_bmp(path("big.bmp"), pixel, 40000, 40000));
  EXPECT_FALSE(std::filesystem::exists(path("big.png")));
  EXPECT_FALSE(std::filesystem::exists(path("big.bmp")));
}

TEST_F(PictureWriters, WritersCreateNoFolders) {
  const uint8_t pixel[3] = {};
  EXPECT_FALSE(write_png(path("no/a.png"), pixel, 1, 1));
  EXPECT_FALSE(write_bmp(path("no/a.bmp"), pixel, 1, 1));
  EXPECT_FALSE(std::filesystem::exists(path("no")));
}

}  // namespace
}  // namespace korvane::base
