// The menu's model under a scripted game layer: navigation, the adjustable
// rows, text entry, the two latches, the added entries in the game's own
// menus and the room rows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "../room_test_support.h"
#include "game/pc_menu.h"
#include "menu_test_support.h"

namespace {

using namespace vornmenu;
using menu_test::MenuFixture;

constexpr std::uint16_t kA = 0x01, kB = 0x02, kStart = 0x08, kUp = 0x40, kDown = 0x80;

class MenuModel : public MenuFixture {};

// A client that is in room 1234 as its host (member 7) with `members`
// players, without any connection.
void host_a_room(int members) {
  g_on.client = std::make_unique<vornonline::RoomClient>();
  vornonline::RoomClient& c = *g_on.client;
  c.room_code = 1234;
  c.member_id = 7;
  c.host_id = 7;
  for (int i = 0; i < members; ++i) c.members.push_back({static_cast<std::uint32_t>(7 + i), "p", false});
}

TEST_F(MenuModel, UpOnTheFirstRowWrapsToTheLastAndDownWrapsBack) {
  open(lobby);
  inject("up");
  EXPECT_EQ(g_ui.cursor, 5);
  inject("down");
  EXPECT_EQ(g_ui.cursor, 0);
  hold(kUp);
  frame();
  EXPECT_EQ(g_ui.cursor, 5);
}

TEST_F(MenuModel, AHeldKeyMovesOnce) {
  open(lobby);
  hold(kDown);
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(g_ui.cursor, 1);
  release();
  frame();
  hold(kDown);
  frame();
  EXPECT_EQ(g_ui.cursor, 2);
}

TEST_F(MenuModel, TheWheelMovesAtMostThreeRowsAndClamps) {
  open(lobby);
  game.wheel = -5;  // towards the user: down the list
  frame();
  EXPECT_EQ(g_ui.cursor, 3);
  game.wheel = -5;
  frame();
  EXPECT_EQ(g_ui.cursor, 5);
  game.wheel = 2;
  frame();
  EXPECT_EQ(g_ui.cursor, 3);
  game.wheel = 9;
  frame();
  EXPECT_EQ(g_ui.cursor, 0);
}

TEST_F(MenuModel, SettingsStepByKindAndChoicesWrap) {
  open(pc_settings);
  const auto row = [](int i) { return rows()[static_cast<std::size_t>(i)]; };
  change(row(0), -1);
  EXPECT_EQ(game.values["test.toggle"], 1);
  change(row(0), 1);
  EXPECT_EQ(game.values["test.toggle"], 0);
  game.values["test.range"] = 40;
  change(row(1), 1);
  EXPECT_EQ(game.values["test.range"], 40);
  game.values["test.range"] = 1;
  change(row(1), -1);
  EXPECT_EQ(game.values["test.range"], 1);
  change(row(2), -1);
  EXPECT_EQ(game.values["test.choice"], 4);
  EXPECT_EQ(row(2).label, "RESOLUTION: MAX");
  change(row(2), 1);
  EXPECT_EQ(game.values["test.choice"], 0);
  game.values["test.choice"] = 9;  // outside the choices: the number
  EXPECT_EQ(row(2).label, "RESOLUTION: 9");
  // Left and right step the cursor row; accept steps it up.
  g_ui.cursor = 1;
  game.values["test.range"] = 10;
  inject("left");
  inject("left");
  inject("right");
  EXPECT_EQ(game.values["test.range"], 9);
  inject("ok");
  EXPECT_EQ(game.values["test.range"], 10);
}

TEST_F(MenuModel, AClickOnTheLeftHalfStepsDownAndOnTheRightHalfUp) {
  open(pc_settings);
  SoftOverlay image(1920, 1080, 4);
  draw_full(&image);
  // Row 1 (the range) is at y 28 + 13 on the 320-unit canvas.
  g_ui.test_x = 100;
  g_ui.test_y = 45;
  game.left = 1;
  frame();
  EXPECT_EQ(g_ui.cursor, 1);
  EXPECT_EQ(game.values["test.range"], 9);
  g_ui.test_x = 220;
  game.left = 1;
  frame();
  EXPECT_EQ(game.values["test.range"], 10);
  // A click on a row that is not adjustable chooses it in the same frame.
  draw_full(&image);
  g_ui.test_y = 28 + 13 * 3 + 2;  // BACK
  game.left = 1;
  frame();
  EXPECT_EQ(g_ui.screen, closed);
  EXPECT_EQ(g_ui.close_latch, 1);
}

TEST_F(MenuModel, CodeEntryTakesFourDigitsOnlyAndCommitsOnlyWithFour) {
  open(lobby);
  g_ui.cursor = 2;
  inject("ok");
  ASSERT_EQ(g_ui.screen, code_entry);
  inject("", "1a2b3");
  EXPECT_EQ(g_on.edit, "123");
  inject("enter");
  EXPECT_EQ(g_ui.screen, code_entry);
  EXPECT_EQ(g_on.join_request, 0);
  inject("", "45");
  EXPECT_EQ(g_on.edit, "1234");
  inject("ok");
  EXPECT_EQ(g_ui.screen, code_entry) << "ok is no commit on an entry screen";
  inject("erase");
  inject("", "7");
  inject("enter");
  EXPECT_EQ(g_on.join_request, 1237);
  EXPECT_EQ(g_ui.screen, message);
  EXPECT_EQ(g_on.message_text, "JOINING...");
  EXPECT_EQ(g_on.return_screen, lobby);
  ASSERT_NE(g_on.client, nullptr);
}

TEST_F(MenuModel, ANameCommitRewritesTheSettingsFileAsThreeLines) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "menu_model_name";
  std::filesystem::create_directories(dir);
  g_ini = (dir / "vorn_online.ini").string();
  { std::ofstream(g_ini) << "name=Old\nserver=127.0.0.1:9\n# a line of the player's own\n"; }
  g_server = "127.0.0.1:9";
  open(lobby);
  g_ui.cursor = 3;
  inject("ok");
  ASSERT_EQ(g_ui.screen, name_entry);
  EXPECT_EQ(g_on.edit, "Vorn");
  inject("erase");
  inject("", "a Nine Chars Long");
  EXPECT_EQ(g_on.edit, "Vora Nine Chars");
  inject("ok");
  EXPECT_EQ(g_ui.screen, name_entry);
  inject("enter");
  EXPECT_EQ(g_ui.screen, lobby);
  EXPECT_EQ(g_name, "Vora Nine Chars");
  std::ifstream in(g_ini);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "# Vorn Kessa Advance online: your name in rooms and chat, and the room server.\n"
            "name=Vora Nine Chars\nserver=127.0.0.1:9\n");
  // A name of spaces only is not taken.
  g_ui.cursor = 3;
  inject("ok");
  g_on.edit = "   ";
  inject("enter");
  EXPECT_EQ(g_name, "Vora Nine Chars");
  ASSERT_EQ(g_ui.screen, lobby);
  EXPECT_EQ(rows()[3].label, "NAME: VORA NINE CHARS");
  std::filesystem::remove_all(dir);
  g_ini.clear();
}

