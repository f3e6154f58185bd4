// The rollback host adapter over sessions of our link-cable cartridge, driven
// the way the rollback driver drives it (through its callback table) and the
// way the lockstep peer session does (two adapters over two peer sessions on
// loopback, pumped in turn on this thread).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_netplay.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/qlnk_session_internal.h"
#include "qlnk/qlnk_transport.h"
#include "qlnk/rbe_snap_ring.h"
#include "session_fixture.h"

namespace korvane::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = GbaNetplayHost::kNoTick;

std::unique_ptr<GbaMultiplayerSession> two_machines() {
  return link_session(link_config({1, 2}, {1, 2}, {1, 2}));
}

// A row of all seats for `tick`, every seat present.
std::vector<QLnkRbFrame> rows(uint32_t tick, std::vector<uint16_t> pads) {
  std::vector<QLnkRbFrame> r(pads.size());
  for (size_t i = 0; i < pads.size(); ++i) {
    r[i].tick = tick;
    r[i].pad = pads[i];
    r[i].present = 1;
  }
  return r;
}

// The pads of tick t in the scripted runs: different per seat and tick, so a
// row applied to the wrong tick or seat changes the state.
std::vector<uint16_t> pads_of(uint32_t tick, size_t seats = 2) {
  std::vector<uint16_t> p(seats);
  for (size_t s = 0; s < seats; ++s) p[s] = static_cast<uint16_t>((tick * 37 + s * 11 + 5) & 0x3FF);
  return p;
}

// The adapter as the rollback driver sees it.
struct Driver {
  explicit Driver(GbaNetplayHost& h) : host(h.callbacks()) {}
  QLnkRbHost host;

  void publish(uint32_t tick, const std::vector<uint16_t>& pads, bool replay = false) {
    const auto r = rows(tick, pads);
    host.publish(host.user, tick, r.data(), static_cast<int32_t>(r.size()), replay ? 1 : 0);
  }
  // Publishes and runs one tick; the digest after it.
  uint32_t step(uint32_t tick, const std::vector<uint16_t>& pads, bool replay = false) {
    publish(tick, pads, replay);
    EXPECT_EQ(host.run_tick(host.user, tick), 1) << "tick " << tick;
    return host.digest_master(host.user);
  }
  int save(uint32_t tick) { return host.snap_save(host.user, tick); }
  int load(uint32_t tick) { return host.snap_load(host.user, tick); }
  uint32_t digest() { return host.digest_master(host.user); }
  QLnkRbDigestParts parts() {
    QLnkRbDigestParts p{};
    host.digest_parts(host.user, &p);
    return p;
  }
};

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A snapshot blob as the adapter writes it.
Bytes blob(uint32_t tick, uint32_t request, const Bytes& state) {
  Bytes b(12);
  std::memcpy(b.data(), "GBN1", 4);
  put32(b, 4, tick);
  put32(b, 8, request);
  b.insert(b.end(), state.begin(), state.end());
  return b;
}

uint16_t keyinput(GbaInstance& m) { return m.bus().io.read16(0x130); }

TEST(NetplayHost, FourSeatSessionGetsAnAdapterWithTheDriversTable) {
  auto session = link_session(link_config({1, 2, 3, 4}, {1, 2, 3, 4}, {4, 3, 2, 1}));
  GbaNetplayHost host(*session);
  EXPECT_EQ(host.tick(), 0u);
  EXPECT_EQ(host.confirmed_tick(), 0u);
  EXPECT_TRUE(host.has_confirmed_state());
  EXPECT_EQ(host.current_state(), session->save_state());

  const QLnkRbHost t = host.callbacks();
  EXPECT_EQ(t.user, &host);
  for (const void* slot :
       {(const void*)t.snap_save, (const void*)t.snap_load, (const void*)t.snap_has,
        (const void*)t.snap_oldest, (const void*)t.snap_drop_after, (const void*)t.publish,
        (const void*)t.run_tick, (const void*)t.resim_begin, (const void*)t.resim_end,
        (const void*)t.digest_master, (const void*)t.digest_parts, (const void*)t.decode_sample,
        (const void*)t.filter_row, (const void*)t.neutral_row, (const void*)t.request_return_to_lobby,
        (const void*)t.now_ms})
    EXPECT_NE(slot, nullptr);
  EXPECT_EQ(t.on_live_sample, nullptr);
  EXPECT_EQ(t.on_boot_digest, nullptr);
  EXPECT_EQ(t.log_line, nullptr);
  const QLnkSessionHost d = host.delay_callbacks();
  EXPECT_EQ(d.user, &host);
  EXPECT_NE(d.sample, nullptr);
  EXPECT_NE(d.deliver, nullptr);
  EXPECT_EQ(d.now_ms, nullptr);
  EXPECT_EQ(d.reserved, nullptr);
  const RbeSnapCallbacks s = host.snapshot_callbacks();
  EXPECT_EQ(s.user, &host);
  EXPECT_EQ(s.serialize, &GbaNetplayHost::serialize);
  EXPECT_EQ(s.deserialize, &GbaNetplayHost::deserialize);

  // Seat i drives the i-th machine of the seat list, here in reverse.
  Driver drv(host);
  drv.step(0, {0x001, 0x002, 0x004, 0x3FF});
  EXPECT_EQ(keyinput(session->machine(4)), 0x3FE);
  EXPECT_EQ(keyinput(session->machine(3)), 0x3FD);
  EXPECT_EQ(keyinput(session->machine(2)), 0x3FB);
  EXPECT_EQ(keyinput(session->machine(1)), 0x000);
  EXPECT_EQ(host.tick(), 1u);
  EXPECT_FALSE(host.stopped());
}

