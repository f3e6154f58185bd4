#include "host/host_chrome.h"

#include <SDL.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include "host/host_input.h"
#include "host/imgui_compat.h"
#include "host/touch_input.h"
#include "host/veltra_runtime_ui.h"

namespace korvane {

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Pad colours.
constexpr OverlayColor kBarFill = 0x961c100cu;
constexpr OverlayColor kPressedFill = 0xe64ad6ffu;
constexpr OverlayColor kOutline = 0xd2fcf4f0u;
constexpr OverlayColor kAFill = 0xbe4034c4u;
constexpr OverlayColor kBFill = 0xbec87828u;
constexpr OverlayColor kLabel = 0xebffffffu;

ImVec2 to_im(const OverlayBase& o, float x, float y, OverlaySpace space) {
  ImVec2 p;
  o.to_drawable(x, y, space, &p.x, &p.y);
  return p;
}

bool in_rect(float x, float y, float rx, float ry, float rw, float rh, float margin) {
  return x >= rx - 2 * margin && x <= rx + rw + 2 * margin && y >= ry - 2 * margin &&
         y <= ry + rh + 2 * margin;
}

// A rectangle button with its outline and centred label.
void draw_rect_button(HostOverlay& o, float x, float y, float w, float h, float rounding, float outline,
                      bool pressed, const char* label, float p) {
  constexpr auto D = OverlaySpace::drawable;
  o.fill_rect(x, y, w, h, rounding, pressed ? kPressedFill : kBarFill, D);
  o.stroke_rect(x, y, w, h, rounding, outline, kOutline, D);
  if (o.text_supported()) {
    const float z = std::min(3.4f * p, 0.62f * h);
    o.text(x + w / 2, y + (h - z) / 2, z, kLabel, label, OverlayAlign::center, D);
  }
}

void draw_round_button(HostOverlay& o, float x, float y, float r, float outline, OverlayColor fill,
                       const char* label, float p) {
  constexpr auto D = OverlaySpace::drawable;
  o.fill_circle(x, y, r, fill, D);
  o.stroke_circle(x, y, r, outline, kOutline, D);
  if (o.text_supported()) o.text(x, y - 2.6f * p, 5.2f * p, kLabel, label, OverlayAlign::center, D);
}

}  // namespace

