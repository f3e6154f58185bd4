// The high-resolution affine frame: an enlarged picture of the video unit's
// view. A view of W x H console pixels becomes an RGB888 image of
// (W x scale) x (H x scale) pixels. On lines where BG2 or BG3 may be redrawn
// (a layer predicate decides) every console pixel is split into scale x scale
// samples and the affine layers are sampled at each of them, their
// parameters spread over the scale sub-rows of the line, optionally with
// bilinear filtering; every other layer (text backgrounds, objects, backdrop,
// windows and colour effects) comes from the console-resolution rasterizer,
// which hands its candidate pixels to the frame while it draws the same line.
// Lines without such layers are the console line with its pixels repeated.
//
// The video unit owns the frame, feeds it line by line and latches it at
// V-blank; presenters read pixels(). In deferred mode the frame records every
// row into an immutable DrawFrame instead of composing it, latches the record
// and composes it only when someone asks for the pixels (render_jobs on the
// CPU, or a GPU compositor reading the record).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace gba {

// One affine map decoded into palette indices, shared read-only once handed
// out.
struct IndexedSurface {
  std::uint32_t size = 0;
  // size x size palette indices, row-major; 0 is transparent.
  std::vector<std::uint8_t> indices;
};

class GbaHighResolutionFrame {
 public:
  using LayerPredicate = bool (*)(int layer, int line);
  using IndexedSurface = ::gba::IndexedSurface;

  // A candidate pixel of a column, as the line rasterizer's.
  struct Pixel {
    std::uint16_t color = 0;        // BGR555, bit 15 kept
    std::int32_t key = 0x7FFFFFFF;  // lower is in front
    std::uint8_t layer = 5;         // 0-3 backgrounds, 4 objects, 5 backdrop
    std::uint8_t first_target = 0;
    std::uint8_t second_target = 0;
    std::uint8_t valid = 0;
  };

  // The parameters of one affine layer on one line, in 1/256 pixel.
  struct AffineLayerLine {
    bool active = false;
    std::uint16_t bgcnt = 0;
    std::int32_t surface = 0;  // 0 for BG2, 1 for BG3
    std::int32_t line = -2;    // -2 when empty
    std::int64_t x0 = 0;       // the layer's point at console column 0
    std::int64_t y0 = 0;
    std::int64_t pa = 0;  // step per console column
    std::int64_t pc = 0;
    std::int64_t line_dx = 0;  // step of the point per line
    std::int64_t line_dy = 0;
    std::int64_t pa_delta = 0;  // change of PA and PC since the previous line
    std::int64_t pc_delta = 0;
  };

  // Everything the composition of one frame row needs.
  struct DrawRow {
    std::int32_t kind = 0;  // 0 not recorded, 1 high-resolution row, 2 upscale row
    std::uint32_t left = 0;
    std::uint16_t bldcnt = 0;
    std::uint16_t bldalpha = 0;
    std::uint32_t evy = 0;
    bool filter = false;
    AffineLayerLine layers[2];
    std::shared_ptr<const IndexedSurface> surfaces[2];
    std::array<std::uint16_t, 256> palette{};
    std::vector<Pixel> top;
    std::vector<Pixel> second;
    std::vector<std::uint8_t> window;
    std::vector<std::uint8_t> blank;
    // width x 3 bytes of the console row; upscale rows only.
    std::vector<std::uint8_t> rgb;
  };