struct SampleCase {
  const char* name;
  uint16_t length;
  uint8_t byte0, byte1;
  uint8_t present;
  std::optional<uint16_t> pad;  // none: refused
};

TEST(NetplayHost, WireSamplesDecodeOrStopTheAdapter) {
  const SampleCase cases[] = {
      {"neutral", 0, 0xAA, 0xBB, 1, 0},
      {"keys and leave", 2, 0x34, 0x07, 1, 0x0734},
      {"second byte 8", 2, 0x00, 0x08, 1, std::nullopt},
      {"length 1", 1, 0x01, 0x00, 1, std::nullopt},
      {"length 3", 3, 0x01, 0x00, 1, std::nullopt},
      {"not present", 2, 0x01, 0x00, 0, std::nullopt},
  };
  auto session = two_machines();
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    GbaNetplayHost host(*session);
    const QLnkRbHost t = host.callbacks();
    QLnkInputSample sample{};
    sample.length = c.length;
    sample.data[0] = c.byte0;
    sample.data[1] = c.byte1;
    sample.present = c.present;
    QLnkRbFrame row{};
    row.pad = 0x1234;
    row.aux = 0x55;
    row.ext0 = 9;
    row.ext1 = 8;
    t.decode_sample(t.user, 0, &sample, &row);
    if (c.pad) {
      EXPECT_EQ(row.pad, *c.pad);
      EXPECT_FALSE(host.stopped());
    } else {
      EXPECT_EQ(row.pad, 0);
      EXPECT_TRUE(host.stopped());
      EXPECT_EQ(host.failure(), "invalid GBA controller packet");
    }
    EXPECT_EQ(row.aux, 0);
    EXPECT_EQ(row.ext0, 0);
    EXPECT_EQ(row.ext1, 8);

    // The lockstep path: the same sample as seat 0 of a delivered row.
    GbaNetplayHost lockstep(*session);
    const QLnkSessionHost d = lockstep.delay_callbacks();
    QLnkInputSample row2[2] = {sample, {}};
    row2[1].length = 2;
    row2[1].data[0] = 0x01;
    row2[1].present = 1;
    d.deliver(0, row2, 2, d.user);
    EXPECT_EQ(lockstep.published(), c.pad.has_value());
    EXPECT_EQ(lockstep.stopped(), !c.pad.has_value());
    if (!c.pad) {
      EXPECT_EQ(lockstep.failure(), "invalid GBA controller packet");
    }
  }

  // A delivered neutral sample runs as "no key held".
  GbaNetplayHost host(*session);
  const QLnkSessionHost d = host.delay_callbacks();
  QLnkInputSample r[2] = {};
  r[0].present = 1;
  r[1].length = 2;
  r[1].data[0] = 0x01;
  r[1].present = 1;
  d.deliver(0, r, 2, d.user);
  ASSERT_TRUE(host.run_published_tick());
  EXPECT_EQ(keyinput(session->machine(1)), 0x3FF);
  EXPECT_EQ(keyinput(session->machine(2)), 0x3FE);

  for (uint32_t count : {0u, 9u}) {
    GbaNetplayHost h(*session);
    const QLnkSessionHost dc = h.delay_callbacks();
    QLnkInputSample many[9] = {};
    dc.deliver(0, many, count, dc.user);
    EXPECT_EQ(h.failure(), "invalid GBA seat count") << count;
  }
}

