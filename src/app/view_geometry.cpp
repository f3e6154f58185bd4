#include "app/view_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/run_config.h"
#include "app/vblank_input.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/video/gba_ppu.h"
#include "host/host_window.h"
#include "platform/env_switch.h"

namespace korvane {

namespace {

constexpr std::uint32_t kConsoleWidth = 240;
constexpr std::uint32_t kConsoleHeight = 160;
// The largest n of KORVANE_WIDESCREEN whose width 240 + 2n still fits an int.
constexpr std::int64_t kMaxWidescreenMargin = 1073741703;

// A switch that, when set at all, replaces a setting: on when non-empty and
// not starting with '0', off otherwise.
void override_switch(const char* name, std::uint8_t* setting) {
  if (env::present(name)) *setting = env::on(name) ? 1 : 0;
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

bool has_margins(const gba::GbaPpu& ppu) { return (ppu.left | ppu.right | ppu.top | ppu.bottom) != 0; }

}  // namespace

bool HostViewWindow::is_open() const { return window_ != nullptr && window_->is_open(); }
bool HostViewWindow::set_surface_size(int width, int height) {
  return window_->set_surface_size(width, height);
}
void HostViewWindow::set_view_margins(std::uint32_t left, std::uint32_t right, std::uint32_t top,
                                      std::uint32_t bottom) {
  window_->set_view_margins(left, right, top, bottom);
}
void HostViewWindow::set_resize_driven_view(bool on) { window_->set_resize_driven_view(on); }
void HostViewWindow::set_presentation_anchor_top(bool on) { window_->set_presentation_anchor_top(on); }
bool HostViewWindow::drawable_size(int* width, int* height) const {
  return window_->drawable_size(width, height);
}
float HostViewWindow::px_per_mm() const { return window_->px_per_mm(); }

ViewGeometry split_view_geometry(std::uint32_t width, std::uint32_t height) {
  ViewGeometry g;
  g.width = std::max(width, kConsoleWidth);
  g.height = std::max(height, kConsoleHeight);
  g.left = (g.width - kConsoleWidth) / 2;
  g.right = g.width - kConsoleWidth - g.left;
  g.top = (g.height - kConsoleHeight) / 2;
  g.bottom = g.height - kConsoleHeight - g.top;
  return g;
}

ViewGeometry menu_fixed_geometry(int mode, std::uint32_t fixed_max_width) {
  if (mode != 1) return split_view_geometry(kConsoleWidth, kConsoleHeight);
  // The menu's fixed view is a modest widening whatever wider view the game
  // validated; a wider one is a matter of the command line.
  return split_view_geometry(std::max(kConsoleWidth, std::min(fixed_max_width, kMenuFixedViewWidth)),
                             kConsoleHeight);
}

ViewGeometry aspect_view_geometry(int drawable_width, int drawable_height, std::uint32_t max_width,
                                  std::uint32_t max_height) {
  if (drawable_width <= 0 || drawable_height <= 0) return split_view_geometry(kConsoleWidth, kConsoleHeight);
  const auto w = static_cast<std::uint64_t>(drawable_width);
  const auto h = static_cast<std::uint64_t>(drawable_height);
  const std::uint64_t aspect_width = (kConsoleHeight * w + h / 2) / h;
  std::uint64_t width = kConsoleWidth;
  std::uint64_t height = kConsoleHeight;
  if (aspect_width >= kConsoleWidth) {
    width =
        std::min<std::uint64_t>(aspect_width, std::max(kConsoleWidth, std::min(max_width, kMaxViewWidth)));
  }
  // A drawable narrower than 3:2 (or a game that allows no wider view)
  // grows the view downwards instead, when the game allows that.
  if (width == kConsoleWidth && max_height >= kConsoleHeight) {
    const std::uint64_t aspect_height = (kConsoleWidth * h + w / 2) / w;
    height = std::min<std::uint64_t>(std::max<std::uint64_t>(aspect_height, kConsoleHeight),
                                     std::min(max_height, kMaxViewHeight));
  }
  return split_view_geometry(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

ViewGeometry density_view_geometry(int drawable_width, int drawable_height, float px_per_mm, float pixel_mm,
                                   float zoom, std::uint32_t max_width, std::uint32_t max_height) {
  const ViewGeometry faithful = split_view_geometry(kConsoleWidth, kConsoleHeight);
  if (drawable_width <= 0 || drawable_height <= 0) return faithful;
  const double p = px_per_mm > 0.25f ? px_per_mm : 0.25;
  const double k = std::max(static_cast<double>(pixel_mm), 0.05);
  const double z = zoom > 0.25f ? zoom : 0.25;
  const double density_scale = p * k * z;  // drawable pixels per game pixel
  const double limit_w = std::max(kConsoleWidth, std::min(max_width, kMaxViewWidth));
  const double limit_h = std::max(kConsoleHeight, std::min(max_height, kMaxViewHeight));
  const double w = drawable_width;
  const double h = drawable_height;
  // Never smaller than the view that fills the drawable at the largest
  // allowed size, never larger than the scale at which 240 x 160 fills it.
  const double scale = std::min(std::min(h / kConsoleHeight, w / kConsoleWidth),
                                std::max({w / limit_w, h / limit_h, density_scale}));
  if (!(scale > 0.0)) return faithful;
  const double width = std::min(limit_w, std::max<double>(kConsoleWidth, std::floor(w / scale + 0.5)));
  const double height = std::min(limit_h, std::max<double>(kConsoleHeight, std::floor(h / scale + 0.5)));
  return split_view_geometry(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

ViewGeometryDriver::ViewGeometryDriver(const RunOptions& options, gba::GbaPpu& ppu, shell::Args& args,
                                       std::vector<std::uint8_t>& frame_buffer)
    : options_(options), ppu_(ppu), args_(args), frame_buffer_(frame_buffer) {}

void ViewGeometryDriver::publish_widescreen_globals() const {
  g_ws_view_width = ppu_.view_width();
  g_ws_extra_left = ppu_.left;
  g_ws_extra_right = ppu_.right;
  g_ws_extra = std::max(ppu_.left, ppu_.right);
  g_ws_active = (ppu_.left | ppu_.right | ppu_.top | ppu_.bottom) != 0 ? 1 : 0;
}

void ViewGeometryDriver::choose_start_geometry(bool windowed, bool quiet) {
  quiet_ = quiet;

  // The environment's overrides, read once per run here.
  ws_wip_ = env::on("KORVANE_WS_WIP");
  override_switch("KORVANE_RESIZE_VIEW", &args_.resize_view);
  override_switch("KORVANE_TOUCH_EMULATION", &args_.touch_emulation);
  override_switch("KORVANE_VIEW_DENSITY", &args_.view_density);
  if (const char* text = env::raw("KORVANE_TCP_OBSERVE")) {
    const int port = std::atoi(text);
    if (port >= 1 && port <= 65535) args_.tcp_observe_port = port;
  }
  if (const char* text = env::raw("KORVANE_VIEW_ZOOM")) {
    const double zoom = std::atof(text);
    if (zoom >= 0.25 && zoom <= 4.0) args_.view_zoom = static_cast<float>(zoom);
  }

  const bool capable = options_.adaptive_capable != 0 && options_.max_adaptive_width > kConsoleWidth;
  density_ = args_.view_density != 0 || options_.view_density_default == 1;
  resize_driven_ = args_.resize_view != 0 && capable && windowed;

  if (args_.resize_view != 0 && !quiet_) {
    std::fprintf(stderr,
                 "[korvane:runtime] resize-driven request: capability=%s window=%s max=%u enabled=%s\n",
                 yes_no(options_.adaptive_capable != 0), yes_no(windowed),
                 static_cast<unsigned>(options_.max_adaptive_width), yes_no(resize_driven_));
    if (!capable) {
      std::fprintf(
          stderr,
          "[korvane:runtime] resize-driven view requested, but this game has not opted in; rendering "
          "faithful/fixed view\n");
    } else if (!windowed) {
      std::fprintf(
          stderr,
          "[korvane:runtime] resize-driven view requires a host window; rendering the configured fixed "
          "view\n");
    }
  }

  std::int64_t w = args_.fullscreen != 0 ? kConsoleWidth : args_.view_width;
  bool from_view_width = false;
  if (const char* text = env::raw("KORVANE_VIEW_WIDTH")) {
    int value = 0;
    if (shell::parse_int(text, &value) && value >= static_cast<int>(kConsoleWidth)) {
      w = value;
      from_view_width = true;
    } else if (!quiet_) {
      std::fprintf(stderr, "[korvane:runtime] ignoring invalid KORVANE_VIEW_WIDTH='%s' (expected >= 240)\n",
                   text);
    }
  }
  if (!from_view_width) {
    if (std::optional<std::int64_t> n = env::decimal_value("KORVANE_WIDESCREEN")) {
      if (*n >= 0 && *n <= kMaxWidescreenMargin) w = kConsoleWidth + 2 * *n;
    }
  }

  const std::uint32_t game_max = resize_driven_ ? options_.max_adaptive_width : options_.max_view_width;
  const std::int64_t requested = std::max<std::int64_t>(kConsoleWidth, w);
  const std::int64_t limit =
      ws_wip_ ? kMaxViewWidth : std::max(kConsoleWidth, std::min(game_max, kMaxViewWidth));
  ViewGeometry g =
      split_view_geometry(static_cast<std::uint32_t>(std::min(requested, limit)), kConsoleHeight);

  if (!quiet_) {
    if (g.width == kConsoleWidth && requested > kConsoleWidth) {
      std::fprintf(
          stderr,
          "[korvane:runtime] extended view requested at %dx160, but this game has not opted in; rendering "
          "faithful 240x160\n",
          static_cast<int>(requested));
    } else if (g.width < requested) {
      std::fprintf(
          stderr,
          "[korvane:runtime] requested view %dx160 exceeds this game's validated maximum; clamping to "
          "%ux160\n",
          static_cast<int>(requested), g.width);
    }
  }

  if (options_.view_geometry != nullptr) options_.view_geometry(&g, 0, 0);
  ppu_.set_view_margins(g.left, g.right, g.top, g.bottom);
  const std::uint32_t view_width = ppu_.view_width();
  args_.view_width = static_cast<std::int32_t>(view_width);
  start_view_mode_ = resize_driven_ ? 2 : view_width > kConsoleWidth ? 1 : 0;
  publish_widescreen_globals();

  if (has_margins(ppu_)) {
    if (options_.margins_changed != nullptr) {
      options_.margins_changed(ppu_.left, ppu_.right);
      margins_hook_called_ = true;
    }
    if (!quiet_) {
      std::fprintf(stderr,
                   "[korvane:runtime] extended view ON: requested=%dx160 effective=%ux%u margins=%u/%u; %s\n",
                   static_cast<int>(requested), ppu_.view_width(), ppu_.view_height(), ppu_.left, ppu_.right,
                   "set --view-width 240 for the faithful view");
    }
  }
}

bool ViewGeometryDriver::apply_view_geometry(ViewGeometry g) {
  if (options_.view_geometry != nullptr) options_.view_geometry(&g, 0, 0);
  if (g.width == ppu_.view_width() && g.height == ppu_.view_height()) {
    return false;
  }
  const bool window_open = window_ != nullptr && window_->is_open();
  // The window goes first: when it refuses the size, the old geometry must
  // stay in force everywhere.
  if (window_open && !window_->set_surface_size(static_cast<int>(g.width), static_cast<int>(g.height))) {
    return false;
  }
  ppu_.set_view_margins(g.left, g.right, g.top, g.bottom);
  if (window_open) window_->set_view_margins(ppu_.left, ppu_.right, ppu_.top, ppu_.bottom);
  if (options_.input_frame != nullptr && !window_open) publish_headless_touch_presentation(ppu_);

  const std::uint32_t view_width = ppu_.view_width();
  const std::uint32_t view_height = ppu_.view_height();
  args_.view_width = static_cast<std::int32_t>(view_width);
  publish_widescreen_globals();
  if (has_margins(ppu_) && options_.margins_changed != nullptr && !margins_hook_called_) {
    options_.margins_changed(ppu_.left, ppu_.right);
    margins_hook_called_ = true;
  }
  if (options_.frame_start != nullptr && notify_frame_start_) notify_frame_start_();
  frame_buffer_.assign(static_cast<std::size_t>(view_width) * view_height * 3, 0);
  return true;
}

bool ViewGeometryDriver::update_resize_driven_view() {
  const bool window_open = window_ != nullptr && window_->is_open();
  if (menu_view_mode_changed_ != nullptr && *menu_view_mode_changed_ != 0) {
    // A change made while there is no window waits for one.
    if (!window_open) return false;
    *menu_view_mode_changed_ = 0;
    const int mode = *menu_view_mode_;
    resize_driven_ = mode == 2;
    window_->set_resize_driven_view(resize_driven_);
    if (mode != 2) return apply_view_geometry(menu_fixed_geometry(mode, options_.max_view_width));
  }
  if (!window_open) return false;

  PresentationHint hint;
  if (options_.presentation_policy != nullptr) options_.presentation_policy(&hint, 0);
  window_->set_presentation_anchor_top(hint.anchor_top != 0);

  if (!resize_driven_) return false;
  int w = 0;
  int h = 0;
  if (!window_->drawable_size(&w, &h)) return false;

  ViewGeometry g = split_view_geometry(kConsoleWidth, kConsoleHeight);
  if (hint.keep_native == 0) {
    g = density_ ? density_view_geometry(w, h, window_->px_per_mm(), options_.pixel_size_mm, args_.view_zoom,
                                         options_.max_adaptive_width, options_.max_adaptive_height)
                 : aspect_view_geometry(w, h, options_.max_adaptive_width, options_.max_adaptive_height);
  }
  if (options_.view_geometry != nullptr) {
    options_.view_geometry(&g, static_cast<std::uint32_t>(std::max(w, 0)),
                           static_cast<std::uint32_t>(std::max(h, 0)));
  }
  if (!apply_view_geometry(g)) return false;
  if (!quiet_) {
    std::fprintf(stderr, "[korvane:runtime] resize-driven view: drawable=%dx%d logical=%ux%u margins=%u/%u\n",
                 w, h, ppu_.view_width(), ppu_.view_height(), ppu_.left, ppu_.right);
  }
  return true;
}

}  // namespace korvane
