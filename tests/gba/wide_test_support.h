// Test helpers for widened views: a fixture that puts every widescreen hook
// back to its start value around each test, providers that record their
// calls and answer through a replaceable function, small scenes whose pixels
// say which map column or texel they came from, and a wrapper that draws one
// wide row into a poisoned buffer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_render.h"

namespace korvane::test {

using gba::scenes::bgr;
using gba::scenes::RasterScene;
using gba::scenes::Rgb;
using gba::scenes::rgb_of;

// Every hook at its start value.
inline void reset_all_ws_hooks() { gba::g_ws_hooks = {}; }

// The answers and the call log of every test provider. A provider without
// an answer function answers 0.
struct WsProviders {
  std::function<int(int layer, int x, int y, std::uint16_t* entry)> tilemap;
  std::vector<std::array<int, 3>> tilemap_calls;  // layer, x, y
  std::function<int(int layer, int x, int line, int* sx, int* sy)> xy;
  std::vector<std::array<int, 3>> xy_calls;  // layer, x, line
  std::function<int(int layer, int view_column, int line, int* sx)> x;
  std::vector<std::array<int, 3>> x_calls;  // layer, view column, line
  std::function<int(int x, int line, int* window_x)> window_x;
  std::vector<std::array<int, 2>> window_x_calls;
  std::function<int(int x, int line, int* window_x)> obj_window_x;
  std::vector<std::array<int, 2>> obj_window_x_calls;
  std::function<int(int n, int* y)> attr_y;
  std::vector<int> attr_y_calls;  // OAM index
  std::function<int(int n, int* x)> attr_x;
  std::vector<int> attr_x_calls;
  std::function<int(int raw_x, int* x)> obj_x;
  std::vector<int> obj_x_calls;  // raw 9-bit x
  std::function<int(int n)> period;
  std::vector<int> period_calls;
  std::function<const gba::WsMarginObjPixel*(int line, int* first_x, int* count)> margin;
  std::vector<int> margin_calls;  // line
  std::function<int(int x, int line, std::uint16_t* color)> ui;
  std::vector<std::array<int, 2>> ui_calls;
  std::function<int(int layer, int line)> filter;
  std::vector<std::array<int, 2>> filter_calls;
};

inline WsProviders& providers() {
  static WsProviders p;
  return p;
}

namespace provider_trampolines {

inline int tilemap(int layer, int x, int y, std::uint16_t* entry) {
  providers().tilemap_calls.push_back({layer, x, y});
  return providers().tilemap ? providers().tilemap(layer, x, y, entry) : 0;
}
inline int xy(int layer, int x, int line, int* sx, int* sy) {
  providers().xy_calls.push_back({layer, x, line});
  return providers().xy ? providers().xy(layer, x, line, sx, sy) : 0;
}
inline int x(int layer, int view_column, int line, int* sx) {
  providers().x_calls.push_back({layer, view_column, line});
  return providers().x ? providers().x(layer, view_column, line, sx) : 0;
}
inline int window_x(int x, int line, int* wx) {
  providers().window_x_calls.push_back({x, line});
  return providers().window_x ? providers().window_x(x, line, wx) : 0;
}
inline int obj_window_x(int x, int line, int* wx) {
  providers().obj_window_x_calls.push_back({x, line});
  return providers().obj_window_x ? providers().obj_window_x(x, line, wx) : 0;
}
inline int attr_y(int n, std::uint16_t, std::uint16_t, std::uint16_t, int* y) {
  providers().attr_y_calls.push_back(n);
  return providers().attr_y ? providers().attr_y(n, y) : 0;
}
inline int attr_x(int n, std::uint16_t, std::uint16_t, std::uint16_t, int* x) {
  providers().attr_x_calls.push_back(n);
  return providers().attr_x ? providers().attr_x(n, x) : 0;
}
inline int obj_x(int raw_x, int* x) {
  providers().obj_x_calls.push_back(raw_x);
  return providers().obj_x ? providers().obj_x(raw_x, x) : 0;
}
inline int period(int n, std::uint16_t, std::uint16_t, std::uint16_t) {
  providers().period_calls.push_back(n);
  return providers().period ? providers().period(n) : 0;
}
inline const gba::WsMarginObjPixel* margin(int line, int* first_x, int* count) {
  providers().margin_calls.push_back(line);
  return providers().margin ? providers().margin(line, first_x, count) : nullptr;
}
inline int ui(int x, int line, std::uint16_t* color) {
  providers().ui_calls.push_back({x, line});
  return providers().ui ? providers().ui(x, line, color) : 0;
}
inline int filter(int layer, int line) {
  providers().filter_calls.push_back({layer, line});
  return providers().filter ? providers().filter(layer, line) : 0;
}

}  // namespace provider_trampolines

// Installing a provider sets the hook to the recording trampoline.
inline void install_tilemap(decltype(WsProviders::tilemap) f = {}) {
  providers().tilemap = std::move(f);
  g_ws_tilemap_provider = provider_trampolines::tilemap;
}
inline void install_xy(decltype(WsProviders::xy) f) {
  providers().xy = std::move(f);
  g_ws_bg_xy_provider = provider_trampolines::xy;
}
inline void install_x(decltype(WsProviders::x) f) {
  providers().x = std::move(f);
  g_ws_bg_x_provider = provider_trampolines::x;
}
inline void install_window_x(decltype(WsProviders::window_x) f) {
  providers().window_x = std::move(f);
  g_ws_window_x_provider = provider_trampolines::window_x;
}
inline void install_obj_window_x(decltype(WsProviders::obj_window_x) f) {
  providers().obj_window_x = std::move(f);
  g_ws_obj_window_x_provider = provider_trampolines::obj_window_x;
}
inline void install_attr_y(decltype(WsProviders::attr_y) f) {
  providers().attr_y = std::move(f);
  g_ws_obj_attr_y_provider = provider_trampolines::attr_y;
}
inline void install_attr_x(decltype(WsProviders::attr_x) f) {
  providers().attr_x = std::move(f);
  g_ws_obj_attr_x_provider = provider_trampolines::attr_x;
}
inline void install_obj_x(decltype(WsProviders::obj_x) f) {
  providers().obj_x = std::move(f);
  g_ws_obj_x_provider = provider_trampolines::obj_x;
}
inline void install_period(decltype(WsProviders::period) f) {
  providers().period = std::move(f);
  g_ws_obj_x_period_provider = provider_trampolines::period;
}
inline void install_margin(decltype(WsProviders::margin) f) {
  providers().margin = std::move(f);
  g_ws_obj_margin_provider = provider_trampolines::margin;
}
inline void install_ui(decltype(WsProviders::ui) f) {
  providers().ui = std::move(f);
  g_ws_ui_pixel_provider = provider_trampolines::ui;
}
inline void install_filter(decltype(WsProviders::filter) f) {
  providers().filter = std::move(f);
  g_ws_affine_filter_provider = provider_trampolines::filter;
}

// The hooks are process-wide: every test starts and ends with all of them
// at their start values and no provider answers or calls left over.
class WideHooksFixture : public testing::Test {
 protected:
  void SetUp() override {
    reset_all_ws_hooks();
    providers() = WsProviders{};
  }
  void TearDown() override {
    reset_all_ws_hooks();
    providers() = WsProviders{};
  }
};

// One drawn view row and the native_ok flag the call left.
struct WideRow {
  std::vector<std::uint8_t> bytes;
  bool native_ok = false;