TEST(NetplayHost, RowFiltersAndTheLocalSample) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  const QLnkRbHost t = host.callbacks();
  QLnkRbFrame row{};
  row.pad = 0xFFFF;
  row.aux = 7;
  row.ext0 = 1;
  row.ext1 = 2;
  row.ext2 = 3;
  t.filter_row(t.user, 1, &row);
  EXPECT_EQ(row.pad, 0x07FF);
  EXPECT_EQ(row.aux, 0);
  EXPECT_EQ(row.ext0, 0);
  EXPECT_EQ(row.ext1, 2);
  EXPECT_EQ(row.ext2, 3);
  row.ext0 = 1;
  t.neutral_row(t.user, 1, &row);
  EXPECT_EQ(row.pad, 0);
  EXPECT_EQ(row.ext0, 0);
  EXPECT_EQ(row.ext1, 2);

  // The local sample: masked to 11 bits, length 2, present; a throwing
  // source stops the adapter with its text and samples 0.
  const QLnkSessionHost d = host.delay_callbacks();
  QLnkInputSample s{};
  d.sample(5, &s, d.user);
  EXPECT_EQ(s.tick, 5u);
  EXPECT_EQ(s.length, 2);
  EXPECT_EQ(s.present, 1);
  EXPECT_EQ(s.data[0] | s.data[1] << 8, 0);
  host.set_input_source([](uint32_t tick) { return static_cast<uint16_t>(0xF800 | tick); });
  d.sample(0x123, &s, d.user);
  EXPECT_EQ(s.data[0] | s.data[1] << 8, 0x123);
  host.set_input_source([](uint32_t) -> uint16_t { throw std::runtime_error("pad unplugged"); });
  d.sample(6, &s, d.user);
  EXPECT_EQ(s.data[0] | s.data[1] << 8, 0);
  EXPECT_EQ(s.length, 2);
  EXPECT_EQ(host.failure(), "pad unplugged");

  // The lobby request stops without a text.
  GbaNetplayHost other(*session);
  const QLnkRbHost o = other.callbacks();
  o.request_return_to_lobby(o.user);
  EXPECT_TRUE(other.stopped());
  EXPECT_EQ(other.failure(), "");
  Driver(other).publish(0, {0, 0});
  EXPECT_FALSE(other.run_published_tick());
  EXPECT_EQ(other.tick(), 0u);
}

