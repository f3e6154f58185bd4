// The lobby's room-control messages as the menu's handler takes them (who
// may send what, to whom, with which length), and the opening that the
// restart into a match writes for the world and limit of the room.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "game/pc_menu.h"
#include "menu_test_support.h"

namespace {

using namespace vornmenu;
using menu_test::MenuFixture;
using Bytes = std::vector<std::uint8_t>;
using Channel = vornonline::RoomClient::Channel;

constexpr std::uint32_t kHost = 3, kGuest = 5, kThird = 6;

class LobbyControl : public MenuFixture {
 protected:
  void SetUp() override {
    MenuFixture::SetUp();
    // Nothing answers there; the handler is driven directly.
    g_server = "127.0.0.1:9";
    ensure_client();
  }
  // The menu's client sits in room 1234 with the host, the guest and a third
  // member; this player is `me`.
  void in_room(std::uint32_t me) {
    vornonline::RoomClient& c = *g_on.client;
    c.room_code = 1234;
    c.host_id = kHost;
    c.member_id = me;
    c.members = {{kHost, "Hoster", false}, {kGuest, "Guesty", false}, {kThird, "Third", false}};
  }
  void deliver(std::uint32_t sender, const Bytes& data, Channel channel = Channel::Control) {
    ASSERT_TRUE(g_on.client->on_relay) << "ensure_client installs the handler";
    g_on.client->on_relay(channel, sender, data.data(), static_cast<int>(data.size()));
  }
};

Bytes start_message(std::uint32_t id, std::uint8_t settings) {
  return {1,
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 24),
          settings};
}

