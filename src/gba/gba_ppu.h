// The video unit of one console: dot and line timing (4 cycles per dot, 308
// dots per line, 228 lines per frame; H-blank from dot 252, V-blank from line
// 160), the internal affine reference points of BG2 and BG3, the working and
// latched frames with their view margins.
//
// The fields are public and in a fixed order because other units read and
// write them directly: the I/O unit composes DISPSTAT and VCOUNT from `line`,
// `dot` and `vcount`, and flags rewritten affine reference points through
// note_affine_reference_write. Those are the only members the rest of the
// machine needs so far; timing, drawing, latching and the snapshot live with
// the rest of the unit.
#pragma once

#include <cstdint>
#include <vector>

namespace gba {

class GbaHighResolutionFrame;

class GbaPpu {
 public:
  // Follows every line and frame for a second consumer (the netplay view).
  class PresentationObserver;

  // The console keeps its own copy of each affine background's reference
  // point and steps it line by line; a guest write to BGnX or BGnY only takes
  // effect at the next line, so the write is remembered as pending.
  struct AffineReferenceLatch {
    // Internal reference point in 1/256 pixel.
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool x_valid = false;
    bool y_valid = false;
    bool reload_x = false;
    bool reload_y = false;
  };

  // The high-resolution affine frame; null while none is in use, which is
  // always the case for now.
  GbaHighResolutionFrame* high_resolution = nullptr;
  bool deferred_high_resolution = false;
  // Which affine layers may be redrawn at high resolution on which line.
  bool (*layer_predicate)(int layer, int line) = nullptr;
  // Not owned.
  PresentationObserver* observer = nullptr;
  bool rasterization_enabled = true;
  // Current line 0..227 and dot 0..307, and cycles short of a whole dot.
  std::uint32_t line = 0;
  std::uint32_t dot = 0;
  std::uint32_t cycle_remainder = 0;
  // The line as VCOUNT shows it.
  std::uint16_t vcount = 0;
  // Frame wraps since construction or reset.
  std::uint64_t frames = 0;
  std::vector<std::uint8_t> working_frame;
  std::vector<std::uint8_t> latched_frame;
  bool latched = false;
  // BG2, then BG3.
  AffineReferenceLatch affine[2];
  // View margins in console pixels.
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;

  // A guest write into BG2X/BG2Y (bg 2) or BG3X/BG3Y (bg 3) happened; the
  // latch reloads that coordinate from the register at the next line. Other
  // backgrounds have no reference point and are ignored.
  void note_affine_reference_write(std::uint32_t bg, bool is_y) {
    if (bg != 2 && bg != 3) return;
    AffineReferenceLatch& latch = affine[bg - 2];
    if (is_y) {
      latch.reload_y = true;
    } else {
      latch.reload_x = true;
    }
  }
};

}  // namespace gba