TEST(NetplayHost, PublicationOutsideTheBoundaryStopsTheAdapter) {
  auto session = two_machines();
  struct Case {
    const char* name;
    std::function<void(Driver&, GbaNetplayHost&)> act;
    const char* failure;
  };
  const Case cases[] = {
      {"same tick twice",
       [](Driver& d, GbaNetplayHost&) {
         d.publish(0, {1, 2});
         d.publish(0, {1, 2});
       },
       "invalid netplay input publication boundary"},
      {"wrong seat count",
       [](Driver& d, GbaNetplayHost&) {
         const auto r = rows(0, {1, 2, 3});
         d.host.publish(d.host.user, 0, r.data(), 3, 0);
       },
       "invalid netplay input publication boundary"},
      {"replayed row while live",
       [](Driver& d, GbaNetplayHost&) {
         d.publish(0, {1, 2}, true);
       },
       "invalid netplay input publication boundary"},
      {"live row while resimulating",
       [](Driver& d, GbaNetplayHost&) {
         d.host.resim_begin(d.host.user);
         d.publish(0, {1, 2});
       },
       "invalid netplay input publication boundary"},
      {"another tick",
       [](Driver& d, GbaNetplayHost&) {
         d.publish(1, {1, 2});
       },
       "invalid netplay input publication boundary"},
      {"no rows", [](Driver& d, GbaNetplayHost&) { d.host.publish(d.host.user, 0, nullptr, 2, 0); },
       "invalid netplay input publication boundary"},
      {"missing seat",
       [](Driver& d, GbaNetplayHost&) {
         auto r = rows(0, {1, 2});
         r[1].present = 0;
         d.host.publish(d.host.user, 0, r.data(), 2, 0);
       },
       "missing netplay input seat"},
      {"run at another tick",
       [](Driver& d, GbaNetplayHost& h) {
         d.publish(0, {1, 2});
         EXPECT_EQ(d.host.run_tick(d.host.user, 1), 0);
         EXPECT_FALSE(h.stopped());
         h.fail("first");
         h.fail("second");
       },
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GbaNetplayHost host(*session);
    Driver d(host);
    const Bytes before = session->save_state();
    c.act(d, host);
    EXPECT_TRUE(host.stopped());
    EXPECT_EQ(host.failure(), c.failure);
    EXPECT_FALSE(host.run_published_tick());
    EXPECT_EQ(d.host.run_tick(d.host.user, 0), 0);
    EXPECT_EQ(host.tick(), 0u);
    EXPECT_EQ(session->save_state(), before);
    // begin_match is the only way back.
    host.begin_match();
    EXPECT_FALSE(host.stopped());
    EXPECT_EQ(host.failure(), "");
  }
}

// A session whose adapter stands at tick 500: a snapshot blob of the
// session's own state at that tick, loaded as the driver loads one.
struct AtTick {
  explicit AtTick(uint32_t tick, uint32_t request = kNone)
      : session(two_machines()), host(*session), drv(host) {
    const Bytes b = blob(tick, request, session->save_state());
    EXPECT_EQ(GbaNetplayHost::deserialize(&host, tick, b.data(), b.size()), 1);
    EXPECT_EQ(host.tick(), tick);
  }
  std::unique_ptr<GbaMultiplayerSession> session;
  GbaNetplayHost host;
  Driver drv;
};

TEST(NetplayHost, LeaveBitRequestsACheckpointAtItsTickOnceConfirmed) {
  AtTick at(499);
  GbaNetplayHost& host = at.host;
  at.drv.step(499, {0x001, 0x002});
  EXPECT_EQ(host.held_checkpoint_request(), kNone);
  at.drv.publish(500, {0x001, 0x402});
  // Published, not yet run: nothing to see.
  EXPECT_EQ(host.checkpoint_request(499), std::nullopt);
  ASSERT_EQ(at.drv.host.run_tick(at.drv.host.user, 500), 1);
  EXPECT_EQ(host.held_checkpoint_request(), 500u);
  EXPECT_EQ(host.checkpoint_request(499), std::nullopt);
  EXPECT_EQ(host.checkpoint_request(500), 500u);
  EXPECT_EQ(host.checkpoint_request(kNone), std::nullopt);
  EXPECT_EQ(host.checkpoint_request(501), std::nullopt);  // not run yet
  at.drv.step(501, {0x400, 0x000});
  EXPECT_EQ(host.held_checkpoint_request(), 500u);
  EXPECT_EQ(host.checkpoint_request(501), 500u);
  // The leave bit never reaches the console.
  EXPECT_EQ(keyinput(at.session->machine(1)), 0x3FF);
}

TEST(NetplayHost, ControlDigestFoldsTheRequestIntoMasterAndSessionPart) {
  AtTick plain(10);
  AtTick requested(10, 9);
  EXPECT_EQ(plain.session->save_state(), requested.session->save_state());
  const Bytes state = plain.session->save_state();
  const uint32_t digest = GbaMultiplayerSession::state_digest(state);
  EXPECT_EQ(plain.drv.digest(), digest);
  EXPECT_EQ(plain.host.with_control_digest(digest), digest);
  EXPECT_NE(requested.drv.digest(), digest);
  EXPECT_EQ(requested.drv.digest(), requested.host.with_control_digest(digest));

  const QLnkRbDigestParts a = plain.drv.parts();
  const QLnkRbDigestParts b = requested.drv.parts();
  EXPECT_EQ(a.master, digest);
  EXPECT_EQ(b.master, requested.drv.digest());
  EXPECT_EQ(a.part0, b.part0);
  EXPECT_EQ(a.part1, b.part1);
  EXPECT_NE(a.part2, b.part2);
  GbaSessionStateLayout layout;
  const Bytes again = plain.session->save_state(&layout);
  const GbaSessionDigestParts p = GbaMultiplayerSession::state_hash_parts(again, layout);
  EXPECT_EQ(a.part0, p.first_machine);
  EXPECT_EQ(a.part1, p.other_machines);
  EXPECT_EQ(a.part2, p.session_and_link);
  const GbaSessionDigestParts cached = plain.host.current_state_parts();
  EXPECT_EQ(cached.first_machine, p.first_machine);
  EXPECT_EQ(cached.session_and_link, p.session_and_link);

  // Requests 0 and 1 fold differently: the request's value counts.
  AtTick other(10, 8);
  EXPECT_NE(other.drv.digest(), requested.drv.digest());
}

TEST(NetplayHost, OneSerializationPerBoundaryServesDigestPartsAndSnapshot) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  Driver d(host);
  const Bytes* cached = &host.current_state();
  const uint64_t generation = host.generation();
  d.digest();
  d.parts();
  ASSERT_EQ(d.save(0), 1);
  EXPECT_EQ(&host.current_state(), cached);
  EXPECT_EQ(host.generation(), generation);
  uint64_t size = 0;
  const uint8_t* b = rbe_snap_ring_peek(host.ring(), 0, &size);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Bytes(b + 12, b + size), host.current_state());
  d.step(0, {1, 2});
  EXPECT_EQ(host.generation(), generation + 2);
  EXPECT_EQ(host.current_state(), session->save_state());
}