PadLayout compute_pad_layout(const HostWindow::Backend* b) {
  const float g = b->px_per_mm > 1.0f ? b->px_per_mm : 1.0f;
  const float W = static_cast<float>(b->drawable_width), H = static_cast<float>(b->drawable_height);
  const float rx = static_cast<float>(b->layout.x), ry = static_cast<float>(b->layout.y);
  const float rw = static_cast<float>(b->layout.w), rh = static_cast<float>(b->layout.h);
  const float Li = static_cast<float>(b->insets[0]), Ti = static_cast<float>(b->insets[1]);
  const float Ri = static_cast<float>(b->insets[2]), Bi = static_cast<float>(b->insets[3]);
  const float xr = W - Ri, yb = H - Bi, uw = xr - Li, below = yb - (ry + rh);

  float k = 1.0f;
  if (H > W) {
    k = std::min(1.0f, uw / g / 63.95f);
    if (k < 0.65f) {
      k = 0.65f;
    } else if (below / g >= 32.5f) {
      k = std::min(k, below / g / 50.0f);
    }
  }

  PadLayout pad{};
  pad.dpad_radius = 11.5f * k * g;
  pad.dpad_arm = 9.0f * k * g;
  const float r = 6.5f * k * g;
  pad.a_radius = r;
  pad.b_radius = r;
  pad.l_w = pad.r_w = 18.0f * k * g;
  pad.l_h = pad.r_h = 7.5f * k * g;
  pad.select_w = pad.start_w = 11.0f * k * g;
  pad.select_h = pad.start_h = 4.5f * k * g;
  const float E = 4.0f * k * g;

  if (W >= H) {
    const float gap_left = std::max(0.0f, rx - Li);
    const float gap_right = std::max(0.0f, xr - (rx + rw));
    pad.dpad_x = gap_left >= 2 * (pad.dpad_radius + E) ? Li + gap_left / 2 : Li + E + pad.dpad_radius;
    pad.dpad_y = yb - E - pad.dpad_radius - 6.0f * g;
    const float bx = gap_right >= 2 * (E + 13.975f * g) ? xr - gap_right / 2 : xr - E - 13.975f * g;
    pad.a_x = bx + 1.15f * r;
    pad.a_y = pad.dpad_y - 0.9f * r;
    pad.b_x = bx - 1.15f * r;
    pad.b_y = pad.dpad_y + 0.9f * r;
    pad.l_x = Li + E;
    pad.l_y = Ti + E;
    pad.r_x = xr - E - pad.r_w;
    pad.r_y = Ti + E;
    pad.select_y = pad.start_y = yb - E - 4.5f * k * g;
  } else {
    const float need = 50.0f * k * g;
    const float ct = below < need ? yb - need : ry + rh;
    pad.l_x = Li + E;
    pad.l_y = ct;
    pad.r_x = xr - E - pad.r_w;
    pad.r_y = ct;
    const float sy = yb - 0.75f * E - 4.5f * k * g;
    pad.select_y = pad.start_y = sy;
    pad.dpad_x = Li + E + pad.dpad_radius;
    pad.dpad_y = (ct + 7.5f * k * g + sy) / 2;
    pad.a_x = xr - E - r;
    pad.a_y = pad.dpad_y - 0.9f * r;
    pad.b_x = xr - E - r - 2.3f * r;
    pad.b_y = pad.dpad_y + 0.9f * r;
  }

  const float cx = (Li + xr) / 2;
  pad.select_x = cx - 3.0f * g - pad.select_w;
  pad.start_x = cx + 3.0f * g;

  pad.toggle_w = 8.0f * g;
  pad.toggle_h = 5.76f * g;
  float tx = xr - 3.0f * g - pad.toggle_w / 2;
  float ty = yb - 3.0f * g - pad.toggle_h / 2;
  if (b->toggle_custom) {
    tx = Li + uw * b->toggle_x;
    ty = Ti + (yb - Ti) * b->toggle_y;
  }
  const float min_x = Li + pad.toggle_w / 2, min_y = Ti + pad.toggle_h / 2;
  tx = std::clamp(tx, min_x, std::max(min_x, xr - pad.toggle_w / 2));
  ty = std::clamp(ty, min_y, std::max(min_y, yb - pad.toggle_h / 2));
  pad.toggle_x = tx - pad.toggle_w / 2;
  pad.toggle_y = ty - pad.toggle_h / 2;
  return pad;
}

uint16_t pad_buttons_at(const PadLayout& pad, float x, float y, float margin) {
  uint16_t keys = 0;
  const float dx = x - pad.dpad_x, dy = y - pad.dpad_y;
  const float reach = 1.35f * pad.dpad_radius;
  if (std::fabs(dx) <= reach && std::fabs(dy) <= reach) {
    const float dead = 0.18f * pad.dpad_radius;
    if (std::fabs(dx) > std::fabs(dy)) {
      if (dx > dead) keys |= kPadRight;
      if (dx < -dead) keys |= kPadLeft;
    } else {
      if (dy > dead) keys |= kPadDown;
      if (dy < -dead) keys |= kPadUp;
    }
  }
  auto in_circle = [&](float cx, float cy, float r) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= (1.3f * r) * (1.3f * r);
  };
  if (in_circle(pad.a_x, pad.a_y, pad.a_radius)) keys |= kPadA;
  if (in_circle(pad.b_x, pad.b_y, pad.b_radius)) keys |= kPadB;
  if (in_rect(x, y, pad.select_x, pad.select_y, pad.select_w, pad.select_h, margin)) keys |= kPadSelect;
  if (in_rect(x, y, pad.start_x, pad.start_y, pad.start_w, pad.start_h, margin)) keys |= kPadStart;
  if (in_rect(x, y, pad.r_x, pad.r_y, pad.r_w, pad.r_h, margin)) keys |= kPadR;
  if (in_rect(x, y, pad.l_x, pad.l_y, pad.l_w, pad.l_h, margin)) keys |= kPadL;
  return keys;
}

