/*
 * Runs an overlay menu on top of the game: PC settings, an online lobby, rooms and text entry.
 * overlay_input takes one input frame under menu_mutex(), pumps the room client, then hands the
 * frame to the closed-menu or the open-menu path, and its result says whether the overlay claimed
 * the frame. The screen, cursor and latches live in g_ui, the client and the requests waiting for
 * it in g_on. Menu choices mostly record a request that pump_client sends once the client is
 * connected, while control_message changes the same state from the network side. rows() rebuilds
 * the current list from that state, and change() and choose() act on one of its rows.
 */
#include "game/pc_menu.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "gba/io/gba_io.h"
#include "gba/memory/gba_bus.h"
#include "host/veltra_runtime_ui.h"
#include "runtime/runtime_bus_bridge.h"

namespace vornmenu {

UiState g_ui;
OnlineState g_on;
std::string g_name = "Vorn";
std::string g_server = vornonline::kDefaultRoomServer;
std::string g_build;
std::string g_exe;
std::string g_save_path;
std::string g_ini;
bool g_netplay_build = false;
CarriedOptions g_carried;

namespace {

// Bits of the GBA key mask. Host masks are active low (0x3FF is nothing held), while the `pressed`
// masks built from them are active high.
constexpr std::uint16_t kA = 0x01, kB = 0x02, kStart = 0x08, kRight = 0x10, kLeft = 0x20, kUp = 0x40,
                        kDown = 0x80;

// What the input filter remembers from one frame to the next besides g_ui:
// the pointer over the game's menus, the menu's own pointer, the WASD keys
// and the keyboard state.
struct InputMemory {
  // The two pointers are kept apart because they use different units: entry_x and entry_y are in
  // the units of the game menu's rectangles, menu_x and menu_y in the overlay's canvas units.
  float entry_x = -1, entry_y = -1;
  float menu_x = -1, menu_y = -1;
  // Last state of the three keys overlay_input turns into pad presses. The snapshot below cannot
  // serve for this, since read_keys refreshes it only while the menu is open.
  bool w_down = false, s_down = false, space_down = false;
  // Keys down at the last read_keys, indexed by SDL scancode; a key counts as newly pressed when
  // it is down now and zero here.
  std::array<std::uint8_t, 512> keyboard{};
};
InputMemory g_memory;

gba::GbaIo* active_io() {
  gba::GbaBus* bus = korvane::active_bus();
  return bus != nullptr ? &bus->io : nullptr;
}

bool sdl_video() { return menu_controls().use_sdl && SDL_WasInit(SDL_INIT_VIDEO) != 0; }
bool keyboard_focus() { return sdl_video() && SDL_GetKeyboardFocus() != nullptr; }

void block_host_keys(bool blocked) {
  gba::GbaIo* io = menu_controls().io ? menu_controls().io() : nullptr;
  if (io != nullptr) io->set_host_keys_blocked(blocked);
}

bool host_keys_blocked() {
  gba::GbaIo* io = menu_controls().io ? menu_controls().io() : nullptr;
  return io != nullptr && io->host_keys_blocked;
}

// Fetches and clears the pending clicks and wheel steps. Called without arguments it throws them
// away, which keeps a click from acting again on the next screen.
void take_mouse(int* left = nullptr, int* right = nullptr, int* wheel = nullptr) {
  int l = 0, r = 0, w = 0;
  if (menu_controls().take_mouse) menu_controls().take_mouse(&l, &r, &w);
  if (left != nullptr) *left = l;
  if (right != nullptr) *right = r;
  if (wheel != nullptr) *wheel = w;
}

// Whether a host key, a mouse button or a keyboard key is still held; the
// latches wait for all of them. The mouse and the keyboard count only where
// SDL's video runs.
bool anything_held(std::uint16_t host) {
  // Active low: 0x3FF means all ten keys are up, and 0x3FE means A is held.
  if ((host & 0x3FF) != 0x3FF) return true;
  if (!sdl_video()) return false;
  if ((SDL_GetMouseState(nullptr, nullptr) & (SDL_BUTTON(SDL_BUTTON_LEFT) | SDL_BUTTON(SDL_BUTTON_RIGHT))) !=
      0)
    return true;
  int n = 0;
  const Uint8* state = SDL_GetKeyboardState(&n);
  for (int i = 0; state != nullptr && i < n; ++i) {
    if (state[i] != 0) return true;
  }
  return false;
}

bool entry_screen(int screen) { return screen == name_entry || screen == code_entry || screen == chat_entry; }

// The text shown after a setting's label. A choice indexes its labels from item.min, so with min 1
// a value of 3 shows label 2; a value without a label falls through to the plain number, and a
// failed read counts as 0.
std::string setting_value(const VeltraRuntimeUiItem& item) {
  int v = 0;
  if (menu_controls().get == nullptr || !menu_controls().get(item.key ? item.key : "", &v)) v = 0;
  if (item.kind == VELTRA_RUNTIME_UI_TOGGLE) return v != 0 ? "ON" : "OFF";
  if (item.kind == VELTRA_RUNTIME_UI_CHOICE && item.choice_labels != nullptr) {
    const long long at = static_cast<long long>(v) - item.min;
    if (at >= 0 && at < static_cast<long long>(item.choice_count) && item.choice_labels[at] != nullptr)
      return upper(item.choice_labels[at]);
  }
  return std::to_string(v);
}

const VeltraRuntimeUiItem* setting_item(int index) {
  int count = 0;
  const VeltraRuntimeUiItem* items = menu_controls().items ? menu_controls().items(&count) : nullptr;
  if (items == nullptr || index < 0 || index >= count) return nullptr;
  return &items[index];
}

bool hosting() { return g_on.client != nullptr && g_on.client->hosting(); }

// Sends the tag and one settings byte: the world in the low four bits, the limit in the three
// above, so 0x23 is world 3 and limit 2. The client must exist.
void send_settings() {
  const std::uint8_t data[2] = {kControlSettings, static_cast<std::uint8_t>(g_on.room_settings & 0xFF)};
  g_on.client->send_relay(vornonline::RoomClient::Channel::Control, data, 2, 0);
}

// Bytes 1 to 4 carry the match id, lowest byte first (0x11223344 goes out as 44 33 22 11), as
// read_u32 takes it apart on the other side; byte 5 is the settings.
void send_start() {
  const std::uint32_t id = g_on.match_id;
  const std::uint8_t data[6] = {kControlStart,
                                static_cast<std::uint8_t>(id),
                                static_cast<std::uint8_t>(id >> 8),
                                static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 24),
                                static_cast<std::uint8_t>(g_on.room_settings & 0xFF)};
  g_on.client->send_relay(vornonline::RoomClient::Channel::Control, data, 6, 0);
}

// The id is echoed so that the host can tell an answer to its current offer from one to an earlier
// offer.
void send_start_ack() {
  const std::uint32_t id = g_on.match_id;
  const std::uint8_t data[5] = {kControlStartAck, static_cast<std::uint8_t>(id),
                                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 24)};
  g_on.client->send_relay(vornonline::RoomClient::Channel::Control, data, 5, 0);
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Leaving the menu also ends the online connection. The latch makes closed_menu_input swallow
// input until everything is released, so the press that closed the menu does not reach the game.
void close_menu() {
  drop_client();
  g_ui.screen = closed;
  g_ui.close_latch = 1;
}

// The room client's upkeep, once per frame while it exists.
void pump_client() {
  if (g_on.client == nullptr) return;
  vornonline::RoomClient& c = *g_on.client;
  // The guest answers a START on the frame after the one that brought it.
  const bool was_starting = g_ui.screen == starting;
  // The screen is sampled above, before this call, because pumping can bring in a START that sets
  // `starting`; sampling afterwards would answer in the same frame.
  c.pump();
  if (c.state == 3) {
    // Copied first, since resetting the client destroys the string it belongs to.
    const std::string status = c.status_text;
    g_on.client.reset();
    g_on.want_create = false;
    g_on.join_request = 0;
    // The test depends on the numeric order of the screen constants, so reordering them changes
    // which screens are replaced by the message.
    if (g_ui.screen >= 2) show_message(status.empty() ? "no connection" : status, lobby);
    return;
  }
  // Requests made while still connecting stay in g_on until the client reaches state 2, and are
  // then sent once and cleared.
  if (c.state != 2) return;
  // A line queued for a room keeps its room flag only if a room is joined by now.
  for (const auto& [text, room_flag] : g_on.pending_chat) c.say(text, room_flag && c.room_code != 0);
  g_on.pending_chat.clear();
  if (g_on.want_list) {
    c.request_list();
    g_on.want_list = false;
  }
  if (g_on.want_create) {
    c.create_room(2);
    g_on.want_create = false;
  }
  if (g_on.join_request != 0) {
    c.join_room(g_on.join_request);
    g_on.join_request = 0;
  }
  // Taken and cleared so it is handled once. It is shown only in place of a waiting message such
  // as "joining..."; on other screens it is dropped.
  if (!c.room_error.empty()) {
    const std::string error = c.room_error;
    c.room_error.clear();
    if (g_ui.screen == message) show_message(error, lobby);
  }
  if (c.in_room()) {
    // A message that returns to the room is about the room itself ("the
    // other player did not answer") and waits for the player; the others
    // ("joining...") give way to the room as soon as it stands.
    if (g_ui.screen == code_entry || g_ui.screen == room_list ||
        (g_ui.screen == message && g_on.return_screen != room)) {
      g_ui.screen = room;
      g_ui.cursor = 0;
    }
  } else if (g_ui.screen == room) {
    show_message("the room closed", lobby);
  }
  const std::uint64_t now = vornonline::now_ms();
  if (c.hosting()) {
    // Repeating the settings about every two seconds lets a guest who joined after the last change
    // catch up.
    if (g_ui.screen == room && now - g_on.last_settings_ms > 2000) {
      send_settings();
      g_on.last_settings_ms = now;
    } else if (g_ui.screen == starting) {
      // Tested before the deadline, so an answer that arrives in the very frame the time runs out
      // still starts the match.
      if (g_on.start_acked) {
        restart_into_match();
        return;
      }
      // choose() sets last_offer_ms to 0 so that the first offer need not wait; after that it is
      // repeated at intervals of over 200 ms until an answer or the deadline.
      if (now - g_on.last_offer_ms > 200) {
        send_start();
        g_on.last_offer_ms = now;
      }
      // A member count of 1 means only the host is left, so there is no point in waiting out the
      // deadline.
      if (now > g_on.deadline_ms || c.members.size() <= 1)
        show_message("the other player did not answer", room);
    }
  } else if (was_starting && g_ui.screen == starting) {
    // A guest reaches `starting` only through the host's START. Its answer
    // goes out several times, since the host restarts on the first that
    // arrives and this process restarts right after sending.
    for (int i = 0; i < 4; ++i) send_start_ack();
    restart_into_match();
    return;
  }
}

// Chat can be opened from several screens and returns to the one it came from; name and code entry
// are opened from the lobby.
void leave_entry() { g_ui.screen = g_ui.screen == chat_entry ? g_on.return_screen : lobby; }

// Confirms the text being edited. Name and chat entry end even when the text is empty, in which
// case the old name stays or nothing is sent; an incomplete code leaves the entry open.
void commit_entry() {
  if (g_ui.screen == name_entry) {
    std::string name = g_on.edit;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) {
      g_name = name;
      write_ini();
    }
    // The server knows the player by the name given at the handshake, so a
    // client outside a room starts again under the new one.
    if (g_on.client != nullptr && !g_on.client->in_room()) drop_client();
    ensure_client();
    g_ui.screen = lobby;
  } else if (g_ui.screen == chat_entry) {
    if (!g_on.edit.empty()) {
      // Guarantees a client for the next lines, though perhaps one still connecting; in that case
      // the line is queued for pump_client.
      ensure_client();
      const bool room_flag = g_on.client->room_code != 0;
      if (g_on.client->state == 2) {
        g_on.client->say(g_on.edit, room_flag);
      } else {
        g_on.pending_chat.emplace_back(g_on.edit, room_flag);
      }
    }
    g_on.edit.clear();
    g_ui.screen = g_on.return_screen;
  } else if (g_ui.screen == code_entry) {
    if (g_on.edit.size() != kMaxCode) return;
    unsigned code = 0;
    for (const char ch : g_on.edit) {
      if (ch < '0' || ch > '9') return;
      // Builds the number digit by digit: 4, 2, 7 gives 4, then 42, then 427.
      code = code * 10 + static_cast<unsigned>(ch - '0');
    }
    ensure_client();
    g_on.join_request = static_cast<std::uint16_t>(code);
    show_message("joining...", lobby);
  }
}

