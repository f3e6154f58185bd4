#include "app/frame_dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "app/ws_probes.h"
#include "gba/gba_bus.h"
#include "gba/gba_high_resolution_frame.h"
#include "gba/gba_ppu.h"
#include "platform/env_switch.h"

namespace korvane {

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

// Bit by bit: a dump costs one write anyway, and no table is kept around.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t length) {
  put_be32(out, static_cast<uint32_t>(length));
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (length > 0) out.insert(out.end(), data, data + length);
  const uint32_t crc = crc32_update(0xFFFFFFFFu, out.data() + type_at, 4 + length) ^ 0xFFFFFFFFu;
  put_be32(out, crc);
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

FrameDumpSettings read_frame_dump_settings() {
  FrameDumpSettings s;
  if (env::present("KORVANE_FRAMEDUMP_DIR")) s.dir = env::text("KORVANE_FRAMEDUMP_DIR");
  if (auto start = env::unsigned_value("KORVANE_FRAMEDUMP_START")) s.start = *start;
  if (auto count = env::decimal_value("KORVANE_FRAMEDUMP_COUNT")) s.count = *count;
  return s;
}

FrameDumpSettings frame_dump_settings() {
  static env::Cached<FrameDumpSettings> cached(read_frame_dump_settings);
  return cached.get();
}

std::string frame_dump_path(const std::string& dir, uint64_t frame) {
  char number[32];
  std::snprintf(number, sizeof number, "%06" PRIu64, frame);
  return dir + "/f_" + number + ".png";
}

int run_exit_captures(const ExitCaptureRequest& request, const debug::SnapshotContext& ctx) {
  if (!request.dump_state.empty()) {
    std::string error;
    if (!debug::save_state(request.dump_state, ctx, &error)) {
      std::fprintf(stderr, "Final diagnostic snapshot failed: %s\n", error.c_str());
      return 1;
    }
  }
  if (request.dump_bmp.empty() && request.dump_png.empty()) return 0;
  if (ctx.bus == nullptr || ctx.ppu == nullptr) return 0;

  const gba::GbaPpu& ppu = *ctx.ppu;
  gba::GbaBus& bus = *ctx.bus;
  uint32_t width = 240 + ppu.left + ppu.right;
  uint32_t height = 160 + ppu.top + ppu.bottom;
  std::vector<uint8_t> picture(size_t{width} * height * 3, 0);
  const gba::GbaHighResolutionFrame* high = ppu.high_resolution.get();
  // In its active mode the widescreen sidecar fills the margins first, and
  // the picture is drawn afresh so that it shows them.
  const bool sidecar_active = ws_sidecar_enabled() && width > 240 && ws_sidecar_active_mode();
  if (sidecar_active) ws_sidecar_active_fill();
  if (sidecar_active) {
    ppu.render(picture.data(), bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
               bus.palette.data());
  } else if (high != nullptr && high->pixels() != nullptr) {
    // The enlarged picture is what the run showed last.
    width = high->width * high->scale;
    height = high->height * high->scale;
    picture.assign(high->pixels(), high->pixels() + size_t{width} * height * 3);
  } else if (ppu.latched) {
    std::memcpy(picture.data(), ppu.latched_framebuffer(), picture.size());
  } else {
    ppu.render(picture.data(), bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
               bus.palette.data());
  }
  if (!request.dump_bmp.empty() && !write_bmp(request.dump_bmp, picture.data(), width, height)) {
    std::fprintf(stderr, "[korvane:runtime] failed to write %s\n", request.dump_bmp.c_str());
  }
  if (!request.dump_png.empty() && !write_png(request.dump_png, picture.data(), width, height)) {
    std::fprintf(stderr, "[korvane:runtime] failed to write %s\n", request.dump_png.c_str());
  }
  return 0;
}

}  // namespace korvane
