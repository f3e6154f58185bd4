/*
 * Builds an enlarged RGB image from console lines, either at once or from a recording replayed
 * later. configure sizes the buffers, begin_frame clears the row flags, and a line then goes
 * through begin_line, window_control and submit, and resolve, or through upscale_line when it has
 * nothing to redraw. Both routes end in wrote_line, whose count decides whether latch accepts the
 * frame. In immediate mode resolve_prepared writes into `working`, which latch swaps with
 * `presented`. In deferred mode rows are stored in `recording`, and render_jobs later replays them
 * through the same resolve_prepared in a temporary frame.
 */
#include "gba/enhance/gba_high_resolution_frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gba {

namespace {

// Lies behind the affine keys, which reach at most 3 * 256 + 131 = 899, yet in front of an empty
// Pixel's 0x7FFFFFFF.
constexpr std::int32_t kBackdropKey = 0x70000000;
constexpr std::uint8_t kLayerObject = 4;
constexpr std::uint8_t kLayerBackdrop = 5;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::int64_t get_s16(const std::uint8_t* p) { return static_cast<std::int16_t>(get16(p)); }

// BGnX and BGnY: 28-bit two's complement, bit 27 the sign.
std::int64_t reduce28(std::int64_t v) {
  // Also brings a difference of two points back into range: 0x0FFFFFFF becomes -1 and 0x08000000
  // becomes -0x08000000.
  std::int64_t r = v & 0x0FFFFFFF;
  if (r & 0x08000000) r -= 0x10000000;
  return r;
}

std::int64_t get_reference(const std::uint8_t* p) {
  const std::uint32_t raw = static_cast<std::uint32_t>(get16(p)) | static_cast<std::uint32_t>(get16(p + 2))
                                                                       << 16;
  return reduce28(raw);
}

// Repeats the top bits in the low ones so the range ends stay exact: 0 gives 0, 16 gives 132 and
// 31 gives 255.
std::uint8_t widen(unsigned v) { return static_cast<std::uint8_t>((v << 3) | (v >> 2)); }

// Puts the channels 21 bits apart, which leaves each 5-bit value 16 bits of headroom for filter
// weights that add up to 65536. Bit 15 of the colour is dropped.
std::uint64_t spread(std::uint16_t c) {
  return std::uint64_t{c & 31u} | std::uint64_t{(c >> 5) & 31u} << 21 | std::uint64_t{(c >> 10) & 31u} << 42;
}

}  // namespace

// ---------------------------------------------------------------------------
// Surfaces

void GbaHighResolutionFrame::Surface::update(std::uint16_t bgcnt, const std::uint8_t* vram_bytes) {
  // The top two bits pick 128, 256, 512 or 1024 pixels; n is the same edge in 8-pixel cells, 16 to
  // 128.
  const std::uint32_t new_size = 128u << (bgcnt >> 14);
  const std::uint32_t n = new_size / 8;
  const std::size_t map_bytes = std::size_t{n} * n;
  // Tile data starts on a 16 KiB step and the map on a 2 KiB step. The highest map base with the
  // largest map reads up to offset 0x13800, so vram_bytes must reach that far.
  const std::uint8_t* t = vram_bytes + ((bgcnt >> 2) & 3) * 0x4000u;
  const std::uint8_t* m = vram_bytes + ((bgcnt >> 8) & 31) * 0x800u;
  // The mask keeps the tile base, map base and size. Priority (bits 0-1) and wrap (bit 13) stay
  // out because they don't alter the decoded image, so changing them costs no redraw.
  const std::int32_t new_key = bgcnt & 0xDF0C;
  const bool same = key == new_key;
  // `same` has to be tested first: `map` has map_bytes entries only when the cached layout
  // matches, and memcmp would otherwise read past its end.
  if (same && std::memcmp(t, tiles.data(), tiles.size()) == 0 && std::memcmp(m, map.data(), map_bytes) == 0) {
    return;
  }
  // Drops this surface's reference only. Rows already recorded keep the old record alive and
  // unchanged, and the next publish makes a new copy.
  published.reset();

  bool dirty[256];
  for (unsigned tile = 0; tile < 256; ++tile) {
    dirty[tile] = !same || std::memcmp(t + tile * 64, tiles.data() + tile * 64, 64) != 0;
  }
  size = new_size;
  map.resize(map_bytes);
  image.resize(std::size_t{new_size} * new_size);
  for (std::size_t i = 0; i < map_bytes; ++i) {
    const std::uint8_t tile = m[i];
    // `map` and `tiles` still hold the previous bytes here, which is why they are overwritten
    // after the loop. A changed tile redraws the cells that use it, even where the map byte stayed
    // the same.
    if (same && tile == map[i] && !dirty[tile]) continue;
    const std::uint8_t* src = t + tile * 64u;
    // Cell i sits at row i / n and column i % n. With a size of 128, n is 16, and cell 17 starts
    // at 1 * 8 * 128 + 1 * 8 = 1032.
    std::uint8_t* dst = image.data() + (i / n) * 8 * std::size_t{new_size} + (i % n) * 8;
    for (unsigned r = 0; r < 8; ++r) std::memcpy(dst + r * std::size_t{new_size}, src + r * 8, 8);
  }
  std::memcpy(tiles.data(), t, tiles.size());
  std::memcpy(map.data(), m, map_bytes);
  key = new_key;
}

