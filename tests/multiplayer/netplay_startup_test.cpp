// The starting-state agreement: two PCs of our link-cable cartridge agreeing
// over peer sessions on loopback (pumped in turn on this thread, also through
// the link simulator), the owner-record and assembly readers against
// hand-made byte strings with one defect each, the constructor's checks, the
// protocol faults a peer can cause, the timer, and the seat names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_netplay.h"
#include "multiplayer/multiplayer_startup.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_session_internal.h"
#include "qlnk/qlnk_transport.h"
#include "session_fixture.h"

namespace korvane::test {
namespace {

using Bytes = std::vector<uint8_t>;
using startup_detail::apply_owner;
using startup_detail::owner_record;

constexpr uint32_t kMagic = 0x4B4F5256;
const std::string kRun = "vorn-run-107";

struct PeerDeleter {
  void operator()(QLnkSession* s) const { qlnk_session_destroy(s); }
};
using PeerPtr = std::unique_ptr<QLnkSession, PeerDeleter>;

// A peer session over the adapter's lockstep callbacks, or over callbacks
// that do nothing where the test only moves states.
PeerPtr peer(uint8_t slots, uint8_t local, GbaNetplayHost* adapter = nullptr) {
  QLnkSessionConfig c{};
  c.slot_count = slots;
  c.local_slot = local;
  c.input_delay = 2;
  c.bundle_redundancy = 3;
  c.match_number = 1070;
  c.magic = kMagic;
  QLnkSessionHost h{};
  h.sample = [](uint32_t, QLnkInputSample* out, void*) { out->length = 2; };
  h.deliver = [](uint32_t, const QLnkInputSample*, uint32_t, void*) {};
  if (adapter != nullptr) h = adapter->delay_callbacks();
  return PeerPtr(qlnk_session_create(&c, &h));
}

std::string port_of(QLnkSession* s) {
  return "127.0.0.1:" + std::to_string(qlnk_transport_local_port(&s->transport));
}

// Peers connected to seat 0's session, which listens (as the hub that
// relays between the others when there are more than two).
void connect(const std::vector<QLnkSession*>& peers) {
  if (peers.size() > 2)
    ASSERT_EQ(qlnk_session_start_lan_hub(peers[0], "127.0.0.1:0"), 0);
  else
    ASSERT_EQ(qlnk_session_start_lan(peers[0], "127.0.0.1:0", ""), 0);
  for (size_t i = 1; i < peers.size(); ++i)
    ASSERT_EQ(qlnk_session_start_lan(peers[i], "127.0.0.1:0", port_of(peers[0]).c_str()), 0);
}

// Pumps every session in turn until `done` holds; false after `ms` or a
// bounded number of rounds.
bool pump_until(const std::vector<QLnkSession*>& sessions, const std::function<bool()>& done,
                int ms = 20000) {
  const int64_t deadline = qlnk_os_monotonic_ms() + ms;
  for (int round = 0; round < 400000; ++round) {
    for (QLnkSession* s : sessions) qlnk_session_pump(s);
    if (done()) return true;
    if (qlnk_os_monotonic_ms() > deadline) return false;
    qlnk_session_wait_recv(sessions.front(), 1);
  }
  return false;
}

uint64_t now() { return static_cast<uint64_t>(qlnk_os_monotonic_ms()); }

// 32 KiB of bytes from a seed, different for every seed.
Bytes image(uint32_t seed) {
  Bytes b(32768);
  uint32_t x = seed * 0x9E3779B9u + 1;
  for (uint8_t& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

std::unique_ptr<GbaMultiplayerSession> pc(uint32_t machines = 2) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= machines; ++i) ids.push_back(i);
  return link_session(link_config(ids, ids, ids));
}

// --- The owner record, byte for byte ---------------------------------------

void put(Bytes& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_text(Bytes& b, const std::string& t) {
  put(b, t.size(), 4);
  b.insert(b.end(), t.begin(), t.end());
}

struct Owner {
  std::string magic = "GBSV";
  uint8_t version = 2;
  uint8_t pad = 0;
  std::string run = kRun;
  uint32_t id = 2;
  std::string program = "linkcable";
  std::string cartridge;
  uint8_t kind = 2;
  uint64_t clock = 1700000000;
  Bytes save;
  int64_t save_length = -1;  // -1: the image's own length
  Bytes trailing;

  Bytes bytes() const {
    Bytes b(magic.begin(), magic.end());
    b.push_back(version);
    b.insert(b.end(), {pad, 0, 0});
    put_text(b, run);
    put(b, id, 4);
    put_text(b, program);
    put_text(b, cartridge);
    b.push_back(kind);
    put(b, clock, 8);
    put(b, save_length < 0 ? save.size() : static_cast<uint64_t>(save_length), 4);
    b.insert(b.end(), save.begin(), save.end());
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
  }
};

Owner owner_of_machine_2(const Bytes& save) {
  Owner o;
  o.cartridge = link_cartridge().sha1;
  o.save = save;
  return o;
}

TEST(NetplayStartup, OwnerRecordIsWrittenAsTabled) {
  auto s = pc();
  GbaInstance& m = s->machine(2);
  const Bytes img = image(2);
  ASSERT_TRUE(m.bus().save.load_sram_bytes(img.data(), img.size()));
  EXPECT_EQ(owner_record(m, kRun, 1700000000), owner_of_machine_2(img).bytes());
  // No save memory: kind 0 and an empty image.
  auto bare = std::make_unique<GbaMultiplayerSession>(link_config({1, 2}, {1, 2}, {1, 2}));
  Owner none = owner_of_machine_2({});
  none.kind = 0;
  EXPECT_EQ(owner_record(bare->machine(2), kRun, 1700000000), none.bytes());
}

struct OwnerCase {
  const char* name;
  std::function<Bytes(Owner)> make;
  const char* failure;  // null: accepted
};

TEST(NetplayStartup, ApplyOwnerChecksInOrderAndChangesNothingWhenRefused) {
  const Bytes img = image(7);
  const OwnerCase cases[] = {
      {"sound record", [](Owner o) { return o.bytes(); }, nullptr},
      {"latest clock",
       [](Owner o) {
         o.clock = 4102444799;
         return o.bytes();
       },
       nullptr},
      {"three bytes",
       [](Owner) {
         return Bytes{'G', 'B', 'S'};
       },
       "truncated simulation state"},
      {"another magic",
       [](Owner o) {
         o.magic = "GBSA";
         return o.bytes();
       },
       "simulation state identity mismatch"},
      {"magic only", [](Owner) { return Bytes{'G', 'B', 'S', 'V', 2, 0, 0}; }, "truncated simulation state"},
      {"version 1",
       [](Owner o) {
         o.version = 1;
         return o.bytes();
       },
       "simulation state identity mismatch"},
      {"padding not zero",
       [](Owner o) {
         o.pad = 1;
         return o.bytes();
       },
       "simulation state identity mismatch"},
      {"other run",
       [](Owner o) {
         o.run = "vorn-run-108";
         return o.bytes();
       },
       "program identity mismatch"},
      {"run text too long",
       [](Owner o) {
         o.run = std::string(1025, 'r');
         return o.bytes();
       },
       "state vector exceeds bound"},
      {"other machine",
       [](Owner o) {
         o.id = 1;
         return o.bytes();
       },
       "simulation state identity mismatch"},
      {"other program",
       [](Owner o) {
         o.program = "linkcable2";
         return o.bytes();
       },
       "program identity mismatch"},
      {"other cartridge",
       [](Owner o) {
         o.cartridge[0] ^= 1;
         return o.bytes();
       },
       "program identity mismatch"},
      {"no kind",
       [](Owner o) {
         Bytes b = o.bytes();
         b.resize(b.size() - o.save.size() - 4 - 8 - 1);
         return b;
       },
       "truncated simulation state"},
      {"clock cut short",
       [](Owner o) {
         Bytes b = o.bytes();
         b.resize(b.size() - o.save.size() - 4 - 3);
         return b;
       },
       "truncated simulation state"},
      {"save length cut short",
       [](Owner o) {
         Bytes b = o.bytes();
         b.resize(b.size() - o.save.size() - 2);
         return b;
       },
       "truncated simulation state"},
      {"save length above 128 KiB",
       [](Owner o) {
         o.save_length = 0x20001;
         return o.bytes();
       },
       "state vector exceeds bound"},
      {"save image cut short",
       [](Owner o) {
         Bytes b = o.bytes();
         b.pop_back();
         return b;
       },
       "truncated state vector"},
      {"a byte after the image",
       [](Owner o) {
         o.trailing = {0};
         return o.bytes();
       },
       "peer save/RTC configuration mismatch"},
      {"wrong kind",
       [](Owner o) {
         o.kind = 1;
         return o.bytes();
       },
       "peer save/RTC configuration mismatch"},
      {"wrong save length",
       [](Owner o) {
         o.save.resize(16384);
         return o.bytes();
       },
       "peer save/RTC configuration mismatch"},
      {"clock past 2099",
       [](Owner o) {
         o.clock = 4102444800;
         return o.bytes();
       },
       "peer save/RTC configuration mismatch"},
  };
  auto s = pc();
  GbaInstance& m = s->machine(2);
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    m.bus().save.configure_sram(32768);
    m.bus().rtc.set_emulated_clock(0, 0);
    const Bytes before = s->save_state();
    const Bytes record = c.make(owner_of_machine_2(img));
    if (c.failure == nullptr) {
      m.bus().save.dirty = true;
      apply_owner(m, kRun, record);
      EXPECT_EQ(m.bus().save.sram_bytes(), img);
      EXPECT_FALSE(m.bus().save.dirty);
      // The record's clock is the machine's clock now: its state changed
      // beyond the save image.
      EXPECT_NE(s->save_state(), before);
    } else {
      EXPECT_EQ(thrown_message<std::invalid_argument>([&] { apply_owner(m, kRun, record); }), c.failure);
      EXPECT_EQ(s->save_state(), before);
    }
  }

  // A machine without save memory takes only kind 0 with an empty image.
  auto bare = std::make_unique<GbaMultiplayerSession>(link_config({1, 2}, {1, 2}, {1, 2}));
  Owner none = owner_of_machine_2({});
  none.kind = 0;
  apply_owner(bare->machine(2), kRun, none.bytes());
  Owner some = owner_of_machine_2(Bytes(16, 1));
  some.kind = 0;
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { apply_owner(bare->machine(2), kRun, some.bytes()); }),
            "peer save/RTC configuration mismatch");
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { apply_owner(bare->machine(2), kRun, owner_of_machine_2(img).bytes()); }),
            "peer save/RTC configuration mismatch");
}

