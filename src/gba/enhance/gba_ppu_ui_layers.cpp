// Interface layers: chosen spans of the screen drawn from a self-contained
// copy of the video state into two pictures, the full one and one without
// the layers and objects that make up an interface, plus a map of where BG0
// covers the screen with its tiles.
//
// The second picture is the native line drawn from a changed state: the
// interface's layers switched off, the object window counted as outside
// unless the job keeps it, and the selected objects hidden, except that a
// selected affine object is drawn with its double-size box. Both pictures
// then come from the native renderer itself, so outside the interface they
// are the console's own picture to the byte.
#include <algorithm>
#include <array>
#include <cstring>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/video/gba_ppu_render.h"
#include "gba/video/gba_ppu_render_internal.h"

namespace gba {

namespace render_internal {

namespace {

constexpr uint16_t kAttr0Affine = 0x100;
constexpr uint16_t kAttr0DoubleSize = 0x200;
constexpr uint32_t kBg0MapTileLimit = 0x10000;

// Draws the native line into `picture`'s row and keeps only the marked
// columns of it: the rest of the row is left as it was.
void draw_marked(uint8_t* picture, unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                 const uint8_t* oam, const uint8_t* palette, const uint8_t* columns) {
  uint8_t* row = picture + line * kFrameRowBytes;
  uint8_t before[kFrameRowBytes];
  std::memcpy(before, row, kFrameRowBytes);
  render_scanline_impl<false>(picture, line, dispcnt, io, vram, oam, palette);
  for (int c = 0; c < kScreenWidth; ++c) {
    if (!columns[c]) std::memcpy(row + c * 3, before + c * 3, 3);
  }
}

}  // namespace

void render_interface_line(unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                           const uint8_t* oam, const uint8_t* palette, const GbaUiLayerJob& job,
                           const GbaUiLayerOutput& output, const uint8_t* columns) {
  draw_marked(output.full, line, dispcnt, io, vram, oam, palette, columns);

  uint16_t second_dispcnt = static_cast<uint16_t>(dispcnt & ~((job.interface_layers & 0x0Fu) << 8));
  if (job.interface_layers & 0x10) second_dispcnt &= static_cast<uint16_t>(~kDispObj);
  if (!job.obj_window) second_dispcnt &= static_cast<uint16_t>(~kDispObjWin);
  std::array<uint8_t, kOamBytes> second_oam;
  std::memcpy(second_oam.data(), oam, kOamBytes);
  for (unsigned n = 0; n < 128; ++n) {
    const uint16_t a0 = read16(oam, n * 8);
    if (!job.selected[n] || (a0 & kAttr0DoubleSize)) continue;
    // The double-size bit hides a regular object and doubles an affine
    // object's box.
    const uint16_t changed = a0 | kAttr0DoubleSize;
    second_oam[n * 8] = static_cast<uint8_t>(changed);
    second_oam[n * 8 + 1] = static_cast<uint8_t>(changed >> 8);
  }
  draw_marked(output.without_interface, line, second_dispcnt, io, vram, second_oam.data(), palette, columns);

  // Where BG0's opaque pixels come from the tile data below 0x10000,
  // whether BG0 is shown or not.
  uint8_t* map = output.bg0_map + line * kScreenWidth;
  for (int c = 0; c < kScreenWidth; ++c) {
    if (!columns[c]) continue;
    const TextTexel t = text_texel(0, io, vram, static_cast<unsigned>(c), line);
    map[c] = t.inside && t.index != 0 && t.address < kBg0MapTileLimit ? 1 : 0;
  }
}

}  // namespace render_internal

namespace {

bool job_accepted(const GbaUiLayerJob& job, const GbaUiLayerOutput& output) {
  using namespace render_internal;
  if (job.io == nullptr || job.io_size < kUiLayerMinIoBytes) return false;
  if (job.vram == nullptr || job.vram_size != kVramBytes) return false;
  if (job.oam == nullptr || job.oam_size != kOamBytes) return false;
  if (job.palette == nullptr || job.palette_size != kPaletteBytes) return false;
  if (job.span_count > kUiLayerMaxSpans || (job.span_count != 0 && job.spans == nullptr)) return false;
  if (output.full == nullptr || output.full_size < kUiLayerPictureBytes) return false;
  if (output.without_interface == nullptr || output.without_interface_size < kUiLayerPictureBytes)
    return false;
  if (output.bg0_map == nullptr || output.bg0_map_size < kUiLayerMapBytes) return false;
  if (job.interface_layers > 31) return false;

  const uint16_t dispcnt = read16(job.io, 0);
  if ((dispcnt & 7) != 0 || (dispcnt & kDispForcedBlank)) return false;
  if (read16(job.io, kRegBg0Cnt) & (0x0080 | 0xC000)) return false;
  if (foreign_presentation_internal::g_foreign_background != nullptr ||
      foreign_presentation_internal::g_foreign_obj_focus != nullptr ||
      foreign_presentation_internal::g_foreign_screen_overlay != nullptr) {
    return false;
  }
  if (job.obj_window) {
    // A selected object-window object would have to leave the second
    // picture's object window, which the job asks to keep whole.
    for (unsigned n = 0; n < 128; ++n) {
      const uint16_t a0 = read16(job.oam, n * 8);
      if (job.selected[n] && ((a0 >> 10) & 3) == 2 && !(a0 & 0x200)) return false;
    }
  }
  for (size_t i = 0; i < job.span_count; ++i) {
    const GbaUiLayerSpan& s = job.spans[i];
    if (s.width < 0 || s.width > kScreenWidth || s.height < 0 || s.height > kScreenHeight) return false;
  }
  return true;
}

}  // namespace

bool render_ui_layers(const GbaUiLayerJob& job, const GbaUiLayerOutput& output) {
  if (!job_accepted(job, output)) return false;
  const uint16_t dispcnt = render_internal::read16(job.io, 0);
  for (unsigned line = 0; line < static_cast<unsigned>(kScreenHeight); ++line) {
    uint8_t columns[kScreenWidth] = {};
    bool any = false;
    for (size_t i = 0; i < job.span_count; ++i) {
      const GbaUiLayerSpan& s = job.spans[i];
      // In 64 bits: a span may start anywhere an i32 reaches.
      const int64_t l = line;
      if (l < s.y || l >= int64_t{s.y} + s.height) continue;
      const int64_t first = std::max<int64_t>(0, s.x);
      const int64_t end = std::min<int64_t>(kScreenWidth, int64_t{s.x} + s.width);
      for (int64_t c = first; c < end; ++c) {
        columns[c] = 1;
        any = true;
      }
    }
    if (!any) continue;
    render_scanline_impl<true>(output.full, line, dispcnt, job.io, job.vram, job.oam, job.palette, &job,
                               &output, columns);
  }
  return true;
}

}  // namespace gba