std::shared_ptr<const IndexedSurface> GbaHighResolutionFrame::Surface::publish() {
  if (!published) {
    auto record = std::make_shared<IndexedSurface>();
    record->size = size;
    // A real copy is needed because update redraws `image` in place. Lines recorded without a
    // change in between share one record.
    record->indices = image;
    published = std::move(record);
  }
  return published;
}

// ---------------------------------------------------------------------------
// The frame

GbaHighResolutionFrame::GbaHighResolutionFrame(std::uint32_t s) : scale(s) {
  // resolve_prepared relies on the upper bound: its sub-column tables have kMaxScale entries.
  if (s < kMinScale || s > kMaxScale) {
    throw std::invalid_argument("high-resolution frame scale must be from 2 through 128");
  }
}

void GbaHighResolutionFrame::configure(std::uint32_t w, std::uint32_t h) {
  if (w == width && h == height) return;
  if (w < 240 || w > 1280 || h < 160 || h > 864) {
    throw std::invalid_argument("invalid high-resolution presentation dimensions");
  }
  // Computed in 64 bits because large views at high scales exceed 32 bits. A 240 x 160 view at
  // scale 2 takes 460,800 bytes.
  const std::uint64_t image_bytes = std::uint64_t{w} * h * scale * scale * 3;
  // Deferred mode allocates no image here, so it accepts larger views; render_jobs applies the
  // limit when the image is composed.
  if (!deferred && image_bytes > kMaxImageBytes) {
    throw std::length_error("high-resolution RGB surface exceeds host allocation limits");
  }
  width = w;
  height = h;
  top.resize(w);
  second.resize(w);
  window.resize(w);
  blank.resize(w);
  rows_written.resize(h);
  if (!deferred) {
    working.resize(image_bytes);
    presented.resize(image_bytes);
  }
  scratch.resize(std::size_t{w} * h * 3);
  // Runs after the new size is stored, since the recording that begin_frame creates takes its
  // dimensions from width and height.
  invalidate();
}

void GbaHighResolutionFrame::begin_frame() {
  // Cuts the link to the last frame, so the first affine line uses the registers' own steps
  // instead of measured ones.
  previous[0] = AffineLayerLine{};
  previous[1] = AffineLayerLine{};
  std::fill(rows_written.begin(), rows_written.end(), std::uint8_t{0});
  rows_written_count = 0;
  // Discards a recording that was not latched. latched_draw_frame is left alone, so the last
  // complete picture stays readable while the new one is recorded.
  recording.reset();
  if (deferred) {
    auto frame = std::make_shared<DrawFrame>();
    frame->width = width;
    frame->height = height;
    frame->scale = scale;
    frame->rows.resize(height);
    recording = std::move(frame);
  }
}