// --- The assembly ----------------------------------------------------------

struct Assembly {
  std::string magic = "GBSA";
  uint8_t version = 2;
  std::string run = kRun;
  int64_t count = -1;  // -1: the records'
  std::vector<Bytes> records;
  std::vector<int64_t> lengths;  // -1 or missing: the record's own
  Bytes trailing;

  Bytes bytes() const {
    Bytes b(magic.begin(), magic.end());
    b.push_back(version);
    b.insert(b.end(), {0, 0, 0});
    put_text(b, run);
    put(b, count < 0 ? records.size() : static_cast<uint64_t>(count), 4);
    for (size_t i = 0; i < records.size(); ++i) {
      const int64_t n =
          i < lengths.size() && lengths[i] >= 0 ? lengths[i] : static_cast<int64_t>(records[i].size());
      put(b, static_cast<uint64_t>(n), 4);
      b.insert(b.end(), records[i].begin(), records[i].end());
    }
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
  }
};

struct AssemblyCase {
  const char* name;
  std::function<Bytes(Assembly)> make;
  const char* failure;  // null: accepted
};

TEST(NetplayStartup, ApplyAssemblyChecksEveryRecordBeforeLoadingAny) {
  auto s = pc();
  PeerPtr p = peer(2, 1);
  ASSERT_TRUE(s->machine(2).bus().save.load_sram_bytes(image(2).data(), 32768));
  GbaNetplayStartup startup(*s, p.get(), 1, kRun, 1700000222);
  const Bytes own = startup.owner_records()[1];
  Owner seat0 = owner_of_machine_2(image(1));
  seat0.id = 1;
  seat0.clock = 1700000111;
  const Bytes host_record = seat0.bytes();

  const AssemblyCase cases[] = {
      {"three bytes",
       [](Assembly) {
         return Bytes{'G', 'B', 'S'};
       },
       "truncated simulation state"},
      {"another magic",
       [](Assembly a) {
         a.magic = "GBSV";
         return a.bytes();
       },
       "simulation state identity mismatch"},
      {"magic only",
       [](Assembly) {
         return Bytes{'G', 'B', 'S', 'A', 2};
       },
       "truncated simulation state"},
      {"version 3",
       [](Assembly a) {
         a.version = 3;
         return a.bytes();
       },
       "simulation state identity mismatch"},
      {"other run",
       [](Assembly a) {
         a.run = "x";
         return a.bytes();
       },
       "program identity mismatch"},
      {"no count",
       [](Assembly a) {
         Bytes b = a.bytes();
         b.resize(8 + 4 + kRun.size() + 2);
         return b;
       },
       "truncated simulation state"},
      {"three seats",
       [](Assembly a) {
         a.count = 3;
         return a.bytes();
       },
       "simulation state identity mismatch"},
      {"record length above bound",
       [](Assembly a) {
         a.lengths = {0x20801};
         return a.bytes();
       },
       "state vector exceeds bound"},
      {"record cut short",
       [](Assembly a) {
         Bytes b = a.bytes();
         b.pop_back();
         return b;
       },
       "truncated state vector"},
      {"missing record length",
       [](Assembly a) {
         a.records.pop_back();
         a.count = 2;
         return a.bytes();
       },
       "truncated simulation state"},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Assembly a;
    a.records = {host_record, own};
    const Bytes before = s->save_state();
    const Bytes b = c.make(a);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { startup.apply_assembly(b); }), c.failure);
    EXPECT_EQ(s->save_state(), before);
  }

  struct RuntimeCase {
    const char* name;
    std::function<Bytes(Assembly)> make;
    const char* failure;
  };
  const RuntimeCase runtime_cases[] = {
      {"a byte after the last record",
       [](Assembly a) {
         a.trailing = {0};
         return a.bytes();
       },
       "trailing startup assembly data"},
      {"own record changed in one byte",
       [](Assembly a) {
         a.records[1][a.records[1].size() - 100] ^= 0x01;
         return a.bytes();
       },
       "host did not assemble this player's exact save and clock"},
  };
  for (const RuntimeCase& c : runtime_cases) {
    SCOPED_TRACE(c.name);
    Assembly a;
    a.records = {host_record, own};
    const Bytes before = s->save_state();
    const Bytes b = c.make(a);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { startup.apply_assembly(b); }), c.failure);
    EXPECT_EQ(s->save_state(), before);
  }

  // Seat 1's record no longer fits its machine, whose save memory is now
  // 64 KiB: seat 0's record, though sound and checked first, stays unloaded.
  {
    Assembly a;
    a.records = {host_record, own};
    s->machine(2).bus().save.configure_sram(65536);
    const Bytes before = s->save_state();
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { startup.apply_assembly(a.bytes()); }),
              "peer save/RTC configuration mismatch");
    EXPECT_EQ(s->save_state(), before);
    EXPECT_NE(s->machine(1).bus().save.sram_bytes(), image(1));
    s->machine(2).bus().save.configure_sram(32768);
  }

  Assembly a;
  a.records = {host_record, own};
  startup.apply_assembly(a.bytes());
  EXPECT_EQ(s->machine(1).bus().save.sram_bytes(), image(1));
  EXPECT_EQ(s->machine(2).bus().save.sram_bytes(), image(2));
}

// --- Construction ------------------------------------------------------------

TEST(NetplayStartup, ConstructorRefusesWhatTheAgreementCannotStartFrom) {
  auto s = pc();
  PeerPtr p1 = peer(2, 1);
  const auto make = [&](GbaMultiplayerSession& session, QLnkSession* p, unsigned seat, std::string id,
                        int64_t seed) {
    return [&session, p, seat, id, seed] { GbaNetplayStartup(session, p, seat, id, seed); };
  };
  const char* boundary = "invalid multiplayer startup boundary";
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, p1.get(), 2, kRun, 0)), boundary);
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, nullptr, 1, kRun, 0)), boundary);
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, p1.get(), 0, kRun, 0)),
            boundary);  // peer is seat 1
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, p1.get(), 1, "", 0)), boundary);
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, p1.get(), 1, std::string(1025, 'x'), 0)),
            boundary);
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, p1.get(), 1, kRun, 4102444800)),
            "RTC seed outside 1970..2099");
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, p1.get(), 1, kRun, -1)),
            "RTC seed outside 1970..2099");
  // The boundary comes first.
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, nullptr, 1, kRun, -1)), boundary);

  GbaNetplayStartup latest(*s, p1.get(), 1, std::string(1024, 'x'), 4102444799);
  EXPECT_EQ(latest.state(), GbaNetplayStartup::kSendOwnRecord);
  PeerPtr p0 = peer(2, 0);
  GbaNetplayStartup host(*s, p0.get(), 0, kRun, 0);
  EXPECT_EQ(host.state(), GbaNetplayStartup::kCollectRecords);
  EXPECT_TRUE(host.owner_records()[1].empty());

  // A session that has run is no starting state.
  {
    GbaNetplayHost adapter(*s);
    QLnkRbFrame rows[2] = {};
    rows[0].present = rows[1].present = 1;
    adapter.publish(0, rows, 2, false);
    ASSERT_TRUE(adapter.run_published_tick());
  }
  EXPECT_EQ(thrown_message<std::invalid_argument>(make(*s, p1.get(), 1, kRun, 0)), boundary);
}

TEST(NetplayStartup, SeatNames) {
  EXPECT_EQ(gba_netplay_seat_names(5), "player 1, player 3");
  EXPECT_EQ(gba_netplay_seat_names(0b1010), "player 2, player 4");
  EXPECT_EQ(gba_netplay_seat_names(0), "no player");
  EXPECT_EQ(gba_netplay_seat_names(1u << 31), "player 32");
}

// --- The timer ---------------------------------------------------------------

TEST(NetplayStartup, TimerCountsFromTheFirstPollInSixtyFourBits) {
  auto s = pc();
  {
    PeerPtr p = peer(2, 0);
    GbaNetplayStartup st(*s, p.get(), 0, kRun, 0);
    EXPECT_EQ(st.poll(1000), 0);
    EXPECT_EQ(st.poll(999), 2);
    EXPECT_EQ(st.error(), "multiplayer startup timed out");
    EXPECT_EQ(st.poll(1000), 2);
  }
  {
    PeerPtr p = peer(2, 0);
    GbaNetplayStartup st(*s, p.get(), 0, kRun, 0);
    const uint64_t first = (uint64_t{1} << 32) - 1000;
    EXPECT_EQ(st.poll(first), 0);
    EXPECT_EQ(st.poll(first + 1500), 0);
    EXPECT_EQ(st.poll(first + 59999), 0);
    EXPECT_EQ(st.poll(first + 60000), 2);
    EXPECT_EQ(st.error(), "multiplayer startup timed out");
  }
  {
    // finish ends it without any exchange.
    PeerPtr p = peer(2, 0);
    GbaNetplayStartup st(*s, p.get(), 0, kRun, 0);
    st.finish();
    EXPECT_EQ(st.poll(0), 1);
  }
}

