#include "gba/video/gba_ppu.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/snapshot_stream.h"
#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/video/gba_ppu_render.h"

namespace gba {

namespace {

// Affine parameter block of BG2; BG3's follows 0x10 bytes later.
constexpr std::uint32_t kRegBg2Pb = 0x22;
constexpr std::uint32_t kRegBg2Pd = 0x26;
constexpr std::uint32_t kRegBg2X = 0x28;
constexpr std::uint32_t kRegBg2Y = 0x2C;
constexpr std::uint32_t kAffineBlockStride = 0x10;

constexpr std::uint32_t kReferenceMask = 0x0FFFFFFF;

// WIN0V, WIN1V: the top edge in the high byte, the bottom edge in the low.
constexpr std::uint32_t kRegWin0V = 0x44;
// DISPCNT's high byte: bits 0-3 enable BG0-BG3.
constexpr std::uint32_t kRegDispcntHigh = 0x01;
// What the rasterizer reads as a window's vertical edges for a range that
// is open (every line from 0 on) or closed (no line).
constexpr std::uint16_t kWindowRangeOpen = 0x00FF;
constexpr std::uint16_t kWindowRangeClosed = 0x0000;

static_assert(kRasterIoBytes <= GbaPpu::kRegisterCopyBytes);
static_assert(GbaPpu::kSnapshotBytes == 115223);
static_assert(GbaPpu::kFrameBytes == 3317760);

// Whole words where the host is little-endian, as the console: put together
// byte by byte they cost dozens of shifts on every line.
std::uint32_t get32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
}

void put32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  }
}

std::int32_t get_s16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
}

// BGnX and BGnY are 28-bit two's complement values, bit 27 the sign.
std::int32_t reference_point(const std::uint8_t* p) {
  const std::uint32_t raw = get32(p) & kReferenceMask;
  return static_cast<std::int32_t>(raw << 4) >> 4;
}

}  // namespace

GbaPpu::GbaPpu() : working_frame(kFrameBytes, 0), latched_frame(kFrameBytes, 0) {}

GbaPpu::~GbaPpu() = default;

std::uint32_t GbaPpu::tick(std::uint32_t cycles, std::uint16_t lyc) {
  const std::uint64_t total = std::uint64_t{cycle_remainder} + cycles;
  if (total < kCyclesPerDot) {
    cycle_remainder = static_cast<std::uint32_t>(total);
    return 0;
  }

  // Whole stretches up to the next H-blank start or line end at a time,
  // which gives the same bits as stepping dot by dot.
  std::uint64_t dots = total / kCyclesPerDot;
  std::uint32_t events = 0;
  while (dots > 0) {
    if (dot < kHblankDot) {
      const std::uint64_t step = std::min<std::uint64_t>(dots, kHblankDot - dot);
      dot += static_cast<std::uint32_t>(step);
      dots -= step;
      if (dot == kHblankDot) events |= kEventHblank;
      continue;
    }
    // A dot past the end of the line (only a direct write of the field can
    // put one there) ends the line at the next dot rather than never.
    const std::uint64_t to_line_end = dot < kDotsPerLine ? kDotsPerLine - dot : 1;
    const std::uint64_t step = std::min(dots, to_line_end);
    dots -= step;
    if (step < to_line_end) {
      dot += static_cast<std::uint32_t>(step);
      continue;
    }
    dot = 0;
    const std::uint32_t old_line = line;
    ++line;
    if (line >= kLinesPerFrame) {
      ++frames;
      line = 0;
      events |= kEventFrameWrap;
    } else if (old_line == kVblankLine - 1) {
      events |= kEventVblank;
    }
    vcount = static_cast<std::uint16_t>(line);
    if (vcount == lyc) events |= kEventVcount;
    if (io_registers != nullptr) step_window_ranges();
  }
  cycle_remainder = static_cast<std::uint32_t>(total % kCyclesPerDot);
  return events;
}

void GbaPpu::step_window_ranges() {
  const std::uint8_t enables = io_registers[kRegDispcntHigh];
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint8_t& age = bg_enable_age[i];
    age = (enables >> i & 1) == 0 ? 0 : static_cast<std::uint8_t>(std::min<int>(age + 1, kBgEnableLines));
  }
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::uint8_t* v = io_registers + kRegWin0V + 2 * k;
    // Both edges on one line: opened and closed at once, an empty window.
    if (line == v[1]) window_open[k] = true;
    if (line == v[0]) window_open[k] = false;
  }
}

