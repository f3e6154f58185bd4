// The PC menu painted over the game picture, once per present: nothing, the
// added entry inside the game's own menus, or the full menu on a virtual
// canvas of about 190 units in height. Every full draw publishes the canvas
// and the clickable rectangles that the next input frame reads.
#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "game/pc_menu.h"
#include "host/veltra_runtime_ui.h"

namespace vornmenu {

namespace {

using korvane::OverlayColor;
using korvane::OverlaySpace;

constexpr OverlayColor kDimming = rgba(0, 0, 0, 150);
constexpr OverlayColor kPanel = rgba(24, 12, 8, 236);
constexpr OverlayColor kFrameLight = rgba(150, 92, 44, 255);
constexpr OverlayColor kFrameDark = rgba(70, 38, 18, 255);
constexpr OverlayColor kInnerLine = rgba(60, 30, 16, 255);
constexpr OverlayColor kChatBoxHover = rgba(0, 0, 0, 150);
constexpr OverlayColor kChatBox = rgba(0, 0, 0, 90);
constexpr OverlayColor kMainBand = rgba(0, 0, 0, 120);
constexpr OverlayColor kMultiplayerBand = rgba(0, 0, 0, 170);

// One full draw: the painter, the canvas scale and the panel.
struct Canvas {
  korvane::HostOverlay* overlay = nullptr;
  int s = 1;
  int px = 0;
  int pw = 0;
  Pen pen;