TEST(NetplayHost, RollbackReplaysTheSameDigestsAndLeavesNoOutput) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  Driver d(host);
  GbaNetplayOutput out;
  for (uint32_t t = 0; t < 3; ++t) d.step(t, pads_of(t));
  ASSERT_EQ(d.save(3), 1);
  std::vector<uint32_t> live;
  for (uint32_t t = 3; t < 13; ++t) {
    live.push_back(d.step(t, pads_of(t)));
    ASSERT_EQ(d.save(t + 1), 1);
  }
  EXPECT_TRUE(host.take_output(0, out));
  EXPECT_EQ(out.tick, 12u);

  // A rollback to tick 3 and the same ten rows, replayed.
  d.host.resim_begin(d.host.user);
  ASSERT_EQ(d.load(3), 1);
  EXPECT_EQ(host.tick(), 3u);
  std::vector<uint32_t> replayed;
  for (uint32_t t = 3; t < 13; ++t) {
    replayed.push_back(d.step(t, pads_of(t), true));
    EXPECT_FALSE(host.take_output(0, out)) << t;
    // Replayed ticks were heard the first time: they leave no sound.
    for (uint64_t i = 0; i < session->machine_count(); ++i)
      EXPECT_EQ(session->machine_at(i).bus().audio.ring_read, session->machine_at(i).bus().audio.ring_write);
  }
  d.host.resim_end(d.host.user);
  EXPECT_EQ(replayed, live);
  EXPECT_FALSE(host.take_output(0, out));

  d.step(13, pads_of(13));
  EXPECT_TRUE(host.take_output(1, out));
  EXPECT_EQ(out.tick, 13u);
  EXPECT_EQ(out.machine, 2u);
  EXPECT_FALSE(host.take_output(1, out));

  // One row that differs at tick 5 shows in every digest from there on.
  d.host.resim_begin(d.host.user);
  ASSERT_EQ(d.load(3), 1);
  std::vector<uint32_t> forked;
  for (uint32_t t = 3; t < 13; ++t) {
    auto p = pads_of(t);
    if (t == 5) p[1] ^= 0x010;
    forked.push_back(d.step(t, p, true));
  }
  d.host.resim_end(d.host.user);
  EXPECT_EQ(forked[0], live[0]);
  EXPECT_EQ(forked[1], live[1]);
  for (size_t i = 2; i < forked.size(); ++i) EXPECT_NE(forked[i], live[i]) << i;
  EXPECT_FALSE(host.stopped()) << host.failure();
}