std::uint32_t GbaPpu::cycles_until_next_event() const {
  const std::uint32_t n = dot < kHblankDot ? kHblankDot * kCyclesPerDot - kCyclesPerDot * dot
                                           : kCyclesPerLine - kCyclesPerDot * dot;
  return cycle_remainder < n ? n - cycle_remainder : 1;
}

void GbaPpu::latch_affine(std::uint8_t* regs, std::uint32_t line_number) {
  for (std::uint32_t k = 0; k < 2; ++k) {
    std::uint8_t* block = regs + k * kAffineBlockStride;
    const std::int32_t pb = get_s16(block + kRegBg2Pb);
    const std::int32_t pd = get_s16(block + kRegBg2Pd);
    AffineReferenceLatch& a = affine[k];
    if (line_number == 0 || !a.x_valid || a.reload_x) {
      a.x = reference_point(block + kRegBg2X);
      a.x_valid = true;
    }
    if (line_number == 0 || !a.y_valid || a.reload_y) {
      a.y = reference_point(block + kRegBg2Y);
      a.y_valid = true;
    }
    a.reload_x = false;
    a.reload_y = false;

    // The rasterizer computes BGnX + line * PB; hand it the internal point
    // minus that step. Wrapping 32-bit arithmetic, as the console's adders.
    const std::uint32_t ux = static_cast<std::uint32_t>(a.x);
    const std::uint32_t uy = static_cast<std::uint32_t>(a.y);
    put32(block + kRegBg2X, (ux - line_number * static_cast<std::uint32_t>(pb)) & kReferenceMask);
    put32(block + kRegBg2Y, (uy - line_number * static_cast<std::uint32_t>(pd)) & kReferenceMask);
    a.x = static_cast<std::int32_t>(ux + static_cast<std::uint32_t>(pb));
    a.y = static_cast<std::int32_t>(uy + static_cast<std::uint32_t>(pd));
  }
}

void GbaPpu::configure_high_resolution() {
  try {
    high_resolution->configure(view_width(), view_height());
  } catch (const std::exception& e) {
    // The margins grew past what the frame can hold; one setting must not
    // end the run, which goes on at console resolution.
    std::fprintf(stderr, "[video] high-resolution frame dropped: %s\n", e.what());
    high_resolution.reset();
  }
}