bool GbaHighResolutionFrame::begin_line(int line, std::uint32_t line_left, std::uint32_t line_top,
                                        std::uint16_t dispcnt, const std::uint8_t* io,
                                        const std::uint8_t* line_vram, const std::uint8_t* line_palette,
                                        LayerPredicate predicate, bool line_filter) {
  hd_layers = 0;
  current[0] = AffineLayerLine{};
  current[1] = AffineLayerLine{};
  // Forced blank (bit 7), lines past 159 and a missing predicate redraw nothing. Clearing
  // `previous` also keeps the next affine line from measuring its steps across this gap.
  if (predicate == nullptr || line > 159 || (dispcnt & 0x80)) {
    previous[0] = AffineLayerLine{};
    previous[1] = AffineLayerLine{};
    return false;
  }

  const unsigned mode = dispcnt & 7;
  for (int n = 2; n <= 3; ++n) {
    const int k = n - 2;
    // BG2 is affine in modes 1 and 2, BG3 in mode 2 only. Bits 10 and 11 of dispcnt enable them.
    const bool qualifies =
        (dispcnt & (1u << (8 + n))) != 0 && (mode == 2 || (mode == 1 && n == 2)) && predicate(n, line);
    if (!qualifies) {
      previous[k] = AffineLayerLine{};
      continue;
    }
    AffineLayerLine& rec = current[k];
    // BG2's parameters start at 0x20 and BG3's at 0x30, in the order PA, PB, PC, PD, X, Y. The
    // last two take four bytes.
    const std::uint8_t* block = io + 0x20 + 16 * k;
    rec.active = true;
    rec.line = line;
    rec.surface = k;
    rec.bgcnt = get16(io + 0x0C + 2 * k);
    rec.pa = get_s16(block);
    rec.line_dx = get_s16(block + 2);
    rec.pc = get_s16(block + 4);
    rec.line_dy = get_s16(block + 6);
    rec.x0 = line * rec.line_dx + get_reference(block + 8);
    rec.y0 = line * rec.line_dy + get_reference(block + 12);
    const AffineLayerLine& prev = previous[k];
    // Steps measured between consecutive lines of one layout follow what the
    // game really did to the reference point (including writes between
    // lines); across a gap or a layout change the registers' own steps are
    // the only sound guess.
    if (prev.active && prev.line == line - 1 && prev.bgcnt == rec.bgcnt) {
      // The step from the previous line is taken as the step to the next one. reduce28 undoes a
      // wrap of the reference point: from 0x07FFFF00 to -0x07FFFF00 the raw difference is
      // -0x0FFFFE00, which reduces to 0x200, or two pixels.
      rec.line_dx = reduce28(rec.x0 - prev.x0);
      rec.line_dy = reduce28(rec.y0 - prev.y0);
      rec.pa_delta = rec.pa - prev.pa;
      rec.pc_delta = rec.pc - prev.pc;
    }
    // `prev` refers to this same element, so the store has to come after the deltas are taken.
    previous[k] = rec;
    hd_layers |= 1u << n;
  }
  if (hd_layers == 0) return false;

  ++affine_lines;
  row = line_top + static_cast<std::uint32_t>(line);
  left = line_left;
  // VRAM and palette are kept as pointers and read in resolve, so both must stay valid until then.
  vram = line_vram;
  palette = line_palette;
  filter = line_filter;
  bldcnt = get16(io + 0x50);
  bldalpha = get16(io + 0x52);
  const std::uint16_t bldy = get16(io + 0x54);
  // Bit 4 alone means full strength, so 0x1F gives 16, while 0x0A gives 10.
  evy = (bldy & 0x10) ? 16 : (bldy & 0x1F);

  Pixel backdrop;
  backdrop.color = get16(line_palette);
  backdrop.key = kBackdropKey;
  backdrop.layer = kLayerBackdrop;
  backdrop.first_target = (bldcnt >> 5) & 1;
  backdrop.second_target = (bldcnt >> 13) & 1;
  backdrop.valid = 1;
  // `top` starts as the backdrop and `second` as an invalid pixel with the largest key, so
  // candidates in front of the backdrop push it into `second`, where it can serve as a blend
  // target.
  std::fill(top.begin(), top.end(), backdrop);
  std::fill(second.begin(), second.end(), Pixel{});
  // Columns that get no window_control call show every layer with effects enabled.
  std::fill(window.begin(), window.end(), std::uint8_t{0x3F});
  std::fill(blank.begin(), blank.end(), std::uint8_t{0});
  return true;
}

void GbaHighResolutionFrame::window_control(std::uint32_t x, std::uint8_t control) {
  if (x >= width) return;
  window[x] = control;
  // Assumes top[x] is still the backdrop, so this call must precede the column's submits.
  // Afterwards it would overwrite the flag of a layer pixel with the backdrop's.
  top[x].first_target = ((control >> 5) & 1) & ((bldcnt >> 5) & 1);
}

void GbaHighResolutionFrame::submit(std::uint32_t x, std::uint16_t color, std::int32_t key,
                                    std::uint8_t layer, bool first_target, bool second_target) {
  // Layers being redrawn are refused because resolve samples them itself; accepting them would put
  // the console-resolution pixel in as well. The layer < 32 test keeps the shift defined.
  if (x >= width || layer >= 32 || ((hd_layers >> layer) & 1)) return;
  const Pixel candidate{color,
                        key,
                        layer,
                        static_cast<std::uint8_t>(first_target ? 1 : 0),
                        static_cast<std::uint8_t>(second_target ? 1 : 0),
                        1};
  insert(top[x], second[x], candidate);
}

void GbaHighResolutionFrame::insert(Pixel& t, Pixel& s, const Pixel& candidate) {
  // Keeps the two lowest keys in order. With 130 and 386 stored, 131 replaces the second, while 2
  // takes the front and moves 130 back. On equal keys the earlier candidate stays ahead.
  if (candidate.key < t.key) {
    s = t;
    t = candidate;
  } else if (candidate.key < s.key) {
    s = candidate;
  }
}

