// The mouse in the game's own menus (title, options, pause and the like).
//
// The game draws and drives those screens itself and only understands pad
// keys. Each input frame this reads the menu the game's menu routine ran
// last (a descriptor in the cartridge, an item table of the current variant
// and the sprites each item is drawn with), tests the pointer against the
// items' sprite boxes, and turns hovering, clicks, the right button and the
// wheel into short synthesized key taps: Up or Down until the game's cursor
// is on the wanted item, then the confirm key; B to go back; Left and Right
// to change a value. The game takes the taps as ordinary pad input, so none
// of its menu logic is repeated here.
//
// Every guest pointer is checked before it is used: the descriptor and the
// item tables must lie within the loaded cartridge image (and its first
// 8 MiB), the entities in EWRAM, the sprites within the 128 OAM entries. A
// bad one means no menu or no box, never an error.
//
// Everything here runs on the main thread, inside the input-frame hook.
#pragma once

#include <cstdint>

#include "app/run_options.h"

namespace gba {
class GbaBus;
}

namespace vornpc {

// Guest data of the game's menus.
inline constexpr std::uint32_t kMenuCount = 0x18;   // descriptor offset: item count
inline constexpr std::uint32_t kMenuTables = 0x1C;  // descriptor offset: table of variant 0, then 1..3
inline constexpr std::uint32_t kMenuVariant = 0x03000EA6;
inline constexpr std::uint32_t kMenuCursor = 0x030011D0;
inline constexpr std::uint32_t kMenuEntities = 0x030011F0;
inline constexpr std::uint32_t kMenuConfirmStart = 0x030011A0;
inline constexpr std::uint32_t kShadowOamWord = 0x02002CA4;
inline constexpr std::uint32_t kShadowOam = 0x02002CA8;
inline constexpr std::uint32_t kShadowOamEnd = 0x020030A8;
inline constexpr std::uint32_t kMenuEntryBytes = 24;
inline constexpr std::uint32_t kMenuRedirect = 9999;  // take the word from variant 0
inline constexpr int kMaxMenuItems = 16;
inline constexpr std::uint32_t kRomBase = 0x08000000;
// The menus are read from the first 8 MiB of the cartridge only, and the
// descriptor must start at least 0x34 bytes before that bound.
inline constexpr std::uint32_t kMenuRomWindow = 0x800000;
inline constexpr std::uint32_t kMenuDescriptorLast = 0x087FFFCC;

// Taps: three frames pressed, three released.
inline constexpr int kTapFrames = 6;
inline constexpr int kTapPressedFrom = 4;
// Steps allowed to reach a target, and frames to wait for the game's cursor
// to leave the item it was on when a step was sent.
inline constexpr int kStepBudget = 32;
inline constexpr int kMovingWait = 30;
// Input frames after a native present during which the picture on screen
// counts as the native view.
inline constexpr int kNativeFrames = 4;

// GBA key bits the taps use.
inline constexpr int kTapA = 0;
inline constexpr int kTapB = 1;
inline constexpr int kTapStart = 3;
inline constexpr int kTapRight = 4;
inline constexpr int kTapLeft = 5;
inline constexpr int kTapUp = 6;
inline constexpr int kTapDown = 7;

// One item of the menu as read this frame.
struct MenuItem {
  std::uint8_t selectable = 0;  // bit 0 of the flag word, cleared for a hidden entity
  std::uint8_t action = 0;      // activated with the confirm key; 0: a value item (Left, Right)
  std::uint8_t boxed = 0;       // has a sprite box with its entity within 8 pixels of it
  std::int32_t x = 0, y = 0;    // entity position
  // The sprite box, half-open, grown by 2 on every side.
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Width and height of an OBJ, by shape (square, wide, tall) and size bits.
struct ObjSize {
  std::int32_t width, height;
};
inline constexpr ObjSize kSize[3][4] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// The tap generator: the key of the running tap (-1 none) and its frames left.
extern int g_tap_bit;
extern int g_tap_timer;

// The menu as the game is running it.
struct Menu {
  std::uint32_t descriptor = 0;
  int count = 0;
  MenuItem items[kMaxMenuItems];
};
// False when there is no menu: no active bus or menu, a descriptor or item
// table outside the cartridge image, a count outside 1..16.
bool read_menu(Menu* menu);

// The state of menu_mouse between calls.
struct MenuMouseState {
  int click = -1;  // a clicked item not yet confirmed
  int want = -1;   // the item the cursor is being moved to
  std::uint32_t last_menu = 0;
  int moving_wait = 0;
  int moving_from = -2;
  int budget = 0;
  float last_x = -1000.0f, last_y = -1000.0f;
  int native_frames_left = 0;
  std::uint32_t last_presents = 0;
};
extern MenuMouseState g_menu_mouse;

// The game-menu mouse, run by every input frame that no overlay claims,
// with the mask at all released; it may press keys in it. `stale` marks
// the first input frame after a gap of more than 200 ms.
void menu_mouse(const korvane::TouchFrameInfo* info, std::uint16_t* keys, bool stale);
// The pointer in game pixels as the menu mouse sees it: like
// vorn_pc_controls_pointer, but while the native view presented within the
// last four input frames, mapped onto the native view's game area.
bool menu_pointer(const korvane::TouchFrameInfo* info, float* x, float* y);

}  // namespace vornpc
