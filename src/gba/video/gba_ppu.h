// The video unit of one console.
//
// Timing: 4 cycles per dot, 308 dots per line (1,232 cycles), 228 lines per
// frame (280,896 cycles). H-blank begins at dot 252, V-blank at line 160 and
// lasts through line 227. `tick` reports the events it crosses to the device
// scheduler, which draws each visible line at its H-blank and latches the
// frame at V-blank.
//
// BG2 and BG3 keep an internal copy of their affine reference point that the
// console steps by PB and PD from line to line; a guest write to BGnX or BGnY
// only takes effect at the next line. The unit keeps that copy and hands the
// rasterizer register bytes arranged so that its own per-line arithmetic
// lands on the internal point.
//
// Frames: a working frame the rasterizer draws into and a latched frame that
// presenters show, both RGB888. A view can be wider and taller than the
// console screen by four margins; both frames are allocated once at the
// largest view (1280 x 864) so that changing the margins never reallocates.
// Only the first (240 + left + right) x (160 + top + bottom) pixels are in
// use, rows of (240 + left + right) x 3 bytes, console pixel (0, 0) at column
// `left`, row `top`.
//
// The fields are public and in a fixed order because other layers read and
// write them directly: the I/O unit composes DISPSTAT and VCOUNT from `line`,
// `dot` and `vcount`; the scheduler reads `vcount`; the shell reads `latched`
// and the margins; the multiplayer state codec reads and writes the timing,
// `frames`, `latched`, the affine latch and the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvane::base {
class SnapshotWriter;
class SnapshotReader;
}  // namespace korvane::base

namespace gba {

class GbaHighResolutionFrame;

class GbaPpu {
 public:
  // Follows every line and frame for a second consumer (the netplay view).
  class PresentationObserver {
   public:
    virtual ~PresentationObserver() = default;
    // Called for every line render_scanline is asked to draw, before anything
    // is drawn, with the arguments that call was given.
    virtual void scanline(const GbaPpu& ppu, unsigned line, std::uint16_t dispcnt, const std::uint8_t* io,
                          const std::uint8_t* vram, const std::uint8_t* oam, const std::uint8_t* palette) = 0;
    // Called last by the V-blank latch.
    virtual void frame_ready() = 0;
    // Meant for after a state restore.
    virtual void restored() = 0;
  };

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

  static constexpr std::uint32_t kCyclesPerDot = 4;
  static constexpr std::uint32_t kDotsPerLine = 308;
  static constexpr std::uint32_t kLinesPerFrame = 228;
  static constexpr std::uint32_t kHblankDot = 252;
  static constexpr std::uint32_t kVblankLine = 160;
  static constexpr std::uint32_t kCyclesPerLine = kCyclesPerDot * kDotsPerLine;
  static constexpr std::uint32_t kCyclesPerFrame = kCyclesPerLine * kLinesPerFrame;

  // Event bits returned by tick: the lowest bit of one byte each.
  static constexpr std::uint32_t kEventVblank = 0x1;
  static constexpr std::uint32_t kEventHblank = 0x100;
  static constexpr std::uint32_t kEventVcount = 0x10000;
  static constexpr std::uint32_t kEventFrameWrap = 0x1000000;

  static constexpr std::uint32_t kMaxSideMargin = 520;
  static constexpr std::uint32_t kMaxVerticalMargin = 352;
  static constexpr std::uint32_t kMaxViewWidth = 240 + 2 * kMaxSideMargin;
  static constexpr std::uint32_t kMaxViewHeight = 160 + 2 * kMaxVerticalMargin;
  static constexpr std::size_t kFrameBytes = std::size_t{kMaxViewWidth} * kMaxViewHeight * 3;
  // 240 x 160 RGB888.
  static constexpr std::size_t kConsoleImageBytes = 115200;
  // The PPU0 section body.
  static constexpr std::size_t kSnapshotBytes = 4 + 4 + 4 + 2 + 8 + 1 + kConsoleImageBytes;
  // The register bytes DISPCNT through BLDY and the rest of their block, as
  // the unit keeps its per-line copy.
  static constexpr std::size_t kRegisterCopyBytes = 96;

  // The high-resolution affine frame; null while the internal resolution is
  // 1. Presenters read it directly.
  std::unique_ptr<GbaHighResolutionFrame> high_resolution;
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
  // A frame has been latched and the latched frame fits the current margins.
  bool latched = false;
  // BG2, then BG3.
  AffineReferenceLatch affine[2];
  // The I/O register file, whose DISPCNT, WIN0V and WIN1V the unit reads at
  // every line start (the machine wires it); null leaves the background
  // enables and the windows' vertical ranges to the registers as they stand
  // at each line.
  const std::uint8_t* io_registers = nullptr;
  // BG0-BG3: line starts in a row, up to kBgEnableLines, at which DISPCNT
  // had the background's enable bit set. The console shows a background
  // it was told to enable only once the bit has been set for that many
  // line starts; a cleared bit hides it at once.
  static constexpr std::uint8_t kBgEnableLines = 3;
  std::uint8_t bg_enable_age[4] = {0, 0, 0, 0};
  // WIN0, then WIN1: whether the window's vertical range is open. The
  // console opens it at the line that equals its top edge and closes it at
  // the line that equals its bottom edge (a range that ends past the last
  // line stays open), so moving the top edge above the current line opens
  // nothing until that line comes round again.
  bool window_open[2] = {false, false};
  // View margins in console pixels.
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;

