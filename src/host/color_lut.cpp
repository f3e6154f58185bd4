#include "host/color_lut.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvane::runtime {

namespace {

// CIE 1931 chromaticities: red x, y, green x, y, blue x, y, white x, y.
struct Primaries {
  double rx, ry, gx, gy, bx, by, wx, wy;
};

// Row-major.
struct Mat3 {
  double m[9];
};

struct PanelProfile {
  Primaries primaries;
  double gamma;
  double luminance_scale;
  double black_lift;
};

constexpr Primaries kSrgb{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329};
constexpr Primaries kDisplayP3{0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};

// The handheld panels. Unlit and frontlit share the washed-out primaries of
// the reflective screen and differ in gamma and black level; their gamma is
// filled in from the strength.
constexpr Primaries kReflectivePanel{0.4925, 0.31, 0.315, 0.4825, 0.1625, 0.1925, 0.3127, 0.329};
constexpr double kUnlitDefaultStrength = 0.7;
constexpr double kFrontlitDefaultStrength = 0.15;
constexpr PanelProfile kUnlit{kReflectivePanel, 0.0, 0.91, 0.055};
constexpr PanelProfile kFrontlit{kReflectivePanel, 0.0, 0.91, 0.03};
constexpr PanelProfile kBacklit{
    {0.6191, 0.3454, 0.3269, 0.6003, 0.1436, 0.0893, 0.3127, 0.329}, 2.2, 0.935, 0.002};

constexpr int kEntries = ColorLut::kEntries;

Mat3 mat_inverse(const Mat3& x) {
  const double a = x.m[0], b = x.m[1], c = x.m[2];
  const double d = x.m[3], e = x.m[4], f = x.m[5];
  const double g = x.m[6], h = x.m[7], i = x.m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  // Every matrix inverted here comes from three distinct chromaticities, so
  // the determinant is never zero.
  return Mat3{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,  //
               (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,  //
               (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
}

Mat3 mat_mul(const Mat3& x, const Mat3& y) {
  Mat3 out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      out.m[r * 3 + c] =
          x.m[r * 3 + 0] * y.m[0 * 3 + c] + x.m[r * 3 + 1] * y.m[1 * 3 + c] + x.m[r * 3 + 2] * y.m[2 * 3 + c];
    }
  }
  return out;
}

// RGB to XYZ for a set of primaries, scaled so that RGB (1, 1, 1) lands on
// the white point.
Mat3 rgb_to_xyz(const Primaries& p) {
  const double xs[3] = {p.rx, p.gx, p.bx};
  const double ys[3] = {p.ry, p.gy, p.by};
  Mat3 prim{};
  for (int k = 0; k < 3; ++k) {
    prim.m[0 * 3 + k] = xs[k] / ys[k];
    prim.m[1 * 3 + k] = 1.0;
    prim.m[2 * 3 + k] = (1.0 - xs[k] - ys[k]) / ys[k];
  }
  const double white[3] = {p.wx / p.wy, 1.0, (1.0 - p.wx - p.wy) / p.wy};
  const Mat3 inv = mat_inverse(prim);
  double s[3];
  for (int r = 0; r < 3; ++r) {
    s[r] = inv.m[r * 3 + 0] * white[0] + inv.m[r * 3 + 1] * white[1] + inv.m[r * 3 + 2] * white[2];
  }
  Mat3 out = prim;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) out.m[r * 3 + k] *= s[k];
  }
  return out;
}

std::uint8_t to_byte(double value) {
  if (value < 0.0) return 0;
  if (value > 1.0) return 255;
  return static_cast<std::uint8_t>(value * 255.0 + 0.5);
}

double channel_unit(int level) { return static_cast<double>(level) / 31.0; }

void build_classic(std::uint8_t* table) {
  // The fourth power depends on one five-bit level only, so it is computed
  // once per level; the values are the same as computing it per entry.
  double level_pow[32];
  for (int k = 0; k < 32; ++k) level_pow[k] = std::pow(channel_unit(k), 4.0);
  const double kInvGamma = 0.45454545454545453;
  const double kScale = 0.9107142857142857;
  for (int i = 0; i < kEntries; ++i) {
    const double r = level_pow[i & 31];
    const double g = level_pow[(i >> 5) & 31];
    const double b = level_pow[i >> 10];
    const double mixed[3] = {(255.0 * r + 50.0 * g + 0.0 * b) / 255.0,   //
                             (10.0 * r + 230.0 * g + 30.0 * b) / 255.0,  //
                             (50.0 * r + 10.0 * g + 220.0 * b) / 255.0};
    for (int c = 0; c < 3; ++c) table[i * 3 + c] = to_byte(std::pow(mixed[c], kInvGamma) * kScale);
  }
}

double clamp_strength(double strength, double fallback) {
  if (strength < 0.0) return fallback;
  if (strength > 1.0) return 1.0;
  return strength;
}

double srgb_encode(double v) {
  if (v <= 0.0031308) return 12.92 * v;
  return 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
}