TEST(NetplayHost, RingSlotsAndSnapshotBoundaries) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  Driver d(host);
  uint32_t oldest = 77;
  EXPECT_EQ(d.host.snap_oldest(d.host.user, &oldest), 0);
  for (uint32_t t = 0; t < 4; ++t) {
    ASSERT_EQ(d.save(t), 1);
    d.step(t, pads_of(t));
  }
  EXPECT_EQ(d.host.snap_oldest(d.host.user, &oldest), 1);
  EXPECT_EQ(oldest, 0u);
  EXPECT_EQ(d.host.snap_has(d.host.user, 2), 1);
  EXPECT_EQ(host.saved_ticks(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(d.host.snap_drop_after(d.host.user, 1), 2u);
  EXPECT_EQ(host.saved_ticks(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(d.host.snap_has(d.host.user, 2), 0);
  EXPECT_EQ(d.load(2), 0);

  // A snapshot only at the simulation boundary.
  EXPECT_EQ(d.save(3), 0);
  EXPECT_EQ(host.failure(), "snapshot tick is not the simulation boundary");
  EXPECT_TRUE(host.stopped());
}

struct BlobCase {
  const char* name;
  std::function<Bytes(const Bytes& state)> make;
  const char* failure;
};

TEST(NetplayHost, SnapshotBlobsWithOneDefectAreRefusedAndChangeNothing) {
  auto session = two_machines();
  {
    GbaNetplayHost h(*session);
    Driver(h).step(0, pads_of(0));
  }
  const Bytes state = session->save_state();
  const BlobCase cases[] = {
      {"three bytes",
       [](const Bytes&) {
         return Bytes{'G', 'B', 'N'};
       },
       "truncated simulation state"},
      {"another magic",
       [](const Bytes& s) {
         Bytes b = blob(7, kNone, s);
         b[3] = '2';
         return b;
       },
       "simulation state identity mismatch"},
      {"no tick", [](const Bytes&) { return Bytes{'G', 'B', 'N', '1', 7, 0, 0}; },
       "truncated simulation state"},
      {"another tick", [](const Bytes& s) { return blob(8, kNone, s); },
       "simulation state identity mismatch"},
      {"no request", [](const Bytes&) { return Bytes{'G', 'B', 'N', '1', 7, 0, 0, 0, 0xFF, 0xFF, 0xFF}; },
       "truncated simulation state"},
      {"request at its tick", [](const Bytes& s) { return blob(7, 7, s); },
       "invalid checkpoint request in netplay snapshot"},
      {"request after its tick", [](const Bytes& s) { return blob(7, 100, s); },
       "invalid checkpoint request in netplay snapshot"},
      {"no session state", [](const Bytes&) { return blob(7, kNone, {}); }, "truncated simulation state"},
      {"session state cut short",
       [](const Bytes& s) { return blob(7, kNone, Bytes(s.begin(), s.begin() + s.size() / 2)); }, nullptr},
  };
  for (const BlobCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = two_machines();
    GbaNetplayHost host(*fresh);
    Driver d(host);
    d.step(0, pads_of(1));
    const Bytes before = fresh->save_state();
    const Bytes b = c.make(state);
    EXPECT_EQ(GbaNetplayHost::deserialize(&host, 7, b.data(), b.size()), 0);
    EXPECT_TRUE(host.stopped());
    if (c.failure != nullptr) {
      EXPECT_EQ(host.failure(), c.failure);
    } else {
      EXPECT_FALSE(host.failure().empty());
    }
    EXPECT_EQ(host.tick(), 1u);
    EXPECT_EQ(fresh->save_state(), before);
  }

  // The same state in a sound blob loads, with a request below its tick.
  auto fresh = two_machines();
  GbaNetplayHost host(*fresh);
  const Bytes good = blob(7, 6, state);
  ASSERT_EQ(GbaNetplayHost::deserialize(&host, 7, good.data(), good.size()), 1);
  EXPECT_EQ(host.tick(), 7u);
  EXPECT_EQ(host.held_checkpoint_request(), 6u);
  EXPECT_EQ(fresh->save_state(), state);
  uint32_t request = 0;
  EXPECT_EQ(GbaNetplayHost::snapshot_state(good, 7, request).size(), state.size());
  EXPECT_EQ(request, 6u);
}

TEST(NetplayHost, PinnedStateOutlivesTheRingAndIsRetakenAfterARollback) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  Driver d(host);
  host.pin_checkpoint(3);
  Bytes at3;
  for (uint32_t t = 0; t < 6; ++t) {
    if (t == 3) at3 = session->save_state();
    if (t == 1) {
      ASSERT_EQ(d.save(1), 1);
    }
    d.step(t, pads_of(t));
  }
  ASSERT_TRUE(host.has_pinned_state());
  Bytes copy;
  // Tick 3 was never in the ring: the pinned bytes stand in.
  ASSERT_EQ(d.host.snap_has(d.host.user, 3), 0);
  ASSERT_TRUE(host.copy_state_at(3, copy));
  EXPECT_EQ(copy, at3);
  GbaConfirmedCheckpoint cp;
  EXPECT_FALSE(host.copy_checkpoint(3, 1, cp));  // row 2 not confirmed
  ASSERT_TRUE(host.copy_checkpoint(3, 2, cp));
  EXPECT_EQ(cp.tick, 3u);
  EXPECT_EQ(cp.state, at3);
  EXPECT_TRUE(host.checkpoint_unchanged(cp));
  EXPECT_FALSE(host.copy_checkpoint(7, 6, cp));  // beyond the simulation

  // A rollback below the pin forgets it; the replay takes it again.
  d.host.resim_begin(d.host.user);
  ASSERT_EQ(d.load(1), 1);
  EXPECT_FALSE(host.has_pinned_state());
  EXPECT_FALSE(host.copy_state_at(3, copy));
  EXPECT_FALSE(host.checkpoint_unchanged(cp));
  for (uint32_t t = 1; t < 6; ++t) d.step(t, pads_of(t), true);
  d.host.resim_end(d.host.user);
  ASSERT_TRUE(host.copy_state_at(3, copy));
  EXPECT_EQ(copy, at3);
  EXPECT_TRUE(host.checkpoint_unchanged(cp));
  // Dropping the snapshots above a tick below the pin forgets it too.
  EXPECT_GE(d.host.snap_drop_after(d.host.user, 2), 0u);
  EXPECT_FALSE(host.has_pinned_state());
  // The boundary itself is always there.
  ASSERT_TRUE(host.copy_state_at(6, copy));
  EXPECT_EQ(copy, session->save_state());
  // Tick 0 needs no confirmation.
  ASSERT_TRUE(host.copy_checkpoint(0, kNone, cp));
  EXPECT_EQ(cp.tick, 0u);
}

TEST(NetplayHost, EvictedPinnedTickIsStillReturned) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  Driver d(host);
  host.pin_checkpoint(0);
  Bytes at0 = session->save_state();
  ASSERT_EQ(d.save(0), 1);
  d.step(0, pads_of(0));
  // Fill the ring with later ticks loaded from blobs, so that tick 0 goes.
  const Bytes later = session->save_state();
  for (uint32_t t = 1; t <= GbaNetplayHost::kRingSlots; ++t) {
    const Bytes b = blob(t, kNone, later);
    ASSERT_EQ(GbaNetplayHost::deserialize(&host, t, b.data(), b.size()), 1);
    ASSERT_EQ(d.save(t), 1);
  }
  EXPECT_EQ(d.host.snap_has(d.host.user, 0), 0);
  EXPECT_EQ(host.saved_ticks().size(), GbaNetplayHost::kRingSlots);
  EXPECT_EQ(host.saved_ticks().front(), 1u);
  Bytes copy;
  ASSERT_TRUE(host.copy_state_at(0, copy));
  EXPECT_EQ(copy, at0);
}

TEST(NetplayHost, RecoveryCandidateFollowsConfirmation) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  Driver d(host);
  for (uint32_t t = 0; t < 4; ++t) {
    ASSERT_EQ(d.save(t), 1);
    d.step(t, pads_of(t));
  }
  EXPECT_FALSE(host.retain_confirmed(kNone));
  EXPECT_FALSE(host.retain_confirmed(4));
  EXPECT_EQ(host.failure(), "confirmation is ahead of the simulation");
  host.begin_match();  // clears the failure; start again from here
  EXPECT_EQ(host.tick(), 0u);
  Bytes at2;
  for (uint32_t t = 0; t < 4; ++t) {
    if (t == 2) at2 = session->save_state();
    ASSERT_EQ(d.save(t), 1);
    d.step(t, pads_of(t));
  }
  // Rows 0 and 1 confirmed: the boundary of tick 2 from the ring.
  EXPECT_TRUE(host.retain_confirmed(1));
  EXPECT_EQ(host.confirmed_tick(), 2u);
  Bytes copy;
  ASSERT_TRUE(host.copy_state_at(2, copy));
  EXPECT_EQ(copy, at2);
  EXPECT_FALSE(host.retain_confirmed(1));
  // Every row confirmed: the current boundary.
  EXPECT_TRUE(host.retain_confirmed(3));
  EXPECT_EQ(host.confirmed_tick(), 4u);
  const Bytes at4 = session->save_state();
  d.step(4, pads_of(4));
  ASSERT_TRUE(host.restore_confirmed_for_restart());
  EXPECT_EQ(host.tick(), 0u);
  EXPECT_EQ(session->save_state(), at4);

  // A rollback below the candidate drops it.
  for (uint32_t t = 0; t < 3; ++t) {
    ASSERT_EQ(d.save(t), 1);
    d.step(t, pads_of(t));
  }
  EXPECT_TRUE(host.retain_confirmed(2));
  EXPECT_EQ(host.confirmed_tick(), 3u);
  d.host.resim_begin(d.host.user);
  ASSERT_EQ(d.load(1), 1);
  d.host.resim_end(d.host.user);
  EXPECT_FALSE(host.has_confirmed_state());
  EXPECT_FALSE(host.restore_confirmed_for_restart());
  EXPECT_EQ(host.failure(), "recovery candidate was invalidated by rollback");
}

