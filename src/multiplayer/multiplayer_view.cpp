#include "multiplayer/multiplayer_view.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"

namespace korvane {

namespace {

constexpr std::uint32_t kNativeWidth = 240;
constexpr std::uint32_t kLines = 160;
constexpr std::uint32_t kWidestView = 1280;
// The I/O register file the frame-start hook is shown.
constexpr std::uint64_t kIoBytes = 1024;

constexpr const char* kNotAuthorized = "this game does not authorize that netplay view";
constexpr const char* kTooWide = "this game does not authorize a netplay view that wide";
constexpr const char* kPolicyRange = "netplay view policy maximum width is out of range";

// 160 x 16/9, 160 x 21/9 and 160 x 32/9, rounded to the nearest pixel.
constexpr std::uint32_t kFixedWidths[] = {kNativeWidth, 284, 373, 569};

bool policy_width_in_range(const GbaNetplayViewPolicy& policy) {
  return policy.max_width >= kNativeWidth && policy.max_width <= kWidestView;
}

// The policy's maximum width as a width a picture can have.
std::uint32_t width_cap(std::uint32_t max_width) {
  return std::max(std::min(max_width, kWidestView), kNativeWidth);
}

// The private widescreen values a presentation starts from: no provider,
// every background open to the per-column providers, no native view column,
// the filter flag as asked, and every other value 0.
gba::WsHookState initial_widescreen_set(bool affine_filter) {
  gba::WsHookState set;
  set.view_width = 0;
  set.extra_left = 0;
  set.extra_right = 0;
  set.extra = 0;
  set.native_view_left = -1;
  set.window_x_provider = nullptr;
  set.obj_attr_y_provider = nullptr;
  set.run = gba::WsRunHooks{};
  set.run.bg_x_provider_layers = 15;
  set.run.bg_xy_provider_layers = 15;
  set.run.affine_filter_enabled = affine_filter ? 1 : 0;
  return set;
}

// Applies a presentation's private widescreen values for the life of the
// scope. The process's `active` flag and interface pixel provider are not
// widescreen values of a picture and stay as they are. At the end, also when
// the work threw, whatever the work left becomes the private set and the
// process's values are put back whole.
class WidescreenSwap {
 public:
  explicit WidescreenSwap(gba::WsHookState& own) : own_(own), saved_(gba::g_ws_hooks) {
    gba::WsHookState applied = own_;
    applied.active = saved_.active;
    applied.ui_pixel_provider = saved_.ui_pixel_provider;
    gba::g_ws_hooks = applied;
  }
  ~WidescreenSwap() {
    own_ = gba::g_ws_hooks;
    gba::g_ws_hooks = saved_;
  }
  WidescreenSwap(const WidescreenSwap&) = delete;
  WidescreenSwap& operator=(const WidescreenSwap&) = delete;

