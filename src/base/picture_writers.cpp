#include "base/picture_writers.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/checksums.h"

namespace korvane::base {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kStoredBlockMax = 65535;
// A PNG chunk length is at most 2^31 - 1.
constexpr uint64_t kPngChunkMax = 0x7FFFFFFF;

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t length) {
  put_be32(out, static_cast<uint32_t>(length));
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (length > 0) out.insert(out.end(), data, data + length);
  put_be32(out, crc32(out.data() + type_at, 4 + length));
}

bool write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  return written && closed;
}

}  // namespace

bool write_png(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height) {
  const uint64_t row = uint64_t{width} * 3 + 1;
  const uint64_t raw = row * height;
  const uint64_t blocks = raw == 0 ? 1 : (raw + kStoredBlockMax - 1) / kStoredBlockMax;
  const uint64_t stream = 2 + raw + 5 * blocks + 4;
  // The whole zlib stream is one IDAT, whose length field may not pass 2^31 - 1.
  if (stream > kPngChunkMax) return false;
  if (rgb == nullptr && width != 0 && height != 0) return false;

  std::vector<uint8_t> image;
  image.reserve(static_cast<size_t>(raw));
  for (uint32_t y = 0; y < height; ++y) {
    image.push_back(0);  // filter: none
    const uint8_t* src = rgb + uint64_t{y} * width * 3;
    image.insert(image.end(), src, src + uint64_t{width} * 3);
  }

  std::vector<uint8_t> z;
  z.reserve(static_cast<size_t>(stream));
  z.push_back(0x78);
  z.push_back(0x01);
  size_t pos = 0;
  do {
    const size_t len = std::min<size_t>(kStoredBlockMax, image.size() - pos);
    const bool last = pos + len == image.size();
    z.push_back(last ? 1 : 0);
    put_le16(z, static_cast<uint16_t>(len));
    put_le16(z, static_cast<uint16_t>(~len));
    z.insert(z.end(), image.begin() + static_cast<std::ptrdiff_t>(pos),
             image.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  } while (pos < image.size());
  uint32_t a = 1;
  uint32_t b = 0;
  for (uint8_t byte : image) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, b << 16 | a);

  std::vector<uint8_t> file;
  file.reserve(z.size() + 64);
  file.insert(file.end(), kPngSignature, kPngSignature + 8);
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_chunk(file, "IHDR", ihdr.data(), ihdr.size());
  put_chunk(file, "IDAT", z.data(), z.size());
  put_chunk(file, "IEND", nullptr, 0);
  return write_all(path, file);
}

bool write_bmp(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height) {
  const uint64_t row = (uint64_t{width} * 3 + 3) & ~uint64_t{3};
  const uint64_t image = row * height;
  // The file size and the image size are u32 fields.
  if (54 + image > std::numeric_limits<uint32_t>::max()) return false;
  if (rgb == nullptr && width != 0 && height != 0) return false;

  uint8_t header[54] = {'B', 'M'};
  put_le32(header + 2, static_cast<uint32_t>(54 + image));
  put_le32(header + 10, 54);
  put_le32(header + 14, 40);
  put_le32(header + 18, width);
  put_le32(header + 22, height);
  header[26] = 1;
  header[28] = 24;
  put_le32(header + 34, static_cast<uint32_t>(image));
  put_le32(header + 38, 2835);
  put_le32(header + 42, 2835);

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
  std::vector<uint8_t> line(static_cast<size_t>(row), 0);
  for (uint32_t y = height; ok && y-- > 0;) {
    const uint8_t* src = rgb + uint64_t{y} * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      line[x * 3 + 0] = src[x * 3 + 2];
      line[x * 3 + 1] = src[x * 3 + 1];
      line[x * 3 + 2] = src[x * 3 + 0];
    }
    ok = line.empty() || std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  const bool closed = std::fclose(f) == 0;
  return ok && closed;
}

}  // namespace korvane::base