// Typed characters are applied before confirming, so text arriving in the same frame as Enter is
// included. Cancelling is tested before confirming and wins when both arrive together.
void text_entry_input(const MenuKeys& keys, int left, int right, int hit) {
  const std::size_t max = g_ui.screen == name_entry   ? kMaxName
                          : g_ui.screen == code_entry ? kMaxCode
                                                      : kMaxChat;
  for (const char ch : keys.typed) {
    if (g_on.edit.size() >= max) break;
    if (g_ui.screen == code_entry && (ch < '0' || ch > '9')) continue;
    g_on.edit.push_back(ch);
  }
  if (keys.erase && !g_on.edit.empty()) g_on.edit.pop_back();
  if (keys.back || right > 0) {
    leave_entry();
    return;
  }
  if (left > 0) {
    if (hit == kHitCancel) {
      leave_entry();
    } else if (keys.enter || hit == kHitOk) {
      commit_entry();
    }
  } else if (keys.enter) {
    commit_entry();
  }
}

// Applies one frame of input to a list screen in a fixed order: pointer, up and down, wheel, left
// and right, accept or click, then back. Later steps act on the cursor the earlier ones left.
void rows_input(const MenuKeys& keys, int left, int right, int wheel, int hit, bool moved, float px) {
  const std::vector<Row> list = rows();
  if (list.empty()) return;
  const int n = static_cast<int>(list.size());
  int target = g_ui.cursor;
  bool clicked = false;
  // Hit ids from 0 to n - 1 are taken as row indices; other ids belong to buttons or mean no hit.
  bool pointing = hit >= 0 && hit < n;
  // A resting pointer does not set the cursor; otherwise it would pull the cursor back each time
  // the keys moved it away.
  if (pointing && (moved || left > 0)) {
    target = hit;
    clicked = left > 0;
  }
  // Wraps at both ends: with 5 rows, up from row 0 gives (0 - 1 + 5) % 5 = 4. Adding n keeps the
  // remainder from going negative.
  if (keys.up) target = (target - 1 + n) % n;
  if (keys.down) target = (target + 1) % n;
  // The list may have become shorter since the last frame, as when rooms disappear: a cursor of 6
  // in a list of 3 becomes 2. The index below relies on this.
  g_ui.cursor = std::clamp(target, 0, n - 1);
  const Row row = list[static_cast<std::size_t>(g_ui.cursor)];
  const bool steps = row.adjustable && row.enabled;
  // Over an adjustable row the wheel changes the value by one step, however many notches came in.
  // Elsewhere it scrolls up to three rows without wrapping: cursor 4 with wheel 5 goes to 1.
  if (wheel != 0) {
    if (steps && pointing) {
      change(row, wheel > 0 ? 1 : -1);
    } else {
      g_ui.cursor = std::clamp(g_ui.cursor - std::clamp(wheel, -3, 3), 0, n - 1);
    }
  }
  if (keys.left && steps) change(row, -1);
  if (keys.right && steps) change(row, 1);
  if (keys.accept) {
    choose(row);
  } else if (clicked && hit == g_ui.cursor) {
    if (!row.adjustable) {
      choose(row);
    } else if (row.enabled) {
      // The left half of the canvas steps down and the right half up: with a width of 240, x = 100
      // gives -1 and x = 130 gives 1.
      change(row, px >= 0 && px < static_cast<float>(g_ui.width) / 2.0f ? -1 : 1);
    }
  }
  if (keys.back || right > 0) {
    if (g_ui.screen == room) {
      if (g_on.client != nullptr) g_on.client->leave_room();
      g_ui.screen = lobby;
      g_ui.cursor = 0;
    } else if (g_ui.screen == room_list) {
      g_ui.screen = lobby;
      g_ui.cursor = 0;
    } else if (g_ui.screen == pc_settings || g_ui.screen == lobby) {
      close_menu();
    }
  }
}

// The menu's pointer in canvas units: the injected one, else the mouse over
// the focused window, else none.
void read_mouse(float* x, float* y) {
  *x = -1;
  *y = -1;
  if (g_ui.test_x >= 0) {
    *x = g_ui.test_x;
    *y = g_ui.test_y;
    return;
  }
  // The drawable size is needed for the scaling below, so there is no pointer until it is known.
  if (!sdl_video() || g_ui.drawable_width <= 0) return;
  SDL_Window* window = SDL_GetMouseFocus();
  if (window == nullptr) return;
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  if (w <= 0 || h <= 0) return;
  int mx = 0, my = 0;
  SDL_GetMouseState(&mx, &my);
  // Window coordinates are scaled to drawable pixels, then divided by the canvas scale; the half
  // takes the pixel's centre. Window 800, drawable 1600, scale 4: x = 100 gives 100.5 * 1600 / 800
  // / 4 = 50.25. The lower bound of 1 prevents a division by zero.
  const float s = static_cast<float>(std::max(1, g_ui.scale));
  *x =
      ((static_cast<float>(mx) + 0.5f) * static_cast<float>(g_ui.drawable_width) / static_cast<float>(w)) / s;
  *y = (static_cast<float>(g_ui.drawable_height) * (static_cast<float>(my) + 0.5f) / static_cast<float>(h)) /
       s;
}

// Adds an entry of the overlay's own below `item` in one of the game's menus. Returns true when
// the frame belongs to the overlay, false when the game may go on with `keys`. Entry 1 leads to
// the settings, entry 2 to the lobby, and 0 means the game shows neither menu.
bool closed_menu_input(const korvane::TouchFrameInfo* info, std::uint16_t h, std::uint16_t pressed,
                       std::uint16_t* keys) {
  // Everything is swallowed until all keys and buttons are up, then the host keys are given back.
  // The frame that finds them released is still claimed.
  if (g_ui.close_latch) {
    block_host_keys(true);
    take_mouse();
    if (!anything_held(h)) {
      g_ui.close_latch = 0;
      block_host_keys(false);
    }
    return true;
  }
  g_ui.entry = 0;
  int item = 0;
  MenuRect rect{};
  std::uint32_t descriptor = 0;
  int game_cursor = 0;
  const MenuControls& c = menu_controls();
  const bool in_gameplay = c.in_gameplay != nullptr && c.in_gameplay();
  if (!in_gameplay && c.menu != nullptr && c.menu(&descriptor, &game_cursor)) {
    if (descriptor == kMainMenuDescriptor) {
      g_ui.entry = 1;
      item = 5;
      rect = kPcSettingsRow;
    } else if (descriptor == kMultiplayerMenuDescriptor && g_netplay_build) {
      g_ui.entry = 2;
      item = 2;
      rect = kMultiplayerItem;
    }
  }
  if (g_ui.entry == 0) {
    g_ui.focus = 0;
    // Lifts a block left from a frame in which one of the two menus was up; without this the game
    // would stay deaf after leaving it.
    if (host_keys_blocked()) block_host_keys(false);
    return false;
  }

  float x = 0, y = 0;
  const bool has_pointer = c.pointer != nullptr && c.pointer(info, &x, &y);
  bool moved = false, inside = false;
  if (has_pointer) {
    // Movement under half a pixel on both axes counts as resting, so a still pointer does not keep
    // taking the focus.
    moved = std::fabs(x - g_memory.entry_x) >= 0.5f || std::fabs(y - g_memory.entry_y) >= 0.5f;
    inside = x >= static_cast<float>(rect.x0) && x < static_cast<float>(rect.x1) &&
             y >= static_cast<float>(rect.y0) && y < static_cast<float>(rect.y1);
    g_memory.entry_x = x;
    g_memory.entry_y = y;
  }
  int left = 0, right = 0, wheel = 0;
  // Only looked at here: when this function returns false, the clicks and wheel steps must still
  // be there for the game's own menu mouse.
  if (c.peek_mouse != nullptr) c.peek_mouse(&left, &right, &wheel);

  // `open` opens the overlay, `focused` means the added entry is selected, and `at_item` means the
  // game's cursor is on the item just before it. Any other position returns early and leaves the
  // game alone.
  enum class Next { open, focused, at_item };
  Next next = Next::at_item;
  if (left > 0 && inside) {
    next = Next::open;
  } else if (left == 0 && inside && moved) {
    g_ui.focus = g_ui.entry;
    // The entry holds the focus only while the game's cursor rests on `item`; until it gets there
    // the game keeps the frame.
    if (game_cursor != item) {
      g_ui.focus = 0;
      return false;
    }
    next = Next::focused;
  } else if (g_ui.focus == g_ui.entry) {
    if (game_cursor != item) {
      g_ui.focus = 0;
      return false;
    }
    if (inside || !moved) {
      next = Next::focused;
    } else {
      // The pointer moved off the entry, so the focus goes back to the game's item, and `next`
      // stays at_item.
      g_ui.focus = 0;
    }
  } else if (game_cursor != item) {
    return false;
  }

  if (next == Next::focused) {
    // With the host keys blocked and an all-released mask, the game's cursor stays on `item` while
    // the overlay's entry is the selected one.
    block_host_keys(true);
    *keys = 0x3FF;
    if ((pressed & (kA | kStart)) != 0) {
      next = Next::open;
    } else {
      // Steps back to the game's item. The latch holds the input until release, so the same Up or
      // B does not also move the game's cursor or leave its menu.
      if ((pressed & (kUp | kB)) != 0 || right > 0 || wheel > 0) {
        take_mouse();
        g_ui.focus = 0;
        g_ui.close_latch = 1;
      }
      return true;
    }
  } else if (next == Next::at_item) {
    // Keys now reach the game through the mask alone, with Down forced to released: h = 0x37F
    // (Down held) becomes 0x3FF. The game therefore cannot move past `item`, and Down selects the
    // added entry instead.
    block_host_keys(true);
    *keys = static_cast<std::uint16_t>(h | kDown);
    if ((pressed & kDown) != 0 || wheel < 0) {
      // The wheel step has been used here; left pending, it would also move the game's menu.
      if (wheel < 0) take_mouse();
      g_ui.focus = g_ui.entry;
      *keys = 0x3FF;
      return true;
    }
    return false;
  }

  // Open.
  take_mouse();
  // The key or button that opened the menu is still down; the latch keeps it from choosing the
  // first row.
  g_ui.open_latch = 1;
  g_ui.first = 0;
  g_ui.focus = 0;
  g_ui.screen = g_ui.entry == 1 ? pc_settings : lobby;
  g_ui.cursor = 0;
  if (g_ui.screen == lobby) ensure_client();
  block_host_keys(true);
  *keys = 0x3FF;
  return true;
}

bool open_menu_input(std::uint16_t h, std::uint16_t* keys) {
  block_host_keys(true);
  if (sdl_video()) SDL_ShowCursor(SDL_ENABLE);
  *keys = 0x3FF;
  // Input is discarded until everything is released, and this last frame is still claimed.
  if (g_ui.open_latch) {
    take_mouse();
    if (!anything_held(h)) g_ui.open_latch = 0;
    // Keys held across the opening must not count as new presses later.
    if (g_ui.key_request.empty() && g_ui.text_request.empty()) (void)read_keys(h);
    return true;
  }
  const MenuKeys k = read_keys(h);
  int left = 0, right = 0, wheel = 0;
  take_mouse(&left, &right, &wheel);
  float x = -1, y = -1;
  read_mouse(&x, &y);
  const bool moved = x != g_memory.menu_x || y != g_memory.menu_y;
  g_memory.menu_x = x;
  g_memory.menu_y = y;
  g_ui.hover_x = x;
  g_ui.hover_y = y;
  // The loop does not stop at the first match, so where boxes overlap the later one wins.
  int hit = kNoHit;
  for (const Hit& box : g_ui.hits) {
    if (x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1) hit = box.id;
  }

  const int screen = g_ui.screen;
  if (left > 0 && hit == kHitChat && screen != pc_settings && !entry_screen(screen)) {
    g_on.edit.clear();
    g_on.return_screen = screen;
    g_ui.screen = chat_entry;
  } else if (screen == starting) {
    // The match is being agreed: nothing the player does changes it.
  } else if (screen == message) {
    if (k.accept || k.back || left > 0 || right > 0) g_ui.screen = g_on.return_screen;
  } else if (entry_screen(screen)) {
    text_entry_input(k, left, right, hit);
  } else if (screen == pc_settings || screen == lobby || screen == room_list || screen == room) {
    rows_input(k, left, right, wheel, hit, moved, x);
  }
  // Covers every way the screen may have been closed above, so the key that did it is held back
  // from the game.
  if (g_ui.screen == closed) g_ui.close_latch = 1;
  return true;
}

}  // namespace

MenuControls default_menu_controls() {
  MenuControls c;
  c.items = vorn_pc_controls_items;
  c.get = [](const char* key, int* value) { return vorn_pc_controls_get(key, value) != 0; };
  c.set = [](const char* key, int value) { return vorn_pc_controls_set(key, value) != 0; };
  c.menu = vorn_pc_controls_menu;
  c.pointer = vorn_pc_controls_pointer;
  c.peek_mouse = vorn_pc_controls_peek_mouse;
  c.take_mouse = vorn_pc_controls_take_mouse;
  c.in_gameplay = vorn_pc_controls_in_gameplay;
  c.io = active_io;
  c.use_sdl = true;
  return c;
}

// One shared table, built on first use and returned by reference so its entries can be replaced;
// that is why the callers test members for null before calling them.
MenuControls& menu_controls() {
  static MenuControls controls = default_menu_controls();
  return controls;
}

// Not recursive: overlay_input holds it for the whole frame, so nothing called from there may lock
// it again.
std::mutex& menu_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The client is disconnected before g_on is overwritten. The build, paths, netplay flag and
// carried options are kept. The mutex is not taken here.
void reset_menu() {
  drop_client();
  g_ui = UiState{};
  g_on = OnlineState{};
  g_memory = InputMemory{};
  g_name = "Vorn";
  g_server = vornonline::kDefaultRoomServer;
}