TEST_F(LobbyControl, SettingsAndStartCountOnlyFromTheHostToAGuest) {
  const struct {
    const char* what;
    std::uint32_t me;
    std::uint32_t sender;
    Bytes data;
    bool applies;
  } cases[] = {
      {"settings from the host", kGuest, kHost, {4, 0x25}, true},
      {"settings from another member", kGuest, kThird, {4, 0x25}, false},
      {"settings received by the host", kHost, kHost, {4, 0x25}, false},
      {"settings without its byte", kGuest, kHost, {4}, false},
      {"start from the host", kGuest, kHost, start_message(0x9ABCDEF1, 0x31), true},
      {"start from another member", kGuest, kThird, start_message(0x9ABCDEF1, 0x31), false},
      {"start received by the host", kHost, kHost, start_message(0x9ABCDEF1, 0x31), false},
      {"start of 5 bytes", kGuest, kHost, {1, 0xF1, 0xDE, 0xBC, 0x9A}, false},
      {"an unknown kind", kGuest, kHost, {9, 1, 2, 3, 4, 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(room);
    in_room(c.me);
    g_on.room_settings = 0x12;
    g_on.match_id = 77;
    g_on.peer_id = 0;
    deliver(c.sender, c.data);
    if (!c.applies) {
      EXPECT_EQ(g_on.room_settings, 0x12u);
      EXPECT_EQ(g_ui.screen, room);
      EXPECT_EQ(g_on.match_id, 77u);
      EXPECT_EQ(g_on.peer_id, 0u);
    } else if (c.data[0] == 4) {
      EXPECT_EQ(g_on.room_settings, 0x25u);
      EXPECT_EQ(g_ui.screen, room);
    } else {
      EXPECT_EQ(g_ui.screen, starting);
      EXPECT_EQ(g_on.match_id, 0x9ABCDEF1u);
      EXPECT_EQ(g_on.peer_id, kHost);
      EXPECT_EQ(g_on.room_settings, 0x31u);
    }
  }
  // The host's START on the netplay channel is not the menu's.
  open(room);
  in_room(kGuest);
  deliver(kHost, start_message(0x9ABCDEF1, 0x31), Channel::Netplay);
  EXPECT_EQ(g_ui.screen, room);
}

TEST_F(LobbyControl, StartAckCountsOnlyForTheHostsCurrentMatch) {
  const std::uint32_t id = 0x12345679;
  const Bytes right = {2, 0x79, 0x56, 0x34, 0x12};
  const struct {
    const char* what;
    std::uint32_t me;
    Bytes data;
    bool acked;
  } cases[] = {
      {"another match id", kHost, {2, 0x7B, 0x56, 0x34, 0x12}, false},
      {"4 bytes", kHost, {2, 0x79, 0x56, 0x34}, false},
      {"received by a guest", kGuest, right, false},
      {"the current match", kHost, right, true},
      {"the current match with a byte more", kHost, {2, 0x79, 0x56, 0x34, 0x12, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(starting);
    in_room(c.me);
    g_on.match_id = id;
    g_on.start_acked = false;
    g_on.peer_id = kThird;
    deliver(kGuest, c.data);
    EXPECT_EQ(g_on.start_acked, c.acked);
    EXPECT_EQ(g_on.peer_id, c.acked ? kGuest : kThird);
    EXPECT_EQ(g_ui.screen, starting);
  }
}

TEST_F(LobbyControl, RoomChatNeedsTextAndNamesTheSenderFromTheRoster) {
  open(room);
  in_room(kHost);
  // Two roster entries with one id: the last one names the sender.
  g_on.client->members.push_back({kGuest, "Renamed", false});
  const std::uint32_t version = g_on.client->chat_version;
  deliver(kGuest, {3});
  EXPECT_EQ(g_on.client->chat_version, version) << "a chat message without text adds no line";
  deliver(kGuest, {3, 'h', 'i', 0, '!'});
  deliver(42, {3, 'g', 'o', 'n', 'e'});
  deliver(kThird, {3, 'n', 'o'}, Channel::Netplay);
  const auto& chat = g_on.client->chat;
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].name, "Renamed");
  EXPECT_EQ(chat[0].text, std::string("hi\0!", 4));
  EXPECT_TRUE(chat[0].room);
  EXPECT_EQ(chat[1].name, "?") << "a sender no longer in the roster";
  EXPECT_EQ(chat[1].text, "gone");
}

TEST_F(LobbyControl, EveryNewClientGetsTheHandler) {
  const vornonline::RoomClient* first = g_on.client.get();
  ensure_client();
  EXPECT_EQ(g_on.client.get(), first) << "a connecting client stays";
  g_on.client->state = 3;
  ensure_client();
  ASSERT_NE(g_on.client, nullptr);
  open(room);
  in_room(kGuest);
  deliver(kHost, {4, 0x14});
  EXPECT_EQ(g_on.room_settings, 0x14u);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(OpeningRows, TheOpeningFollowsTheRoomsWorldAndLimit) {
  const struct {
    std::uint32_t settings;
    std::size_t rows;
    const char* last;
  } cases[] = {
      {0x00, 18, "0 3420 3423 1"}, {0x23, 23, "0 3720 3723 1"},
      {0x66, 30, "0 4140 4143 1"}, {0x70, 18, "0 3420 3423 1"},  // a limit index of 7 counts as 0
      {0x07, 18, "0 3420 3423 1"},                               // and so does a world index of 7
      {0x0A, 21, "0 3600 3603 1"},                               // a world index of 10 counts as 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::vector<std::string> rows = lines_of(opening_text(c.settings));
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.back(), c.last);
  }

  const std::vector<std::string> plain = lines_of(opening_text(0));
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 3),
            (std::vector<std::string>{"0 1500 1503 1", "1 1500 1503 1", "0 1704 1707 8"}));
  EXPECT_EQ(std::vector<std::string>(plain.end() - 3, plain.end()),
            (std::vector<std::string>{"0 2812 2815 1", "1 3116 3119 1", "0 3420 3423 1"}));
  EXPECT_EQ(opening_text(0).back(), '\n');

  // World 3, limit 2: seat 0 presses RIGHT three times 60 ticks apart, then
  // twice more after the next DOWN.
  const std::vector<std::string> chosen = lines_of(opening_text(0x23));
  EXPECT_EQ(std::vector<std::string>(chosen.begin() + 12, chosen.begin() + 19),
            (std::vector<std::string>{"0 2444 2447 128", "0 2598 2601 16", "0 2658 2661 16", "0 2718 2721 16",
                                      "0 2778 2781 128", "0 2932 2935 16", "0 2992 2995 16"}));
}

TEST(OpeningRows, EachPressAddsItsSeatsRowsAndAdvancesTheTick) {
  std::string text;
  int tick = 10;
  const opening_rows press{text, tick};
  press(-1, 1, 200);
  press(1, 128, 0);
  press(2, 8, 6);  // no such seat: no row, the tick still moves
  press(0, 16, 56);
  EXPECT_EQ(text, "0 10 13 1\n1 10 13 1\n1 214 217 128\n0 228 231 16\n");
  EXPECT_EQ(tick, 288);
}

}  // namespace