void GbaPpu::render_scanline(std::uint32_t line_number, std::uint16_t dispcnt, const std::uint8_t* io,
                             const std::uint8_t* vram, const std::uint8_t* oam, const std::uint8_t* palette) {
  if (io_registers != nullptr) {
    // A background enabled too few lines ago is not shown yet, to any
    // consumer of the line.
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (bg_enable_age[i] < kBgEnableLines) dispcnt = static_cast<std::uint16_t>(dispcnt & ~(0x100u << i));
    }
  }
  if (high_resolution) {
    configure_high_resolution();
    if (high_resolution && line_number == 0) high_resolution->begin_frame();
  }
  if (observer != nullptr) observer->scanline(*this, line_number, dispcnt, io, vram, oam, palette);

  // The caller guarantees the registers through BLDY and nothing beyond;
  // the rest of the copy stays zero and the rasterizer never reads it.
  std::uint8_t regs[kRegisterCopyBytes] = {};
  std::memcpy(regs, io, kRasterIoBytes);
  latch_affine(regs, line_number);
  if (io_registers != nullptr) {
    std::memcpy(regs, &dispcnt, sizeof dispcnt);
    // The rasterizer tests each line against the vertical edges it is
    // given; edges that cover every line or none hand it the open ranges.
    for (std::uint32_t k = 0; k < 2; ++k) {
      const std::uint16_t edges = window_open[k] ? kWindowRangeOpen : kWindowRangeClosed;
      std::memcpy(regs + kRegWin0V + 2 * k, &edges, sizeof edges);
    }
  }

  if (!rasterization_enabled) return;

  GbaHighResolutionFrame* const hd = high_resolution.get();
  bool hd_line = false;
  if (hd != nullptr) {
    // A foreign background or screen overlay covers what the frame would
    // redraw, so such lines are only enlarged.
    const bool foreign = foreign_presentation_internal::g_foreign_background != nullptr ||
                         foreign_presentation_internal::g_foreign_screen_overlay != nullptr;
    hd_line = hd->begin_line(static_cast<int>(line_number), left, top, dispcnt, regs, vram, palette,
                             foreign ? nullptr : layer_predicate, g_ws_affine_filter_enabled != 0);
  }

  if (!has_margins()) {
    std::uint8_t* const native_row = working_frame.data() + std::size_t{line_number} * kFrameRowBytes;
    if (hd_line && hd->deferred && foreign_presentation_internal::g_foreign_background == nullptr &&
        foreign_presentation_internal::g_foreign_obj_focus == nullptr &&
        foreign_presentation_internal::g_foreign_screen_overlay == nullptr) {
      // The row just recorded holds the line's candidates; when the wide
      // renderer vouches that its line is the console's, the console line
      // is derived from them instead of being rasterized a second time.
      bool native_ok = false;
      render_scanline_wide_impl(hd->scratch.data(), static_cast<int>(line_number), dispcnt, regs, vram, oam,
                                palette, kScreenWidth, 0, 0, hd, &native_ok);
      if (!native_ok || !hd->try_render_native_line(native_row, dispcnt)) {
        render_scanline_impl(working_frame.data(), line_number, dispcnt, regs, vram, oam, palette);
      }
      return;
    }
    render_scanline_impl(working_frame.data(), line_number, dispcnt, regs, vram, oam, palette);
    if (hd_line) {
      render_scanline_wide_impl(hd->scratch.data(), static_cast<int>(line_number), dispcnt, regs, vram, oam,
                                palette, kScreenWidth, 0, 0, hd, nullptr);
    } else if (hd != nullptr && line_number < static_cast<std::uint32_t>(kScreenHeight)) {
      hd->upscale_line(line_number, working_frame.data() + std::size_t{line_number} * kFrameRowBytes);
    }
    return;
  }

  // Only lines of the screen come here; a larger number would put the row
  // below the view.
  if (line_number >= static_cast<std::uint32_t>(kScreenHeight)) return;
  // The lines above and below the screen have no H-blank of their own: they
  // are drawn with line 0, from the registers as they stand (they show no
  // affine layer, so the latched reference points play no part).
  if (line_number == 0) {
    draw_margin_lines(working_frame.data(), dispcnt, io, vram, oam, palette);
    // The high-resolution frame's margin rows are those rows enlarged.
    if (hd != nullptr) {
      const std::size_t row_bytes = std::size_t{view_width()} * 3;
      for (std::uint32_t r = 0; r < view_height(); ++r) {
        if (r == top) r += kScreenHeight;
        if (r >= view_height()) break;
        hd->upscale_line(r, working_frame.data() + r * row_bytes);
      }
    }
  }
  render_scanline_wide_impl(working_frame.data(), static_cast<int>(line_number), dispcnt, regs, vram, oam,
                            palette, view_width(), left, top, hd_line ? hd : nullptr, nullptr);
  if (hd != nullptr && !hd_line) {
    const std::uint32_t r = top + line_number;
    hd->upscale_line(r, working_frame.data() + std::size_t{r} * view_width() * 3);
  }
}

void GbaPpu::draw_margin_lines(std::uint8_t* out, std::uint16_t dispcnt, const std::uint8_t* io,
                               const std::uint8_t* vram, const std::uint8_t* oam,
                               const std::uint8_t* palette) const {
  auto draw = [&](int l) {
    render_scanline_wide_impl(out, l, dispcnt, io, vram, oam, palette, view_width(), left, top, nullptr,
                              nullptr);
  };
  for (int l = -static_cast<int>(top); l < 0; ++l) draw(l);
  const int end = kScreenHeight + static_cast<int>(bottom);
  for (int l = kScreenHeight; l < end; ++l) draw(l);
}

