// The picture of a netplay match: which views a player may choose, how wide
// each is, and the presentation that draws the local console's picture.
//
// During a match every console is simulated with its own line drawing off;
// the picture the player sees is drawn by a GbaNetplayPresentation attached
// as the observer of the local console's video unit. It receives each
// visible line's inputs (display control, I/O registers, video, object and
// palette memory) and draws the line into a video unit of its own, which has
// side margins when a wider view is chosen. The game's widescreen hooks live
// in the process-wide gba::g_ws_hooks; the presentation keeps a private set
// of them that is swapped in only around its own drawing, so what the game
// sets for the widened picture never reaches the simulated consoles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/run_options.h"
#include "gba/video/gba_ppu.h"

namespace korvane {

// A view a player may ask for; the names are the command line's.
enum class GbaNetplayView : std::uint32_t {
  native = 0,     // "native", 240 pixels
  wide_16_9 = 1,  // "16:9", 284 pixels
  wide_21_9 = 2,  // "21:9", 373 pixels
  wide_32_9 = 3,  // "32:9", 569 pixels
  adaptive = 4,   // "adaptive", from the window's aspect ratio
};

// What the game allows of the widened picture. The hooks are the game's
// widescreen hooks: they run with the presentation's private widescreen
// values applied and may set any of them.
struct GbaNetplayViewPolicy {
  // The wide views may be chosen and widths above 240 may be requested.
  std::uint8_t wide = 0;
  // The adaptive view may be chosen (needs wide as well).
  std::uint8_t adaptive = 0;
  // Called with the left margin when the widened picture begins.
  std::function<void(int left)> margins_hook;
  // Called at the start of every frame of the widened picture.
  std::function<void(const ExtendedViewFrameInfo*)> frame_start_hook;
  // Called when the widened picture ends (a state was restored, or the
  // presentation goes away).
  std::function<void()> end_hook;
  // The widest picture the game supports, 240 to 1280.
  std::uint32_t max_width = 576;
  // Which layers may be drawn at a higher internal resolution on which line;
  // null: the game does not support it.
  bool (*layer_predicate)(int layer, int line) = nullptr;
};

// "native", "16:9", "21:9", "32:9" or "adaptive", exactly as written; any
// other text throws std::invalid_argument.
GbaNetplayView parse_gba_netplay_view(std::string_view text);
// Throws std::invalid_argument when the policy does not allow the view.
void validate_gba_netplay_view(GbaNetplayView view, const GbaNetplayViewPolicy& policy);
// The views the policy allows, in value order.
std::vector<GbaNetplayView> gba_netplay_available_views(const GbaNetplayViewPolicy& policy);
// The width of a view in console pixels; the adaptive view follows the
// window's aspect ratio within 240 and the policy's maximum width (a window
// of unknown size gets the 16:9 width). An unknown view throws
// std::invalid_argument.
std::uint32_t gba_netplay_view_width(GbaNetplayView view, std::int32_t window_width,
                                     std::int32_t window_height, std::uint32_t max_width);

class GbaNetplayPresentation final : public gba::GbaPpu::PresentationObserver {
 public:
  // A scale above 1 needs the policy's layer predicate, else
  // std::invalid_argument; a scale outside 1 to 128 is refused by the video
  // unit the same way.
  GbaNetplayPresentation(GbaNetplayViewPolicy policy, bool affine_filter, std::uint32_t internal_scale);
  // Ends a widened picture (the end hook) before the presentation unit goes.
  ~GbaNetplayPresentation() override;
  GbaNetplayPresentation(const GbaNetplayPresentation&) = delete;
  GbaNetplayPresentation& operator=(const GbaNetplayPresentation&) = delete;

  // Draws one line of the source console into the presentation unit. A
  // frame is built only from lines 0, 1, 2, ... in order; any other line is
  // ignored. An exception from the game's hooks or the drawing passes
  // through after the process's widescreen values are back.
  void scanline(const gba::GbaPpu& source, unsigned line, std::uint16_t dispcnt, const std::uint8_t* io,
                const std::uint8_t* vram, const std::uint8_t* oam, const std::uint8_t* palette) override;
  // Latches the frame when all 160 lines arrived in order; drops it otherwise.
  void frame_ready() override;
  // The console's machine got a loaded state: the frame in progress is
  // dropped and the widened picture starts over at the next frame.
  void restored() override;

  // The width of the frames from the next frame start on: 240, or with the
  // policy's wide flag up to its maximum width (at most 1280). Anything else
  // throws std::invalid_argument.
  void request_width(std::uint32_t width);

  // The last complete frame, RGB888 (width() x height() pixels); null until
  // one is complete and again after a restore until the next one.
  const std::uint8_t* pixels() const;
  std::uint32_t width() const;
  std::uint32_t height() const;
  // The last complete frame's width in console pixels.
  std::uint32_t logical_width() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane
