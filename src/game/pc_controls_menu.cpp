#include "game/pc_controls_menu.h"

#include <algorithm>
#include <cmath>

#include "game/pc_controls.h"
#include "game/pc_controls_mouse.h"
#include "game/scene_host.h"
#include "gba/memory/gba_bus.h"
#include "runtime/runtime_bus_bridge.h"

namespace vornpc {

int g_tap_bit = -1;
int g_tap_timer = 0;
MenuMouseState g_menu_mouse;

namespace {

constexpr std::uint32_t kEwramBase = 0x02000000;
constexpr std::uint32_t kIwramBase = 0x03000000;
// The descriptor's words up to the last variant's table pointer.
constexpr std::uint32_t kDescriptorBytes = kMenuTables + 4 * 4;
constexpr std::uint32_t kOamEntries = 128;
// The game's screen, which the native view's game area shows.
constexpr float kScreenWidth = 240.0f;
constexpr float kScreenHeight = 160.0f;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t iwram32(const gba::GbaBus& bus, std::uint32_t address) {
  return le32(&bus.iwram[address - kIwramBase]);
}

bool menu_active() { return g_menu != 0 && g_frame - g_menu_frame <= kMenuWindow; }

// The cartridge as the menu reader may see it: the loaded image, and no
// more than the first 8 MiB of it. A smaller image (a test image, a
// prepared or overridden cartridge) bounds every read, so nothing past the
// end of its buffer is ever touched.
class Rom {
 public:
  explicit Rom(const gba::GbaBus& bus)
      : data_(bus.rom),
        size_(bus.rom == nullptr ? 0 : std::min<std::uint64_t>(bus.rom_size, kMenuRomWindow)) {}

  // Whether `n` bytes from the guest address lie within the image.
  bool holds(std::uint32_t address, std::uint64_t n) const {
    if (address < kRomBase) return false;
    return std::uint64_t{address - kRomBase} + n <= size_;
  }
  // Only for ranges holds() accepted.
  std::uint32_t word(std::uint32_t address) const { return le32(data_ + (address - kRomBase)); }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
};

// Reads one item's sprite box from its entity record; false when it has
// none. The entity lies in EWRAM (checked by the caller).
void read_box(const gba::GbaBus& bus, const std::uint8_t* entity, MenuItem* item) {
  const std::uint32_t first = le16(entity + 0x44) / 8u;
  const std::uint32_t end = le16(entity + 0x46) / 8u;
  if (first >= end || end > kOamEntries) return;
  // The game builds its sprites in a shadow copy that it hands to the
  // hardware at V-blank; while the pointer to it is in use, the copy is the
  // newer picture.
  const std::uint32_t shadow_word = le32(&bus.ewram[kShadowOamWord - kEwramBase]);
  const bool shadow = shadow_word >= kShadowOam && shadow_word <= kShadowOamEnd;
  const std::uint8_t* oam = shadow ? &bus.ewram[kShadowOam - kEwramBase] : bus.oam.data();
  bool united = false;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  for (std::uint32_t e = first; e < end; ++e) {
    const std::uint16_t a0 = le16(oam + 8 * e);
    const std::uint16_t a1 = le16(oam + 8 * e + 2);
    const bool hidden = (a0 & 0x100u) == 0 && (a0 & 0x200u) != 0;
    const std::uint32_t shape = a0 >> 14;
    if (hidden || shape == 3) continue;
    std::int32_t y = a0 & 0xFF;
    if (y >= 160) y -= 256;
    std::int32_t x = a1 & 0x1FF;
    if (x >= 240) x -= 512;
    const ObjSize size = kSize[shape][a1 >> 14];
    if (!united) {
      left = x;
      top = y;
      right = x + size.width;
      bottom = y + size.height;
      united = true;
    } else {
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x + size.width);
      bottom = std::max(bottom, y + size.height);
    }
  }
  if (!united) return;
  // A box far from its entity belongs to something else the game drew
  // with those entries; the item then counts as having no box.
  item->boxed = item->x >= left - 8 && item->x <= right + 8 && item->y >= top - 8 && item->y <= bottom + 8;
  item->left = left - 2;
  item->top = top - 2;
  item->right = right + 2;
  item->bottom = bottom + 2;
}

// The tap generator's step at the start of each call: a running tap holds
// its key for its first three frames and then lets it go for three.
void tap_step(std::uint16_t* keys) {
  if (g_tap_timer >= kTapPressedFrom && g_tap_bit >= 0)
    *keys &= static_cast<std::uint16_t>(~(1u << g_tap_bit));
  if (g_tap_timer > 0) --g_tap_timer;
}

bool tap_running() { return g_tap_timer > 0; }

void tap(int bit) {
  if (tap_running()) return;
  g_tap_bit = bit;
  g_tap_timer = kTapFrames;
}

int confirm_key(const gba::GbaBus& bus) {
  return bus.iwram[kMenuConfirmStart - kIwramBase] == 1 ? kTapStart : kTapA;
}

// The host mouse over the game picture. `native`: the picture on screen is
// the native view, whose 240 x 160 game area fills the drawable height and
// is centred across it.
bool host_pointer(const korvane::TouchFrameInfo* info, bool native, float* x, float* y) {
  if (g_test_pointer.load()) {
    *x = static_cast<float>(g_test_pointer_x.load());
    *y = static_cast<float>(g_test_pointer_y.load());
    return true;
  }
  *x = 0.0f;
  *y = 0.0f;
  SdlCalls& calls = sdl();
  MouseWindow window;
  // The pointer is the player's only while the window under it also takes
  // the keyboard: a mouse merely passing over an unfocused window is not.
  if (!calls.video_initialised() || !calls.mouse_window(&window) || !window.keyboard_focus) return false;
  if (info == nullptr || window.width <= 0 || window.height <= 0 || info->drawable_width <= 0 ||
      info->drawable_height <= 0)
    return false;
  // The pixel centre under the mouse, in drawable pixels.
  const double dx = (window.mouse_x + 0.5) * info->drawable_width / window.width;
  const double dy = (window.mouse_y + 0.5) * info->drawable_height / window.height;
  if (native) {
    const double s = info->drawable_height / static_cast<double>(kScreenHeight);
    *x = static_cast<float>((dx - (info->drawable_width - kScreenWidth * s) / 2.0) / s);
    *y = static_cast<float>(dy / s);
    return true;
  }
  if (info->layout_width > 0 && info->layout_height > 0 && info->view_width > 0 && info->view_height > 0) {
    *x = static_cast<float>((dx - info->layout_x) * info->view_width / info->layout_width - info->left);
    *y = static_cast<float>((dy - info->layout_y) * info->view_height / info->layout_height - info->top);
  } else {
    *x = -static_cast<float>(info->left);
    *y = -static_cast<float>(info->top);
  }
  return true;
}

// The item whose box holds the pointer, the one with the nearest centre
// where boxes overlap (the lower index on a tie); -1 for none.
int item_under(const Menu& menu, float x, float y) {
  int best = -1;
  double best_distance = 0.0;
  for (int i = 0; i < menu.count; ++i) {
    const MenuItem& it = menu.items[i];
    if (it.selectable == 0 || it.boxed == 0) continue;
    if (!(x >= it.left && x < it.right && y >= it.top && y < it.bottom)) continue;
    const double cx = (it.left + it.right) / 2.0 - x;
    const double cy = (it.top + it.bottom) / 2.0 - y;
    const double distance = cx * cx + cy * cy;
    if (best < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

bool read_menu(Menu* menu) {
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr || !menu_active()) return false;
  const Rom rom(*bus);
  const std::uint32_t descriptor = g_menu;
  if (descriptor > kMenuDescriptorLast || !rom.holds(descriptor, kDescriptorBytes)) return false;
  const std::uint32_t count = rom.word(descriptor + kMenuCount);
  if (count < 1 || count > kMaxMenuItems) return false;
  const std::uint64_t table_bytes = std::uint64_t{count} * kMenuEntryBytes;
  const std::uint32_t base = rom.word(descriptor + kMenuTables);
  if (!rom.holds(base, table_bytes)) return false;
  const std::uint32_t variant = bus->iwram[kMenuVariant - kIwramBase] & 3u;
  std::uint32_t table = rom.word(descriptor + kMenuTables + 4 * variant);
  if (!rom.holds(table, table_bytes)) table = base;

  menu->descriptor = descriptor;
  menu->count = static_cast<int>(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    MenuItem& item = menu->items[i];
    item = MenuItem{};
    const std::uint32_t entry = table + i * kMenuEntryBytes;
    const std::uint32_t base_entry = base + i * kMenuEntryBytes;
    std::uint32_t action = rom.word(entry + 0x04);
    if (action == kMenuRedirect) action = rom.word(base_entry + 0x04);
    std::uint32_t flags = rom.word(entry + 0x0C);
    if (flags == kMenuRedirect) flags = rom.word(base_entry + 0x0C);
    item.selectable = static_cast<std::uint8_t>(flags & 1u);
    item.action = action != 0 ? 1 : 0;

    const std::uint32_t address = iwram32(*bus, kMenuEntities + 4 * i);
    if (address < kEwramBase || address > kEntityLast) continue;
    const std::uint8_t* entity = &bus->ewram[address - kEwramBase];
    item.x = static_cast<std::int16_t>(le16(entity + 0x0E));
    item.y = static_cast<std::int16_t>(le16(entity + 0x12));
    if ((entity[0x0C] & 0x10u) != 0) {
      item.selectable = 0;
      continue;
    }
    read_box(*bus, entity, &item);
  }
  return true;
}

bool menu_pointer(const korvane::TouchFrameInfo* info, float* x, float* y) {
  return host_pointer(info, g_menu_mouse.native_frames_left > 0, x, y);
}

void menu_mouse(const korvane::TouchFrameInfo* info, std::uint16_t* keys, bool stale) {
  MenuMouseState& s = g_menu_mouse;
  // While the native view keeps presenting, the picture the pointer is
  // over is that view, not the emulated frame.
  const std::uint32_t presents = vorn_scene_native_presents();
  if (presents != s.last_presents) {
    s.last_presents = presents;
    s.native_frames_left = kNativeFrames;
  } else if (s.native_frames_left > 0) {
    --s.native_frames_left;
  }

  int left = g_left_clicks.exchange(0);
  int right = g_right_clicks.exchange(0);
  int wheel = g_wheel.exchange(0);

  // Clicks made in gameplay or while aiming belong to neither the game's
  // menus nor a menu opened later; a running tap still finishes.
  if (g_in_gameplay.load() || g_captured.load()) {
    s.click = s.want = -1;
    tap_step(keys);
    return;
  }
  if (stale) {
    // Gathered before a pause (the settings menu was open, the program
    // hung): the screen they were meant for may be gone.
    s.click = s.want = -1;
    left = right = wheel = 0;
  }
  tap_step(keys);

  Menu menu;
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr || !read_menu(&menu)) {
    s.click = s.want = -1;
    s.moving_wait = 0;
    s.last_menu = 0;
    if (tap_running()) return;
    if (left > 0) {
      tap(kTapA);
    } else if (right > 0) {
      tap(kTapB);
    } else if (wheel > 0) {
      tap(kTapLeft);
    } else if (wheel < 0) {
      tap(kTapRight);
    }
    return;
  }
  if (menu.descriptor != s.last_menu) {
    s.click = s.want = -1;
    s.moving_wait = 0;
    s.last_menu = menu.descriptor;
  }

  float x = 0.0f, y = 0.0f;
  const bool pointer = menu_pointer(info, &x, &y);
  bool any_boxed = false;
  for (int i = 0; i < menu.count; ++i) any_boxed |= menu.items[i].selectable != 0 && menu.items[i].boxed != 0;
  const int confirm = confirm_key(*bus);
  if (pointer) {
    const int best = item_under(menu, x, y);
    if (std::fabs(x - s.last_x) >= 0.5f || std::fabs(y - s.last_y) >= 0.5f) {
      s.last_x = x;
      s.last_y = y;
      // Hovering moves the game's cursor to the item under the pointer.
      if (best >= 0 && s.want != best) {
        s.want = best;
        s.budget = kStepBudget;
      }
    }
    if (left > 0 && best >= 0) {
      s.click = s.want = best;
      s.budget = kStepBudget;
    }
  }
  // A menu without usable boxes (text on a background, say) takes a click
  // anywhere as its confirm key.
  if (left > 0 && !any_boxed) {
    if (!tap_running()) tap(confirm);
    return;
  }

  if (tap_running()) return;
  const std::uint32_t cursor_word = iwram32(*bus, kMenuCursor);
  const int cursor = static_cast<int>(cursor_word);
  if (s.moving_wait > 0) {
    // The game may take a few frames to move its cursor; a step sent
    // before it did would overshoot.
    if (cursor == s.moving_from) {
      --s.moving_wait;
      return;
    }
    s.moving_wait = 0;
  }
  if (right > 0) {
    tap(kTapB);
    s.click = s.want = -1;
    return;
  }
  if (wheel != 0) {
    const bool value_item = cursor_word < static_cast<std::uint32_t>(menu.count) &&
                            menu.items[cursor_word].selectable != 0 && menu.items[cursor_word].action == 0;
    if (value_item) {
      tap(wheel > 0 ? kTapRight : kTapLeft);
    } else {
      tap(wheel > 0 ? kTapUp : kTapDown);
    }
    s.click = s.want = -1;
    return;
  }
  if (s.want == -1 || s.want == cursor) {
    if (s.click >= 0 && s.click == cursor) {
      tap(menu.items[s.click].action != 0 ? confirm : kTapRight);
      s.click = -1;
    }
    s.want = -1;
    return;
  }
  // The target is given up when the cursor has not reached it within the
  // budget: the game may skip items, or not move its cursor at all.
  if (s.budget-- <= 0) {
    s.click = s.want = -1;
    return;
  }
  s.moving_from = cursor;
  s.moving_wait = kMovingWait;
  tap(s.want > cursor ? kTapDown : kTapUp);
}

}  // namespace vornpc

bool vorn_pc_controls_menu(std::uint32_t* descriptor, int* cursor) {
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr || !vornpc::menu_active()) return false;
  if (descriptor != nullptr) *descriptor = vornpc::g_menu;
  if (cursor != nullptr) *cursor = static_cast<int>(vornpc::iwram32(*bus, vornpc::kMenuCursor));
  return true;
}

bool vorn_pc_controls_pointer(const korvane::TouchFrameInfo* info, float* x, float* y) {
  float px = 0.0f, py = 0.0f;
  const bool present = vornpc::host_pointer(info, false, &px, &py);
  if (x != nullptr) *x = px;
  if (y != nullptr) *y = py;
  return present;
}