void GbaHighResolutionFrame::resolve() {
  prepare_surfaces_palette();
  if (!deferred) {
    resolve_prepared();
    return;
  }
  // Everything the row needs is copied, because the column arrays, palette and layer parameters
  // are reused by the next line.
  DrawRow& r = recorded_row(row);
  r.kind = 1;
  r.left = left;
  r.bldcnt = bldcnt;
  r.bldalpha = bldalpha;
  r.evy = evy;
  r.filter = filter;
  for (int k = 0; k < 2; ++k) {
    r.layers[k] = current[k];
    // prepare_surfaces_palette has already updated the active surfaces, so the record matches this
    // line's VRAM. Inactive layers get null, which clears what an earlier recording of the row may
    // have left.
    r.surfaces[k] = current[k].active ? surfaces[k].publish() : nullptr;
  }
  std::copy(std::begin(palette16), std::end(palette16), r.palette.begin());
  r.top = top;
  r.second = second;
  r.window = window;
  r.blank = blank;
  r.rgb.clear();
  ++rows_recorded;
  wrote_line(row);
}

GbaHighResolutionFrame::DrawRow& GbaHighResolutionFrame::recorded_row(std::uint32_t frame_row) {
  if (!recording) throw std::logic_error("begin_frame required before deferred raster");
  return recording->rows.at(frame_row);
}

void GbaHighResolutionFrame::prepare_surfaces_palette() {
  // Done per line, so VRAM and palette writes between lines affect just the lines resolved after
  // them. Both palette forms are filled together because sample reads one for the nearest texel
  // and the other for filtering.
  for (const AffineLayerLine& rec : current) {
    if (rec.active) surfaces[rec.surface].update(rec.bgcnt, vram);
  }
  for (unsigned i = 0; i < 256; ++i) {
    palette16[i] = get16(palette + 2 * i);
    palette_spread[i] = spread(palette16[i]);
  }
}

GbaHighResolutionFrame::LayerSampler GbaHighResolutionFrame::sampler(int k) const {
  const std::uint16_t cnt = current[k].bgcnt;
  // An override is set while render_jobs replays recorded rows; that temporary frame has no
  // decoded surfaces of its own.
  const IndexedSurface* override_surface = surface_override[current[k].surface];
  const std::uint8_t* image = override_surface != nullptr ? override_surface->indices.data()
                                                          : surfaces[current[k].surface].image.data();
  return {image, std::int64_t{128} << (cnt >> 14), (cnt & 0x2000) != 0};
}

bool GbaHighResolutionFrame::sample(const LayerSampler& layer, std::int64_t u, std::int64_t v,
                                    std::uint16_t& color) const {
  const std::int64_t size = layer.size;
  const bool wrap = layer.wrap;
  const std::uint8_t* image = layer.image;
  std::int64_t tx = u >> 8;
  std::int64_t ty = v >> 8;
  // The size is a power of two, so masking wraps negative texels too: -1 becomes 127 on a
  // 128-pixel map. Without wrap, the unsigned comparison turns negative coordinates into huge ones
  // and rejects them together with those past the edge.
  if (wrap) {
    tx &= size - 1;
    ty &= size - 1;
  } else if (static_cast<std::uint64_t>(tx) >= static_cast<std::uint64_t>(size) ||
             static_cast<std::uint64_t>(ty) >= static_cast<std::uint64_t>(size)) {
    return false;
  }
  const std::uint8_t c00 = image[ty * size + tx];
  if (c00 == 0) return false;
  // The nearest texel is stored first, so the early returns below fall back to it without
  // filtering.
  color = palette16[c00];
  if (!filter) return true;

  std::int64_t tx1 = tx + 1;
  std::int64_t ty1 = ty + 1;
  if (wrap) {
    tx1 &= size - 1;
    ty1 &= size - 1;
  } else if (tx1 == size || ty1 == size) {
    return true;
  }
  const std::uint8_t c10 = image[ty * size + tx1];
  const std::uint8_t c01 = image[ty1 * size + tx];
  const std::uint8_t c11 = image[ty1 * size + tx1];
  // A transparent neighbour has no colour to mix in, so the nearest texel is kept and the outline
  // stays hard.
  if (c10 == 0 || c01 == 0 || c11 == 0) return true;
  // The four weights add up to 65536. With fx 128 and fy 0, reds 31 and 0 give 31 * 32768 + 32768
  // = 16 * 65536, so 15.5 rounds to 16.
  const std::uint64_t fx = static_cast<std::uint64_t>(u) & 0xFF;
  const std::uint64_t fy = static_cast<std::uint64_t>(v) & 0xFF;
  // Each 21-bit lane holds at most 31 x 65536 + 32768, below 2^21, so the
  // three channels never spill into each other.
  constexpr std::uint64_t kRound = 0x8000ull | 0x8000ull << 21 | 0x8000ull << 42;
  const std::uint64_t sum =
      palette_spread[c00] * ((256 - fx) * (256 - fy)) + palette_spread[c10] * (fx * (256 - fy)) +
      palette_spread[c01] * ((256 - fx) * fy) + palette_spread[c11] * (fx * fy) + kRound;
  // Each shift is the lane's start plus the 16 weight bits: 0, 21 and 42 become 16, 37 and 58. A
  // filtered colour loses bit 15.
  const unsigned r = (sum >> 16) & 31;
  const unsigned g = (sum >> 37) & 31;
  const unsigned b = (sum >> 58) & 31;
  color = static_cast<std::uint16_t>(r | g << 5 | b << 10);
  return true;
}