void draw_touch_pad(HostWindow::Backend* b, HostOverlay& o) {
  if (!b->touch_controls || !b->pad_visible) return;
  uint16_t pressed = 0;
  for (const PointerSlot& s : b->pointers) {
    if (s.active && s.on_pad) pressed |= s.pad_keys;
  }
  const PadLayout pad = compute_pad_layout(b);
  const float p = b->px_per_mm;
  const float outline = std::max(2.0f, 0.45f * p);
  constexpr auto D = OverlaySpace::drawable;

  const float x = pad.dpad_x, y = pad.dpad_y, rad = pad.dpad_radius, arm = pad.dpad_arm;
  const float round = 0.2f * arm;
  o.fill_rect(x - arm / 2, y - rad, arm, 2 * rad, round, kBarFill, D);
  o.fill_rect(x - rad, y - arm / 2, 2 * rad, arm, round, kBarFill, D);
  const float stub = rad - arm / 2;
  if (pressed & kPadUp) o.fill_rect(x - arm / 2, y - rad, arm, stub, round, kPressedFill, D);
  if (pressed & kPadDown) o.fill_rect(x - arm / 2, y + arm / 2, arm, stub, round, kPressedFill, D);
  if (pressed & kPadLeft) o.fill_rect(x - rad, y - arm / 2, stub, arm, round, kPressedFill, D);
  if (pressed & kPadRight) o.fill_rect(x + arm / 2, y - arm / 2, stub, arm, round, kPressedFill, D);
  o.stroke_rect(x - arm / 2, y - rad, arm, 2 * rad, round, outline, kOutline, D);
  o.stroke_rect(x - rad, y - arm / 2, 2 * rad, arm, round, outline, kOutline, D);

  draw_round_button(o, pad.a_x, pad.a_y, pad.a_radius, outline, (pressed & kPadA) ? kPressedFill : kAFill,
                    "A", p);
  draw_round_button(o, pad.b_x, pad.b_y, pad.b_radius, outline, (pressed & kPadB) ? kPressedFill : kBFill,
                    "B", p);
  draw_rect_button(o, pad.l_x, pad.l_y, pad.l_w, pad.l_h, 2 * p, outline, pressed & kPadL, "L", p);
  draw_rect_button(o, pad.r_x, pad.r_y, pad.r_w, pad.r_h, 2 * p, outline, pressed & kPadR, "R", p);
  draw_rect_button(o, pad.select_x, pad.select_y, pad.select_w, pad.select_h, pad.select_h / 2, outline,
                   pressed & kPadSelect, "SELECT", p);
  draw_rect_button(o, pad.start_x, pad.start_y, pad.start_w, pad.start_h, pad.start_h / 2, outline,
                   pressed & kPadStart, "START", p);
}

void draw_host_chrome(HostWindow::Backend* b, HostOverlay& o) {
  constexpr auto D = OverlaySpace::drawable;
  const float p = o.drawable_px_per_mm();
  const float left = static_cast<float>(b->insets[0]), top = static_cast<float>(b->insets[1]);

  if (b->fps_readout && b->fps > 0.0 && o.text_supported()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f fps", b->fps);
    const float z = 3.0f * p;
    const float tw = o.text_width(text, z, D) + 2.0f * p;
    o.fill_rect(left + 2.0f * p, top + 2.0f * p, tw, z + 2.0f * p, p, 0xaa000000u, D);
    o.text(left + 3.0f * p, top + 3.0f * p, z, kLabel, text, OverlayAlign::left, D);
  }

  if (b->host_overlay != nullptr) b->host_overlay(&o);

  draw_touch_pad(b, o);

  if (b->game_touch_policy && (b->touch_controls || b->mouse_touch_emulation)) {
    const PadLayout pad = compute_pad_layout(b);
    bool held = false;
    for (const PointerSlot& s : b->pointers) held = held || (s.active && s.on_toggle);
    const OverlayColor fill = held ? 0xaaffd250u : (b->pad_visible ? 0x784ad6ffu : 0x6e261a14u);
    const float tx = pad.toggle_x, ty = pad.toggle_y, tw = pad.toggle_w, th = pad.toggle_h;
    o.fill_rect(tx, ty, tw, th, 0.3f * th, fill, D);
    o.stroke_rect(tx, ty, tw, th, 0.3f * th, 1.5f, 0x96f8eee6u, D);
    constexpr OverlayColor kIcon = 0xbef8eee6u;
    const float f = 0.18f * th;
    const float cy = ty + th / 2;
    const float cx = tx + 0.32f * tw;
    o.fill_rect(cx - 0.4f * f, cy - 1.2f * f, 0.8f * f, 2.4f * f, 0.0f, kIcon, D);
    o.fill_rect(cx - 1.2f * f, cy - 0.4f * f, 2.4f * f, 0.8f * f, 0.0f, kIcon, D);
    o.fill_circle(tx + 0.68f * tw, cy - 0.5f * f, 0.55f * f, kIcon, D);
    o.fill_circle(tx + 0.8f * tw, cy + 0.5f * f, 0.55f * f, kIcon, D);
  }

  // The claims that count are the hub's: only under the game policy does
  // the game take the long press away from the menu.
  const uint32_t claims = b->game_touch_policy ? b->touch_claims : 0;
  if ((claims & kClaimLongPress) == 0 && b->runtime_ui != nullptr) {
    TouchHub& hub = TouchHub::instance();
    const uint32_t long_press = hub.gesture_config().long_press_ms;
    const uint32_t now = o.host_ms();
    for (const TouchPointSnapshot& point : hub.points()) {
      if (point.moved || point.long_pressed) continue;
      const uint32_t held = now - point.down_ms;
      if (held <= 149 || long_press == 0) continue;
      const float turns = std::min(1.0f, static_cast<float>(held) / static_cast<float>(long_press));
      o.arc(point.drawable_x, point.drawable_y, 7.0f * p, 1.2f * p, 0.0f, turns, 0xc8ffd250u, D);
    }
  }
}

