// The full PC menu drawn into a 1920 x 1080 software painter, the lobby with
// three chat lines and a room list of 20 rooms: one line per screen with the
// painter calls of one draw and the microseconds it takes. The menu is drawn
// at every present, so this is the figure to watch. With a display, the same
// through the host window's own overlay painter (the callback's time per
// present; the renderer's work on the batch comes after it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "game/pc_menu.h"
#include "host/host_window.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Counts the painter calls of one draw and passes them on.
class CountingOverlay final : public korvane::HostOverlay {
 public:
  explicit CountingOverlay(korvane::HostOverlay& inner) : inner_(inner) {}
  int drawable_width() const override { return inner_.drawable_width(); }
  int drawable_height() const override { return inner_.drawable_height(); }
  korvane::OverlayRect game_rect() const override { return inner_.game_rect(); }
  int view_width() const override { return inner_.view_width(); }
  int view_height() const override { return inner_.view_height(); }
  float drawable_px_per_mm() const override { return inner_.drawable_px_per_mm(); }
  korvane::OverlayInsets safe_insets() const override { return inner_.safe_insets(); }
  std::uint32_t host_ms() const override { return inner_.host_ms(); }
  void to_drawable(float x, float y, korvane::OverlaySpace s, float* ox, float* oy) const override {
    inner_.to_drawable(x, y, s, ox, oy);
  }
  void line(float, float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void polyline(const korvane::OverlayPoint*, std::size_t, float, korvane::OverlayColor,
                korvane::OverlaySpace) override {}
  void fill_rect(float x, float y, float w, float h, float r, korvane::OverlayColor c,
                 korvane::OverlaySpace s) override {
    ++fills;
    inner_.fill_rect(x, y, w, h, r, c, s);
  }
  void stroke_rect(float x, float y, float w, float h, float r, float t, korvane::OverlayColor c,
                   korvane::OverlaySpace s) override {
    inner_.stroke_rect(x, y, w, h, r, t, c, s);
  }
  void fill_circle(float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void stroke_circle(float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  void arc(float, float, float, float, float, float, korvane::OverlayColor, korvane::OverlaySpace) override {}
  bool text_supported() const override { return false; }
  void text(float, float, float, korvane::OverlayColor, const char*, korvane::OverlayAlign,
            korvane::OverlaySpace) override {}
  float text_width(const char*, float, korvane::OverlaySpace) const override { return 0.0f; }

  long fills = 0;

 private:
  korvane::HostOverlay& inner_;
};

void lobby_with_chat() {
  using namespace vornmenu;
  reset_menu();
  g_ui.screen = lobby;
  g_on.client = std::make_unique<vornonline::RoomClient>();
  g_on.client->add_chat("ash", "anyone up for a round on the causeway", false);
  g_on.client->add_chat("brenna", "hosting in a minute, first to twenty", false);
  g_on.client->add_chat("cole", "count me in", true);
}

void room_list_of_20() {
  using namespace vornmenu;
  reset_menu();
  g_ui.screen = room_list;
  g_on.client = std::make_unique<vornonline::RoomClient>();
  for (int i = 0; i < 20; ++i) {
    g_on.client->rooms.push_back({static_cast<std::uint16_t>(1000 + i), static_cast<std::uint32_t>(1 + i % 2),
                                  2, "room " + std::to_string(i)});
  }
  g_ui.cursor = 7;
}

struct Screen {
  const char* name;
  void (*setup)();
};
const Screen kScreens[] = {{"lobby", lobby_with_chat}, {"room_list", room_list_of_20}};

int g_window_draws = 0;
double g_window_us = 0;
long g_window_fills = 0;

void timed_overlay(korvane::HostOverlay* overlay) {
  CountingOverlay counting(*overlay);
  const auto t0 = clock_type::now();
  vornmenu::draw_full(&counting);
  g_window_us += std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
  g_window_fills = counting.fills;
  ++g_window_draws;
}

}  // namespace

int main() {
  vornmenu::menu_controls().use_sdl = false;
  constexpr int kDraws = 200;
  for (const Screen& s : kScreens) {
    s.setup();
    vornmenu::SoftOverlay image(1920, 1080, 4);
    CountingOverlay counting(image);
    vornmenu::draw_full(&counting);
    const auto t0 = clock_type::now();
    for (int i = 0; i < kDraws; ++i) vornmenu::draw_full(&image);
    const double us = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / kDraws;
    std::printf("menu_draw screen=%s rects=%ld us_per_draw=%.1f\n", s.name, counting.fills, us);
  }

  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::printf("menu_draw painter=window skipped: no display\n");
    vornmenu::reset_menu();
    return 0;
  }
  if (std::getenv("SDL_AUDIODRIVER") == nullptr) setenv("SDL_AUDIODRIVER", "dummy", 1);
  korvane::HostWindow window;
  if (!window.open(4, 240, 160, "menu_draw", "raw", false, false, false, true, 32768)) {
    std::printf("menu_draw painter=window skipped: the window did not open\n");
    vornmenu::reset_menu();
    return 0;
  }
  window.set_host_overlay(timed_overlay);
  std::vector<std::uint8_t> picture(240 * 160 * 3, 0x40);
  int w = 0, h = 0;
  window.drawable_size(&w, &h);
  for (const Screen& s : kScreens) {
    s.setup();
    vornmenu::menu_controls().use_sdl = false;
    g_window_draws = 0;
    g_window_us = 0;
    for (int i = 0; i < 120; ++i) window.present(picture.data());
    std::printf("menu_draw screen=%s painter=window drawable=%dx%d rects=%ld us_per_draw=%.1f\n", s.name, w,
                h, g_window_fills, g_window_draws > 0 ? g_window_us / g_window_draws : 0.0);
  }
  window.close();
  vornmenu::reset_menu();
  return 0;
}