bool overlay_input(const korvane::TouchFrameInfo* info, std::uint16_t* keys) {
  std::lock_guard<std::mutex> lock(menu_mutex());
  std::uint16_t scratch = 0x3FF;
  if (keys == nullptr) keys = &scratch;
  gba::GbaIo* io = menu_controls().io ? menu_controls().io() : nullptr;
  const std::uint16_t h = io != nullptr ? static_cast<std::uint16_t>(io->host_keys & 0x3FF) : 0x3FF;
  // Keys that were up last frame and are down now: previous 0x3FF and h = 0x3FE give 0x001, a
  // press of A. Holding a key gives no further presses.
  std::uint16_t pressed = static_cast<std::uint16_t>(~h & g_ui.prev_keys & 0x3FF);
  int wasd = 0;
  const MenuControls& c = menu_controls();
  if (c.get != nullptr && c.get("vorn.wasd", &wasd) && wasd != 0 && keyboard_focus()) {
    int n = 0;
    const Uint8* state = SDL_GetKeyboardState(&n);
    const auto held = [&](SDL_Scancode sc) { return state != nullptr && sc < n && state[sc] != 0; };
    const bool w = held(SDL_SCANCODE_W), s = held(SDL_SCANCODE_S), space = held(SDL_SCANCODE_SPACE);
    if (w && !g_memory.w_down) pressed |= kUp;
    if (s && !g_memory.s_down) pressed |= kDown;
    if (space && !g_memory.space_down) pressed |= kA;
    g_memory.w_down = w;
    g_memory.s_down = s;
    g_memory.space_down = space;
  } else {
    g_memory.w_down = g_memory.s_down = g_memory.space_down = false;
  }
  // Runs before the screen is tested, so input meets the screen the room client has just switched
  // to.
  pump_client();
  const bool took =
      g_ui.screen == closed ? closed_menu_input(info, h, pressed, keys) : open_menu_input(h, keys);
  // Must come after the dispatch, because read_keys compares against the same previous mask.
  g_ui.prev_keys = h;
  return took;
}

// Built afresh on each call; the order matters, since the cursor and the hit ids are positions in
// it. The last two values of a row are enabled and adjustable. Screens without a list give an
// empty result.
std::vector<Row> rows() {
  std::vector<Row> out;
  switch (g_ui.screen) {
    case pc_settings: {
      int count = 0;
      const VeltraRuntimeUiItem* items = menu_controls().items ? menu_controls().items(&count) : nullptr;
      for (int i = 0; items != nullptr && i < count; ++i) {
        const char* label = items[i].label ? items[i].label : "";
        out.push_back({setting, i, upper(label) + ": " + setting_value(items[i]), 1, 1});
      }
      out.push_back({back, 0, "BACK", 1, 0});
      break;
    }
    case lobby:
      out.push_back({host, 0, "HOST A GAME", 1, 0});
      out.push_back({find, 0, "FIND GAMES", 1, 0});
      out.push_back({join_code, 0, "JOIN BY CODE", 1, 0});
      out.push_back({name, 0, "NAME: " + upper(g_name), 1, 0});
      out.push_back({chat, 0, "CHAT", 1, 0});
      out.push_back({back, 0, "BACK", 1, 0});
      break;
    case room_list:
      if (g_on.client != nullptr) {
        const auto& list = g_on.client->rooms;
        for (std::size_t i = 0; i < list.size(); ++i) {
          const vornonline::RoomListing& r = list[i];
          // The index is the room's position in the client's current list. A full room, such as
          // 2/2, is listed but disabled.
          out.push_back({join_room, static_cast<int>(i),
                         upper(r.name) + "  " + std::to_string(r.players) + "/" + std::to_string(r.capacity) +
                             "  " + std::to_string(r.code),
                         static_cast<std::uint8_t>(r.players < r.capacity), 0});
        }
      }
      out.push_back({find, 0, "REFRESH", 1, 0});
      out.push_back({back, 0, "BACK", 1, 0});
      break;
    case room: {
      const std::uint8_t is_host = hosting() ? 1 : 0;
      // The settings byte may come from the network, so the remainder keeps the index within seven
      // names: a nibble of 9 shows world 2. Guests see both values but cannot change them.
      out.push_back(
          {world, 0, std::string("WORLD: ") + kWorlds[(g_on.room_settings & 0xF) % 7], is_host, is_host});
      out.push_back({limit, 0, std::string("LIMIT: ") + kLimits[((g_on.room_settings >> 4) & 7) % 7], is_host,
                     is_host});
      if (is_host) {
        out.push_back({start, 0, "START", static_cast<std::uint8_t>(g_on.client->members.size() > 1), 0});
      }
      out.push_back({chat, 0, "CHAT", 1, 0});
      out.push_back({leave, 0, "LEAVE ROOM", 1, 0});
      break;
    }
    default:
      break;
  }
  return out;
}

// Moves a row's value by `delta` steps. A toggle flips whatever the direction, a choice wraps
// around, and other kinds stop at their limits.
void change(const Row& row, int delta) {
  if (row.action == setting) {
    const VeltraRuntimeUiItem* item = setting_item(row.index);
    if (item == nullptr || menu_controls().set == nullptr) return;
    const char* key = item->key ? item->key : "";
    int v = 0;
    if (menu_controls().get == nullptr || !menu_controls().get(key, &v)) v = 0;
    if (item->kind == VELTRA_RUNTIME_UI_TOGGLE) {
      v = v != 0 ? 0 : 1;
    } else {
      const long long step = item->step > 0 ? item->step : 1;
      // Computed in a wider type so the sum cannot overflow an int before it is limited. With a
      // range of 0 to 3, a choice at 3 goes to 4 and wraps to 0; another kind stays at 3.
      long long next = static_cast<long long>(v) + static_cast<long long>(delta) * step;
      if (item->kind == VELTRA_RUNTIME_UI_CHOICE) {
        if (next > item->max) {
          next = item->min;
        } else if (next < item->min) {
          next = item->max;
        }
      }
      // std::clamp is undefined when the lower bound exceeds the upper one, so such an item is
      // left unlimited.
      if (item->min <= item->max) next = std::clamp<long long>(next, item->min, item->max);
      v = static_cast<int>(next);
    }
    menu_controls().set(key, v);
    return;
  }
  if (row.action != world && row.action != limit) return;
  if (!hosting()) return;
  int w = static_cast<int>((g_on.room_settings & 0xF) % 7);
  int l = static_cast<int>(((g_on.room_settings >> 4) & 7) % 7);
  if (row.action == world) {
    // The second + 7 is needed because the remainder of a negative number is negative in C++: 0 -
    // 1 gives -1, then 6.
    w = ((w + delta) % 7 + 7) % 7;
  } else {
    l = ((l + delta) % 7 + 7) % 7;
  }
  g_on.room_settings = static_cast<std::uint32_t>(w | l << 4);
  // Sent at once for a quick response; noting the time restarts the two-second repeat in
  // pump_client.
  send_settings();
  g_on.last_settings_ms = vornonline::now_ms();
}