void open_runtime_menu_from_touch(HostWindow::Backend* b) {
  if (b->runtime_ui == nullptr || veltra_runtime_ui_is_open(b->runtime_ui)) return;
  int down = 0;
  for (const PointerSlot& s : b->pointers) down += s.active ? 1 : 0;
  veltra_runtime_ui_open(b->runtime_ui);
  b->touch_swallow_count = down;
  b->touch_swallow_deadline = down == 0 ? input_source().ticks() + 250 : 0;
  if (b->imgui_ready && b->imgui != nullptr) {
    ImGui::SetCurrentContext(b->imgui);
    imgui_compat::clear_mouse_input(ImGui::GetIO());
  }
  TouchHub::instance().cancel_all(touch_clock_ms());
  for (PointerSlot& s : b->pointers) s = PointerSlot{};
}

// Painter geometry.

int OverlayBase::drawable_width() const { return b_->drawable_width; }
int OverlayBase::drawable_height() const { return b_->drawable_height; }
OverlayRect OverlayBase::game_rect() const {
  return OverlayRect{b_->layout.x, b_->layout.y, b_->layout.w, b_->layout.h, b_->layout.integer_factor};
}
int OverlayBase::view_width() const { return b_->surface_width; }
int OverlayBase::view_height() const { return b_->surface_height; }
float OverlayBase::drawable_px_per_mm() const { return b_->px_per_mm; }
OverlayInsets OverlayBase::safe_insets() const {
  return OverlayInsets{b_->insets[0], b_->insets[1], b_->insets[2], b_->insets[3]};
}
uint32_t OverlayBase::host_ms() const { return host_ms_; }

void OverlayBase::to_drawable(float x, float y, OverlaySpace space, float* out_x, float* out_y) const {
  float dx = x, dy = y;
  if (space == OverlaySpace::view) {
    const PresentLayout& l = b_->layout;
    const int vw = b_->surface_width, vh = b_->surface_height;
    if (l.w > 0 && l.h > 0 && vw > 0 && vh > 0) {
      dx = static_cast<float>(l.x) + static_cast<float>(l.w) * x / static_cast<float>(vw);
      dy = static_cast<float>(l.y) + static_cast<float>(l.h) * y / static_cast<float>(vh);
    } else {
      dx = 0.0f;
      dy = 0.0f;
    }
  }
  if (out_x != nullptr) *out_x = dx;
  if (out_y != nullptr) *out_y = dy;
}

float OverlayBase::length_scale(OverlaySpace space) const {
  if (space != OverlaySpace::view || b_->surface_width <= 0) return 1.0f;
  return static_cast<float>(b_->layout.w) / static_cast<float>(b_->surface_width);
}

// ImGui painter.

void ImGuiOverlay::line(float x0, float y0, float x1, float y1, float thickness, OverlayColor color,
                        OverlaySpace space) {
  list_->AddLine(to_im(*this, x0, y0, space), to_im(*this, x1, y1, space), color,
                 std::max(1.0f, thickness * length_scale(space)));
}