// --- Two PCs agreeing --------------------------------------------------------

// One PC as the match sets it up: the session, the host adapter whose
// lockstep callbacks the peer session calls, the peer session and the
// agreement.
struct Pc {
  std::unique_ptr<GbaMultiplayerSession> session;
  std::unique_ptr<GbaNetplayHost> adapter;
  PeerPtr link;
  std::unique_ptr<GbaNetplayStartup> startup;
};

// Two PCs of two seats; each loads its own player's image into its own
// seat's machine before the agreement.
struct TwoPcs {
  Pc pcs[2];
  int results[2] = {0, 0};

  void open() {
    for (uint8_t seat = 0; seat < 2; ++seat) {
      pcs[seat].session = pc();
      pcs[seat].adapter = std::make_unique<GbaNetplayHost>(*pcs[seat].session);
      pcs[seat].adapter->set_input_source(
          [seat](uint32_t tick) { return static_cast<uint16_t>((tick * (seat + 5) + seat) & 0x3FF); });
      pcs[seat].link = peer(2, seat, pcs[seat].adapter.get());
      ASSERT_NE(pcs[seat].link, nullptr);
    }
    connect({pcs[0].link.get(), pcs[1].link.get()});
    for (uint8_t seat = 0; seat < 2; ++seat) {
      GbaInstance& own = pcs[seat].session->input_machine(seat);
      ASSERT_TRUE(own.bus().save.load_sram_bytes(image(seat + 1).data(), 32768));
      pcs[seat].startup = std::make_unique<GbaNetplayStartup>(*pcs[seat].session, pcs[seat].link.get(), seat,
                                                              kRun, 1700000000 + seat);
    }
  }