TEST_F(MenuModel, BackAndCancelLeaveEntryScreensWithoutCommitting) {
  open(lobby);
  g_ui.cursor = 4;
  inject("ok");
  ASSERT_EQ(g_ui.screen, chat_entry);
  inject("", "hello");
  inject("back");
  EXPECT_EQ(g_ui.screen, lobby);
  EXPECT_TRUE(g_on.pending_chat.empty());
  g_ui.cursor = 3;
  inject("ok");
  SoftOverlay image(1920, 1080, 4);
  draw_full(&image);
  g_ui.test_x = (320.0f - 72) / 2 + 36 + 3;  // on CANCEL
  g_ui.test_y = 80;
  game.left = 1;
  frame();
  EXPECT_EQ(g_ui.screen, lobby);
  EXPECT_EQ(g_name, "Vorn");
}

TEST_F(MenuModel, WorldAndLimitStepOnlyForTheHostAndWrap) {
  open(room);
  host_a_room(2);
  std::vector<Row> list = rows();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].label, std::string("WORLD: ") + kWorlds[0]);
  EXPECT_TRUE(list[0].adjustable && list[0].enabled);
  change(list[0], -1);
  EXPECT_EQ(g_on.room_settings & 0xF, 6u);
  g_on.room_settings = 6u << 4;
  EXPECT_EQ(rows()[1].label, "LIMIT: 20 MIN");
  change(rows()[1], 1);
  EXPECT_EQ(rows()[1].label, "LIMIT: FIRST TO 10");
  g_on.room_settings = 9;
  EXPECT_EQ(rows()[0].label, std::string("WORLD: ") + kWorlds[2]);
  // Not the host: the rows are there but cannot be changed.
  g_on.client->host_id = 8;
  g_on.room_settings = 0;
  list = rows();
  EXPECT_FALSE(list[0].enabled || list[0].adjustable);
  change(list[0], 1);
  EXPECT_EQ(g_on.room_settings, 0u);
}