  void rect(int x, int y, int w, int h, OverlayColor color) const {
    overlay->fill_rect(static_cast<float>(x * s), static_cast<float>(y * s), static_cast<float>(w * s),
                       static_cast<float>(h * s), 0.0f, color, OverlaySpace::drawable);
  }
};

void add_hit(float x0, float y0, float x1, float y1, int id) { g_ui.hits.push_back({x0, y0, x1, y1, id}); }

bool caret_on() {
  if (!menu_controls().use_sdl || SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
  return caret_shown(SDL_GetTicks());
}

void draw_text_entry(const Canvas& c) {
  const char* prompt = g_ui.screen == name_entry   ? "YOUR NAME"
                       : g_ui.screen == code_entry ? "ROOM CODE"
                                                   : "SAY";
  draw_centered(c.pen, 36, prompt, gold);
  draw_centered(c.pen, 54, upper(g_on.edit) + (caret_on() ? "_" : " "), white);
  const float wo = static_cast<float>(text_width("OK"));
  const float wc = static_cast<float>(text_width("CANCEL"));
  const float ok_x = (static_cast<float>(g_ui.width) - wo - 24.0f - wc) / 2.0f;
  const float cancel_x = ok_x + wo + 24.0f;
  const auto hovered = [](float x, float w) {
    return g_ui.hover_y >= 75 && g_ui.hover_y < 91 && g_ui.hover_x >= x - 6 && g_ui.hover_x < x + w + 6;
  };
  draw_text(c.pen, ok_x, 78, "OK", hovered(ok_x, wo) ? bright : gold);
  draw_text(c.pen, cancel_x, 78, "CANCEL", hovered(cancel_x, wc) ? bright : gold);
  add_hit(ok_x - 6, 75, ok_x + wo + 6, 91, kHitOk);
  add_hit(cancel_x - 6, 75, cancel_x + wc + 6, 91, kHitCancel);
  draw_centered(c.pen, 99, "ENTER: OK   DELETE OR RIGHT CLICK: CANCEL", dim);
}

void draw_room_header(const Canvas& c) {
  const vornonline::RoomClient& client = *g_on.client;
  std::string names;
  for (const vornonline::RoomMember& m : client.members) {
    if (!names.empty()) names += ", ";
    names += upper(m.name);
  }
  draw_centered(c.pen, 28, "PLAYERS: " + names, white);
  const char* line = client.members.size() <= 1 ? "WAITING FOR A SECOND PLAYER"
                     : client.hosting()         ? "START: BOTH GAMES GO TO THE MULTIPLAYER SETUP"
                                                : "WAITING FOR THE HOST TO START";
  draw_centered(c.pen, 41, line, dim);
}

void draw_rows(const Canvas& c, int top) {
  const std::vector<Row> list = rows();
  const int n = static_cast<int>(list.size());
  const int bottom = g_ui.height - 47;
  const int nvis = std::max(1, static_cast<int>(static_cast<float>(bottom - top) / 13.0f));
  int candidate = g_ui.first;
  if (g_ui.cursor < g_ui.first) {
    candidate = g_ui.cursor;
  } else if (g_ui.cursor >= g_ui.first + nvis) {
    candidate = g_ui.cursor - nvis + 1;
  }
  g_ui.first = std::clamp(candidate, 0, std::max(0, n - nvis));

  int y0 = top;
  if (g_ui.screen == room_list && (g_on.client == nullptr || g_on.client->rooms.empty())) {
    const bool connected = g_on.client != nullptr && g_on.client->state == 2;
    draw_centered(c.pen, static_cast<float>(top), connected ? "NO OPEN ROOMS" : "CONNECTING...", dim);
    y0 = top + 13;
  }
  int k = 0;
  for (int i = g_ui.first; i < n && k < nvis; ++i, ++k) {
    const Row& row = list[static_cast<std::size_t>(i)];
    const int y = y0 + 13 * k;
    const bool at_cursor = i == g_ui.cursor;
    const std::string text = at_cursor && row.adjustable && row.enabled ? "< " + row.label + " >" : row.label;
    const Ink ink = at_cursor ? (row.enabled ? bright : dim) : (row.enabled ? gold : dim);
    draw_centered(c.pen, static_cast<float>(y), text, ink);
    add_hit(static_cast<float>(c.px), static_cast<float>(y - 1), static_cast<float>(c.px + c.pw),
            static_cast<float>(y + 12), i);
  }
  const float mark_x = static_cast<float>(c.px + c.pw - 14);
  if (g_ui.first > 0) draw_text(c.pen, mark_x, 28, "^", dim);
  if (g_ui.first + nvis < n) draw_text(c.pen, mark_x, static_cast<float>(top + 13 * (nvis - 1)), "v", dim);
}

void draw_settings_help(const Canvas& c) {
  const std::vector<Row> list = rows();
  if (g_ui.cursor < 0 || g_ui.cursor >= static_cast<int>(list.size())) return;
  const Row& row = list[static_cast<std::size_t>(g_ui.cursor)];
  if (row.action != setting) return;
  int count = 0;
  const VeltraRuntimeUiItem* items = menu_controls().items ? menu_controls().items(&count) : nullptr;
  if (items == nullptr || row.index < 0 || row.index >= count) return;
  const char* help = items[row.index].help ? items[row.index].help : "";
  const std::vector<std::string> lines = wrap(upper(help), c.pw - 16);
  for (std::size_t i = 0; i < lines.size() && i < 3; ++i) {
    draw_text(c.pen, static_cast<float>(c.px + 8),
              static_cast<float>(g_ui.height - 43 + 11 * static_cast<int>(i)), lines[i], dim);
  }
}

void draw_chat_box(const Canvas& c) {
  const bool over = g_ui.hover_y >= static_cast<float>(g_ui.height - 45) &&
                    g_ui.hover_y < static_cast<float>(g_ui.height - 4);
  add_hit(static_cast<float>(c.px), static_cast<float>(g_ui.height - 45), static_cast<float>(c.px + c.pw),
          static_cast<float>(g_ui.height - 4), kHitChat);
  c.rect(c.px + 4, g_ui.height - 45, c.pw - 8, 37, over ? kChatBoxHover : kChatBox);
  if (g_on.client != nullptr && !g_on.client->chat.empty()) {
    const auto& lines = g_on.client->chat;
    const std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      const vornonline::ChatLine& line = lines[i];
      std::string text = line.name.empty() ? upper(line.text) : upper(line.name) + ": " + upper(line.text);
      while (!text.empty() && text_width(text) >= c.pw - 15) text.pop_back();
      draw_text(c.pen, static_cast<float>(c.px + 8),
                static_cast<float>(g_ui.height - 42 + 11 * static_cast<int>(i - from)), text,
                line.room ? white : gold);
    }
  } else {
    draw_text(c.pen, static_cast<float>(c.px + 8), static_cast<float>(g_ui.height - 19),
              over ? "CLICK HERE TO CHAT" : "CHAT", dim);
  }
}

void draw_status(const Canvas& c) {
  if (g_on.client == nullptr) return;
  const char* text = g_on.client->state == 2 ? "ONLINE" : g_on.client->state == 1 ? "CONNECTING" : nullptr;
  if (text == nullptr) return;
  draw_text(c.pen, static_cast<float>(c.px + c.pw - text_width(text) - 8), 10, text, dim);
}

}  // namespace

bool caret_shown(std::uint32_t ms) { return (ms / 400) % 2 == 1; }

void draw_entry(korvane::HostOverlay* overlay) {
  if (overlay == nullptr) return;
  Pen pen{overlay, OverlaySpace::view, 1.0f, 0.0f, 0.0f};
  const double t = static_cast<double>(overlay->host_ms());
  const int alpha = static_cast<int>((std::sin(t / 160.0) * 0.5 + 0.5) * 100.0 + 150.0);
  if (g_ui.entry == 1) {
    const bool focused = g_ui.focus == 1;
    if (focused) overlay->fill_rect(40, 116, 160, 12, 0.0f, kMainBand, OverlaySpace::view);
    draw_text(pen, static_cast<float>(240 - text_width("PC SETTINGS")) / 2.0f, 130, "PC SETTINGS",
              focused ? bright : gold);
  } else if (g_ui.entry == 2 && g_ui.focus == 2) {
    overlay->fill_rect(62, 101, 116, 17, 0.0f, kMultiplayerBand, OverlaySpace::view);
    overlay->stroke_rect(62, 125, 116, 16, 1.0f, 1.0f, rgba(255, 210, 60, alpha), OverlaySpace::view);
  }
}

void draw_full(korvane::HostOverlay* overlay) {
  if (overlay == nullptr) return;
  const int dw = overlay->drawable_width();
  const int dh = overlay->drawable_height();
  Canvas c;
  c.overlay = overlay;
  c.s = std::max(1, static_cast<int>(std::lround(static_cast<double>(dh) / 190.0)));
  g_ui.scale = c.s;
  g_ui.width = dw / c.s;
  g_ui.height = dh / c.s;
  g_ui.drawable_width = dw;
  g_ui.drawable_height = dh;
  c.pen = Pen{overlay, OverlaySpace::drawable, static_cast<float>(c.s), 0.0f, 0.0f};
  overlay->fill_rect(0, 0, static_cast<float>(dw), static_cast<float>(dh), 0.0f, kDimming,
                     OverlaySpace::drawable);

  const int w = g_ui.width;
  const int h = g_ui.height;
  c.pw = std::min(w - 8, 300);
  c.px = (w - c.pw) / 2;
  c.rect(c.px, 4, c.pw, h - 8, kPanel);
  c.rect(c.px, 4, c.pw, 2, kFrameLight);
  c.rect(c.px, h - 6, c.pw, 2, kFrameDark);
  c.rect(c.px, 4, 2, h - 8, kFrameLight);
  c.rect(c.px + c.pw - 2, 4, 2, h - 8, kFrameDark);
  c.rect(c.px + 3, 7, c.pw - 6, 1, kInnerLine);

  g_ui.hits.clear();

  std::string title = "ONLINE";
  if (g_ui.screen == pc_settings) {
    title = "PC SETTINGS";
  } else if (g_ui.screen == room_list) {
    title = "FIND GAMES";
  } else if (g_ui.screen == room && g_on.client != nullptr) {
    title = "ROOM " + std::to_string(g_on.client->room_code);
    if (g_on.client->hosting()) title += " (HOST)";
  }
  draw_centered(c.pen, 10, title, red);

  switch (g_ui.screen) {
    case starting:
      draw_centered(c.pen, static_cast<float>(h) * 0.5f - 6, "STARTING THE MATCH...", white);
      return;
    case message:
      draw_centered(c.pen, static_cast<float>(h) * 0.5f - 12, g_on.message_text, white);
      draw_centered(c.pen, static_cast<float>(h) * 0.5f + 6, "CLICK OR PRESS ENTER", dim);
      return;
    case name_entry:
    case code_entry:
    case chat_entry:
      draw_text_entry(c);
      return;
    default:
      break;
  }
  int top = 28;
  if (g_ui.screen == room && g_on.client != nullptr) {
    draw_room_header(c);
    top = 58;
  }
  draw_rows(c, top);
  if (g_ui.screen == pc_settings) draw_settings_help(c);
  if (g_ui.screen != pc_settings) draw_chat_box(c);
  draw_status(c);
}

void host_overlay(korvane::HostOverlay* overlay) {
  std::lock_guard<std::mutex> lock(menu_mutex());
  if (g_ui.screen != closed) {
    draw_full(overlay);
  } else if (g_ui.entry == 1 || g_ui.entry == 2) {
    draw_entry(overlay);
  }
}

}  // namespace vornmenu