TEST(NetplayHost, OutputIsTheLocalMachinesPictureAndSoundOnce) {
  auto session = two_machines();
  GbaNetplayHost host(*session);
  Driver d(host);
  GbaNetplayOutput out;
  EXPECT_THROW(host.take_output(2, out), std::out_of_range);
  EXPECT_FALSE(host.take_output(0, out));
  for (uint32_t t = 0; t < 3; ++t) d.step(t, pads_of(t));
  // Both machines have sound of the last tick queued, and only of it.
  const gba::GbaAudio& other = session->machine(1).bus().audio;
  EXPECT_NE(other.ring_read, other.ring_write);
  ASSERT_TRUE(host.take_output(1, out));
  EXPECT_EQ(out.tick, 2u);
  EXPECT_EQ(out.machine, 2u);
  ASSERT_EQ(out.frame.size(), GbaNetplayOutput::kFrameBytes);
  const gba::GbaPpu& ppu = session->machine(2).ppu();
  EXPECT_EQ(std::memcmp(out.frame.data(), ppu.latched_frame.data(), out.frame.size()), 0);
  uint64_t counted = 0;
  for (const GbaNetplayOutput::Block& b : out.blocks) {
    EXPECT_TRUE(b.rate == 32768 || b.rate == 65536 || b.rate == 131072 || b.rate == 262144) << b.rate;
    counted += b.count;
  }
  EXPECT_EQ(counted, out.samples.size());
  // One frame at 32,768 Hz is about 549 samples.
  EXPECT_GT(out.samples.size(), 500u);
  EXPECT_LT(out.samples.size(), 600u);
  for (uint64_t i = 0; i < session->machine_count(); ++i)
    EXPECT_EQ(session->machine_at(i).bus().audio.ring_read, session->machine_at(i).bus().audio.ring_write);
  EXPECT_THROW(host.take_output(2, out), std::out_of_range);
  EXPECT_FALSE(host.take_output(1, out));
  // Published and not yet run: no output.
  d.step(3, pads_of(3));
  d.publish(4, pads_of(4));
  EXPECT_FALSE(host.take_output(0, out));
}

