// The mouse in the game's own menus, over a synthetic menu in a bound
// console: the descriptor and item tables in the ROM image, the item
// entities in EWRAM, their sprites in the OAM or the game's shadow OAM. The
// game's menu routine is entered through the runtime's hook entry, and a
// small model of a game menu answers the synthesized keys frame by frame,
// moving the cursor word on the press edge of Up or Down (late, or never)
// and recording every press edge. The pointer is the debug pointer (set for
// the rest of the process), so every case runs in a child process of its
// own; the stale case uses the scripted SDL pointer and clock instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "game/pc_controls.h"
#include "game/pc_controls_menu.h"
#include "game/pc_controls_mouse.h"
#include "game/support/vorn_synth.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/translated_interface.h"
#include "scripted_pointer.h"
#include "support/child_process.h"

namespace {

using korvane::test::in_child;
using vornsynth::FrameIo;
using vornsynth::GameMenu;

constexpr std::uint16_t kAll = 0x3FF;
constexpr int kBitA = 0, kBitB = 1, kBitStart = 3, kBitRight = 4, kBitLeft = 5, kBitUp = 6, kBitDown = 7;

// The game's side of a menu: each frame it reads the key mask and, on the
// press edge of Up or Down, moves its cursor `late` frames later (never
// when `late` is -1), within the item count. Every press edge of a key the
// menu uses is recorded as one letter.
struct GameModel {
  int late = 0;
  int count = 4;
  std::uint16_t previous = kAll;
  std::string presses;
  std::vector<std::pair<int, int>> moves;  // (frame due, step)
  std::vector<int> down_frames;            // frames in which Down was held
  int frame = 0;

  void step(gba::GbaBus& bus, std::uint16_t keys) {
    ++frame;
    static constexpr std::pair<int, char> kLetters[] = {{kBitA, 'A'},     {kBitB, 'B'},    {kBitStart, 'S'},
                                                        {kBitRight, 'R'}, {kBitLeft, 'L'}, {kBitUp, 'U'},
                                                        {kBitDown, 'D'}};
    for (const auto& [bit, letter] : kLetters) {
      const bool held = (keys & (1u << bit)) == 0;
      const bool was = (previous & (1u << bit)) == 0;
      if (held && !was) {
        presses.push_back(letter);
        if (late >= 0 && (bit == kBitUp || bit == kBitDown))
          moves.push_back({frame + late, bit == kBitUp ? -1 : 1});
      }
    }
    if ((keys & (1u << kBitDown)) == 0) down_frames.push_back(frame);
    previous = keys;
    for (auto it = moves.begin(); it != moves.end();) {
      if (it->first <= frame) {
        int cursor = static_cast<int>(cursor_of(bus)) + it->second;
        cursor = cursor < 0 ? 0 : cursor >= count ? count - 1 : cursor;
        set_cursor(bus, static_cast<std::uint32_t>(cursor));
        it = moves.erase(it);
      } else {
        ++it;
      }
    }
  }
  static std::uint32_t cursor_of(const gba::GbaBus& bus) {
    std::uint32_t v;
    std::memcpy(&v, &bus.iwram[vornsynth::kMenuCursorWord - 0x03000000], 4);
    return v;
  }
  static void set_cursor(gba::GbaBus& bus, std::uint32_t v) {
    std::memcpy(&bus.iwram[vornsynth::kMenuCursorWord - 0x03000000], &v, 4);
  }
};

// A bound console with the menu in its memory; the menu routine runs every
// frame while `menu_runs`.
struct MenuWorld {
  vornsynth::Image image;
  korvane::Console console;
  GameModel model;
  GameMenu menu;
  bool menu_runs = true;
  korvane::TouchFrameInfo touch{};

  explicit MenuWorld(const GameMenu& m, bool load = true) : menu(m) {
    image.place_menu(menu);
    model.count = static_cast<int>(menu.items.size());
    if (load) image.load_into(console.machine());
    korvane::runtime_bind(console);
  }
  ~MenuWorld() { korvane::runtime_unbind(); }
  gba::GbaBus& bus() { return console.bus(); }
  std::uint32_t cursor() { return GameModel::cursor_of(bus()); }