  GbaPpu();
  ~GbaPpu();
  // The unit owns its frames (6.6 MB) and its high-resolution frame;
  // it is built once per machine and never copied.
  GbaPpu(const GbaPpu&) = delete;
  GbaPpu& operator=(const GbaPpu&) = delete;

  // Advances the timing by `cycles`; lyc is DISPSTAT bits 8-15. Returns the
  // event bits crossed. Events of one kind crossed twice report one bit; the
  // scheduler never passes more than cycles_until_next_event.
  std::uint32_t tick(std::uint32_t cycles, std::uint16_t lyc);
  // At a line start: opens or closes the windows' vertical ranges and ages
  // the background enables.
  void step_window_ranges();
  // Cycles until the next H-blank start or line start, at least 1.
  std::uint32_t cycles_until_next_event() const;

  // Draws one visible line into the working frame. `io` holds the I/O
  // register bytes from offset 0 through at least BLDY (0x55), `vram` 96 KiB,
  // `oam` 1 KiB, `palette` 1 KiB. The observer sees the line and the affine
  // latch advances even with rasterization off. With margins the wide
  // renderer draws the whole view row, and line 0 first draws the margin
  // lines above and below the screen, which have no H-blank of their own.
  void render_scanline(std::uint32_t line, std::uint16_t dispcnt, const std::uint8_t* io,
                       const std::uint8_t* vram, const std::uint8_t* oam, const std::uint8_t* palette);
  // Draws a whole frame into `out` ((240 + left + right) x (160 + top +
  // bottom) x 3 bytes) from the registers as they stand, margin lines
  // included: no affine latch, no observer. Safe to call from another thread
  // than the one driving the unit as long as the memories passed are stable.
  void render(std::uint8_t* out, std::uint16_t dispcnt, const std::uint8_t* io, const std::uint8_t* vram,
              const std::uint8_t* oam, const std::uint8_t* palette) const;
  // Draws the source unit's line into this unit with this unit's margins,
  // stepping the source's affine points.
  void render_presentation_scanline(const GbaPpu& source, std::uint32_t line, std::uint16_t dispcnt,
                                    const std::uint8_t* io, const std::uint8_t* vram, const std::uint8_t* oam,
                                    const std::uint8_t* palette);
  // The V-blank latch: the working and latched frames trade places, so the
  // latched frame is the one just drawn (a pointer from
  // latched_framebuffer() is only good until the next latch).
  void mark_framebuffer_latched();
  // render into the working frame, then the latch.
  void latch_framebuffer(std::uint16_t dispcnt, const std::uint8_t* io, const std::uint8_t* vram,
                         const std::uint8_t* oam, const std::uint8_t* palette);
  const std::uint8_t* latched_framebuffer() const { return latched_frame.data(); }

  // The view's size: the console's screen with the margins on each side.
  // Everything that needs the size of the picture asks here.
  std::uint32_t view_width() const { return 240 + left + right; }
  std::uint32_t view_height() const { return 160 + top + bottom; }

  // Off zeroes both whole frames; on clears nothing.
  void set_rasterization_enabled(bool on);
  // Clamped to 520, 520, 352, 352. A change forgets the latched frame.
  void set_view_margins(std::uint32_t left, std::uint32_t right, std::uint32_t top, std::uint32_t bottom);
  // n from 1 through 128, else std::invalid_argument with nothing stored.
  // Scale 1 stores the predicate and drops any high-resolution frame; the
  // scale the frame already has only stores the predicate. Another scale
  // builds a new frame sized to the view and then replaces the old one, so
  // a frame the view cannot hold (std::length_error) leaves the unit as it
  // was, predicate included.
  void set_internal_resolution(std::uint32_t n, bool (*predicate)(int layer, int line));
  // Power-on state, with both frames filled with 0xFF.
  void reset();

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

  // The PPU0 section body: timing, `frames`, `latched` and the console area
  // of the latched frame.
  void serialize(korvane::base::SnapshotWriter& w) const;
  // Fails the reader (and keeps the timing) on a line, dot, remainder or
  // V-count the unit could never reach; a short body loads what is there.
  void deserialize(korvane::base::SnapshotReader& r);

 private:
  bool has_margins() const { return (left | right | top | bottom) != 0; }
  void latch_affine(std::uint8_t* regs, std::uint32_t line);
  void latch_steps();
  // Sizes the high-resolution frame to the view; a view it cannot hold
  // drops the frame and the run goes on at console resolution.
  void configure_high_resolution();
  // The lines -top..-1 and 160..159 + bottom of the view.
  void draw_margin_lines(std::uint8_t* out, std::uint16_t dispcnt, const std::uint8_t* io,
                         const std::uint8_t* vram, const std::uint8_t* oam,
                         const std::uint8_t* palette) const;
};

}  // namespace gba