TEST_F(MenuModel, StartIsOnlyForTheHostAndNeedsTwoMembers) {
  open(room);
  host_a_room(1);
  std::vector<Row> list = rows();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[2].label, "START");
  EXPECT_FALSE(list[2].enabled);
  g_on.client->members.push_back({8, "guest", false});
  list = rows();
  EXPECT_TRUE(list[2].enabled);
  choose(list[2]);
  EXPECT_EQ(g_ui.screen, starting);
  EXPECT_EQ(g_on.peer_id, 8u);
  EXPECT_EQ(g_on.match_id & 1u, 1u);
  EXPECT_LE(g_on.deadline_ms - vornonline::now_ms(), 15000u);
  g_ui.screen = room;
  g_on.client->host_id = 8;
  list = rows();
  ASSERT_EQ(list.size(), 4u);
  for (const Row& r : list) EXPECT_NE(r.label, "START");
}

TEST_F(MenuModel, TheCloseLatchHidesAHeldAUntilItIsReleased) {
  open(pc_settings);
  g_ui.cursor = 3;  // BACK
  hold(kA);
  bool took = false;
  EXPECT_EQ(frame(&took), 0x3FF);
  EXPECT_TRUE(took);
  ASSERT_EQ(g_ui.screen, closed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frame(&took), 0x3FF);
    EXPECT_TRUE(took);
    EXPECT_TRUE(game.io.host_keys_blocked);
  }
  release();
  frame(&took);
  EXPECT_TRUE(took);
  EXPECT_EQ(g_ui.close_latch, 0);
  EXPECT_FALSE(game.io.host_keys_blocked);
  hold(kA);
  frame(&took);
  EXPECT_FALSE(took) << "with the menu closed and no game menu, the game gets its keys";
}

TEST_F(MenuModel, TheOpenLatchSwallowsKeysHeldAcrossTheOpening) {
  g_ui.screen = lobby;
  g_ui.open_latch = 1;
  hold(kA);
  for (int i = 0; i < 3; ++i) {
    frame();
    EXPECT_EQ(g_ui.open_latch, 1);
    EXPECT_EQ(g_ui.screen, lobby) << "A held across the opening is no press";
  }
  release();
  frame();
  EXPECT_EQ(g_ui.open_latch, 0);
  hold(kA);
  frame();
  EXPECT_EQ(g_ui.screen, message) << "a new A chooses HOST A GAME";
  EXPECT_EQ(g_on.message_text, "OPENING A ROOM...");
}