void GbaHighResolutionFrame::write_color(std::uint8_t* out, const Pixel& t, const Pixel& s) const {
  const unsigned mode = (bldcnt >> 6) & 3;
  unsigned r = t.color & 31;
  unsigned b = (t.color >> 10) & 31;
  // Green is handled in six bits, with the colour's bit 15 as the lowest. It can influence the
  // effect arithmetic and is dropped on output.
  unsigned g6 = ((t.color >> 5) & 31) << 1 | ((t.color >> 15) & 1);
  const bool t_obj = t.layer == kLayerObject;
  // An object marked as first target blends in whatever mode is set, provided the pixel behind is
  // a valid second target and not another object. If that fails, modes 2 and 3 can still apply.
  if (t.first_target && s.valid && s.second_target && (mode == 1 || t_obj) &&
      !(t_obj && s.layer == kLayerObject)) {
    const unsigned eva = std::min(bldalpha & 31u, 16u);
    const unsigned evb = std::min((bldalpha >> 8) & 31u, 16u);
    const unsigned sr = s.color & 31;
    const unsigned sb = (s.color >> 10) & 31;
    const unsigned sg6 = ((s.color >> 5) & 31) << 1 | ((s.color >> 15) & 1);
    // Adding 8 rounds to nearest: 20 and 10 at weights 8 and 8 give 248 >> 4 = 15. Weights may
    // total 32, hence the clamp to the channel's maximum.
    r = std::min(31u, (r * eva + sr * evb + 8) >> 4);
    b = std::min(31u, (b * eva + sb * evb + 8) >> 4);
    g6 = std::min(63u, (g6 * eva + sg6 * evb + 8) >> 4);
  } else if (t.first_target && mode == 2) {
    const unsigned e = std::min(evy, 16u);
    // At e = 16 this reaches exactly 31. For r = 10 and e = 8 it adds (168 + 8) >> 4 = 11, giving
    // 21.
    r += ((31 - r) * e + 8) >> 4;
    b += ((31 - b) * e + 8) >> 4;
    g6 += ((63 - g6) * e + 8) >> 4;
  } else if (t.first_target && mode == 3) {
    const unsigned e = std::min(evy, 16u);
    // Adding 7 instead of 8 rounds an exact half down, so r = 1 at e = 8 stays 1. At e = 16 the
    // result is 0, so the unsigned subtraction can't go below zero.
    r -= (r * e + 7) >> 4;
    b -= (b * e + 7) >> 4;
    g6 -= (g6 * e + 7) >> 4;
  }
  out[0] = widen(r);
  out[1] = widen(g6 >> 1);
  out[2] = widen(b);
}