  // A recorded frame; never modified once latched.
  struct DrawFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t scale = 0;
    std::vector<DrawRow> rows;
  };

  // One affine background kept decoded as palette indices, redrawn cell by
  // cell as VRAM changes.
  class Surface {
   public:
    // BGnCNT AND 0xDF0C of the cached layout; -1 when nothing is cached.
    std::int32_t key = -1;
    // Map size in pixels: 128, 256, 512 or 1024.
    std::uint32_t size = 0;
    // The character block and map bytes the image was built from.
    std::array<std::uint8_t, 16384> tiles{};
    std::vector<std::uint8_t> map;
    // size x size palette indices.
    std::vector<std::uint8_t> image;
    std::shared_ptr<const IndexedSurface> published;

    // Brings the image in line with VRAM for this BGnCNT value; redraws only
    // the cells whose map byte or tile changed while the layout stays.
    void update(std::uint16_t bgcnt, const std::uint8_t* vram);
    // The current image as a shared immutable record, copied once per change.
    std::shared_ptr<const IndexedSurface> publish();
  };

  static constexpr std::uint32_t kMinScale = 2;
  static constexpr std::uint32_t kMaxScale = 128;
  // The largest image either RGB buffer may hold. A larger one (the scale
  // allows 54 GB on the widest view) would end the run in the allocator.
  static constexpr std::uint64_t kMaxImageBytes = std::uint64_t{256} << 20;

  std::uint32_t scale = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t left = 0;
  std::uint32_t row = 0;
  std::uint16_t bldcnt = 0;
  std::uint16_t bldalpha = 0;
  std::uint32_t evy = 0;
  // Layers redrawn on the current line: bit 2 BG2, bit 3 BG3.
  std::uint32_t hd_layers = 0;
  bool filter = false;
  bool latched = false;
  const std::uint8_t* vram = nullptr;
  const std::uint8_t* palette = nullptr;
  AffineLayerLine previous[2];
  AffineLayerLine current[2];
  Surface surfaces[2];
  const IndexedSurface* surface_override[2] = {nullptr, nullptr};
  std::uint16_t palette16[256] = {};
  // Red in bits 0-4, green in bits 21-25, blue in bits 42-46, so that one
  // multiplication weighs all three channels.
  std::uint64_t palette_spread[256] = {};
  // Frontmost and next candidate of each view column.
  std::vector<Pixel> top;
  std::vector<Pixel> second;
  // Window control of each column: bits 0-3 BG0-BG3, 4 objects, 5 effects.
  std::vector<std::uint8_t> window;
  // 1 where the rasterizer blanked the column; it writes these directly.
  std::vector<std::uint8_t> blank;
  std::vector<std::uint8_t> rows_written;
  std::vector<std::uint8_t> working;
  std::vector<std::uint8_t> presented;
  // The console-resolution row the rasterizer draws while feeding the frame
  // without margins; nothing reads it.
  std::vector<std::uint8_t> scratch;
  std::uint32_t rows_written_count = 0;
  std::uint64_t complete_frames = 0;
  std::uint64_t affine_lines = 0;
  std::uint64_t samples = 0;
  // Deferred composition; idle in immediate mode.
  std::uint64_t native_lines = 0;
  bool deferred = false;
  std::shared_ptr<DrawFrame> recording;
  std::shared_ptr<const DrawFrame> latched_draw_frame;
  // The CPU composition of latched_draw_frame, made by the first pixels()
  // after the latch.
  mutable std::vector<std::uint8_t> composite;
  std::uint64_t rows_recorded = 0;
  mutable std::uint64_t composites = 0;

  // Scale 2..128, else std::invalid_argument.
  explicit GbaHighResolutionFrame(std::uint32_t scale);
  GbaHighResolutionFrame(const GbaHighResolutionFrame&) = delete;
  GbaHighResolutionFrame& operator=(const GbaHighResolutionFrame&) = delete;

  // Sizes the frame to a view of W x H console pixels (240..1280 x
  // 160..864, else std::invalid_argument); an image above kMaxImageBytes is
  // std::length_error. Either refusal keeps the stored size. The same size
  // again does nothing.
  void configure(std::uint32_t w, std::uint32_t h);
  void begin_frame();
  // Decides whether the line has layers to redraw and, when it has, resets
  // the columns. `io` is the video unit's register copy, in which BGnX +
  // line x PB is the internal reference point.
  bool begin_line(int line, std::uint32_t left, std::uint32_t top, std::uint16_t dispcnt,
                  const std::uint8_t* io, const std::uint8_t* vram, const std::uint8_t* palette,
                  LayerPredicate predicate, bool filter);
  void window_control(std::uint32_t x, std::uint8_t control);
  void submit(std::uint32_t x, std::uint16_t color, std::int32_t key, std::uint8_t layer, bool first_target,
              bool second_target);
  static void insert(Pixel& top, Pixel& second, const Pixel& candidate);
  void resolve();
  void prepare_surfaces_palette();
  void resolve_prepared();
  void write_color(std::uint8_t* out, const Pixel& t, const Pixel& s) const;
  // Enlarges a console-resolution row of `width` RGB pixels into frame row
  // `row`.
  void upscale_line(std::uint32_t row, const std::uint8_t* rgb);
  void wrote_line(std::uint32_t row);
  // The V-blank latch; only a frame in which every row was produced is shown.
  void latch();
  // Forgets everything derived from earlier frames.
  void invalidate();
  // The latched image, (width x scale) x (height x scale) RGB888, or null.
  // In deferred mode the latched draw frame is composed on the first call
  // and kept; a frame whose image exceeds kMaxImageBytes gives null.
  const std::uint8_t* pixels() const;

  // Switches between immediate and deferred composition; forgets the latched
  // frame either way.
  void set_deferred_rendering(bool on);
  // The CPU composition of a draw frame: the image immediate mode would have
  // composed from the same lines. A malformed frame is std::invalid_argument,
  // an image above kMaxImageBytes std::length_error, before allocating.
  static std::vector<std::uint8_t> render_jobs(const DrawFrame& frame);
  // Draws the console-resolution line of the current row from its recorded
  // candidates and the redrawn layers at their console points; false when
  // the row cannot be derived that way.
  bool try_render_native_line(std::uint8_t* out, std::uint16_t dispcnt);

  static const char* sampler_implementation() { return "HLE (cached indexed affine surface)"; }

 private:
  // What sampling one layer needs, gathered once per line.
  struct LayerSampler {
    const std::uint8_t* image;
    std::int64_t size;
    bool wrap;
  };
  LayerSampler sampler(int k) const;
  // The colour of a layer at (u, v) in 1/256 pixel; false when nothing is
  // there.
  bool sample(const LayerSampler& layer, std::int64_t u, std::int64_t v, std::uint16_t& color) const;
  // The recording's row `frame_row`; std::logic_error without a recording,
  // std::out_of_range outside it.
  DrawRow& recorded_row(std::uint32_t frame_row);
  void record_upscale_line(std::uint32_t frame_row, const std::uint8_t* rgb);
};

}  // namespace gba