TEST_F(MenuModel, DownAtItemFiveFocusesPcSettingsWithoutMovingTheGamesCursor) {
  game.has_menu = true;
  game.descriptor = kMainMenuDescriptor;
  game.cursor = 5;
  bool took = true;
  // At the item: the game sees its keys with Down released.
  hold(kB);
  EXPECT_EQ(frame(&took), 0x3FF & ~kB);
  EXPECT_FALSE(took);
  EXPECT_EQ(g_ui.entry, 1);
  EXPECT_TRUE(game.io.host_keys_blocked);
  release();
  frame();
  hold(kDown);
  EXPECT_EQ(frame(&took), 0x3FF);
  EXPECT_TRUE(took);
  EXPECT_EQ(g_ui.focus, 1);
  // B gives the focus back to the game, its press swallowed by the latch.
  release();
  frame();
  hold(kB);
  EXPECT_EQ(frame(&took), 0x3FF);
  EXPECT_EQ(g_ui.focus, 0);
  EXPECT_EQ(g_ui.close_latch, 1);
  release();
  frame();
  EXPECT_EQ(g_ui.close_latch, 0);
  // Down again, then A: PC SETTINGS opens on its first row.
  hold(kDown);
  frame();
  release();
  frame();
  ASSERT_EQ(g_ui.focus, 1);
  hold(kA);
  frame(&took);
  EXPECT_TRUE(took);
  EXPECT_EQ(g_ui.screen, pc_settings);
  EXPECT_EQ(g_ui.cursor, 0);
  EXPECT_EQ(g_ui.open_latch, 1);
  EXPECT_EQ(g_ui.focus, 0);
}

TEST_F(MenuModel, TheAddedEntriesFollowTheGamesMenusAndThePointer) {
  game.has_menu = true;
  game.descriptor = kMainMenuDescriptor;
  game.cursor = 2;
  // The pointer moving onto the entry while the game's cursor is elsewhere
  // gives no focus.
  game.has_pointer = true;
  game.x = 100;
  game.y = 135;
  bool took = true;
  frame(&took);
  EXPECT_FALSE(took);
  EXPECT_EQ(g_ui.focus, 0);
  // On the item, a pointer moving inside focuses it; a click opens.
  game.cursor = 5;
  game.x = 101;
  frame(&took);
  EXPECT_TRUE(took);
  EXPECT_EQ(g_ui.focus, 1);
  game.left = 1;
  frame();
  EXPECT_EQ(g_ui.screen, pc_settings);
  EXPECT_EQ(game.left, 0) << "the opening click is taken";
  // The multiplayer menu's entry needs the netplay build; it opens ONLINE.
  reset_menu();
  menu_test::install_fake(&game);
  game.descriptor = kMultiplayerMenuDescriptor;
  game.cursor = 2;
  game.has_pointer = false;
  frame();
  EXPECT_EQ(g_ui.entry, 0);
  g_netplay_build = true;
  frame();
  EXPECT_EQ(g_ui.entry, 2);
  game.wheel = -1;
  frame(&took);
  EXPECT_TRUE(took);
  EXPECT_EQ(g_ui.focus, 2);
  hold(kStart);
  frame();
  EXPECT_EQ(g_ui.screen, lobby);
  EXPECT_NE(g_on.client, nullptr);
  // In gameplay there is no entry at all.
  reset_menu();
  menu_test::install_fake(&game);
  game.in_gameplay = true;
  frame(&took);
  EXPECT_FALSE(took);
  EXPECT_EQ(g_ui.entry, 0);
  g_netplay_build = false;
}

// Runs input frames, pumping `other` too, until `done` or 5 s.
bool frames_until(MenuFixture* f, vornonline::RoomClient* other, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::uint16_t keys = 0x3FF;
    overlay_input(nullptr, &keys);
    if (other != nullptr) other->wait_and_pump(2);
    if (done()) return true;
  }
  (void)f;
  return false;
}