void GbaHighResolutionFrame::resolve_prepared() {
  const std::int64_t s = scale;
  const std::size_t stride = std::size_t{width} * scale * 3;
  const std::int64_t view_left = left;
  // Per layer and sub-row: the point at view column 0 and the steps per
  // column and per sub-column. Sub-column offsets are kept per layer for
  // the largest scale so that nothing is allocated per line.
  struct SubRow {
    std::int64_t x, y, pa, pc;
  };
  std::int64_t dx[2][kMaxScale];
  std::int64_t dy[2][kMaxScale];
  const bool active2 = current[0].active;
  const bool active3 = current[1].active;
  // Priority dominates the key and the layer number breaks ties: at priority 1, BG2 has 386 and
  // BG3 387, so BG2 is in front.
  const std::int32_t key2 = (current[0].bgcnt & 3) * 256 + 130;
  const std::int32_t key3 = (current[1].bgcnt & 3) * 256 + 131;
  const unsigned mode = (bldcnt >> 6) & 3;
  LayerSampler samplers[2] = {};
  Pixel protos[2];
  for (int k = 0; k < 2; ++k) {
    if (!current[k].active) continue;
    const int n = k + 2;
    samplers[k] = sampler(k);
    protos[k].key = (current[k].bgcnt & 3) * 256 + 128 + n;
    protos[k].layer = static_cast<std::uint8_t>(n);
    protos[k].first_target = (bldcnt >> n) & 1;
    protos[k].second_target = (bldcnt >> (8 + n)) & 1;
    protos[k].valid = 1;
  }

  // Counted locally: a member written per sample would be reloaded around
  // every store into the image.
  std::uint64_t taken = 0;
  for (std::int64_t j = 0; j < s; ++j) {
    SubRow sub[2] = {};
    for (int k = 0; k < 2; ++k) {
      const AffineLayerLine& rec = current[k];
      if (!rec.active) continue;
      // Spreads the change over the sub-rows: a delta of 8 at scale 4 adds 4 on sub-row 2.
      const std::int64_t pa_j = rec.pa + rec.pa_delta * j / s;
      const std::int64_t pc_j = rec.pc + rec.pc_delta * j / s;
      // x0 belongs to console column 0, which is view column `left`; subtracting that many steps
      // gives the point at view column 0.
      sub[k] = {rec.x0 + rec.line_dx * j / s - pa_j * view_left,
                rec.y0 + rec.line_dy * j / s - pc_j * view_left, pa_j, pc_j};
      for (std::int64_t i = 0; i < s; ++i) {
        // Taken from the product rather than summed, so truncation does not build up: a step of 10
        // at scale 4 gives 0, 2, 5 and 7.
        dx[k][i] = i * pa_j / s;
        dy[k][i] = i * pc_j / s;
      }
    }
    // Frame row 2 at scale 4 fills output rows 8 to 11, one per value of j.
    std::uint8_t* out = working.data() + (std::size_t{row} * scale + static_cast<std::size_t>(j)) * stride;
    for (std::uint32_t x = 0; x < width; ++x, out += std::size_t{scale} * 3) {
      if (blank[x]) {
        std::memset(out, 0, std::size_t{scale} * 3);
        continue;
      }
      const Pixel& t = top[x];
      const std::uint8_t w = window[x];
      // Decides whether samples within this pixel can differ. A redrawn layer matters if it can
      // come in front of `t`, or if `t` may blend with what lies behind it. Otherwise one colour
      // is computed and repeated; brightening and darkening depend on the front pixel alone.
      const bool can = ((mode == 1 || t.layer == kLayerObject) && t.first_target) ||
                       (active2 && (w & 4) && key2 < t.key) || (active3 && (w & 8) && key3 < t.key);
      if (!can) {
        write_color(out, t, second[x]);
        for (std::uint32_t i = 1; i < scale; ++i) std::memcpy(out + i * 3, out, 3);
        continue;
      }
      std::int64_t base_u[2];
      std::int64_t base_v[2];
      bool sampled[2];
      for (int k = 0; k < 2; ++k) {
        sampled[k] = current[k].active && ((w >> (k + 2)) & 1);
        base_u[k] = sub[k].x + std::int64_t{x} * sub[k].pa;
        base_v[k] = sub[k].y + std::int64_t{x} * sub[k].pc;
      }
      const std::uint8_t effect = (w >> 5) & 1;
      for (std::int64_t i = 0; i < s; ++i) {
        // Each sample starts from the same console pair, since insert modifies its arguments.
        Pixel ct = t;
        Pixel cs = second[x];
        for (int k = 0; k < 2; ++k) {
          if (!sampled[k]) continue;
          ++taken;
          Pixel candidate = protos[k];
          if (!sample(samplers[k], base_u[k] + dx[k][i], base_v[k] + dy[k][i], candidate.color)) continue;
          // Applies the window's effect bit to the layer's own flag, which protos holds without
          // it.
          candidate.first_target &= effect;
          insert(ct, cs, candidate);
        }
        write_color(out + i * 3, ct, cs);
      }
    }
  }
  samples += taken;
  wrote_line(row);
}

void GbaHighResolutionFrame::upscale_line(std::uint32_t frame_row, const std::uint8_t* rgb) {
  if (deferred) {
    record_upscale_line(frame_row, rgb);
    return;
  }
  // Rows outside the view are ignored in this mode; in deferred mode recorded_row throws for them.
  if (frame_row >= height) return;
  if (!deferred) {
    const std::size_t stride = std::size_t{width} * scale * 3;
    std::uint8_t* first = working.data() + std::size_t{frame_row} * scale * stride;
    std::uint8_t* out = first;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t i = 0; i < scale; ++i, out += 3) std::memcpy(out, rgb + x * 3, 3);
    }
    for (std::uint32_t i = 1; i < scale; ++i) std::memcpy(first + i * stride, first, stride);
  }
  wrote_line(frame_row);
}

