// The netplay launch record and the `--netplay-` options: the record's
// defaults, one table over the command lines a player or the online layer
// may give, and the all-or-nothing rule of the parse.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_launch.h"
#include "multiplayer/multiplayer_runner.h"

namespace korvane {
namespace {

using Args = std::vector<std::string>;

// Both digests have to be 64 lower-case hex digits for a match to validate: the table below
// refuses 64 capital A's as the build digest and 63 or 65 digits as the auxiliary one.
const std::string kBuild(64, 'a');
// Differs from kBuild on purpose, so that swapping the two digests when the record is made would
// show in the defaults test.
const std::string kAux = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Makes a new record per call, so a change made for one case cannot reach the next; it also serves
// as the untouched reference in comparisons.
std::shared_ptr<GbaNetplayLaunch> fresh() { return make_gba_netplay_launch("vornadvance-eur", kBuild, kAux); }

// Every field of a record as text, so that two records compare as a whole
// and a difference shows which field it is.
std::string describe(const GbaNetplayLaunch& l) {
  // The "nothing changed" checks see only what is written here, so a field added to the record
  // must be added to this text too, or a stray change to it goes unnoticed.
  std::ostringstream o;
  // int{} makes a character-sized field print as a number instead of a raw character. Callbacks
  // cannot be compared by content, so the hooks are reduced to set or unset, while configure and
  // runner print as addresses.
  o << "serial_devices=" << l.serial_devices << " device=" << int{l.device}
    << " view=" << static_cast<std::uint32_t>(l.view) << " policy=" << int{l.view_policy.wide} << ','
    << int{l.view_policy.adaptive} << ',' << l.view_policy.max_width << ','
    << bool(l.view_policy.margins_hook) << bool(l.view_policy.frame_start_hook)
    << bool(l.view_policy.end_hook) << (l.view_policy.layer_predicate != nullptr)
    << " enabled=" << int{l.enabled} << " rollback=" << int{l.rollback} << " scheduler=" << int{l.scheduler}
    << " capability=" << l.capability << " players=" << l.players << " seat=" << l.seat
    << " delay=" << l.delay << " prediction=" << l.prediction << " session=" << l.session
    << " ports=" << l.ports[0] << ',' << l.ports[1] << ',' << l.ports[2] << ',' << l.ports[3]
    << " relay=" << int{l.relay} << " bind=" << l.bind << " peer=" << l.peer << " checkpoint=" << l.checkpoint
    << " resume=" << l.resume << " game_id=" << l.game_id << " build=" << l.build_digest
    << " aux=" << l.aux_digest << " configure=" << reinterpret_cast<const void*>(l.configure)
    << " idle=" << bool(l.idle) << " present_frame=" << bool(l.present_frame)
    << " escape_closes=" << int{l.escape_closes} << " link_lookahead=" << l.link_lookahead
    << " on_end=" << bool(l.on_end) << " runner=" << reinterpret_cast<const void*>(l.runner);
  return o.str();
}

TEST(NetplayLaunch, MadeRecordHasTheDefaultsAndARunnerThatRefusesToPretend) {
  const auto launch = make_gba_netplay_launch("vornadvance-eur", kBuild, kAux);
  const GbaNetplayLaunch& l = *launch;
  // A bit mask of the adapters the game supports, built from kLinkCable and kWirelessAdapter. With
  // this default, choosing the cable parses and choosing wireless is refused.
  EXPECT_EQ(l.serial_devices, 1u);
  EXPECT_EQ(l.device, 0);
  EXPECT_EQ(l.view, GbaNetplayView::native);
  EXPECT_EQ(l.view_policy.wide, 0);
  EXPECT_EQ(l.view_policy.adaptive, 0);
  EXPECT_EQ(l.view_policy.max_width, 576u);
  EXPECT_EQ(l.enabled, 0);
  EXPECT_EQ(l.rollback, 1);
  EXPECT_EQ(l.scheduler, 0);
  // The most consoles the game can link. A match accepts 2 to 4 here, and a player count above it
  // is refused.
  EXPECT_EQ(l.capability, 2u);
  EXPECT_EQ(l.players, 2u);
  EXPECT_EQ(l.seat, 0u);
  // Lies inside the accepted range: 2 to 20 frames pass, 1 and 21 are refused.
  EXPECT_EQ(l.delay, 6u);
  EXPECT_EQ(l.prediction, 6u);
  // Zero stands for "not given": a match with session 0 does not validate, so the player has to
  // supply one.
  EXPECT_EQ(l.session, 0u);
  // Indexed by seat, giving the cable port of that seat. All four entries are filled even though
  // two players use only the first two.
  EXPECT_EQ(l.ports, (std::array<std::uint32_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(l.relay, 0);
  EXPECT_TRUE(l.bind.empty() && l.peer.empty() && l.checkpoint.empty() && l.resume.empty());
  EXPECT_EQ(l.game_id, "vornadvance-eur");
  EXPECT_EQ(l.build_digest, kBuild);
  EXPECT_EQ(l.aux_digest, kAux);
  EXPECT_EQ(l.configure, nullptr);
  EXPECT_FALSE(l.idle || l.present_frame || l.on_end);
  EXPECT_EQ(l.escape_closes, 1);
  EXPECT_EQ(l.link_lookahead, 0u);
  EXPECT_EQ(l.runner, &run);
  // Lists the ports in seat order for the seats in play only, so two players give "0:1" and not
  // "0:1:2:3".
  EXPECT_EQ(gba_netplay_seat_identity(l), "0:1");
}

// Cases are filled by position, so one that needs check but no prepare has to pass nullptr in
// between. A case with an error text needs neither check nor kept, because a failed parse is
// compared with the state before it.
struct ParseCase {
  const char* name;
  Args options;  // after the program path
  // Error text; empty: the parse succeeds.
  std::string error = {};
  // Changes to the record before the parse (the game's own settings).
  std::function<void(GbaNetplayLaunch&)> prepare = nullptr;
  // Checks of the record after a successful parse.
  std::function<void(const GbaNetplayLaunch&)> check = nullptr;
  // The arguments kept, after the program path.
  Args kept = {};
};

// The smallest set that starts a direct match: bind, seat and session are required, and seat 0 may
// leave out the peer because it waits for one.
const Args kDirect = {"--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "0", "--netplay-session", "7"};

// Appends after the base options, so a repeated option is read later and replaces the base value:
// kDirect gives session 7, and a second session option with zeros before a 9 leaves 9.
Args direct(Args more) {
  Args all = kDirect;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Needed by cases with three or four players, since the default capability of 2 would refuse the
// count before the check under test is reached.
void four_consoles(GbaNetplayLaunch& l) { l.capability = 4; }

// Several checks share this one text, among them session 0, delay, digests and a missing peer. The
// message cannot tell which of them fired, so a case expecting it should break one thing only.
const std::string kInvalid = "invalid GBA multiplayer launch";

// Numbers must be plain decimal digits that fit the field: "+1", "0x1", " 0" and an empty text are
// refused, and so is 4294967296, one past the largest 32-bit value. Length alone is no fault, as
// 20 digits with leading zeros still give 9. The last case shows that enabled set beforehand does
// not stand in for the options: bind, seat and session must still be on the command line.
TEST(NetplayLaunch, OptionsParseIntoTheRecordOrFailWithTheirReasonChangingNothing) {
  const std::vector<ParseCase> cases = {
      {"no netplay option",
       {"--rom", "x.gba", "--frames", "3"},
       "",
       nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(describe(l), describe(*fresh())); },
       {"--rom", "x.gba", "--frames", "3"}},
      {"native view alone",
       {"--netplay-view", "native", "--rom", "x.gba"},
       "",
       nullptr,
       [](const GbaNetplayLaunch& l) {
         // Choosing a view is a display setting and does not ask for a match.
         EXPECT_EQ(l.enabled, 0);
         EXPECT_EQ(l.view, GbaNetplayView::native);
       },
       {"--rom", "x.gba"}},
      {"wide view with the default policy",
       {"--netplay-view", "16:9"},
       "this game does not authorize that netplay view"},
      {"unknown view",
       {"--netplay-view", "Native"},
       "netplay view must be native, 16:9, 21:9, 32:9 or adaptive"},
      {"wide view the game authorizes",
       {"--netplay-view", "16:9"},
       "",
       [](GbaNetplayLaunch& l) { l.view_policy.wide = 1; },
       [](const GbaNetplayLaunch& l) {
         // The same option is refused under the default policy; here prepare sets wide to 1 first,
         // so only the game's permission makes the difference.
         EXPECT_EQ(l.view, GbaNetplayView::wide_16_9);
         EXPECT_EQ(l.enabled, 0);
       }},
      {"direct seat 0 waits for its peer", kDirect, "", nullptr,
       [](const GbaNetplayLaunch& l) {
         // No option names this field: it goes from 0 to 1 because direct match options were
         // given.
         EXPECT_EQ(l.enabled, 1);
         EXPECT_EQ(l.rollback, 1);
         EXPECT_EQ(l.seat, 0u);
         EXPECT_EQ(l.session, 7u);
         EXPECT_EQ(l.bind, "127.0.0.1:7000");
         EXPECT_EQ(gba_netplay_transport(l), kGbaNetplayDirect);
       }},
      {"direct seat 1 needs a peer",
       {"--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "1", "--netplay-session", "7"},
       kInvalid},
      {"direct seat 1 with its peer",
       {"--netplay-bind", "127.0.0.1:7001", "--netplay-peer", "127.0.0.1:7000", "--netplay-seat", "1",
        "--netplay-session", "7"},
       "",
       nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(gba_netplay_transport(l), kGbaNetplayDirect); }},
      {"three players on a two-console game", direct({"--netplay-players", "3"}),
       "this game links two consoles"},
      {"three players on a three-console game", direct({"--netplay-players", "4"}),
       "this game links two or three consoles", [](GbaNetplayLaunch& l) { l.capability = 3; }},
      {"five players on a four-console game", direct({"--netplay-players", "5"}),
       "this game links two to four consoles", four_consoles},
      {"one player", direct({"--netplay-players", "1"}), "this game links two consoles"},
      {"capability out of range", kDirect, "game multiplayer capability must be two to four consoles",
       [](GbaNetplayLaunch& l) { l.capability = 5; }},
      {"three players play in lockstep", direct({"--netplay-players", "3"}), "", four_consoles,
       [](const GbaNetplayLaunch& l) {
         // No mode option is given, so the parse picks the mode from the player count and replaces
         // the record's default of 1. An explicit --netplay-rollback keeps it at 1, as a later
         // case shows.
         EXPECT_EQ(l.rollback, 0);
         // With more than two players and no relay, seat 0 is the hub the others connect to, which
         // is why it may not name a peer itself.
         EXPECT_EQ(gba_netplay_transport(l), kGbaNetplayLanHub);
       }},
      {"the last mode option wins", direct({"--netplay-rollback", "--netplay-delay-sync"}), "", nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(l.rollback, 0); }},
      {"a mode option overrides the default", direct({"--netplay-players", "3", "--netplay-rollback"}), "",
       four_consoles, [](const GbaNetplayLaunch& l) { EXPECT_EQ(l.rollback, 1); }},
      {"a hub seat names no peer", direct({"--netplay-players", "3", "--netplay-peer", "127.0.0.1:7001"}),
       kInvalid, four_consoles},
      {"another seat talks to the hub",
       {"--netplay-bind", "127.0.0.1:7002", "--netplay-peer", "127.0.0.1:7000", "--netplay-seat", "2",
        "--netplay-session", "7", "--netplay-players", "3"},
       "",
       four_consoles,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(gba_netplay_transport(l), kGbaNetplayLanToHub); }},
      {"ports swap the seats' machines", direct({"--netplay-ports", "1,0"}), "", nullptr,
       [](const GbaNetplayLaunch& l) {
         // The list is read in seat order: "1,0" puts seat 0 on port 1 and seat 1 on port 0, and
         // the identity text follows as "1:0".
         EXPECT_EQ(l.ports[0], 1u);
         EXPECT_EQ(l.ports[1], 0u);
         EXPECT_EQ(gba_netplay_seat_identity(l), "1:0");
       }},
      {"four seats in reverse", direct({"--netplay-players", "4", "--netplay-ports", "3,2,1,0"}), "",
       four_consoles, [](const GbaNetplayLaunch& l) { EXPECT_EQ(gba_netplay_seat_identity(l), "3:2:1:0"); }},
      {"two seats on one port", direct({"--netplay-ports", "0,0"}),
       "netplay seats must map to distinct cable ports"},
      {"a port past the players", direct({"--netplay-ports", "0,2"}),
       "netplay seats must map to distinct cable ports"},
      {"trailing comma", direct({"--netplay-ports", "0,1,"}), "invalid value for --netplay-ports"},
      {"leading comma", direct({"--netplay-ports", ",0,1"}), "invalid value for --netplay-ports"},
      {"two commas", direct({"--netplay-ports", "0,,1"}), "invalid value for --netplay-ports"},
      {"empty list", direct({"--netplay-ports", ""}), "invalid value for --netplay-ports"},
      {"fifth port", direct({"--netplay-ports", "0,1,2,3,0"}), "invalid value for --netplay-ports"},
      {"port overflow", direct({"--netplay-ports", "0,4294967296"}), "invalid value for --netplay-ports"},
      {"too few ports", direct({"--netplay-players", "3", "--netplay-ports", "0,1"}),
       "--netplay-ports must name one port per player", four_consoles},
      {"seat with a sign", direct({"--netplay-seat", "+1"}), "invalid value for --netplay-seat"},
      {"seat in hexadecimal", direct({"--netplay-seat", "0x1"}), "invalid value for --netplay-seat"},
      {"empty seat", direct({"--netplay-seat", ""}), "invalid value for --netplay-seat"},
      {"seat past 32 bits", direct({"--netplay-seat", "4294967296"}), "invalid value for --netplay-seat"},
      {"seat with a space", direct({"--netplay-seat", " 0"}), "invalid value for --netplay-seat"},
      {"session with leading zeros", direct({"--netplay-session", "00000000000000000009"}), "", nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(l.session, 9u); }},
      {"session 0", direct({"--netplay-session", "0"}), kInvalid},
      {"delay below 2", direct({"--netplay-delay", "1"}), kInvalid},
      {"delay above 20", direct({"--netplay-delay", "21"}), kInvalid},
      {"delay 20", direct({"--netplay-delay", "20"}), "", nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(l.delay, 20u); }},
      {"no session",
       {"--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "0"},
       "direct netplay requires bind, seat and session"},
      {"a peer alone asks for a match",
       {"--netplay-peer", "127.0.0.1:7000"},
       "direct netplay requires bind, seat and session"},
      {"bind too long",
       {"--netplay-bind", std::string(64, 'b'), "--netplay-seat", "0", "--netplay-session", "7"},
       kInvalid},
      {"unknown option", {"--netplay-foo", "x"}, "unknown option --netplay-foo"},
      {"unknown option last", {"--rom", "x.gba", "--netplay-foo"}, "missing value for --netplay-foo"},
      {"the bare prefix", {"--netplay-", "x"}, "unknown option --netplay-"},
      {"value option last", {"--netplay-seat"}, "missing value for --netplay-seat"},
      {"a value is taken whatever it looks like", direct({"--netplay-checkpoint", "--netplay-seat"}), "",
       nullptr, [](const GbaNetplayLaunch& l) { EXPECT_EQ(l.checkpoint, "--netplay-seat"); }},
      {"shorter names are ordinary arguments",
       {"--netplay", "--netplay-view", "native", "--netplay"},
       "",
       nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(l.enabled, 0); },
       {"--netplay", "--netplay"}},
      {"checkpoint and resume only store paths",
       {"--netplay-checkpoint", "a.gbca", "--netplay-resume", "b.gbca"},
       "",
       nullptr,
       [](const GbaNetplayLaunch& l) {
         // Unlike --netplay-peer, which asks for a match even on its own, these two options leave
         // the match off.
         EXPECT_EQ(l.enabled, 0);
         EXPECT_EQ(l.checkpoint, "a.gbca");
         EXPECT_EQ(l.resume, "b.gbca");
       }},
      {"relay without a peer", direct({"--netplay-relay"}), kInvalid},
      {"relay with a peer", direct({"--netplay-relay", "--netplay-peer", "127.0.0.1:9000"}), "", nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(gba_netplay_transport(l), kGbaNetplayRelay); }},
      {"relay for a later seat of four",
       {"--netplay-bind", "127.0.0.1:7003", "--netplay-peer", "127.0.0.1:9000", "--netplay-seat", "3",
        "--netplay-session", "7", "--netplay-players", "4", "--netplay-relay"},
       "",
       four_consoles,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(gba_netplay_transport(l), kGbaNetplayRelay); }},
      {"device cable", direct({"--netplay-device", "cable"}), "", nullptr,
       [](const GbaNetplayLaunch& l) { EXPECT_EQ(l.device, 0); }},
      {"device of another name", {"--netplay-device", "usb"}, "netplay device must be cable or wireless"},
      {"wireless on a cable game",
       {"--netplay-device", "wireless"},
       "game does not support the selected serial device"},
      {"wireless for three consoles", direct({"--netplay-device", "wireless", "--netplay-players", "3"}),
       "wireless adapter sessions are qualified for two consoles only",
       [](GbaNetplayLaunch& l) {
         // Lifts the two limits that would otherwise answer first, the console count and the
         // missing wireless support, so that only the two-console rule for wireless is left to
         // refuse three players.
         l.capability = 4;
         l.serial_devices = GbaNetplayLaunch::kLinkCable | GbaNetplayLaunch::kWirelessAdapter;
       }},
      {"upper-case build digest", kDirect, kInvalid,
       [](GbaNetplayLaunch& l) { l.build_digest = std::string(64, 'A'); }},
      {"63-digit auxiliary digest", kDirect, kInvalid, [](GbaNetplayLaunch& l) { l.aux_digest.pop_back(); }},
      {"65-digit auxiliary digest", kDirect, kInvalid, [](GbaNetplayLaunch& l) { l.aux_digest += 'a'; }},
      {"empty game id", kDirect, kInvalid, [](GbaNetplayLaunch& l) { l.game_id.clear(); }},
      {"prediction out of range", kDirect, kInvalid, [](GbaNetplayLaunch& l) { l.prediction = 17; }},
      {"an enabled record needs its options again",
       {"--rom", "x.gba"},
       "direct netplay requires bind, seat and session",
       [](GbaNetplayLaunch& l) { l.enabled = 1; }},
  };
  // A case that fails does not stop the table, since the checks are non-fatal; the trace adds its
  // name to the message.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto launch = fresh();
    // Runs before the snapshot below, so the game's own settings count as the starting state and
    // not as a change made by the parse.
    if (c.prepare) c.prepare(*launch);
    // The parse skips the first argument as the program path, so the options under test have to
    // start at index 1.
    Args args = {"vornkessa"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string before = describe(*launch);
    // A copy is needed because the parse edits the list in place, taking out the options it
    // consumed.
    const Args args_before = args;
    try {
      parse_gba_netplay_arguments(args, *launch);
      // Getting here means nothing was thrown, which is wrong for a case that names an error.
      EXPECT_TRUE(c.error.empty()) << "parsed, expected: " << c.error;
      // Netplay options leave together with their values and the rest keeps its order: a native
      // view followed by --rom x.gba leaves the program path, --rom and x.gba.
      Args kept = {"vornkessa"};
      kept.insert(kept.end(), c.kept.begin(), c.kept.end());
      EXPECT_EQ(args, kept);
      if (c.check) c.check(*launch);
    } catch (const std::invalid_argument& e) {
      // Also catches a case that should have parsed: its expected text is empty and does not match
      // the reason thrown. Another exception type is not caught here and ends the whole table.
      EXPECT_EQ(e.what(), c.error);
      // With a delay of 21 after the direct options, bind, seat and session are valid and come
      // earlier on the line, yet none of them may remain in the record.
      EXPECT_EQ(describe(*launch), before);
      EXPECT_EQ(args, args_before);
    }
  }
}