void build_panel(std::uint8_t* table, const PanelProfile& panel, const Primaries& target) {
  const Mat3 m = mat_mul(mat_inverse(rgb_to_xyz(target)), rgb_to_xyz(panel.primaries));
  double linear_level[32];
  for (int k = 0; k < 32; ++k) {
    linear_level[k] = std::min(1.0, std::pow(channel_unit(k), panel.gamma) * panel.luminance_scale);
  }
  const double keep = 1.0 - panel.black_lift;
  for (int i = 0; i < kEntries; ++i) {
    const double lin[3] = {linear_level[i & 31], linear_level[(i >> 5) & 31], linear_level[i >> 10]};
    for (int c = 0; c < 3; ++c) {
      double o = m.m[c * 3 + 0] * lin[0] + m.m[c * 3 + 1] * lin[1] + m.m[c * 3 + 2] * lin[2];
      o = std::min(1.0, std::max(0.0, o));
      table[i * 3 + c] = to_byte(srgb_encode(o * keep + panel.black_lift));
    }
  }
}

inline int index_of(const std::uint8_t* px) { return (px[0] >> 3) | (px[1] >> 3) << 5 | (px[2] >> 3) << 10; }

inline std::uint32_t pack(std::uint8_t r, std::uint8_t g, std::uint8_t b, bool abgr) {
  if (abgr) return 0xFF000000u | std::uint32_t{b} << 16 | std::uint32_t{g} << 8 | r;
  return 0xFF000000u | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
}

std::size_t pixel_count(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace

bool screen_kind_from_name(std::string_view name, ScreenKind& kind) {
  static constexpr struct {
    std::string_view name;
    ScreenKind kind;
  } kNames[] = {{"raw", ScreenKind::raw},
                {"unlit", ScreenKind::unlit},
                {"frontlit", ScreenKind::frontlit},
                {"backlit", ScreenKind::backlit},
                {"classic", ScreenKind::classic}};
  for (const auto& entry : kNames) {
    if (entry.name == name) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

ColorLut::ColorLut(const ColorSettings& settings, UploadPixelOrder order) {
  const Primaries& target = settings.target == 1 ? kDisplayP3 : kSrgb;
  switch (settings.kind) {
    case ScreenKind::classic:
      rgb_ = std::make_unique<std::uint8_t[]>(kEntries * 3);
      build_classic(rgb_.get());
      break;
    case ScreenKind::unlit:
    case ScreenKind::frontlit: {
      const bool unlit = settings.kind == ScreenKind::unlit;
      PanelProfile panel = unlit ? kUnlit : kFrontlit;
      const double s =
          clamp_strength(settings.strength, unlit ? kUnlitDefaultStrength : kFrontlitDefaultStrength);
      panel.gamma = 2.2 + 1.6 * s;
      rgb_ = std::make_unique<std::uint8_t[]>(kEntries * 3);
      build_panel(rgb_.get(), panel, target);
      break;
    }
    case ScreenKind::backlit:
      rgb_ = std::make_unique<std::uint8_t[]>(kEntries * 3);
      build_panel(rgb_.get(), kBacklit, target);
      break;
    case ScreenKind::raw:
    default:
      identity_ = true;
      break;
  }
  build_upload_table(order);
}

void ColorLut::map_rgb888(const std::uint8_t* src, std::uint8_t* dst, int width, int height) const {
  const std::size_t n = pixel_count(width, height);
  if (n == 0) return;
  if (!rgb_) {
    if (src != dst) std::memmove(dst, src, n * 3);
    return;
  }
  // Each pixel is read whole before its own three bytes are written, which
  // is what makes mapping in place safe.
  const std::uint8_t* table = rgb_.get();
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint8_t* entry = table + index_of(src + p * 3) * 3;
    const std::uint8_t r = entry[0], g = entry[1], b = entry[2];
    dst[p * 3 + 0] = r;
    dst[p * 3 + 1] = g;
    dst[p * 3 + 2] = b;
  }
}

void ColorLut::build_upload_table(UploadPixelOrder order) {
  if (!rgb_ || order == UploadPixelOrder::none) return;
  auto table = std::make_unique<std::uint32_t[]>(kEntries);
  const bool abgr = order == UploadPixelOrder::abgr8888;
  for (int i = 0; i < kEntries; ++i) table[i] = pack(rgb_[i * 3 + 0], rgb_[i * 3 + 1], rgb_[i * 3 + 2], abgr);
  upload_ = std::move(table);
  upload_order_ = order;
}

void ColorLut::map_packed8888(const std::uint8_t* src, std::uint32_t* dst, int width, int height,
                              bool abgr) const {
  const std::size_t n = pixel_count(width, height);
  if (n == 0) return;
  const UploadPixelOrder wanted = abgr ? UploadPixelOrder::abgr8888 : UploadPixelOrder::argb8888;
  if (upload_ && upload_order_ == wanted) {
    const std::uint32_t* table = upload_.get();
    for (std::size_t p = 0; p < n; ++p) dst[p] = table[index_of(src + p * 3)];
  } else if (rgb_) {
    const std::uint8_t* table = rgb_.get();
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint8_t* entry = table + index_of(src + p * 3) * 3;
      dst[p] = pack(entry[0], entry[1], entry[2], abgr);
    }
  } else {
    for (std::size_t p = 0; p < n; ++p) dst[p] = pack(src[p * 3 + 0], src[p * 3 + 1], src[p * 3 + 2], abgr);
  }
}

const char* ColorLut::upload_implementation() {
  return "HLE (fused native texture packing; RGB24 capability fallback)";
}

}  // namespace korvane::runtime