TEST_F(MenuModel, TheHostSendsSettingsAndStartAndGivesUpWhenTheOtherLeaves) {
  room_test::ServerProcess server({});
  ASSERT_NE(server.port(), 0) << server.first_line();
  g_server = server.address();
  open(lobby);
  inject("ok");  // HOST A GAME
  ASSERT_EQ(g_ui.screen, message);
  ASSERT_TRUE(frames_until(this, nullptr, [] { return g_ui.screen == room; }))
      << g_on.message_text << " state " << (g_on.client ? g_on.client->state : -1) << " room "
      << (g_on.client ? g_on.client->room_code : 0) << " " << (g_on.client ? g_on.client->status_text : "");
  ASSERT_TRUE(g_on.client->hosting());

  vornonline::RoomClient other;
  std::vector<std::vector<std::uint8_t>> control;
  other.on_relay = [&](vornonline::RoomClient::Channel channel, std::uint32_t, const std::uint8_t* data,
                       int length) {
    if (channel == vornonline::RoomClient::Channel::Control) control.emplace_back(data, data + length);
  };
  ASSERT_TRUE(other.connect(server.address(), "guest", "b", 0));
  ASSERT_TRUE(frames_until(this, &other, [&] { return other.state == 2; }));
  other.join_room(g_on.client->room_code);
  ASSERT_TRUE(frames_until(this, &other, [] { return g_on.client->members.size() == 2; }));

  // WORLD up: SETTINGS with the new byte at once.
  control.clear();
  change(rows()[0], 1);
  ASSERT_TRUE(frames_until(this, &other, [&] { return !control.empty(); }));
  EXPECT_EQ(control.front(), (std::vector<std::uint8_t>{4, 1}));

  // START: the offer carries the match id and the settings.
  const std::vector<Row> list = rows();
  ASSERT_EQ(list[2].label, "START");
  ASSERT_TRUE(list[2].enabled);
  choose(list[2]);
  ASSERT_EQ(g_ui.screen, starting);
  const std::uint32_t id = g_on.match_id;
  EXPECT_EQ(g_on.peer_id, other.member_id);
  control.clear();
  ASSERT_TRUE(frames_until(this, &other, [&] { return !control.empty() && control.back()[0] == 1; }));
  EXPECT_EQ(control.back(),
            (std::vector<std::uint8_t>{1, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                       static_cast<std::uint8_t>(id >> 16),
                                       static_cast<std::uint8_t>(id >> 24), 1}));
  // The other player leaves: the host stops waiting at once.
  other.leave_room();
  ASSERT_TRUE(frames_until(this, &other, [] { return g_ui.screen == message; }));
  EXPECT_EQ(g_on.message_text, "THE OTHER PLAYER DID NOT ANSWER");
  EXPECT_EQ(g_on.return_screen, room);
  other.disconnect();
}

TEST_F(MenuModel, AFailedClientIsDroppedAndItsStatusShown) {
  g_server = "127.0.0.1:notaport";
  open(lobby);
  inject("ok");  // HOST A GAME: the client cannot even start
  frame();
  EXPECT_EQ(g_on.client, nullptr);
  EXPECT_EQ(g_ui.screen, message);
  EXPECT_FALSE(g_on.message_text.empty());
  EXPECT_EQ(g_on.message_text, upper(g_on.message_text));
  EXPECT_EQ(g_on.return_screen, lobby);
  EXPECT_FALSE(g_on.want_create);
}

TEST_F(MenuModel, MessagesAreUpperCasedAndAnyConfirmationReturns) {
  open(lobby);
  g_ui.cursor = 2;
  show_message("the room closed", room_list);
  EXPECT_EQ(g_on.message_text, "THE ROOM CLOSED");
  EXPECT_EQ(g_ui.cursor, 2);
  inject("left");
  EXPECT_EQ(g_ui.screen, message);
  game.right = 1;
  frame();
  EXPECT_EQ(g_ui.screen, room_list);
  EXPECT_EQ(rows().size(), 2u) << "REFRESH and BACK without a client";
}

}  // namespace