void ImGuiOverlay::polyline(const OverlayPoint* points, size_t count, float thickness, OverlayColor color,
                            OverlaySpace space) {
  if (points == nullptr || count < 2) return;
  std::vector<ImVec2> mapped(count);
  for (size_t i = 0; i < count; ++i) mapped[i] = to_im(*this, points[i].x, points[i].y, space);
  list_->AddPolyline(mapped.data(), static_cast<int>(count), color, ImDrawFlags_None,
                     std::max(1.0f, thickness * length_scale(space)));
}

void ImGuiOverlay::fill_rect(float x, float y, float w, float h, float rounding, OverlayColor color,
                             OverlaySpace space) {
  const float s = length_scale(space);
  const ImVec2 p = to_im(*this, x, y, space);
  list_->AddRectFilled(p, ImVec2(p.x + w * s, p.y + h * s), color, rounding * s, ImDrawFlags_RoundCornersAll);
}

void ImGuiOverlay::stroke_rect(float x, float y, float w, float h, float rounding, float thickness,
                               OverlayColor color, OverlaySpace space) {
  const float s = length_scale(space);
  const ImVec2 p = to_im(*this, x, y, space);
  list_->AddRect(p, ImVec2(p.x + w * s, p.y + h * s), color, rounding * s, ImDrawFlags_RoundCornersAll,
                 std::max(1.0f, thickness * s));
}

void ImGuiOverlay::fill_circle(float cx, float cy, float radius, OverlayColor color, OverlaySpace space) {
  list_->AddCircleFilled(to_im(*this, cx, cy, space), radius * length_scale(space), color, 0);
}

void ImGuiOverlay::stroke_circle(float cx, float cy, float radius, float thickness, OverlayColor color,
                                 OverlaySpace space) {
  const float s = length_scale(space);
  list_->AddCircle(to_im(*this, cx, cy, space), radius * s, color, 0, std::max(1.0f, thickness * s));
}

void ImGuiOverlay::arc(float cx, float cy, float radius, float thickness, float start, float end,
                       OverlayColor color, OverlaySpace space) {
  const float s = length_scale(space);
  // ImGui measures angles from 3 o'clock, clockwise on screen.
  list_->PathClear();
  list_->PathArcTo(to_im(*this, cx, cy, space), radius * s, start * 2 * kPi - kPi / 2,
                   end * 2 * kPi - kPi / 2, 0);
  list_->AddPolyline(list_->_Path.Data, list_->_Path.Size, color, ImDrawFlags_None,
                     std::max(1.0f, thickness * s));
  list_->PathClear();
}

namespace {

// The font's glyphs are a bitmap baked at the font's own size; drawn at any
// other size they are resampled and lose whole rows ("54.2 fps" comes out
// as "b4.2 fos"). Text is drawn at the nearest whole multiple of that size.
float crisp_size(const ImFont* font, float size) {
  const float base = font->FontSize;
  if (!(base > 0.0f)) return size;
  return base * std::max(1.0f, std::round(size / base));
}

}  // namespace

void ImGuiOverlay::text(float x, float y, float size, OverlayColor color, const char* text,
                        OverlayAlign align, OverlaySpace space) {
  if (text == nullptr || text[0] == '\0') return;
  ImFont* font = ImGui::GetFont();
  const float z = crisp_size(font, size * length_scale(space));
  ImVec2 p = to_im(*this, x, y, space);
  const float width = font->CalcTextSizeA(z, FLT_MAX, 0.0f, text).x;
  if (align == OverlayAlign::center) p.x -= width / 2;
  if (align == OverlayAlign::right) p.x -= width;
  // On whole pixels, so each glyph pixel lands on one screen pixel.
  list_->AddText(font, z, ImVec2(std::round(p.x), std::round(p.y)), color, text);
}

float ImGuiOverlay::text_width(const char* text, float size, OverlaySpace space) const {
  if (text == nullptr || text[0] == '\0') return 0.0f;
  ImFont* font = ImGui::GetFont();
  if (space == OverlaySpace::drawable || b_->surface_width <= 0)
    return font->CalcTextSizeA(crisp_size(font, size), FLT_MAX, 0.0f, text).x;
  const float s = length_scale(space);
  return font->CalcTextSizeA(crisp_size(font, size * s), FLT_MAX, 0.0f, text).x / std::max(s, 0.0001f);
}

}  // namespace korvane