void GbaPpu::render(std::uint8_t* out, std::uint16_t dispcnt, const std::uint8_t* io,
                    const std::uint8_t* vram, const std::uint8_t* oam, const std::uint8_t* palette) const {
  if (!has_margins()) {
    for (unsigned l = 0; l < static_cast<unsigned>(kScreenHeight); ++l) {
      render_scanline_impl(out, l, dispcnt, io, vram, oam, palette);
    }
    return;
  }
  const int end = kScreenHeight + static_cast<int>(bottom);
  for (int l = -static_cast<int>(top); l < end; ++l) {
    render_scanline_wide_impl(out, l, dispcnt, io, vram, oam, palette, view_width(), left, top, nullptr,
                              nullptr);
  }
}

void GbaPpu::render_presentation_scanline(const GbaPpu& source, std::uint32_t line_number,
                                          std::uint16_t dispcnt, const std::uint8_t* io,
                                          const std::uint8_t* vram, const std::uint8_t* oam,
                                          const std::uint8_t* palette) {
  affine[0] = source.affine[0];
  affine[1] = source.affine[1];
  render_scanline(line_number, dispcnt, io, vram, oam, palette);
}

void GbaPpu::latch_steps() {
  // The frame just drawn becomes the latched one by trading the two
  // buffers, not by copying it; the next frame is drawn over the one
  // shown before. Every line of the view is drawn again each frame, so
  // nothing of that older picture survives into a latched frame.
  if (rasterization_enabled) working_frame.swap(latched_frame);
  latched = true;
  if (high_resolution) high_resolution->latch();
  if (observer != nullptr) observer->frame_ready();
}

void GbaPpu::mark_framebuffer_latched() { latch_steps(); }

void GbaPpu::latch_framebuffer(std::uint16_t dispcnt, const std::uint8_t* io, const std::uint8_t* vram,
                               const std::uint8_t* oam, const std::uint8_t* palette) {
  render(working_frame.data(), dispcnt, io, vram, oam, palette);
  latch_steps();
}

void GbaPpu::set_rasterization_enabled(bool on) {
  rasterization_enabled = on;
  if (!on) {
    std::fill(working_frame.begin(), working_frame.end(), std::uint8_t{0});
    std::fill(latched_frame.begin(), latched_frame.end(), std::uint8_t{0});
  }
}

void GbaPpu::set_view_margins(std::uint32_t new_left, std::uint32_t new_right, std::uint32_t new_top,
                              std::uint32_t new_bottom) {
  new_left = std::min(new_left, kMaxSideMargin);
  new_right = std::min(new_right, kMaxSideMargin);
  new_top = std::min(new_top, kMaxVerticalMargin);
  new_bottom = std::min(new_bottom, kMaxVerticalMargin);
  // The latched frame was laid out for the old view.
  if (new_left != left || new_right != right || new_top != top || new_bottom != bottom) {
    latched = false;
    if (high_resolution) high_resolution->invalidate();
  }
  left = new_left;
  right = new_right;
  top = new_top;
  bottom = new_bottom;
}

void GbaPpu::set_internal_resolution(std::uint32_t n, bool (*predicate)(int layer, int line)) {
  if (n < 1 || n > 128) {
    throw std::invalid_argument("internal resolution must be from 1 through 128, not " + std::to_string(n));
  }
  if (n == 1) {
    layer_predicate = predicate;
    high_resolution.reset();
    return;
  }
  if (high_resolution && high_resolution->scale == n) {
    layer_predicate = predicate;
    return;
  }
  // Built and sized before anything changes: a view the new scale cannot
  // hold leaves the unit with its old frame and predicate.
  auto frame = std::make_unique<GbaHighResolutionFrame>(n);
  frame->deferred = deferred_high_resolution;
  frame->configure(view_width(), view_height());
  layer_predicate = predicate;
  high_resolution = std::move(frame);
}

void GbaPpu::reset() {
  if (high_resolution) high_resolution->invalidate();
  latched = false;
  line = 0;
  dot = 0;
  cycle_remainder = 0;
  vcount = 0;
  frames = 0;
  affine[0] = AffineReferenceLatch{};
  affine[1] = AffineReferenceLatch{};
  window_open[0] = false;
  window_open[1] = false;
  for (std::uint8_t& age : bg_enable_age) age = 0;
  if (io_registers != nullptr) step_window_ranges();
  foreign_presentation_internal::g_foreign_background = nullptr;
  foreign_presentation_internal::g_foreign_obj_focus = nullptr;
  foreign_presentation_internal::g_foreign_screen_overlay = nullptr;
  std::fill(working_frame.begin(), working_frame.end(), std::uint8_t{0xFF});
  std::fill(latched_frame.begin(), latched_frame.end(), std::uint8_t{0xFF});
}