// --- Lockstep over two peer sessions ---------------------------------------

struct PeerDeleter {
  void operator()(QLnkSession* s) const { qlnk_session_destroy(s); }
};
using PeerPtr = std::unique_ptr<QLnkSession, PeerDeleter>;

QLnkSessionConfig peer_config(uint8_t local) {
  QLnkSessionConfig c{};
  c.slot_count = 2;
  c.local_slot = local;
  c.input_delay = 2;
  c.bundle_redundancy = 3;
  c.match_number = 107;
  c.magic = 0x4B4F5256;
  return c;
}

TEST(NetplayHost, LockstepPeersRunTheSameTicks) {
  auto s0 = two_machines();
  auto s1 = two_machines();
  GbaNetplayHost h0(*s0), h1(*s1);
  h0.set_input_source([](uint32_t t) { return static_cast<uint16_t>((t * 3) & 0x3FF); });
  h1.set_input_source([](uint32_t t) { return static_cast<uint16_t>((t * 7 + 1) & 0x3FF); });
  const QLnkSessionConfig c0 = peer_config(0), c1 = peer_config(1);
  const QLnkSessionHost t0 = h0.delay_callbacks(), t1 = h1.delay_callbacks();
  PeerPtr p0(qlnk_session_create(&c0, &t0));
  PeerPtr p1(qlnk_session_create(&c1, &t1));
  ASSERT_EQ(qlnk_session_start_lan(p0.get(), "127.0.0.1:0", ""), 0);
  const std::string at0 = "127.0.0.1:" + std::to_string(qlnk_transport_local_port(&p0->transport));
  ASSERT_EQ(qlnk_session_start_lan(p1.get(), "127.0.0.1:0", at0.c_str()), 0);

  constexpr uint32_t kTicks = 20;
  std::vector<uint32_t> d0, d1;
  GbaNetplayOutput out;
  const int64_t deadline = qlnk_os_monotonic_ms() + 20000;
  for (int round = 0; round < 200000 && (h0.tick() < kTicks || h1.tick() < kTicks); ++round) {
    bool moved = false;
    if (h0.tick() < kTicks && h0.try_delay_frame(p0.get())) {
      d0.push_back(s0->state_hash());
      EXPECT_TRUE(h0.take_output(0, out));
      moved = true;
    }
    if (h1.tick() < kTicks && h1.try_delay_frame(p1.get())) {
      d1.push_back(s1->state_hash());
      EXPECT_TRUE(h1.take_output(1, out));
      moved = true;
    }
    if (qlnk_os_monotonic_ms() > deadline) break;
    if (!moved) qlnk_session_wait_recv(p0.get(), 1);
  }
  ASSERT_EQ(d0.size(), kTicks) << h0.failure();
  EXPECT_EQ(d0, d1);
  EXPECT_EQ(qlnk_session_sim_tick(p0.get()), kTicks);
  EXPECT_FALSE(h0.stopped());
  // The last row (tick 19) carries what each seat sampled while tick 17
  // was admitted, two ticks of input delay before.
  EXPECT_EQ(keyinput(s0->machine(1)), static_cast<uint16_t>(~(17 * 3) & 0x3FF));
  EXPECT_EQ(keyinput(s1->machine(2)), static_cast<uint16_t>(~(17 * 7 + 1) & 0x3FF));

  // A stopped or resimulating adapter takes no lockstep step.
  h0.fail("stop");
  EXPECT_FALSE(h0.try_delay_frame(p0.get()));
  EXPECT_FALSE(h1.try_delay_frame(nullptr));
}

}  // namespace
}  // namespace korvane::test