void GbaHighResolutionFrame::record_upscale_line(std::uint32_t frame_row, const std::uint8_t* rgb) {
  DrawRow& r = recorded_row(frame_row);
  r.kind = 2;
  // Copies the row, so the caller may reuse its buffer. The other fields can stay as they are
  // because render_jobs reads nothing but rgb for kind 2.
  r.rgb.assign(rgb, rgb + std::size_t{width} * 3);
  ++rows_recorded;
  wrote_line(frame_row);
}

void GbaHighResolutionFrame::wrote_line(std::uint32_t frame_row) {
  // Counts a row once even if it is written again, so a count equal to height means no row is
  // missing.
  if (frame_row < height && rows_written[frame_row] == 0) {
    rows_written[frame_row] = 1;
    ++rows_written_count;
  }
}

void GbaHighResolutionFrame::latch() {
  // An incomplete frame also hides the previous picture: pixels gives null until a later latch
  // succeeds.
  if (rows_written_count != height) {
    latched = false;
    return;
  }
  if (deferred) {
    if (!recording) {
      latched = false;
      return;
    }
    // Leaves no recording behind, so begin_frame must run before the next deferred row; it also
    // resets the row count, which latch does not.
    latched_draw_frame = std::move(recording);
    recording.reset();
    composite.clear();
    ++complete_frames;
    latched = true;
    return;
  }
  // Every row of `working` is produced again before the next latch, so the
  // two buffers trade places instead of copying the image.
  working.swap(presented);
  ++complete_frames;
  latched = true;
}

void GbaHighResolutionFrame::invalidate() {
  latched_draw_frame.reset();
  latched = false;
  composite.clear();
  // A masked BGnCNT is never negative, so -1 forces a full redraw at the next update.
  surfaces[0].key = -1;
  surfaces[1].key = -1;
  begin_frame();
}

const std::uint8_t* GbaHighResolutionFrame::pixels() const {
  if (!latched) return nullptr;
  if (!deferred) return presented.data();
  if (!latched_draw_frame) return nullptr;
  // An empty composite means not composed yet. After a length_error it stays empty, and later
  // calls meet the same size check again before anything is allocated.
  if (composite.empty()) {
    try {
      composite = render_jobs(*latched_draw_frame);
    } catch (const std::length_error&) {
      // An image this large cannot be composed on the CPU; a presenter falls
      // back to the console picture instead of ending the run.
      return nullptr;
    }
    ++composites;
  }
  return composite.data();
}

void GbaHighResolutionFrame::set_deferred_rendering(bool on) {
  if (on == deferred) return;
  if (on) {
    // Swapping with a temporary frees the memory, which clear() would keep as capacity.
    std::vector<std::uint8_t>().swap(working);
    std::vector<std::uint8_t>().swap(presented);
  } else {
    // Deferred mode accepts views whose image immediate mode cannot hold;
    // such a frame stays deferred rather than ending the run in the
    // allocator.
    const std::uint64_t image_bytes = std::uint64_t{width} * height * scale * scale * 3;
    if (image_bytes > kMaxImageBytes) {
      throw std::length_error("high-resolution RGB surface exceeds host allocation limits");
    }
    working.assign(image_bytes, 0);
    presented.assign(image_bytes, 0);
  }
  // Set before invalidate, because begin_frame creates a recording or not according to this flag.
  deferred = on;
  invalidate();
}