  // Polls both until both have ended; `between` runs after every round.
  bool run(const std::function<void()>& between = nullptr) {
    return pump_until(
        {pcs[0].link.get(), pcs[1].link.get()},
        [&] {
          for (int i = 0; i < 2; ++i)
            if (results[i] == 0) results[i] = pcs[i].startup->poll(now());
          if (between) between();
          return results[0] != 0 && results[1] != 0;
        },
        30000);
  }
};

void agree(const char* label) {
  SCOPED_TRACE(label);
  TwoPcs two;
  ASSERT_NO_FATAL_FAILURE(two.open());
  Pc(&pcs)[2] = two.pcs;
  EXPECT_NE(pcs[0].session->state_hash(), pcs[1].session->state_hash());
  ASSERT_TRUE(two.run()) << "states " << pcs[0].startup->state() << " " << pcs[1].startup->state();
  ASSERT_EQ(two.results[0], 1) << pcs[0].startup->error();
  ASSERT_EQ(two.results[1], 1) << pcs[1].startup->error();
  EXPECT_EQ(pcs[0].session->state_hash(), pcs[1].session->state_hash());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "PC of seat 0" : "PC of seat 1");
    EXPECT_EQ(pcs[i].session->machine(1).bus().save.sram_bytes(), image(1));
    EXPECT_EQ(pcs[i].session->machine(2).bus().save.sram_bytes(), image(2));
    EXPECT_EQ(pcs[i].session->machine(1).bus().rtc.base_seconds, 1700000000);
    EXPECT_EQ(pcs[i].session->machine(2).bus().rtc.base_seconds, 1700000001);
    EXPECT_EQ(pcs[i].startup->poll(now()), 1);
  }
  EXPECT_EQ(pcs[0].startup->owner_records()[1], pcs[1].startup->owner_records()[1]);

  // The match starts from there: lockstep ticks over the same peer
  // sessions keep both PCs in step.
  for (Pc& p : pcs) p.adapter->begin_match();
  // A peer that has run its ticks keeps admitting: the confirmation of its
  // last row may have been lost, and only its next rows carry it again.
  constexpr uint32_t kTicks = 8;
  std::vector<uint32_t> digests[2];
  ASSERT_TRUE(pump_until({pcs[0].link.get(), pcs[1].link.get()},
                         [&] {
                           for (int i = 0; i < 2; ++i)
                             if (pcs[i].adapter->tick() < 4 * kTicks &&
                                 pcs[i].adapter->try_delay_frame(pcs[i].link.get()))
                               digests[i].push_back(pcs[i].session->state_hash());
                           return pcs[0].adapter->tick() >= kTicks && pcs[1].adapter->tick() >= kTicks;
                         }))
      << pcs[0].adapter->failure() << " / " << pcs[1].adapter->failure();
  digests[0].resize(kTicks);
  digests[1].resize(kTicks);
  EXPECT_EQ(digests[0], digests[1]);
}

TEST(NetplayStartup, TwoPeersAgreeOnEverySeatsSaveAndClock) { agree("clean link"); }

TEST(NetplayStartup, TwoPeersAgreeThroughALossyLink) {
  setenv("QLNK_SIM_LOSS_PCT", "20", 1);
  setenv("QLNK_SIM_LATENCY_MS", "30", 1);
  setenv("QLNK_SIM_JITTER_MS", "20", 1);
  agree("20% loss, 30 +/- 20 ms");
  unsetenv("QLNK_SIM_LOSS_PCT");
  unsetenv("QLNK_SIM_LATENCY_MS");
  unsetenv("QLNK_SIM_JITTER_MS");
}

TEST(NetplayStartup, APeerWhoseStateDriftedAnswersTheProbeNegatively) {
  TwoPcs two;
  ASSERT_NO_FATAL_FAILURE(two.open());
  bool drifted = false;
  ASSERT_TRUE(two.run([&] {
    // Once seat 1 has applied the assembly, one byte of its work RAM goes
    // astray before the host's probe arrives.
    if (!drifted && two.pcs[1].startup->state() == GbaNetplayStartup::kAnswerBootProbe) {
      two.pcs[1].session->machine(1).bus().ewram[0x100] ^= 0x01;
      drifted = true;
    }
  }));
  ASSERT_TRUE(drifted);
  EXPECT_EQ(two.results[1], 2);
  EXPECT_EQ(two.pcs[1].startup->error(), "boot state digest mismatch");
  EXPECT_EQ(two.results[0], 2);
  EXPECT_EQ(two.pcs[0].startup->error(), "player 2 rejected the assembled multiplayer state");
}