void GbaPpu::serialize(korvane::base::SnapshotWriter& w) const {
  w.u32(line);
  w.u32(dot);
  w.u32(cycle_remainder);
  w.u16(vcount);
  w.u64(frames);
  w.boolean(latched);
  const std::size_t row_bytes = std::size_t{view_width()} * 3;
  for (std::uint32_t l = 0; l < static_cast<std::uint32_t>(kScreenHeight); ++l) {
    w.bytes(latched_frame.data() + (top + l) * row_bytes + std::size_t{left} * 3, kFrameRowBytes);
  }
}

void GbaPpu::deserialize(korvane::base::SnapshotReader& r) {
  if (high_resolution) high_resolution->invalidate();
  foreign_presentation_internal::g_foreign_background = nullptr;
  foreign_presentation_internal::g_foreign_obj_focus = nullptr;
  foreign_presentation_internal::g_foreign_screen_overlay = nullptr;

  const std::uint32_t new_line = r.u32();
  const std::uint32_t new_dot = r.u32();
  const std::uint32_t new_remainder = r.u32();
  const std::uint16_t new_vcount = r.u16();
  const std::uint64_t new_frames = r.u64();
  const bool new_latched = r.boolean();
  // A position the counters can never reach would never wrap: no H-blank or
  // V-blank would come again, and a huge remainder would keep tick busy.
  // Such a body is refused and the timing stays as it was.
  if (new_line >= kLinesPerFrame || new_dot >= kDotsPerLine || new_remainder >= kCyclesPerDot ||
      new_vcount >= kLinesPerFrame) {
    r.fail();
  } else {
    line = new_line;
    dot = new_dot;
    cycle_remainder = new_remainder;
    vcount = new_vcount;
    frames = new_frames;
  }

  if (!has_margins()) {
    latched = new_latched;
    // A short image reads as zeros and fails the reader.
    r.bytes(latched_frame.data(), kConsoleImageBytes);
    std::memcpy(working_frame.data(), latched_frame.data(), kConsoleImageBytes);
  } else {
    const std::size_t row_bytes = std::size_t{view_width()} * 3;
    const bool whole = r.remaining() >= kConsoleImageBytes;
    if (!whole) r.fail();
    for (std::uint32_t l = 0; l < static_cast<std::uint32_t>(kScreenHeight); ++l) {
      std::uint8_t* row = working_frame.data() + (top + l) * row_bytes + std::size_t{left} * 3;
      if (whole) {
        r.bytes(row, kFrameRowBytes);
      } else {
        std::memset(row, 0, kFrameRowBytes);
      }
    }
    // The latched frame belongs to a view the body knows nothing of, and the
    // margins stay blank until the game draws them again.
    latched = false;
    g_ws_pillarbox_left = 0;
    g_ws_pillarbox_right = 0;
    g_ws_pillarbox = g_ws_authored_margin_layers == 0 ? 1 : 0;
  }

  affine[0] = AffineReferenceLatch{};
  affine[1] = AffineReferenceLatch{};
  // The state holds no window ranges and no background ages: they are taken
  // as the registers give them for the current line, which is what they are
  // unless the edges moved across it since they were last met or a
  // background was enabled in the last few lines.
  if (io_registers != nullptr) {
    for (std::uint32_t i = 0; i < 4; ++i)
      bg_enable_age[i] = (io_registers[kRegDispcntHigh] >> i & 1) != 0 ? kBgEnableLines : 0;
    for (std::uint32_t k = 0; k < 2; ++k) {
      const std::uint8_t* v = io_registers + kRegWin0V + 2 * k;
      const std::uint32_t top_edge = v[1];
      const std::uint32_t bottom_edge = v[0];
      window_open[k] = line >= top_edge && (bottom_edge > static_cast<std::uint32_t>(kScreenHeight) ||
                                            bottom_edge < top_edge || line < bottom_edge);
    }
  }
}

}  // namespace gba
