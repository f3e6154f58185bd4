// The PC menu drawn over the game: PC SETTINGS (the game layer's PC options)
// and ONLINE (the room server's lobby, room list, room and chat). This is the
// menu's model: its screens and rows, the per-frame input filter that decides
// whether the game or the menu gets the player's input, the actions of the
// rows and the upkeep of the room client while the menu runs; the drawing
// and the debug command work on the same state.
//
// The filter runs once per emulated frame inside the game layer's
// input-frame hook and the drawing in the present step; the debug server
// calls its command hook on a thread of its own. All three take menu_mutex()
// around their work on the state, and none of them calls another while
// holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/run_options.h"
#include "game/pc_controls.h"
#include "game/pc_menu_paint.h"
#include "game/room_client.h"

namespace gba {
class GbaIo;
}

namespace vornmenu {

enum Screen : int {
  closed = 0,
  pc_settings = 1,
  lobby = 2,
  name_entry = 3,
  code_entry = 4,
  room_list = 5,
  room = 6,
  chat_entry = 7,
  starting = 8,
  message = 9,
};

enum Action : int {
  setting = 0,
  back = 1,
  host = 2,
  find = 3,
  join_code = 4,
  name = 5,
  chat = 6,
  world = 7,
  limit = 8,
  start = 9,
  leave = 10,
  join_room = 11,
};

struct Row {
  int action = setting;
  int index = 0;
  std::string label;
  std::uint8_t enabled = 0;
  std::uint8_t adjustable = 0;
};

// New presses of this frame only: there is no key repeat.
struct MenuKeys {
  std::uint8_t up = 0, down = 0, left = 0, right = 0;
  std::uint8_t accept = 0, back = 0, erase = 0, enter = 0;
  std::string typed;
};

inline constexpr int kHitOk = -10;
inline constexpr int kHitCancel = -11;
inline constexpr int kHitChat = -12;
inline constexpr int kNoHit = -1000;

struct Hit {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int id = 0;
};

struct UiState {
  int screen = closed;
  int cursor = 0;
  int first = 0;
  int focus = 0;
  int entry = 0;
  std::uint8_t close_latch = 0;
  std::uint8_t open_latch = 0;
  std::uint16_t prev_keys = 0x3FF;
  int scale = 1;
  int width = 240;
  int height = 160;
  int drawable_width = 0;
  int drawable_height = 0;
  std::vector<Hit> hits;
  float hover_x = -1, hover_y = -1;
  std::string key_request;
  std::string text_request;
  float test_x = -1, test_y = -1;
};

struct OnlineState {
  std::unique_ptr<vornonline::RoomClient> client;
  std::string edit;
  std::string message_text;
  int return_screen = lobby;
  bool want_create = false;
  bool want_list = false;
  bool start_acked = false;
  std::uint16_t join_request = 0;
  std::uint32_t room_settings = 0;
  std::uint32_t match_id = 0;
  std::uint32_t peer_id = 0;
  std::uint64_t last_offer_ms = 0;
  std::uint64_t last_settings_ms = 0;
  std::uint64_t deadline_ms = 0;
  std::vector<std::pair<std::string, bool>> pending_chat;
};

extern UiState g_ui;
extern OnlineState g_on;
extern std::string g_name;
extern std::string g_server;
extern std::string g_build;
extern std::string g_exe;
extern std::string g_save_path;
extern std::string g_ini;
extern bool g_netplay_build;

// The options of the player's command line that a restart into a match
// carries over, so that the new process finds the same configuration,
// cartridge, BIOS and save from another working folder: the configuration
// file (absolute, only when it exists), the last "--rom", "--bios" and
// "--save" (made absolute against the working folder at start-up; the
// "--save-path" value is `g_save_path`, made absolute likewise) and the
// last "--rom-sha1" and "--bios-sha1" as given. Empty when not given.
struct CarriedOptions {
  std::string config;
  std::string rom;
  std::string bios;
  std::string save;
  std::string rom_sha1;
  std::string bios_sha1;
};
extern CarriedOptions g_carried;

inline constexpr const char* kLimits[7] = {"FIRST TO 10", "FIRST TO 20", "FIRST TO 30", "UNLIMITED",
                                           "5 MIN",       "10 MIN",      "20 MIN"};
inline constexpr const char* kWorlds[7] = {"ASH CAUSEWAY", "DROWNED VAULT", "IRON ORCHARD", "GLASS SPIRE",
                                           "SALT WARRENS", "EMBER DOCKS",   "HOLLOW CROWN"};

struct MenuRect {
  int x0, y0, x1, y1;
};
inline constexpr MenuRect kPcSettingsRow = {40, 129, 200, 141};
inline constexpr MenuRect kMultiplayerItem = {62, 125, 178, 141};

inline constexpr std::uint32_t kMainMenuDescriptor = 0x080348FC;
inline constexpr std::uint32_t kMultiplayerMenuDescriptor = 0x08033CE0;

inline constexpr std::size_t kMaxName = 15;
inline constexpr std::size_t kMaxCode = 4;
inline constexpr std::size_t kMaxChat = 120;

// What the menu asks of the game layer and of the machine, behind one table
// so that the tests can script the game's menus, items, pointer and clicks.
// The defaults are the game layer's functions and the active machine's I/O
// unit.
struct MenuControls {
  const VeltraRuntimeUiItem* (*items)(int* count) = nullptr;
  bool (*get)(const char* key, int* value) = nullptr;
  bool (*set)(const char* key, int value) = nullptr;
  bool (*menu)(std::uint32_t* descriptor, int* cursor) = nullptr;
  bool (*pointer)(const korvane::TouchFrameInfo* info, float* x, float* y) = nullptr;
  void (*peek_mouse)(int* left, int* right, int* wheel) = nullptr;
  void (*take_mouse)(int* left, int* right, int* wheel) = nullptr;
  bool (*in_gameplay)() = nullptr;
  gba::GbaIo* (*io)() = nullptr;
  // Whether the host has SDL's video, a focused window and its input; off in
  // tests that must not see the keyboard of whoever runs them.
  bool use_sdl = true;
};
MenuControls default_menu_controls();
MenuControls& menu_controls();

// The one lock of the menu's state.
std::mutex& menu_mutex();

// Back to the initial state: menu closed, no client, default name and
// server (for tests).
void reset_menu();

// The frame's input filter (installed with the layer's set_overlay_input):
// true when the menu took the frame's input; `keys` is what the game gets.
bool overlay_input(const korvane::TouchFrameInfo* info, std::uint16_t* keys);
std::vector<Row> rows();
void change(const Row& row, int delta);
void choose(const Row& row);
MenuKeys read_keys(std::uint16_t host_keys);
void show_message(const std::string& text, int return_screen);
// Gives the menu a client that is connecting or connected.
void ensure_client();
// Disconnects and destroys the menu's client, if any.
void drop_client();
// The room-control messages the two menus exchange on the control relay
// channel; the first byte of each is its kind.
inline constexpr std::uint8_t kControlStart = 1;     // u32 match id, settings byte: 6 bytes
inline constexpr std::uint8_t kControlStartAck = 2;  // u32 match id: 5 bytes
inline constexpr std::uint8_t kControlChat = 3;      // the text, no terminator
inline constexpr std::uint8_t kControlSettings = 4;  // settings byte: 2 bytes

// The menu's handler of relayed messages, which ensure_client installs on
// every new client; it runs inside the client's pump. Messages of a wrong
// length, from a member who may not send them, or meant for the other side
// of the start handshake are ignored.
void control_message(vornonline::RoomClient::Channel channel, std::uint32_t sender, const std::uint8_t* data,
                     int length);

// Builds the rows of an opening file: each call adds, for `seat` 0 or 1, or
// for both when it is -1, the row "seat first last buttons" with first =
// the tick and last = the tick + 3, then advances the tick by `frames` + 4
// (also when no row was added: a seat of 2 or more adds none).
struct opening_rows {
  std::string& text;
  int& tick;
  void operator()(int seat, int buttons, int frames) const;
};

// The opening that takes both consoles from power-on through the game's
// menus into a link match of the world and limit in `room_settings`.
std::string opening_text(std::uint32_t room_settings);

// Starts this program again into the agreed match and ends this process
// (headless) or asks the frame loop to end (with a window). When the new
// process cannot be started, or its opening file cannot be written, it
// shows "could not restart the game" and the room stays.
void restart_into_match();

// Drawing: the per-present callback and the full menu.
void host_overlay(korvane::HostOverlay* overlay);
void draw_full(korvane::HostOverlay* overlay);
// Whether the entry screens' caret shows at `ms` milliseconds: 400 on, 400
// off.
bool caret_shown(std::uint32_t ms);
// The added entry inside the game's own menus, as the callback draws it.
void draw_entry(korvane::HostOverlay* overlay);

// "vorn_online.ini": reads `path` into g_name and g_server, and writes the
// three lines of the current values.
void read_ini(const std::string& path);
void read_ini_text(const std::string& text);
void write_ini();

// The request line's naive field scan: the value of "key", or empty.
std::string scan_field(const std::string& line, const char* key);
// The number after the first colon that follows the quoted key, or -1 when
// the key or its colon is missing.
float scan_number(const std::string& line, const char* key);
// JSON string contents for `text` (quotes, backslashes and control bytes
// escaped).
std::string json_escape(const std::string& text);

}  // namespace vornmenu