// --- What a peer can do wrong ------------------------------------------------

TEST(NetplayStartup, SecondUploadFromASeatIsRefused) {
  auto s = pc(3);
  PeerPtr host_link = peer(3, 0), seat1 = peer(3, 1), seat2 = peer(3, 2);
  connect({host_link.get(), seat1.get(), seat2.get()});
  GbaNetplayStartup host(*s, host_link.get(), 0, kRun, 0);
  auto other = pc(3);
  const Bytes record = owner_record(other->machine(2), kRun, 1700000000);
  ASSERT_TRUE(pump_until({seat1.get(), seat2.get()}, [&] {
    return host.poll(now()) != 0 ||
           (qlnk_session_is_running(seat1.get()) && qlnk_session_is_running(seat2.get()));
  }));
  ASSERT_EQ(qlnk_session_state_begin(seat1.get(), 5, 1, record.data(), record.size()), 0);
  ASSERT_TRUE(pump_until({seat1.get(), seat2.get()}, [&] {
    host.poll(now());
    return !host.owner_records()[1].empty();
  }));
  EXPECT_EQ(host.state(), GbaNetplayStartup::kCollectRecords);  // seat 2 still missing
  EXPECT_EQ(s->machine(2).bus().save.sram_bytes(), other->machine(2).bus().save.sram_bytes());
  // Seat 1 sends its record again once the first upload is through.
  ASSERT_TRUE(pump_until({seat1.get(), seat2.get()}, [&] {
    host.poll(now());
    int slot = -1;
    return qlnk_session_state_take_ready_from(seat1.get(), &slot, nullptr, nullptr, nullptr, nullptr) == 1 &&
           slot == 1;
  }));
  qlnk_session_state_finish_from(seat1.get(), 1, 0);
  ASSERT_EQ(qlnk_session_state_begin(seat1.get(), 5, 1, record.data(), record.size()), 0);
  ASSERT_TRUE(pump_until({seat1.get(), seat2.get()}, [&] { return host.poll(now()) == 2; }));
  EXPECT_EQ(host.error(), "unexpected player save transfer");
}

TEST(NetplayStartup, GoodbyeFromASeatEndsTheAgreement) {
  auto s = pc();
  PeerPtr host_link = peer(2, 0), seat1 = peer(2, 1);
  connect({host_link.get(), seat1.get()});
  GbaNetplayStartup host(*s, host_link.get(), 0, kRun, 0);
  ASSERT_TRUE(pump_until({seat1.get()}, [&] {
    host.poll(now());
    return qlnk_session_is_running(host_link.get()) && qlnk_session_is_running(seat1.get());
  }));
  ASSERT_EQ(qlnk_session_send_bye(seat1.get()), 0);
  ASSERT_TRUE(pump_until({seat1.get()}, [&] { return host.poll(now()) == 2; }));
  EXPECT_EQ(host.error(), "player 2 left during startup");
}

TEST(NetplayStartup, TimeoutNamesTheSeatsTheBroadcastWaitsFor) {
  auto s = pc();
  PeerPtr host_link = peer(2, 0), seat1 = peer(2, 1);
  connect({host_link.get(), seat1.get()});
  GbaNetplayStartup host(*s, host_link.get(), 0, kRun, 0);
  auto other = pc();
  const Bytes record = owner_record(other->machine(2), kRun, 1700000000);
  const uint64_t start = now();
  ASSERT_TRUE(pump_until({seat1.get()}, [&] {
    host.poll(start);
    return qlnk_session_is_running(host_link.get()) && qlnk_session_is_running(seat1.get());
  }));
  ASSERT_EQ(qlnk_session_state_begin(seat1.get(), 5, 1, record.data(), record.size()), 0);
  ASSERT_TRUE(pump_until({seat1.get()}, [&] {
    host.poll(start);
    return host.state() == GbaNetplayStartup::kBroadcast;
  }));
  host.poll(start);  // begins the broadcast, which seat 1 (never pumped again) does not acknowledge
  EXPECT_EQ(host.poll(start + 60000), 2);
  EXPECT_EQ(host.error(), "multiplayer startup timed out waiting for player 2");
}

}  // namespace
}  // namespace korvane::test