std::vector<std::uint8_t> GbaHighResolutionFrame::render_jobs(const DrawFrame& frame) {
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (w < 240 || w > 1280 || h < 160 || h > 864 || frame.scale < kMinScale || frame.scale > kMaxScale ||
      frame.rows.size() != h) {
    throw std::invalid_argument("invalid HD draw frame");
  }
  const std::uint64_t image_bytes = std::uint64_t{w} * h * frame.scale * frame.scale * 3;
  if (image_bytes > kMaxImageBytes) {
    throw std::length_error("high-resolution RGB surface exceeds host allocation limits");
  }
  // The temporary frame stays in immediate mode, so rows go straight into its `working`. It is
  // sized by hand, which avoids allocating a second image buffer that would go unused.
  GbaHighResolutionFrame temp(frame.scale);
  temp.width = w;
  temp.height = h;
  temp.top.resize(w);
  temp.second.resize(w);
  temp.window.resize(w);
  temp.blank.resize(w);
  temp.rows_written.assign(h, 0);
  temp.working.assign(image_bytes, 0);
  for (std::uint32_t i = 0; i < h; ++i) {
    const DrawRow& r = frame.rows[i];
    if (r.kind == 2) {
      if (r.rgb.size() != std::size_t{w} * 3) throw std::invalid_argument("invalid HD upscale row");
      temp.upscale_line(i, r.rgb.data());
      continue;
    }
    // Also rejects kind 0, so a frame with an unrecorded row throws instead of leaving a black
    // band.
    if (r.kind != 1 || r.top.size() != w || r.second.size() != w || r.window.size() != w ||
        r.blank.size() != w) {
      throw std::invalid_argument("incomplete HD draw row");
    }
    temp.left = r.left;
    temp.row = i;
    temp.bldcnt = r.bldcnt;
    temp.bldalpha = r.bldalpha;
    temp.evy = r.evy;
    temp.filter = r.filter;
    temp.surface_override[0] = nullptr;
    temp.surface_override[1] = nullptr;
    for (int k = 0; k < 2; ++k) {
      const AffineLayerLine& layer = r.layers[k];
      temp.current[k] = layer;
      if (!layer.active) continue;
      const IndexedSurface* surface = r.surfaces[k].get();
      const std::uint32_t size = 128u << (layer.bgcnt >> 14);
      // sampler takes the map size from bgcnt, so the record must match it or sample could read
      // past the indices. A bgcnt of 0x4000 needs size 256 and 65,536 indices.
      if (layer.surface != k || surface == nullptr || surface->size != size ||
          surface->indices.size() != std::size_t{size} * size) {
        throw std::invalid_argument("invalid HD indexed surface");
      }
      temp.surface_override[k] = surface;
    }
    for (unsigned c = 0; c < 256; ++c) {
      temp.palette16[c] = r.palette[c];
      temp.palette_spread[c] = spread(r.palette[c]);
    }
    std::copy(r.top.begin(), r.top.end(), temp.top.begin());
    std::copy(r.second.begin(), r.second.end(), temp.second.begin());
    std::copy(r.window.begin(), r.window.end(), temp.window.begin());
    std::copy(r.blank.begin(), r.blank.end(), temp.blank.begin());
    // resolve is bypassed because it would read VRAM and palette pointers, which are null in this
    // frame.
    temp.resolve_prepared();
  }
  // A member of a local object is not moved implicitly, so without std::move the whole image would
  // be copied.
  return std::move(temp.working);
}

bool GbaHighResolutionFrame::try_render_native_line(std::uint8_t* out, std::uint16_t dispcnt) {
  const unsigned mode = dispcnt & 7;
  std::uint32_t need = 0;
  // `need` uses the bit layout of hd_layers: a dispcnt of 0x0C02 gives 0xC, both layers. The row
  // qualifies if those were all redrawn.
  if (mode == 1) need = dispcnt & (1u << 10) ? 1u << 2 : 0;
  if (mode == 2) need = (dispcnt >> 8) & 0xCu;
  // Has to follow resolve for the same line, while the columns, surfaces and palette still belong
  // to it. A 240 x 160 view with left 0 makes view columns equal console columns.
  if (out == nullptr || !deferred || width != 240 || height != 160 || left != 0 || need == 0 ||
      (hd_layers & need) != need || !recording || row >= recording->rows.size() ||
      recording->rows[row].kind != 1) {
    return false;
  }
  LayerSampler samplers[2] = {};
  for (int k = 0; k < 2; ++k) {
    if (current[k].active) samplers[k] = sampler(k);
  }
  // The console samples each layer once per pixel at the nearest texel.
  const bool line_filter = filter;
  // sample reads this member, so it is switched off for the loop and restored afterwards.
  filter = false;
  for (std::uint32_t x = 0; x < 240; ++x) {
    std::uint8_t* p = out + x * 3;
    if (blank[x]) {
      p[0] = p[1] = p[2] = 0;
      continue;
    }
    Pixel t = top[x];
    Pixel s = second[x];
    for (int k = 0; k < 2; ++k) {
      const AffineLayerLine& rec = current[k];
      const int n = k + 2;
      if (!rec.active || !((window[x] >> n) & 1)) continue;
      Pixel candidate;
      // The same point resolve_prepared uses for the first sample of the pixel's first sub-row
      // when left is 0.
      if (!sample(samplers[k], rec.x0 + std::int64_t{x} * rec.pa, rec.y0 + std::int64_t{x} * rec.pc,
                  candidate.color)) {
        continue;
      }
      candidate.key = (rec.bgcnt & 3) * 256 + 128 + n;
      candidate.layer = static_cast<std::uint8_t>(n);
      candidate.first_target = ((window[x] >> 5) & 1) & ((bldcnt >> n) & 1);
      candidate.second_target = (bldcnt >> (8 + n)) & 1;
      candidate.valid = 1;
      insert(t, s, candidate);
    }
    write_color(p, t, s);
  }
  filter = line_filter;
  ++native_lines;
  return true;
}

}  // namespace gba