 private:
  gba::WsHookState& own_;
  const gba::WsHookState saved_;
};

}  // namespace

GbaNetplayView parse_gba_netplay_view(std::string_view text) {
  if (text == "native") return GbaNetplayView::native;
  if (text == "16:9") return GbaNetplayView::wide_16_9;
  if (text == "21:9") return GbaNetplayView::wide_21_9;
  if (text == "32:9") return GbaNetplayView::wide_32_9;
  if (text == "adaptive") return GbaNetplayView::adaptive;
  throw std::invalid_argument("netplay view must be native, 16:9, 21:9, 32:9 or adaptive");
}

void validate_gba_netplay_view(GbaNetplayView view, const GbaNetplayViewPolicy& policy) {
  switch (view) {
    case GbaNetplayView::native:
      if (!policy_width_in_range(policy)) throw std::invalid_argument(kPolicyRange);
      return;
    case GbaNetplayView::wide_16_9:
    case GbaNetplayView::wide_21_9:
    case GbaNetplayView::wide_32_9:
      if (policy.wide == 0) throw std::invalid_argument(kNotAuthorized);
      if (!policy_width_in_range(policy)) throw std::invalid_argument(kPolicyRange);
      if (policy.max_width < kFixedWidths[static_cast<std::uint32_t>(view)]) {
        throw std::invalid_argument(kTooWide);
      }
      return;
    case GbaNetplayView::adaptive:
      if (policy.wide == 0 || policy.adaptive == 0) throw std::invalid_argument(kNotAuthorized);
      if (!policy_width_in_range(policy)) throw std::invalid_argument(kPolicyRange);
      return;
  }
  throw std::invalid_argument(kNotAuthorized);
}

std::vector<GbaNetplayView> gba_netplay_available_views(const GbaNetplayViewPolicy& policy) {
  std::vector<GbaNetplayView> views = {GbaNetplayView::native};
  if (policy.wide == 0) return views;
  // Each wide view only after the narrower one.
  for (GbaNetplayView v : {GbaNetplayView::wide_16_9, GbaNetplayView::wide_21_9, GbaNetplayView::wide_32_9}) {
    if (policy.max_width < kFixedWidths[static_cast<std::uint32_t>(v)]) break;
    views.push_back(v);
  }
  if (policy.adaptive != 0) views.push_back(GbaNetplayView::adaptive);
  return views;
}

std::uint32_t gba_netplay_view_width(GbaNetplayView view, std::int32_t window_width,
                                     std::int32_t window_height, std::uint32_t max_width) {
  switch (view) {
    case GbaNetplayView::native:
    case GbaNetplayView::wide_16_9:
    case GbaNetplayView::wide_21_9:
    case GbaNetplayView::wide_32_9:
      return kFixedWidths[static_cast<std::uint32_t>(view)];
    case GbaNetplayView::adaptive: {
      const std::uint32_t cap = width_cap(max_width);
      if (window_width <= 0 || window_height <= 0) return std::min<std::uint32_t>(cap, 284);
      // In 64 bits: a window width times 160 does not fit in 32.
      const std::int64_t w = window_width;
      const std::int64_t h = window_height;
      const std::int64_t width = (w * kLines + h / 2) / h;
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(width, kNativeWidth, cap));
    }
  }
  throw std::invalid_argument("invalid netplay view");
}

struct GbaNetplayPresentation::State {
  gba::GbaPpu unit;
  GbaNetplayViewPolicy policy;
  gba::WsHookState widescreen;
  std::uint32_t requested_width = kNativeWidth;
  std::uint32_t latched_width = kNativeWidth;
  std::uint32_t next_line = 0;
  std::uint64_t epoch = 1;
  // The widened picture has begun (the margins hook ran) and not ended.
  bool hooks_active = false;
  // A state was loaded since the last frame start.
  bool restore_pending = false;
  // A complete frame is latched.
  bool frame_ready = false;

  explicit State(GbaNetplayViewPolicy p) : policy(std::move(p)), widescreen(gba::g_ws_hooks) {}
};

GbaNetplayPresentation::GbaNetplayPresentation(GbaNetplayViewPolicy policy, bool affine_filter,
                                               std::uint32_t internal_scale)
    : state_(std::make_unique<State>(std::move(policy))) {
  {
    WidescreenSwap swap(state_->widescreen);
    const gba::WsHookState initial = initial_widescreen_set(affine_filter);
    const gba::WsHookState process = gba::g_ws_hooks;
    gba::g_ws_hooks = initial;
    gba::g_ws_hooks.active = process.active;
    gba::g_ws_hooks.ui_pixel_provider = process.ui_pixel_provider;
  }
  if (internal_scale > 1 && state_->policy.layer_predicate == nullptr) {
    throw std::invalid_argument("game does not support higher internal resolution");
  }
  state_->unit.set_internal_resolution(internal_scale, state_->policy.layer_predicate);
}

GbaNetplayPresentation::~GbaNetplayPresentation() {
  State& s = *state_;
  WidescreenSwap swap(s.widescreen);
  if (s.hooks_active && s.policy.end_hook) {
    // A destructor cannot report the game's failure; the picture is going
    // away either way.
    try {
      s.policy.end_hook();
    } catch (...) {
    }
  }
  s.hooks_active = false;
}