// Activates a row by accept or click. Disabled rows do nothing, and an adjustable row steps
// forward by one.
void choose(const Row& row) {
  if (!row.enabled) return;
  switch (row.action) {
    case setting:
    case world:
    case limit:
      change(row, 1);
      break;
    case back:
      close_menu();
      break;
    case host:
      ensure_client();
      // Creating and joining exclude each other, so each clears the other's request; pump_client
      // acts on whichever is set once connected.
      g_on.want_create = true;
      g_on.join_request = 0;
      g_on.room_settings = 0;
      show_message("opening a room...", lobby);
      break;
    case find:
      ensure_client();
      g_on.want_list = true;
      if (g_on.client->state == 2) g_on.client->request_list();
      g_ui.screen = room_list;
      g_ui.cursor = 0;
      break;
    case join_code:
      g_on.edit.clear();
      g_ui.screen = code_entry;
      break;
    case name:
      g_on.edit = g_name.substr(0, kMaxName);
      g_ui.screen = name_entry;
      break;
    case chat:
      g_on.edit.clear();
      g_on.return_screen = g_ui.screen;
      g_ui.screen = chat_entry;
      break;
    case start: {
      if (g_on.client == nullptr) break;
      const std::uint64_t now = vornonline::now_ms();
      // Cleared together with taking a new match id, so an earlier agreement cannot start this
      // match.
      g_on.start_acked = false;
      g_on.match_id = vornonline::make_match_id(now, g_on.client->room_code);
      g_on.peer_id = 0;
      // A provisional peer: the last member other than this player. control_message replaces it
      // with the sender of the answer that is accepted.
      for (const vornonline::RoomMember& m : g_on.client->members) {
        if (m.id != g_on.client->member_id) g_on.peer_id = m.id;
      }
      g_ui.screen = starting;
      g_on.last_offer_ms = 0;
      // The guest has 15 seconds to answer before pump_client returns to the room.
      g_on.deadline_ms = now + 15000;
      break;
    }
    case leave:
      if (g_on.client != nullptr) g_on.client->leave_room();
      g_ui.screen = lobby;
      g_ui.cursor = 0;
      break;
    case join_room:
      // The room list can change between building the row and choosing it, so the index is checked
      // again.
      if (g_on.client == nullptr || row.index < 0 ||
          static_cast<std::size_t>(row.index) >= g_on.client->rooms.size())
        break;
      g_on.join_request = g_on.client->rooms[static_cast<std::size_t>(row.index)].code;
      g_on.want_create = false;
      show_message("joining...", room_list);
      break;
    default:
      break;
  }
}

