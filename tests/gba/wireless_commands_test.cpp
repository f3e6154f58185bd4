// The wireless adapter's commands as a game sends them: refusals by word
// count and role, slot offers, host listings, joins, sends and receives, and
// the trace line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gba/link/gba_wireless.h"
#include "wireless_test_support.h"

namespace {

using Words = std::vector<std::uint32_t>;
using korvane::test::Radio;

TEST(WirelessCommands, RefusalsAnswerErrorOneForTheRoleAndTwoForTheCommand) {
  struct Case {
    const char* name;
    std::uint64_t adapter;  // adapter 1 is adapter 0's child
    std::uint8_t code;
    Words words;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"unknown code 0x18", 0, 0x18, {}, 2},
      {"code above 0x3D", 0, 0x40, {}, 2},
      {"code below 0x10", 0, 0x0F, {}, 2},
      {"0x16 with five words", 0, 0x16, {1, 2, 3, 4, 5}, 2},
      {"0x19 from a child", 1, 0x19, {}, 1},
      {"0x1F from a child", 1, 0x1F, {0x6000}, 1},
      {"0x1D while not scanning", 0, 0x1D, {}, 1},
      {"0x24 without words", 0, 0x24, {}, 1},
      {"0x25 without words", 0, 0x25, {}, 1},
      {"0x27 with one word", 0, 0x27, {7}, 2},
      {"a host send of 88 bytes", 0, 0x24, {0x58}, 2},
      {"a host send with too few words", 0, 0x24, {0x05, 0x11223344}, 2},
      {"a child send of 17 bytes", 1, 0x24, {17u << 8}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Radio radio(2);
    radio.host_with(1);
    const Radio::Reply r = radio.command(c.adapter, c.code, c.words);
    EXPECT_EQ(r.code, 0xEE);
    EXPECT_EQ(r.words, Words{c.error});
    EXPECT_FALSE(radio.port(c.adapter).waiting) << "an error reply starts no wait";
    EXPECT_EQ(radio.port(1).parent, 0) << "nothing else changed";
  }
}

TEST(WirelessCommands, ConfigurationOffersSlotsAndAFullHostTurnsAJoinerAway) {
  Radio radio(3);
  for (std::uint64_t i = 0; i < 3; ++i) radio.login(i);
  radio.command(0, 0x17, {0x00020000});
  EXPECT_EQ(radio.port(0).max_children, 2);
  radio.command(0, 0x17, {0x00030000});
  EXPECT_EQ(radio.port(0).max_children, 1);

  radio.command(0, 0x19);
  radio.command(1, 0x1C);
  radio.command(1, 0x1F, {0x6000});
  EXPECT_EQ(radio.command(1, 0x20).words, Words{0x00006001});
  EXPECT_EQ(radio.command(0, 0x14).words, (Words{0xFF, 0x00006001}));

  const auto host_before = radio.port(0).children;
  radio.command(2, 0x1C);
  radio.command(2, 0x1F, {0x6000});
  EXPECT_EQ(radio.port(0).children, host_before);
  EXPECT_EQ(radio.port(2).parent, -1);
  EXPECT_TRUE(radio.port(2).scanning);
  EXPECT_EQ(radio.command(2, 0x20).words, Words{0x01000000});
  EXPECT_EQ(radio.command(1, 0x13).words, Words{0x05016001});
  EXPECT_EQ(radio.command(0, 0x11).words, Words{0x000000FF});
}

TEST(WirelessCommands, AListingHoldsAtMostFourHostsAndKeepsOneThatStoppedAcceptingForAWhile) {
  Radio radio(6);
  for (std::uint64_t i = 0; i < 6; ++i) radio.login(i);
  for (std::uint64_t h = 1; h < 6; ++h) {
    radio.command(h, 0x19);
    radio.command(h, 0x16, {static_cast<std::uint32_t>(h), 0, 0, 0, 0, 0});
  }
  radio.command(0, 0x1C);
  const Radio::Reply all = radio.command(0, 0x1D);
  ASSERT_EQ(all.words.size(), 28u);
  EXPECT_EQ(all.words[0], 0x00006001u);
  EXPECT_EQ(all.words[1], 1u);
  EXPECT_EQ(all.words[21], 0x00006004u);

  // Host 1 stops accepting: slot 0xFF, listed until 0x3000000 cycles after
  // it began advertising.
  EXPECT_EQ(radio.command(1, 0x1B).words, Words{});
  const std::uint64_t began = radio.port(1).advertise_start;
  EXPECT_EQ(radio.command(0, 0x1D).words[0], 0x00FF6001u);
  radio.run(began + 0x3000000 - radio.port(0).cycle - 4096);
  EXPECT_EQ(radio.command(0, 0x1D).words[0], 0x00FF6001u) << "still within its time";
  radio.run(8192);
  EXPECT_EQ(radio.command(0, 0x1E).words[0], 0x00006002u) << "gone";
  EXPECT_FALSE(radio.port(0).scanning);
}

TEST(WirelessCommands, AHostReceivesEachChildsBytesOnceBehindItsCountHeader) {
  Radio radio(3);
  radio.host_with(2);
  ASSERT_EQ(radio.port(2).slot, 1);
  radio.command(1, 0x24, {3u << 8, 0x00CCBBAA});
  radio.command(2, 0x25, {2u << 13, 0x0000EEDD});
  radio.command(0, 0x24, {0x00000001, 0x00000077});
  radio.run(4096);
  EXPECT_EQ(radio.command(0, 0x26).words, (Words{0x4300, 0xDDCCBBAA, 0x0000EE}));
  EXPECT_EQ(radio.command(0, 0x26).words, Words{});
  EXPECT_EQ(radio.command(1, 0x26).words, (Words{1, 0x77}));
  EXPECT_EQ(radio.command(2, 0x26).words, (Words{1, 0x77}));
}

TEST(WirelessCommands, AHostWithChildrenCannotJoinAnotherAndTheDomainStillLoadsItsOwnState) {
  Radio radio(3);
  radio.host_with(1);
  radio.command(2, 0x19);
  const Radio::Reply r = radio.command(0, 0x1F, {0x6002});
  EXPECT_EQ(r.code, 0xEE);
  EXPECT_EQ(r.words, Words{1});
  EXPECT_TRUE(radio.port(0).hosting);
  EXPECT_EQ(radio.port(2).children[0], -1);

  const std::vector<std::uint8_t> blob = radio.domain->save_state();
  std::string error;
  EXPECT_TRUE(radio.domain->load_state(blob, &error)) << error;
  EXPECT_EQ(radio.domain->save_state(), blob);
}

TEST(WirelessCommands, TheTraceWritesOneLinePerCommandWhileItsSwitchIsSet) {
  Radio radio(1);
  radio.login(0);
  ::setenv("GBA_RFU_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  radio.command(0, 0x12);
  radio.command(0, 0x18);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ::unsetenv("GBA_RFU_TRACE");
  EXPECT_NE(lines.find("rfu adapter=0 cycle="), std::string::npos);
  EXPECT_NE(lines.find(" cmd=12 words=0 reply=1 error=0 parent=-1 slot=255\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" cmd=18 words=0 reply=0 error=2 parent=-1 slot=255\n"), std::string::npos) << lines;

  ::testing::internal::CaptureStderr();
  radio.command(0, 0x12);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
