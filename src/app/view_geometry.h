// The size of the view the player sees and everything that must follow it.
//
// The console draws 240 x 160 pixels; the video unit can draw past that into
// margins on each side, so the view is (240 + left + right) x (160 + top +
// bottom). Three view modes decide the margins: 0 the faithful 240 x 160
// view, 1 a fixed extended view whose width comes from the settings, 2 the
// resize-driven view that follows the window's drawable size. The start-up
// picks the first geometry once; afterwards every change goes through
// `apply_view_geometry`, which keeps the video unit, the window, the touch
// hub, the widescreen globals, the game's hooks and the run's frame buffer in
// step, and `update_resize_driven_view`, run once per presented frame, which
// carries out the menu's view-mode changes and follows the window in mode 2.
//
// Everything here runs on the main thread, between frames.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app/run_options.h"

namespace gba {
class GbaPpu;
}  // namespace gba

namespace korvane {

class HostWindow;

namespace shell {
struct Args;
}  // namespace shell

// The few window operations the view geometry uses, so that the arithmetic
// can be checked against a window whose drawable size a test chooses.
class ViewWindow {
 public:
  virtual ~ViewWindow() = default;
  virtual bool is_open() const = 0;
  // False when the window refuses the size; then nothing else may change.
  virtual bool set_surface_size(int width, int height) = 0;
  virtual void set_view_margins(std::uint32_t left, std::uint32_t right, std::uint32_t top,
                                std::uint32_t bottom) = 0;
  virtual void set_resize_driven_view(bool on) = 0;
  virtual void set_presentation_anchor_top(bool on) = 0;
  virtual bool drawable_size(int* width, int* height) const = 0;
  virtual float px_per_mm() const = 0;
};

// The run's host window seen through ViewWindow.
class HostViewWindow final : public ViewWindow {
 public:
  explicit HostViewWindow(HostWindow* window) : window_(window) {}
  bool is_open() const override;
  bool set_surface_size(int width, int height) override;
  void set_view_margins(std::uint32_t left, std::uint32_t right, std::uint32_t top,
                        std::uint32_t bottom) override;
  void set_resize_driven_view(bool on) override;
  void set_presentation_anchor_top(bool on) override;
  bool drawable_size(int* width, int* height) const override;
  float px_per_mm() const override;

 private:
  HostWindow* window_;
};

// The largest view ever requested; the video unit clamps its margins further.
inline constexpr std::uint32_t kMaxViewWidth = 1280;
inline constexpr std::uint32_t kMaxViewHeight = 864;
// The widest fixed extended view the menu's view mode 1 gives.
inline constexpr std::uint32_t kMenuFixedViewWidth = 284;

// A view of the given size with its extra width and height split evenly, the
// odd pixel going right (or down). Sizes below 240 x 160 count as 240 x 160.
ViewGeometry split_view_geometry(std::uint32_t width, std::uint32_t height);

// The fixed geometry of a view mode picked in the menu: 240 wide in mode 0,
// in mode 1 the game's fixed maximum width capped at 284.
ViewGeometry menu_fixed_geometry(int mode, std::uint32_t fixed_max_width);

// The resize-driven geometry that fills a drawable of W x H at its aspect:
// wider than 240 when the drawable is wider than 3:2 (up to the game's
// resize maximum width), taller than 160 when it is narrower (up to the
// maximum height). A drawable with a side of 0 or less gives 240 x 160.
ViewGeometry aspect_view_geometry(int drawable_width, int drawable_height, std::uint32_t max_width,
                                  std::uint32_t max_height);

// The resize-driven geometry that keeps a game pixel near a physical size:
// `px_per_mm` drawable pixels per millimetre, `pixel_mm` millimetres per game
// pixel, scaled by `zoom`.
ViewGeometry density_view_geometry(int drawable_width, int drawable_height, float px_per_mm, float pixel_mm,
                                   float zoom, std::uint32_t max_width, std::uint32_t max_height);

class ViewGeometryDriver {
 public:
  // All four outlive the driver. `args` supplies the settings the start-up
  // reads and receives the view width in effect; `frame_buffer` is the run's
  // RGB888 frame, resized on every applied geometry.
  ViewGeometryDriver(const RunOptions& options, gba::GbaPpu& ppu, shell::Args& args,
                     std::vector<std::uint8_t>& frame_buffer);

  // The start-up geometry: the environment's overrides, the fixed or
  // resize-driven request with its messages, the margins of the video unit
  // and the widescreen globals. `windowed` tells whether this run opens a
  // window; `quiet` silences the messages for the rest of the run.
  void choose_start_geometry(bool windowed, bool quiet);

  // The window (null: none); set once it is open, cleared before it closes.
  void set_window(ViewWindow* window) { window_ = window; }
  // Called after every applied geometry, to give the game's frame-start
  // hook the new view.
  void set_frame_start_notifier(std::function<void()> notify) { notify_frame_start_ = std::move(notify); }
  // The menu's view mode and its change-pending flag (null: no menu).
  void attach_menu(std::int32_t* view_mode, std::uint8_t* view_mode_changed) {
    menu_view_mode_ = view_mode;
    menu_view_mode_changed_ = view_mode_changed;
  }

  // Applies a geometry everywhere; false when it has the totals already in
  // force (another split of the same size included) or the window refused
  // its size, in which case nothing changed.
  bool apply_view_geometry(ViewGeometry geometry);
  // Carries out a pending menu view-mode change and, in the resize-driven
  // mode, follows the window's drawable size. True when a new geometry was
  // applied, so the frame must be drawn again rather than copied.
  bool update_resize_driven_view();

  bool resize_driven() const { return resize_driven_; }
  bool density() const { return density_; }
  // Work-in-progress widescreen: no clamping to the game's maximum width.
  bool ws_wip() const { return ws_wip_; }
  // The view mode the start-up chose, for the menu's initial value.
  std::int32_t start_view_mode() const { return start_view_mode_; }

 private:
  void publish_widescreen_globals() const;

  const RunOptions& options_;
  gba::GbaPpu& ppu_;
  shell::Args& args_;
  std::vector<std::uint8_t>& frame_buffer_;
  ViewWindow* window_ = nullptr;
  std::function<void()> notify_frame_start_;
  std::int32_t* menu_view_mode_ = nullptr;
  std::uint8_t* menu_view_mode_changed_ = nullptr;
  bool quiet_ = false;
  bool resize_driven_ = false;
  bool density_ = false;
  bool ws_wip_ = false;
  bool margins_hook_called_ = false;
  std::int32_t start_view_mode_ = 0;
};

}  // namespace korvane