void GbaNetplayPresentation::scanline(const gba::GbaPpu& source, unsigned line, std::uint16_t dispcnt,
                                      const std::uint8_t* io, const std::uint8_t* vram,
                                      const std::uint8_t* oam, const std::uint8_t* palette) {
  State& s = *state_;
  if (line >= kLines) return;
  if (line != 0 && line != s.next_line) return;

  WidescreenSwap swap(s.widescreen);
  if (line == 0) {
    s.next_line = 0;
    if (s.restore_pending) {
      if (s.hooks_active && s.policy.end_hook) s.policy.end_hook();
      s.hooks_active = false;
      s.restore_pending = false;
    }
    const std::uint32_t margin = s.requested_width - kNativeWidth;
    const std::uint32_t left = margin / 2;
    const std::uint32_t right = margin - left;
    s.unit.set_view_margins(left, right, 0, 0);
    g_ws_extra = left;
    g_ws_extra_left = left;
    g_ws_extra_right = right;
    g_ws_view_width = s.requested_width;
    if (margin != 0 && !s.hooks_active) {
      if (s.policy.margins_hook) s.policy.margins_hook(static_cast<int>(left));
      s.hooks_active = true;
    }
    // Once begun, the game hears of every frame, also after the width has
    // gone back to 240.
    if (s.hooks_active && s.policy.frame_start_hook) {
      ExtendedViewFrameInfo info;
      info.frame = source.frames;
      info.view_width = s.requested_width;
      info.left = g_ws_extra_left;
      info.right = g_ws_extra_right;
      info.view_height = kLines;
      info.top = 0;
      info.bottom = 0;
      info.io = io;
      info.io_size = kIoBytes;
      info.state_epoch = s.epoch;
      s.policy.frame_start_hook(&info);
    }
  }
  s.unit.render_presentation_scanline(source, line, dispcnt, io, vram, oam, palette);
  s.next_line = line + 1;
}

void GbaNetplayPresentation::frame_ready() {
  State& s = *state_;
  // A frame missing a line (or interrupted by a state load) is never shown.
  if (s.next_line != kLines) return;
  s.unit.mark_framebuffer_latched();
  s.latched_width = kNativeWidth + s.unit.left + s.unit.right;
  s.frame_ready = true;
  s.next_line = 0;
}

void GbaNetplayPresentation::restored() {
  State& s = *state_;
  ++s.epoch;
  s.restore_pending = true;
  s.frame_ready = false;
  s.next_line = 0;
  if (s.unit.high_resolution) s.unit.high_resolution->invalidate();
}

void GbaNetplayPresentation::request_width(std::uint32_t width) {
  State& s = *state_;
  const bool allowed = width >= kNativeWidth && width <= width_cap(s.policy.max_width) &&
                       (width == kNativeWidth || s.policy.wide != 0);
  if (!allowed) throw std::invalid_argument("unsupported netplay presentation width");
  s.requested_width = width;
}

const std::uint8_t* GbaNetplayPresentation::pixels() const {
  const State& s = *state_;
  if (!s.frame_ready) return nullptr;
  if (s.unit.high_resolution) {
    if (const std::uint8_t* hd = s.unit.high_resolution->pixels()) return hd;
  }
  return s.unit.latched_framebuffer();
}

std::uint32_t GbaNetplayPresentation::width() const {
  const State& s = *state_;
  if (s.frame_ready && s.unit.high_resolution && s.unit.high_resolution->pixels() != nullptr) {
    return s.unit.high_resolution->width * s.unit.high_resolution->scale;
  }
  return s.latched_width;
}

std::uint32_t GbaNetplayPresentation::height() const {
  const State& s = *state_;
  if (s.frame_ready && s.unit.high_resolution && s.unit.high_resolution->pixels() != nullptr) {
    return s.unit.high_resolution->height * s.unit.high_resolution->scale;
  }
  return kLines;
}

std::uint32_t GbaNetplayPresentation::logical_width() const { return state_->latched_width; }

}  // namespace korvane