  // One emulated frame: the frame start (outside gameplay), the game's menu
  // routine, the input frame and the game's answer to its keys.
  std::uint16_t frame(FrameIo io = FrameIo::kMode3) {
    const vornsynth::FrameInfo info(io);
    vornpc::frame_start(info.get());
    if (menu_runs) {
      g_cpu.R[0] = menu.descriptor;
      gba_mod_function_entry(vornpc::kMenuUpdatePc | 1, 1, &g_cpu);
    }
    const std::uint16_t keys = vornpc::input_frame(&touch);
    model.step(bus(), keys);
    return keys;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // Frames until the model has recorded `n` presses, at most `limit`.
  void until_presses(std::size_t n, int limit = 600) {
    for (int i = 0; i < limit && model.presses.size() < n; ++i) frame();
  }
};

// The centre of item i of vornsynth::menu_list.
constexpr int item_x() { return 100; }
constexpr int item_y(int i) { return 34 + 24 * i; }

void point(int x, int y, int left = 0, int right = 0, int wheel = 0) {
  vorn_pc_controls_debug_pointer(x, y, left, right, wheel);
}

// --- Clicking items ------------------------------------------------------

TEST(MenuMouse, AClickStepsTheCursorDownTapByTapThenConfirms) {
  struct Case {
    int late;
    std::uint8_t confirm;
    std::uint32_t action;
    const char* presses;
  };
  // Each Down waits for the model's cursor to move, even when the game
  // takes ten frames; the confirm key follows the menu's byte; a value item
  // is changed with Right instead.
  const Case cases[] = {
      {0, 0, 1, "DDDA"}, {10, 0, 1, "DDDA"}, {0, 1, 1, "DDDS"}, {0, 0, 0, "DDDR"}, {10, 1, 0, "DDDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "late " << c.late << " confirm " << int{c.confirm} << " action "
                                    << c.action);
    in_child([&] {
      GameMenu m = vornsynth::menu_list(4);
      m.confirm = c.confirm;
      m.items[3].action = c.action;
      MenuWorld w(m);
      w.model.late = c.late;
      w.frame();
      point(item_x(), item_y(3), 1);
      w.until_presses(4);
      w.frames(60);
      EXPECT_EQ(w.model.presses, c.presses);
      EXPECT_EQ(w.cursor(), 3u);
    });
  }
}

TEST(MenuMouse, ATapIsThreeFramesPressedAndThreeReleasedFromTheFrameAfterItStarted) {
  in_child([] {
    MenuWorld w(vornsynth::menu_list(4));
    w.frame();  // frame 1
    point(item_x(), item_y(3), 1);
    w.frame();  // frame 2: the first step is sent
    w.until_presses(4);
    ASSERT_GE(w.model.down_frames.size(), 9u);
    // Three taps of three frames each; the next tap starts in the frame the
    // last one ended, so its press is the frame after.
    const std::vector<int> expect = {3, 4, 5, 9, 10, 11, 15, 16, 17};
    EXPECT_EQ(w.model.down_frames, expect);
  });
}

TEST(MenuMouse, AClickOnTheCursorsItemConfirmsOnceTheRunningTapHasEnded) {
  in_child([] {
    GameMenu m = vornsynth::menu_list(4);
    m.cursor = 2;
    MenuWorld w(m);
    w.frame();
    // A right click starts a B tap; the click on the cursor's item comes
    // while it runs.
    point(item_x(), item_y(2), 0, 1);
    w.frame();
    const int b_frame = w.model.frame;
    point(item_x(), item_y(2), 1);
    w.until_presses(2);
    const int a_frame = w.model.frame;
    w.frames(30);
    EXPECT_EQ(w.model.presses, "BA");
    EXPECT_EQ(a_frame - b_frame, 7) << "the A tap starts as the B tap ends and presses a frame later";
  });
}

TEST(MenuMouse, ATargetTheCursorNeverReachesIsDroppedAfterThirtyTwoSteps) {
  in_child([] {
    MenuWorld w(vornsynth::menu_list(4));
    w.model.late = -1;
    w.frame();
    point(item_x(), item_y(3), 1);
    w.frames(32 * 36 + 40);
    EXPECT_EQ(w.model.presses, std::string(32, 'D'));
    w.frames(200);
    EXPECT_EQ(w.model.presses, std::string(32, 'D')) << "nothing more is pressed";
  });
}

TEST(MenuMouse, HoveringMovesTheCursorWithoutConfirming) {
  in_child([] {
    MenuWorld w(vornsynth::menu_list(4));
    w.frame();
    point(item_x(), item_y(2));
    w.frames(80);
    EXPECT_EQ(w.model.presses, "DD");
    EXPECT_EQ(w.cursor(), 2u);
  });
}

TEST(MenuMouse, ClicksOutsideTheBoxesDoNothingUnlessNoItemHasAUsableBox) {
  struct Case {
    const char* what;
    void (*shape)(GameMenu&);
    const char* presses;
  };
  const Case cases[] = {
      {"every item boxed", [](GameMenu&) {}, ""},
      {"no sprites",
       [](GameMenu& m) {
         for (auto& item : m.items) item.sprites.clear();
       },
       "A"},
      {"every box more than 8 pixels from its entity",
       [](GameMenu& m) {
         for (auto& item : m.items) item.x = 92 + 32 + 9;
       },
       "A"},
      {"only hidden and prohibited sprites",
       [](GameMenu& m) {
         for (auto& item : m.items) {
           item.sprites[0].hidden = true;
           item.sprites.push_back({92, item.y - 4, 3, 0, false});
         }
       },
       "A"},
      {"a START menu without entities",
       [](GameMenu& m) {
         m.confirm = 1;
         for (auto& item : m.items) item.has_entity = false;
       },
       "S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in_child([&] {
      GameMenu m = vornsynth::menu_list(4);
      c.shape(m);
      MenuWorld w(m);
      w.frame();
      point(200, 150, 1);
      w.frames(40);
      EXPECT_EQ(w.model.presses, c.presses);
    });
  }
}

TEST(MenuMouse, TheNearestBoxCentreWinsWhereBoxesOverlapAndHiddenItemsAreNotSelectable) {
  struct Case {
    int x, y;
    bool hide_first;
    const char* presses;  // from the cursor on item 2
  };
  // Item 0's box is [90, 126) x [24, 44), centre (108, 34); item 1 is moved
  // up to overlap it: [98, 134) x [28, 48), centre (116, 38).
  const Case cases[] = {
      {110, 35, false, "UUA"},  // nearer item 0
      {115, 38, false, "UA"},   // nearer item 1
      {112, 36, false, "UUA"},  // equally near: the lower index
      {110, 35, true, "UA"},    // item 0 is hidden: only item 1 remains
      {92, 26, true, ""},       // inside the hidden item's box alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << (c.hide_first ? " hidden" : ""));
    in_child([&] {
      GameMenu m = vornsynth::menu_list(3);
      m.items[1].y = 34;
      m.items[1].sprites[0] = {100, 30, 1, 2, false};
      m.items[0].hidden = c.hide_first;
      m.cursor = 2;
      MenuWorld w(m);
      w.frame();
      point(c.x, c.y, 1);
      w.frames(80);
      EXPECT_EQ(w.model.presses, c.presses);
    });
  }
}

// --- Buttons and the wheel ----------------------------------------------

TEST(MenuMouse, WithoutAMenuTheButtonsAndTheWheelTapFixedKeys) {
  struct Case {
    int left, right, wheel;
    const char* presses;
  };
  const Case cases[] = {{1, 0, 0, "A"}, {0, 1, 0, "B"}, {0, 0, 1, "L"}, {0, 0, -1, "R"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presses);
    in_child([&] {
      // Seventeen items are no menu, though the rest of it is in order.
      GameMenu m = vornsynth::menu_list(16);
      m.count = 17;
      MenuWorld w(m);
      w.frame();
      point(item_x(), item_y(3), c.left, c.right, c.wheel);
      w.frames(20);
      EXPECT_EQ(w.model.presses, c.presses);
    });
  }
}

TEST(MenuMouse, TheWheelChangesAValueItemAndElseMovesTheCursor) {
  struct Case {
    std::uint32_t action;
    int wheel;
    const char* presses;
  };
  const Case cases[] = {{0, 1, "R"}, {0, -1, "L"}, {1, 1, "U"}, {1, -1, "D"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " wheel " << c.wheel);
    in_child([&] {
      GameMenu m = vornsynth::menu_list(4);
      m.cursor = 1;
      m.items[1].action = c.action;
      MenuWorld w(m);
      w.frame();
      // The pointer rests outside every box, so hovering moves nothing.
      point(200, 150);
      w.frame();
      point(200, 150, 0, 0, c.wheel);
      w.frames(20);
      EXPECT_EQ(w.model.presses, c.presses);
    });
  }
}

// --- Cancelling ----------------------------------------------------------

TEST(MenuMouse, ClicksInGameplayOrWhileCapturedNeverReachAMenuOpenedLater) {
  for (const bool captured : {false, true}) {
    SCOPED_TRACE(captured ? "captured" : "gameplay");
    in_child([&] {
      MenuWorld w(vornsynth::menu_list(4));
      w.image.place_player({});
      w.image.load_into(w.console.machine());
      w.menu_runs = false;
      if (captured) {
        vornpc::g_captured.store(true);
        w.frame();
      } else {
        w.frame(FrameIo::kMode4);
        gba_mod_function_entry(vornpc::kPlayerUpdatePc | 1, 1, &g_cpu);
        w.frame(FrameIo::kMode4);
        ASSERT_TRUE(vorn_pc_controls_in_gameplay());
      }
      point(item_x(), item_y(3), 2, 1, 1);
      w.frame(captured ? FrameIo::kMode3 : FrameIo::kMode4);
      vornpc::g_captured.store(false);
      // The game opens its menu.
      w.menu_runs = true;
      w.frames(60);
      EXPECT_EQ(w.model.presses, "DDD") << "only the hover moves the cursor";
    });
  }
}

TEST(MenuMouse, CapturingTheMouseLetsTheRunningTapFinishAndDropsTheTarget) {
  in_child([] {
    MenuWorld w(vornsynth::menu_list(4));
    w.frame();
    point(item_x(), item_y(3), 1);
    w.frame();  // the first Down is sent
    vornpc::g_captured.store(true);
    w.frames(10);
    vornpc::g_captured.store(false);
    w.frames(60);
    EXPECT_EQ(w.model.presses, "D");
    const std::vector<int> expect = {3, 4, 5};
    EXPECT_EQ(w.model.down_frames, expect);
  });
}

TEST(MenuMouse, ClicksGatheredBeforeAGapOfMoreThan200MsAreDropped) {
  struct Case {
    std::uint32_t gap_ms;
    bool wheel;
    const char* presses;
  };
  // No menu: a click taps A at once, a wheel step up Left.
  const Case cases[] = {{150, false, "A"}, {200, false, "A"}, {201, false, ""},
                        {800, false, ""},  {200, true, "L"},  {201, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gap_ms << (c.wheel ? " wheel" : " click"));
    in_child([&] {
      MenuWorld w(vornsynth::menu_list(1));
      w.menu_runs = false;
      menupointer_test::ScriptedPointer sdl;
      vornpc::set_sdl_calls(&sdl);
      w.touch = menupointer_test::whole_drawable(1920, 1280);
      w.frame();
      w.frame();
      ASSERT_NE(sdl.watch, nullptr);
      if (c.wheel) {
        sdl.send(vornpc_test::wheel(1));
      } else {
        sdl.send(vornpc_test::button(SDL_BUTTON_LEFT));
      }
      sdl.clock += c.gap_ms;
      w.frames(20);
      EXPECT_EQ(w.model.presses, c.presses);
      vornpc::set_sdl_calls(nullptr);
    });
  }
}

TEST(MenuMouse, ANewMenuClearsThePendingClick) {
  in_child([] {
    GameMenu m = vornsynth::menu_list(4);
    MenuWorld w(m);
    w.model.late = 8;
    w.frame();
    point(item_x(), item_y(3), 1);
    w.until_presses(1);
    // The game moves to another screen (another descriptor with the same
    // layout) while the cursor is on its way.
    GameMenu other = vornsynth::menu_list(4);
    other.descriptor = vornsynth::kMenuDescriptor + 0x1000;
    w.image.place_menu(other);
    w.image.load_into(w.console.machine());
    w.menu.descriptor = other.descriptor;
    w.frames(100);
    EXPECT_EQ(w.model.presses, "D") << "the running tap ends, and nothing follows";
  });
}

// --- Reading the menu ----------------------------------------------------

TEST(MenuMouse, TheVariantByteSelectsItsTableWhenUsable) {
  struct Case {
    const char* what;
    std::uint8_t variant;
    std::vector<vornsynth::MenuWords> table;  // variant 2's, empty: not usable
    const char* presses;
  };
  // Variant 0 has item 3 as an action item; variant 2 makes it a value item.
  const std::vector<vornsynth::MenuWords> value3 = {{1, 1}, {1, 1}, {1, 1}, {0, 1}};
  const std::vector<vornsynth::MenuWords> redirect3 = {{1, 1}, {1, 1}, {1, 1}, {vornsynth::kRedirect, 1}};
  const std::vector<vornsynth::MenuWords> unselectable3 = {{1, 1}, {1, 1}, {1, 1}, {1, 0}};
  const std::vector<vornsynth::MenuWords> redirect_flags3 = {
      {1, 1}, {1, 1}, {1, 1}, {1, vornsynth::kRedirect}};
  const Case cases[] = {
      {"variant 2", 2, value3, "DDDR"},
      {"only the low two bits count", 6, value3, "DDDR"},
      {"variant 0", 0, value3, "DDDA"},
      {"9999 takes variant 0's action word", 2, redirect3, "DDDA"},
      {"an unusable table falls back to variant 0", 2, {}, "DDDA"},
      {"a flag word without bit 0 is not selectable", 2, unselectable3, ""},
      {"9999 takes variant 0's flag word", 2, redirect_flags3, "DDDA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in_child([&] {
      GameMenu m = vornsynth::menu_list(4);
      m.variant = c.variant;
      m.variants[1] = c.table;
      MenuWorld w(m);
      w.frame();
      point(item_x(), item_y(3), 1);
      w.frames(100);
      EXPECT_EQ(w.model.presses, c.presses);
    });
  }
}

TEST(MenuMouse, TheShadowOamIsReadWhileItsPointerWordIsInRange) {
  struct Case {
    std::uint32_t pointer;
    const char* presses;
  };
  // Out of range, the hardware OAM (every item's entry hidden there) gives
  // no boxes, so the click is a plain confirm.
  const Case cases[] = {{0x02002CA8, "DDA"}, {0x020030A8, "DDA"}, {0x020030AC, "A"}, {0x02002CA4, "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pointer);
    in_child([&] {
      GameMenu m = vornsynth::menu_list(4);
      m.shadow_pointer = c.pointer;
      MenuWorld w(m);
      w.frame();
      point(item_x(), item_y(2), 1);
      w.frames(100);
      EXPECT_EQ(w.model.presses, c.presses);
    });
  }
}

TEST(MenuMouse, SpriteBoxesWrapOffTheScreenAndGrowByTwo) {
  in_child([] {
    // Item 1's sprite sits at x 250 (-262) and y 170 (-86): a 16 x 16 box
    // grown to [-264, -244) x [-88, -68), with its entity at (-255, -80).
    GameMenu m = vornsynth::menu_list(2);
    m.items[1].x = -255;
    m.items[1].y = -80;
    m.items[1].sprites[0] = {250, 170, 0, 1, false};
    MenuWorld w(m);
    w.frame();
    vornpc::Menu menu;
    ASSERT_TRUE(vornpc::read_menu(&menu));
    ASSERT_EQ(menu.count, 2);
    const vornpc::MenuItem& it = menu.items[1];
    EXPECT_EQ(it.boxed, 1);
    EXPECT_EQ(it.left, -264);
    EXPECT_EQ(it.top, -88);
    EXPECT_EQ(it.right, -244);
    EXPECT_EQ(it.bottom, -68);
    EXPECT_EQ(menu.items[0].left, 90);
    EXPECT_EQ(menu.items[0].top, 24);
    EXPECT_EQ(menu.items[0].right, 126);
    EXPECT_EQ(menu.items[0].bottom, 44);
  });
}

TEST(MenuMouse, TheActiveMenuAndCursorAreReportedForThreeFramesAfterTheHookRan) {
  in_child([] {
    std::uint32_t descriptor = 0;
    int cursor = -1;
    GameMenu m = vornsynth::menu_list(4);
    m.cursor = 2;
    MenuWorld w(m);
    w.frame();
    w.menu_runs = false;
    korvane::runtime_unbind();
    EXPECT_FALSE(vorn_pc_controls_menu(&descriptor, &cursor)) << "no bus";
    korvane::runtime_bind(w.console);
    for (int late = 1; late <= 3; ++late) {
      w.frame();
      descriptor = 0;
      cursor = -1;
      EXPECT_TRUE(vorn_pc_controls_menu(&descriptor, &cursor)) << late;
      EXPECT_EQ(descriptor, vornsynth::kMenuDescriptor);
      EXPECT_EQ(cursor, 2);
    }
    w.frame();
    descriptor = 7;
    cursor = 7;
    EXPECT_FALSE(vorn_pc_controls_menu(&descriptor, &cursor)) << "the fourth frame";
    EXPECT_EQ(descriptor, 7u);
    EXPECT_EQ(cursor, 7);
  });
}

TEST(MenuMouse, AMenuReachingPastTheLoadedImageIsNoMenu) {
  struct Case {
    const char* what;
    std::uint32_t descriptor;
    std::uint32_t table;
  };
  // A 1 MiB image: the table (4 entries, 96 bytes) or the descriptor ends
  // past its end but well within 8 MiB.
  const Case cases[] = {
      {"table", 0x080FF000, 0x080FFFC0},
      {"descriptor", 0x080FFFE0, 0x080FF000},
      {"descriptor past the image", 0x08180000, 0x08100000 - 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in_child([&] {
      GameMenu m = vornsynth::menu_list(4);
      m.descriptor = c.descriptor;
      m.table_at[0] = c.table;
      MenuWorld w(m, false);
      // A buffer of exactly 1 MiB, so any read past it is caught.
      const std::vector<std::uint8_t> rom(w.image.rom.begin(), w.image.rom.begin() + 0x100000);
      w.image.load_into(w.console.machine());
      w.console.machine().load_cartridge(rom.data(), rom.size());
      w.frame();
      vornpc::Menu menu;
      EXPECT_FALSE(vornpc::read_menu(&menu));
      point(item_x(), item_y(3), 1);
      w.frames(20);
      EXPECT_EQ(w.model.presses, "A") << "no menu: a click is A";
    });
  }
  in_child([] {
    // The same menu inside the image is read.
    GameMenu m = vornsynth::menu_list(4);
    m.descriptor = 0x080FF000;
    m.table_at[0] = 0x080FFF00;
    MenuWorld w(m, false);
    const std::vector<std::uint8_t> rom(w.image.rom.begin(), w.image.rom.begin() + 0x100000);
    w.image.load_into(w.console.machine());
    w.console.machine().load_cartridge(rom.data(), rom.size());
    w.frame();
    vornpc::Menu menu;
    EXPECT_TRUE(vornpc::read_menu(&menu));
  });
}

}  // namespace