TEST(NetplayLaunch, ArgumentZeroIsNeverAnOptionAndAnEmptyListStaysEmpty) {
  auto launch = fresh();
  // Read as an option, this would fail with a missing value; as the program path it has to pass
  // through untouched.
  Args args = {"--netplay-seat"};
  parse_gba_netplay_arguments(args, *launch);
  EXPECT_EQ(args, Args{"--netplay-seat"});
  // Without even a program path there is no index 0 to skip, so the parse must cope with a list of
  // size zero.
  Args none;
  parse_gba_netplay_arguments(none, *launch);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(describe(*launch), describe(*fresh()));
}

TEST(NetplayLaunch, ValidationNamesTheFirstFailingCheck) {
  // A record failing several checks at once reports the earliest.
  auto launch = fresh();
  // Fills the record by hand, without a parse. The default seat 0 needs no peer, so these three
  // fields are enough.
  launch->enabled = 1;
  launch->bind = "127.0.0.1:7000";
  launch->session = 7;
  // Proves the starting point valid, so the errors that follow can only come from the four fields
  // spoiled next.
  EXPECT_NO_THROW(validate_gba_netplay_launch(*launch));
  launch->session = 0;
  // Seats 0 and 1 share port 0, which still counts as a clash once the player count is back to 2.
  launch->ports = {0, 0, 2, 3};
  launch->players = 5;
  launch->view = static_cast<GbaNetplayView>(5);
  // The order of this list is the order of the checks: view, player count, ports, then the
  // remaining fields. Each step after the first repairs the field reported just before it, which
  // uncovers the next failure.
  const std::vector<std::pair<std::function<void(GbaNetplayLaunch&)>, std::string>> steps = {
      {[](GbaNetplayLaunch&) {}, "this game does not authorize that netplay view"},
      {[](GbaNetplayLaunch& l) { l.view = GbaNetplayView::native; }, "this game links two consoles"},
      {[](GbaNetplayLaunch& l) { l.players = 2; }, "netplay seats must map to distinct cable ports"},
      {[](GbaNetplayLaunch& l) {
         // Only session 0 is still wrong after this, and it reports the shared text.
         l.ports = {0, 1, 2, 3};
       },
       kInvalid},
  };
  // The record is deliberately not reset between steps, because the repairs have to add up.
  for (const auto& [change, message] : steps) {
    change(*launch);
    try {
      validate_gba_netplay_launch(*launch);
      // Without this line a validation that throws nothing would let the step pass silently.
      ADD_FAILURE() << "valid, expected " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // The rule the parse applies when no mode option is given: two players use rollback, three use
  // lockstep.
  EXPECT_TRUE(gba_netplay_default_rollback(2));
  EXPECT_FALSE(gba_netplay_default_rollback(3));
}

}  // namespace
}  // namespace korvane