  Rgb at(int column) const {
    const std::size_t i = static_cast<std::size_t>(column) * 3;
    return {bytes.at(i), bytes.at(i + 1), bytes.at(i + 2)};
  }
  int width() const { return static_cast<int>(bytes.size() / 3); }
};

inline constexpr std::uint8_t kPoison = 0xCD;

// Draws `line` of `scene` in a view `width` wide with margins `left` and
// `top` into a poisoned buffer that holds the rows down to that line, and
// checks that no other row was touched.
inline WideRow render_wide(const RasterScene& s, int line, std::uint32_t width, std::uint32_t left,
                           std::uint32_t top = 0) {
  const std::size_t row_bytes = std::size_t{width} * 3;
  const std::size_t row = static_cast<std::size_t>(static_cast<int>(top) + line);
  std::vector<std::uint8_t> buffer(row_bytes * (row + 2), kPoison);
  WideRow out;
  bool ok = false;
  gba::render_scanline_wide_impl(buffer.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                 s.palette.data(), width, left, top, nullptr, &ok);
  out.native_ok = ok;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (i >= row * row_bytes && i < (row + 1) * row_bytes) continue;
    if (buffer[i] != kPoison) {
      ADD_FAILURE() << "byte " << i << " outside view row " << row << " was written";
      break;
    }
  }
  const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(row * row_bytes);
  out.bytes.assign(first, first + static_cast<std::ptrdiff_t>(row_bytes));
  return out;
}

// The colour of map column c in column_coded_text.
inline std::uint16_t column_color(unsigned c) { return bgr(c & 31, 3 + (c >> 5) * 10, 20); }

// A 256-colour text BG0 whose pixels name their map column: map column c
// (of 32, or 64 in a 512-wide map) shows palette entry c + 1 in every
// pixel. `size` is the BGnCNT size field.
inline RasterScene column_coded_text(unsigned size = 0) {
  RasterScene s;
  s.dispcnt = 0x0100;
  s.set_bg_color(0, bgr(0, 0, 31));
  s.set_bgcnt(0, static_cast<std::uint16_t>(0x80 | 1 << 2 | 16 << 8 | size << 14));
  const unsigned columns = (size & 1) ? 64 : 32;
  const unsigned rows = (size & 2) ? 64 : 32;
  for (unsigned c = 0; c < columns; ++c) {
    s.fill_tile8(0x4000 + (c + 1) * 64, c + 1);
    s.set_bg_color(c + 1, column_color(c));
    for (unsigned r = 0; r < rows; ++r)
      s.set_text_entry(16 * 0x800, size, c, r, static_cast<std::uint16_t>(c + 1));
  }
  return s;
}

}  // namespace korvane::test