// Turns this frame's input into menu actions. Requested keys and text, when present, replace the
// real input for one frame; otherwise pad presses and the SDL keyboard are combined.
MenuKeys read_keys(std::uint16_t h) {
  MenuKeys k;
  if (!g_ui.key_request.empty() || !g_ui.text_request.empty()) {
    const std::string key = std::move(g_ui.key_request);
    // A moved-from string has an unspecified value; clearing it ensures that the request runs
    // once.
    g_ui.key_request.clear();
    k.typed = std::move(g_ui.text_request);
    g_ui.text_request.clear();
    if (key == "up") k.up = 1;
    if (key == "down") k.down = 1;
    if (key == "left") k.left = 1;
    if (key == "right") k.right = 1;
    if (key == "ok") k.accept = 1;
    if (key == "back") k.back = 1;
    if (key == "enter") k.enter = k.accept = 1;
    if (key == "erase") k.erase = 1;
    return k;
  }
  // While text is being typed the pad mask is ignored, so a letter key that also drives a pad
  // button cannot move or confirm anything.
  const bool typing = entry_screen(g_ui.screen);
  if (!typing) {
    const std::uint16_t pressed = static_cast<std::uint16_t>(~h & g_ui.prev_keys & 0x3FF);
    k.up = (pressed & kUp) != 0;
    k.down = (pressed & kDown) != 0;
    k.left = (pressed & kLeft) != 0;
    k.right = (pressed & kRight) != 0;
    k.accept = (pressed & (kA | kStart)) != 0;
    k.back = (pressed & kB) != 0;
  }
  if (!keyboard_focus()) return k;
  int n = 0;
  const Uint8* state = SDL_GetKeyboardState(&n);
  if (state == nullptr) return k;
  const auto down = [&](SDL_Scancode sc) { return sc < n && state[sc] != 0; };
  // True only in the first frame a key is down. A scancode beyond the snapshot has no stored state
  // and counts as pressed for as long as it is held.
  const auto press = [&](SDL_Scancode sc) {
    return down(sc) &&
           !(static_cast<std::size_t>(sc) < g_memory.keyboard.size() && g_memory.keyboard[sc] != 0);
  };
  if (press(SDL_SCANCODE_UP)) k.up = 1;
  if (press(SDL_SCANCODE_DOWN)) k.down = 1;
  if (press(SDL_SCANCODE_LEFT)) k.left = 1;
  if (press(SDL_SCANCODE_RIGHT)) k.right = 1;
  if (!typing) {
    if (press(SDL_SCANCODE_W)) k.up = 1;
    if (press(SDL_SCANCODE_S)) k.down = 1;
    if (press(SDL_SCANCODE_A)) k.left = 1;
    if (press(SDL_SCANCODE_D)) k.right = 1;
    if (press(SDL_SCANCODE_SPACE)) k.accept = 1;
  }
  if (press(SDL_SCANCODE_RETURN) || press(SDL_SCANCODE_KP_ENTER)) k.enter = k.accept = 1;
  // Backspace deletes a character while typing and goes back elsewhere; Delete is the keyboard's
  // way to cancel an entry.
  if (press(SDL_SCANCODE_BACKSPACE)) {
    k.erase = 1;
    if (!typing) k.back = 1;
  }
  if (press(SDL_SCANCODE_DELETE)) k.back = 1;
  if (typing) {
    const bool shift = down(SDL_SCANCODE_LSHIFT) || down(SDL_SCANCODE_RSHIFT);
    // SDL numbers the letter scancodes A to Z in a row. Scancodes name key positions, so the
    // characters follow the US layout.
    for (int i = 0; i < 26; ++i) {
      if (press(static_cast<SDL_Scancode>(SDL_SCANCODE_A + i)))
        k.typed.push_back(static_cast<char>((shift ? 'A' : 'a') + i));
    }
    // The digit scancodes run from 1 to 9 and then 0, hence the order of both tables: i = 9 gives
    // '0', or ')' with shift.
    static constexpr char kDigits[] = "1234567890";
    static constexpr char kShifted[] = "!@#$%^&*()";
    for (int i = 0; i < 10; ++i) {
      if (press(static_cast<SDL_Scancode>(SDL_SCANCODE_1 + i)))
        k.typed.push_back(shift ? kShifted[i] : kDigits[i]);
    }
    if (press(SDL_SCANCODE_SPACE)) k.typed.push_back(' ');
    if (press(SDL_SCANCODE_MINUS)) k.typed.push_back(shift ? '_' : '-');
    if (press(SDL_SCANCODE_PERIOD)) k.typed.push_back('.');
    if (press(SDL_SCANCODE_COMMA)) k.typed.push_back(',');
    if (press(SDL_SCANCODE_SLASH)) k.typed.push_back(shift ? '?' : '/');
    if (press(SDL_SCANCODE_APOSTROPHE)) k.typed.push_back('\'');
  }
  // Saved after every press test; saved earlier, no key would ever look new. The length is limited
  // to both the SDL state and the array.
  const int keep = std::min(n, static_cast<int>(g_memory.keyboard.size()));
  std::memcpy(g_memory.keyboard.data(), state, static_cast<std::size_t>(keep));
  return k;
}

// return_screen is shared with chat entry and is also what pump_client checks to decide whether a
// joined room may replace the message.
void show_message(const std::string& text, int return_screen) {
  g_on.message_text = upper(text);
  g_on.return_screen = return_screen;
  g_ui.screen = message;
}

// Keeps a client in state 1 or 2 and replaces one in any other state. Afterwards g_on.client is
// set but may not be connected yet, so callers check for state 2 before sending.
void ensure_client() {
  if (g_on.client != nullptr && (g_on.client->state == 1 || g_on.client->state == 2)) return;
  g_on.client.reset();
  g_on.client = std::make_unique<vornonline::RoomClient>();
  // Set before connecting, so no relayed message can arrive without a handler.
  g_on.client->on_relay = control_message;
  g_on.client->connect(g_server, g_name, g_build, 0);
}

// Handles control messages from other members. Settings and START count only from the host and
// only on a guest, a START answer only on the host. Each kind checks its smallest length before
// reading; longer messages are accepted.
void control_message(vornonline::RoomClient::Channel channel, std::uint32_t sender, const std::uint8_t* data,
                     int length) {
  if (channel != vornonline::RoomClient::Channel::Control || data == nullptr || length < 1) return;
  if (g_on.client == nullptr) return;
  const vornonline::RoomClient& c = *g_on.client;
  const bool from_host = sender == c.host_id;
  const bool this_hosts = c.hosting();
  switch (data[0]) {
    case kControlChat: {
      if (length < 2) return;
      std::string name = "?";
      for (const vornonline::RoomMember& m : c.members) {
        if (m.id == sender) name = m.name;
      }
      // The text is not zero-terminated; its length is the message's less the tag byte.
      g_on.client->add_chat(
          name, std::string(reinterpret_cast<const char*>(data + 1), static_cast<std::size_t>(length - 1)),
          true);
      return;
    }
    case kControlSettings:
      if (length < 2 || !from_host || this_hosts) return;
      g_on.room_settings = data[1];
      return;
    case kControlStart:
      if (length < 6 || !from_host || this_hosts) return;
      // Only the state changes here; pump_client sends the answer and restarts on a later frame.
      g_ui.screen = starting;
      g_on.match_id = read_u32(data + 1);
      g_on.peer_id = sender;
      g_on.room_settings = data[5];
      return;
    case kControlStartAck:
      // The id must match the current offer, so a late answer to an abandoned one is ignored.
      if (length < 5 || !this_hosts || read_u32(data + 1) != g_on.match_id) return;
      g_on.start_acked = true;
      g_on.peer_id = sender;
      return;
    default:
      return;
  }
}

// Does nothing without a client. Afterwards every reference to the old client is invalid.
void drop_client() {
  if (g_on.client == nullptr) return;
  g_on.client->disconnect();
  g_on.client.reset();
}

}  // namespace vornmenu
