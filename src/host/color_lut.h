// The LCD colour table: what each of the console's 32,768 BGR555 colours
// looks like on a given kind of handheld screen, as RGB888 for a PC display.
// It is built once when the window opens, so presenting a frame costs one
// table read per pixel; it can also pre-pack the colours into the 32-bit
// layout of the window's streaming texture.
//
// An entry's index is the console colour without bit 15 (red in bits 0-4,
// green 5-9, blue 10-14); from an RGB888 pixel only the top five bits of each
// channel count: (R >> 3) | (G >> 3) << 5 | (B >> 3) << 10.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace korvane::runtime {

enum class ScreenKind : std::uint32_t { raw = 0, unlit = 1, frontlit = 2, backlit = 3, classic = 4 };

// Packing of the optional 32-bit table. ARGB8888 is the word 0xAARRGGBB,
// ABGR8888 the word 0xAABBGGRR; alpha is always 0xFF.
enum class UploadPixelOrder : std::uint32_t { none = 0, argb8888 = 1, abgr8888 = 2 };

struct ColorSettings {
  ScreenKind kind = ScreenKind::raw;
  // Unlit and frontlit only: sets the panel gamma to 2.2 + 1.6 * strength.
  // Negative picks the kind's default; above 1 counts as 1.
  double strength = -1.0;
  // 1: the display has Display P3 primaries; anything else: sRGB.
  std::uint32_t target = 0;
};

// Exact, case-sensitive: "raw", "unlit", "frontlit", "backlit", "classic".
// Any other text returns false and leaves `kind` as it was.
bool screen_kind_from_name(std::string_view name, ScreenKind& kind);

class ColorLut {
 public:
  static constexpr int kEntries = 32768;

  // Builds the RGB table (none for raw, which maps every colour to itself),
  // then the upload table for `order` when there is an RGB table.
  explicit ColorLut(const ColorSettings& settings, UploadPixelOrder order = UploadPixelOrder::none);

  // Maps width x height RGB888 pixels. `src` and `dst` may be the same
  // buffer. A zero or negative dimension writes nothing.
  void map_rgb888(const std::uint8_t* src, std::uint8_t* dst, int width, int height) const;

  // Replaces the upload table with one in `order`; does nothing for raw or
  // for order none.
  void build_upload_table(UploadPixelOrder order);

  // Writes width x height 32-bit pixels, ABGR8888 when `abgr` is set, else
  // ARGB8888. Uses the upload table when its packing is the one asked for,
  // else packs from the RGB table, else (raw) packs the source pixel.
  void map_packed8888(const std::uint8_t* src, std::uint32_t* dst, int width, int height, bool abgr) const;

  static const char* upload_implementation();

  // 32,768 entries of red, green, blue in index order; null for raw.
  const std::uint8_t* rgb_table() const { return rgb_.get(); }
  bool identity() const { return identity_; }
  UploadPixelOrder upload_order() const { return upload_order_; }

 private:
  std::unique_ptr<std::uint8_t[]> rgb_;
  bool identity_ = false;
  std::unique_ptr<std::uint32_t[]> upload_;
  UploadPixelOrder upload_order_ = UploadPixelOrder::none;
};

}  // namespace korvane::runtime
