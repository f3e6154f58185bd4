#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "qlnk/qlnk_input_history.h"
#include "qlnk/qlnk_rollback.h"

namespace {

QLnkRbFrame frame(std::uint32_t tick, std::uint16_t pad, std::uint8_t predicted = 0) {
  QLnkRbFrame f{};
  f.tick = tick;
  f.pad = pad;
  f.aux = static_cast<std::uint16_t>(pad ^ 0x5A5A);
  f.predicted = predicted;
  f.present = 1;
  f.ext0 = static_cast<std::uint8_t>(tick);
  f.ext2 = 7;
  return f;
}

// ---- Input history ----------------------------------------------------------

std::unique_ptr<QLnkInputHistory> history(int seats) {
  auto h = std::make_unique<QLnkInputHistory>();
  EXPECT_EQ(qlnk_ih_reset(h.get(), seats), 1);
  return h;
}

TEST(QlnkRbCore, HoldLastFallsBackToTheNeutralRow) {
  auto h = history(2);
  QLnkRbFrame out{};
  ASSERT_EQ(qlnk_ih_invent_hold_last(h.get(), 1, 0, &out), 1);
  EXPECT_EQ(out.pad, 0xFFFF);
  EXPECT_EQ(out.predicted, 1);
  EXPECT_EQ(out.present, 1);
  EXPECT_EQ(out.tick, 0u);

  // A row 127 ticks back is still held; one 128 back is out of reach.
  const QLnkRbFrame old = frame(10, 0x0003);
  ASSERT_EQ(qlnk_ih_put(h.get(), 0, &old), 1);
  ASSERT_EQ(qlnk_ih_invent_hold_last(h.get(), 0, 137, &out), 1);
  EXPECT_EQ(out.pad, 0x0003);
  EXPECT_EQ(out.aux, old.aux);
  EXPECT_EQ(out.ext0, old.ext0);
  EXPECT_EQ(out.tick, 137u);
  EXPECT_EQ(out.predicted, 1);
  ASSERT_EQ(qlnk_ih_put(h.get(), 1, &old), 1);
  ASSERT_EQ(qlnk_ih_invent_hold_last(h.get(), 1, 138, nullptr), 1);
  ASSERT_EQ(qlnk_ih_get(h.get(), 1, 138, &out), 1);
  EXPECT_EQ(out.pad, 0xFFFF);
  EXPECT_EQ(out.predicted, 1);

  // Invented rows count, and an invented row is held like any other; the
  // neutral row a host sets replaces 0xFFFF.
  EXPECT_EQ(h->invented, 3u);
  QLnkRbFrame neutral = frame(0, 0x0000);
  ASSERT_EQ(qlnk_ih_set_neutral(h.get(), 7, &neutral), 1);  // beyond the seat count is allowed
  EXPECT_EQ(h->neutral[7].present, 0);
  EXPECT_EQ(h->neutral[7].aux, neutral.aux);
  EXPECT_EQ(qlnk_ih_invent_hold_last(h.get(), 7, 5, &out), 0);  // but seat 7 has no rows here

  // Idle invention keeps the neutral values and only the last row's ext0.
  ASSERT_EQ(qlnk_ih_invent_idle(h.get(), 0, 11, &out), 1);
  EXPECT_EQ(out.pad, 0xFFFF);
  EXPECT_EQ(out.ext0, old.ext0);
  EXPECT_EQ(out.ext2, 0);
}

TEST(QlnkRbCore, HistoryKeepsTheLast128TicksOfASeat) {
  auto h = history(3);
  const QLnkRbFrame at72 = frame(72, 0x11), at200 = frame(200, 0x22);
  ASSERT_EQ(qlnk_ih_put(h.get(), 2, &at72), 1);
  ASSERT_EQ(qlnk_ih_put(h.get(), 2, &at200), 1);
  QLnkRbFrame out{};
  EXPECT_EQ(qlnk_ih_get(h.get(), 2, 72, &out), 0);
  ASSERT_EQ(qlnk_ih_get(h.get(), 2, 200, &out), 1);
  EXPECT_EQ(out.pad, 0x22);

  // Promotion confirms a predicted row in place.
  qlnk_ih_invent_hold_last(h.get(), 1, 5, nullptr);
  const QLnkRbFrame real = frame(5, 0x44, 1);
  ASSERT_EQ(qlnk_ih_promote(h.get(), 1, &real), 1);
  ASSERT_EQ(qlnk_ih_get(h.get(), 1, 5, &out), 1);
  EXPECT_EQ(out.predicted, 0);
  EXPECT_EQ(out.pad, 0x44);
  EXPECT_EQ(h->promoted, 1u);

  // Refusals: absent rows, seats at or above the count, null arguments.
  QLnkRbFrame absent = frame(6, 0x1);
  absent.present = 0;
  EXPECT_EQ(qlnk_ih_put(h.get(), 1, &absent), 0);
  EXPECT_EQ(qlnk_ih_promote(h.get(), 1, &absent), 0);
  EXPECT_EQ(qlnk_ih_put(h.get(), 3, &at72), 0);
  EXPECT_EQ(qlnk_ih_put(h.get(), -1, &at72), 0);
  EXPECT_EQ(qlnk_ih_get(h.get(), 2, 200, nullptr), 0);
  EXPECT_EQ(qlnk_ih_put(nullptr, 0, &at72), 0);

  // The seat count clamps to 1..8.
  EXPECT_EQ(qlnk_ih_reset(h.get(), 0), 1);
  EXPECT_EQ(h->seat_count, 1u);
  EXPECT_EQ(qlnk_ih_reset(h.get(), 12), 1);
  EXPECT_EQ(h->seat_count, 8u);
  EXPECT_EQ(qlnk_ih_get(h.get(), 2, 200, &out), 0);
}

TEST(QlnkRbCore, RowsConvertForTheClassifier) {
  QLnkRbFrame f = frame(9, 0x0201);
  f.aux = 0xF628;  // stick x 40 (low byte), y -10
  f.predicted = 3;
  QLnkContractFrame c{};
  qlnk_ih_frame_to_contract(&f, &c);
  EXPECT_EQ(c.tick, 9u);
  EXPECT_EQ(c.buttons, 0x0201);
  EXPECT_EQ(c.stick_x, 40);
  EXPECT_EQ(c.stick_y, -10);
  EXPECT_EQ(c.predicted, 1);
  qlnk_ih_frame_to_contract(nullptr, &c);
  EXPECT_EQ(c.tick, 0u);
  EXPECT_EQ(c.buttons, 0);
  qlnk_ih_frame_to_contract(&f, nullptr);
}

// ---- Rollback core ----------------------------------------------------------

// The driver's rows as the test writes them: (seat, tick) -> row.
struct RowTable {
  std::map<std::pair<int, std::uint32_t>, QLnkRbFrame> rows;
  int asked = 0;

  void set(int seat, std::uint32_t tick, std::uint16_t pad, std::uint8_t predicted = 0) {
    rows[{seat, tick}] = frame(tick, pad, predicted);
  }
  void fill(int seat, std::uint32_t from, std::uint32_t to, std::uint16_t pad, std::uint8_t predicted = 0) {
    for (std::uint32_t t = from; t <= to; ++t) set(seat, t, pad, predicted);
  }

  QLnkRbEngine engine() {
    QLnkRbEngine e{};
    e.user = this;
    e.load_state = [](void*, std::uint32_t) { return 1; };
    e.advance_sim = [](void*, std::uint32_t) { return 1; };
    e.get_input_row = [](void* user, std::int32_t seat, std::uint32_t tick, QLnkRbFrame* out) {
      auto* self = static_cast<RowTable*>(user);
      ++self->asked;
      const auto it = self->rows.find({seat, tick});
      if (it == self->rows.end()) return false;
      *out = it->second;
      out->tick = 0xDEAD;  // the core must fix the tick itself
      return true;
    };
    return e;
  }
};

struct CoreDeleter {
  void operator()(QLnkRbCore* c) const { qlnk_rb_destroy(c); }
};
using CorePtr = std::unique_ptr<QLnkRbCore, CoreDeleter>;

QLnkRbCoreConfig config(std::uint32_t seats, std::uint32_t local) {
  QLnkRbCoreConfig c{};
  c.local_slot = local;
  c.seat_count = seats;
  c.tip_runway = 12;
  c.light_tip_max_depth = 16;
  return c;
}

CorePtr core_for(RowTable* table, std::uint32_t seats = 3, std::uint32_t local = 1) {
  const QLnkRbCoreConfig c = config(seats, local);
  const QLnkRbEngine e = table->engine();
  return CorePtr(qlnk_rb_create(&c, &e));
}

QLnkRbEpisode episode(std::uint32_t epoch, std::uint32_t load, std::uint32_t target) {
  QLnkRbEpisode ep{};
  ep.epoch = epoch;
  ep.mismatch_tick = load;
  ep.load_tick = load;
  ep.target_tick = target;
  ep.corrected_seat = 0;
  return ep;
}

TEST(QlnkRbCore, CreationClampsItsConfigurationAndNeedsTheEngine) {
  RowTable table;
  const QLnkRbEngine e = table.engine();
  const struct {
    QLnkRbCoreConfig in;
    bool made;
    std::uint32_t runway, slack, depth;
  } cases[] = {
      {{0, 2, 0, 0, 0, 0, 0, 0}, true, 0, 0, 16},            // seat count 0 gives 2
      {{2, 2, 0, 0, 12, 0, 0, 0}, true, 12, 2, 16},          // local 2 of 2: observer
      {{3, 2, 0, 2, 12, 0, 0, 0}, false, 0, 0, 0},           // local above the count
      {{0, 2, 99, 9, 40, 9, 40, 0}, true, 32, 8, 32},        // every upper clamp
      {{0, 2, 0, 2, 5, 0xFFFFFFFFu, 0, 0}, true, 5, 0, 16},  // all ones: no slack
  };
  for (const auto& c : cases) {
    CorePtr core(qlnk_rb_create(&c.in, &e));
    ASSERT_EQ(core != nullptr, c.made);
    if (!core) continue;
    EXPECT_EQ(qlnk_rb_get_tip_runway(core.get()), c.runway);
    EXPECT_EQ(qlnk_rb_get_tip_seal_slack(core.get()), c.slack);
    EXPECT_EQ(qlnk_rb_get_light_tip_max_depth(core.get()), c.depth);
    EXPECT_EQ(qlnk_rb_get_phase(core.get()), 0u);
    EXPECT_EQ(qlnk_rb_get_corrected_slot(core.get()), -1);
  }
  QLnkRbEngine missing = e;
  missing.advance_sim = nullptr;
  const QLnkRbCoreConfig ok = config(2, 0);
  EXPECT_EQ(qlnk_rb_create(&ok, &missing), nullptr);
  EXPECT_EQ(qlnk_rb_create(nullptr, &e), nullptr);
  EXPECT_EQ(qlnk_rb_create(&ok, nullptr), nullptr);
  EXPECT_EQ(qlnk_rb_get_light_tip_max_depth(nullptr), 16u);
  EXPECT_EQ(qlnk_rb_get_corrected_slot(nullptr), -1);
  qlnk_rb_destroy(nullptr);
}

TEST(QlnkRbCore, SealingFreezesConfirmedPeerRowsAndTheLocalRowsAsGiven) {
  RowTable table;
  table.fill(0, 100, 163, 0x10);     // peer: confirmed
  table.fill(1, 100, 163, 0x20, 1);  // local: even a predicted row is taken
  table.fill(2, 100, 163, 0x30, 1);  // peer: only guesses
  table.set(2, 101, 0x31);
  auto core = core_for(&table);
  ASSERT_NE(core, nullptr);

  const auto ep = episode(4, 100, 110);
  qlnk_rb_begin_episode(core.get(), &ep);
  EXPECT_EQ(qlnk_rb_get_phase(core.get()), 1u);
  EXPECT_EQ(qlnk_rb_seal_inputs(core.get(), 100, 164), 0);
  EXPECT_FALSE(qlnk_rb_inputs_sealed(core.get()));
  EXPECT_EQ(qlnk_rb_seal_inputs(core.get(), 100, 99), 0);
  EXPECT_FALSE(qlnk_rb_inputs_sealed(core.get()));

  ASSERT_EQ(qlnk_rb_seal_inputs(core.get(), 100, 163), 1);
  EXPECT_EQ(qlnk_rb_get_seal_span(core.get()), 64u);
  EXPECT_EQ(qlnk_rb_get_seal_base_tick(core.get()), 100u);
  EXPECT_EQ(qlnk_rb_get_target_tick(core.get()), 163u);

  QLnkRbFrame out{};
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 0, 163, &out), 1);
  EXPECT_EQ(out.tick, 163u);
  EXPECT_EQ(out.pad, 0x10);
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 1, 100, &out), 1);
  EXPECT_EQ(out.predicted, 1);
  EXPECT_EQ(out.tick, 100u);
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 2, 100, &out), 0);
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 2, 101, &out), 1);
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 0, 164, &out), 0);
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 0, 99, &out), 0);

  EXPECT_TRUE(qlnk_rb_peer_seal_rows_complete(core.get(), 0));
  EXPECT_FALSE(qlnk_rb_peer_seal_rows_complete(core.get(), 2));
  EXPECT_FALSE(qlnk_rb_all_peer_seal_rows_complete(core.get()));
  EXPECT_TRUE(qlnk_rb_seat_row_authoritative(core.get(), 2, 101));
  EXPECT_FALSE(qlnk_rb_seat_row_authoritative(core.get(), 2, 102));
  EXPECT_TRUE(qlnk_rb_seat_row_authoritative(core.get(), 1, 102));
  EXPECT_TRUE(qlnk_rb_tick_in_sealed_span(core.get(), 163));
  EXPECT_FALSE(qlnk_rb_tick_in_sealed_span(core.get(), 164));

  // Exporting: a chunk is cut at the span, and a row past it gives none.
  std::vector<QLnkRbFrame> chunk(24);
  std::uint32_t n = 99;
  ASSERT_EQ(qlnk_rb_export_seal_rows_chunk(core.get(), 1, 48, 24, chunk.data(), &n), 1);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(chunk[0].tick, 148u);
  EXPECT_EQ(chunk[15].tick, 163u);
  ASSERT_EQ(qlnk_rb_export_seal_rows_chunk(core.get(), 1, 64, 24, chunk.data(), &n), 1);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(qlnk_rb_export_seal_rows_chunk(core.get(), 8, 0, 24, chunk.data(), &n), 0);
  EXPECT_EQ(n, 99u);
}

TEST(QlnkRbCore, PeerRowsFillTheTableButAGuessNeverReplacesARealRow) {
  RowTable table;
  table.fill(0, 10, 13, 0x10);
  table.fill(1, 10, 13, 0x20);
  table.set(2, 10, 0x30);  // one confirmed row of seat 2
  auto core = core_for(&table);
  const auto ep = episode(9, 10, 13);
  qlnk_rb_begin_episode(core.get(), &ep);
  ASSERT_EQ(qlnk_rb_seal_inputs(core.get(), 10, 13), 1);

  QLnkRbFrame rows[4] = {frame(0, 0x3F, 1), frame(0, 0x31, 1), frame(0, 0x32), frame(0, 0x33)};
  rows[3].present = 0;
  ASSERT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 13, 2, 0, rows, 4), 1);
  QLnkRbFrame out{};
  ASSERT_EQ(qlnk_rb_get_sealed_frame(core.get(), 2, 10, &out), 1);
  EXPECT_EQ(out.pad, 0x30);  // kept the confirmed row
  ASSERT_EQ(qlnk_rb_get_sealed_frame(core.get(), 2, 11, &out), 1);
  EXPECT_EQ(out.pad, 0x31);  // a guess fills an empty entry
  EXPECT_EQ(out.tick, 11u);
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 2, 13, &out), 0);
  EXPECT_TRUE(qlnk_rb_seat_row_authoritative(core.get(), 2, 10));
  EXPECT_TRUE(qlnk_rb_seat_row_authoritative(core.get(), 2, 11));   // received, so marked
  EXPECT_FALSE(qlnk_rb_seat_row_authoritative(core.get(), 2, 13));  // absent marks nothing
  EXPECT_FALSE(qlnk_rb_peer_seal_rows_complete(core.get(), 2));

  // The last row completes the seat; rows past the span are ignored.
  const QLnkRbFrame tail[3] = {frame(0, 0x33), frame(0, 0x34), frame(0, 0x35)};
  ASSERT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 13, 2, 3, tail, 3), 1);
  EXPECT_TRUE(qlnk_rb_peer_seal_rows_complete(core.get(), 2));
  EXPECT_TRUE(qlnk_rb_all_peer_seal_rows_complete(core.get()));
  EXPECT_EQ(qlnk_rb_get_seal_span(core.get()), 4u);

  // Another epoch, another load tick, an older target: refused.
  EXPECT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 8, 10, 13, 2, 0, rows, 1), 0);
  EXPECT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 11, 13, 2, 0, rows, 1), 0);
  EXPECT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 12, 2, 0, rows, 1), 0);
  EXPECT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 13, 2, 0, nullptr, 1), 0);
  EXPECT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 13, 2, 0, rows, 0), 1);
  // A later target extends the span first.
  table.fill(0, 14, 15, 0x10);
  table.fill(1, 14, 15, 0x20);
  qlnk_rb_set_phase(core.get(), 3);
  ASSERT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 15, 2, 4, tail, 2), 1);
  EXPECT_EQ(qlnk_rb_get_seal_span(core.get()), 6u);
  EXPECT_EQ(qlnk_rb_get_target_tick(core.get()), 15u);
  EXPECT_TRUE(qlnk_rb_all_peer_seal_rows_complete(core.get()));
}

// A peer only ever sends its own seat's rows. Rows that claim the local
// seat, or a seat the match does not have, would otherwise overwrite the
// table and mark themselves authoritative.
TEST(QlnkRbCore, PeerRowsForTheLocalSeatOrAMissingSeatAreRefused) {
  RowTable table;
  table.fill(0, 10, 13, 0x10);
  table.fill(1, 10, 13, 0x20, 1);
  auto core = core_for(&table, 3, 1);
  const auto ep = episode(9, 10, 13);
  qlnk_rb_begin_episode(core.get(), &ep);
  ASSERT_EQ(qlnk_rb_seal_inputs(core.get(), 10, 13), 1);

  std::vector<QLnkRbFrame> before(4), after(4);
  std::uint32_t n = 0;
  const QLnkRbFrame forged[4] = {frame(0, 0x666), frame(0, 0x666), frame(0, 0x666), frame(0, 0x666)};
  for (std::uint32_t seat : {1u, 3u, 7u}) {
    SCOPED_TRACE(seat);
    ASSERT_EQ(
        qlnk_rb_export_seal_rows_chunk(core.get(), static_cast<std::int32_t>(seat), 0, 4, before.data(), &n),
        1);
    EXPECT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 13, seat, 0, forged, 4), 0);
    ASSERT_EQ(
        qlnk_rb_export_seal_rows_chunk(core.get(), static_cast<std::int32_t>(seat), 0, 4, after.data(), &n),
        1);
    EXPECT_EQ(std::memcmp(before.data(), after.data(), sizeof(QLnkRbFrame) * 4), 0);
    EXPECT_FALSE(qlnk_rb_peer_seal_rows_complete(core.get(), seat));
  }
  QLnkRbFrame out{};
  ASSERT_EQ(qlnk_rb_get_sealed_frame(core.get(), 1, 10, &out), 1);
  EXPECT_EQ(out.pad, 0x20);
  // Seat 2 is a real peer seat: accepted.
  EXPECT_EQ(qlnk_rb_apply_peer_seal_rows(core.get(), 9, 10, 13, 2, 0, forged, 4), 1);
}

TEST(QlnkRbCore, ExpectedPeersLeaveOutTheLocalSeatButNotForAnObserver) {
  RowTable table;
  const struct {
    std::uint32_t seats, local, participants, expected;
  } cases[] = {{3, 1, 0, 0x5}, {3, 3, 0, 0x7}, {4, 0, 0x5, 0x4}, {2, 0, 0, 0x2}};
  for (const auto& c : cases) {
    QLnkRbCoreConfig cfg = config(c.seats, c.local);
    cfg.participant_mask = c.participants;
    const QLnkRbEngine e = table.engine();
    CorePtr core(qlnk_rb_create(&cfg, &e));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(qlnk_rb_expected_peer_mask(core.get()), c.expected) << c.seats << " seats, local " << c.local;
    EXPECT_EQ(qlnk_rb_is_observer(core.get()), c.local >= c.seats);
  }
}

TEST(QlnkRbCore, ExtendingIsAllowedOnlyInAnOpenEpisodeAndReturnsToReplaying) {
  RowTable table;
  table.fill(0, 0, 80, 0x10);
  table.fill(1, 0, 80, 0x20);
  auto core = core_for(&table, 2, 1);
  const auto ep = episode(1, 20, 25);
  qlnk_rb_begin_episode(core.get(), &ep);
  ASSERT_EQ(qlnk_rb_seal_inputs(core.get(), 20, 25), 1);

  qlnk_rb_set_phase(core.get(), 4);
  ASSERT_EQ(qlnk_rb_extend_target(core.get(), 30), 1);
  EXPECT_EQ(qlnk_rb_get_phase(core.get()), 3u);
  EXPECT_EQ(qlnk_rb_get_seal_span(core.get()), 11u);
  EXPECT_TRUE(qlnk_rb_peer_seal_rows_complete(core.get(), 0));
  QLnkRbFrame out{};
  EXPECT_EQ(qlnk_rb_get_sealed_frame(core.get(), 0, 30, &out), 1);
  EXPECT_EQ(out.tick, 30u);

  // No work for a target already covered, but verification still reopens.
  qlnk_rb_on_post_diverge(core.get());
  EXPECT_EQ(qlnk_rb_get_phase(core.get()), 4u);
  EXPECT_TRUE(qlnk_rb_can_extend_target(core.get(), 22));
  EXPECT_EQ(qlnk_rb_extend_target(core.get(), 22), 1);
  EXPECT_EQ(qlnk_rb_get_phase(core.get()), 3u);
  EXPECT_EQ(qlnk_rb_get_target_tick(core.get()), 30u);
  // The table holds 64 ticks from the base.
  EXPECT_TRUE(qlnk_rb_can_extend_target(core.get(), 83));
  EXPECT_FALSE(qlnk_rb_can_extend_target(core.get(), 84));
  EXPECT_EQ(qlnk_rb_extend_target(core.get(), 84), 0);

  qlnk_rb_on_post_match(core.get());
  EXPECT_EQ(qlnk_rb_get_phase(core.get()), 6u);
  EXPECT_EQ(qlnk_rb_resolved_through(core.get()), 30u);
  EXPECT_FALSE(qlnk_rb_can_extend_target(core.get(), 31));
  EXPECT_EQ(qlnk_rb_extend_target(core.get(), 31), 0);
  EXPECT_EQ(qlnk_rb_get_seal_span(core.get()), 11u);

  qlnk_rb_session_reset(core.get());
  EXPECT_EQ(qlnk_rb_get_phase(core.get()), 0u);
  EXPECT_FALSE(qlnk_rb_inputs_sealed(core.get()));
  EXPECT_EQ(qlnk_rb_extend_target(core.get(), 31), 0);
  EXPECT_EQ(qlnk_rb_resolved_through(core.get()), 30u);  // survives the reset
  EXPECT_EQ(qlnk_rb_get_corrected_slot(core.get()), -1);
}

TEST(QlnkRbCore, ResolvedThroughRisesWithTheEpisodeAndOnlyDemoteLowersIt) {
  RowTable table;
  table.fill(0, 0, 80, 0x10);
  table.fill(1, 0, 80, 0x20);
  auto core = core_for(&table, 2, 1);

  qlnk_rb_set_peer_convergence(core.get(), 40);
  qlnk_rb_set_peer_convergence(core.get(), 30);
  EXPECT_EQ(qlnk_rb_resolved_through(core.get()), 40u);
  qlnk_rb_demote_resolved_through(core.get(), 50);
  EXPECT_EQ(qlnk_rb_resolved_through(core.get()), 40u);
  qlnk_rb_demote_resolved_through(core.get(), 35);
  EXPECT_EQ(qlnk_rb_resolved_through(core.get()), 35u);

  const auto ep = episode(2, 36, 45);
  qlnk_rb_begin_episode(core.get(), &ep);
  EXPECT_TRUE(qlnk_rb_recommend_light_tip(core.get()));  // shallow and past resolved-through
  EXPECT_FALSE(qlnk_rb_enter_tip_hold(core.get()));      // not verifying yet
  ASSERT_EQ(qlnk_rb_seal_inputs(core.get(), 36, 45), 1);
  qlnk_rb_set_phase(core.get(), 4);
  EXPECT_TRUE(qlnk_rb_is_resimulating(core.get()));
  EXPECT_TRUE(qlnk_rb_enter_tip_hold(core.get()));
  EXPECT_TRUE(qlnk_rb_is_tip_holding(core.get()));
  EXPECT_EQ(qlnk_rb_resolved_through(core.get()), 45u);

  // A peer's episode is never a light tip on our say.
  auto peer_ep = episode(3, 46, 47);
  peer_ep.from_peer = 1;
  qlnk_rb_begin_episode(core.get(), &peer_ep);
  EXPECT_FALSE(qlnk_rb_recommend_light_tip(core.get()));
  EXPECT_TRUE(qlnk_rb_is_from_peer_notify(core.get()));
  qlnk_rb_commit_promote_sealed(core.get());
  EXPECT_EQ(qlnk_rb_resolved_through(core.get()), 47u);
  qlnk_rb_set_phase(core.get(), 7);
  EXPECT_EQ(qlnk_rb_get_phase(core.get()), 7u);
  EXPECT_TRUE(qlnk_rb_is_active(core.get()));
}

TEST(QlnkRbCore, LightTipAndSuggestedTargets) {
  const struct {
    std::uint32_t load, target, resolved, depth;
    bool candidate;
  } cases[] = {
      {10, 12, 0, 16, true},   {10, 13, 0, 16, false}, {10, 26, 5, 16, true},  {10, 27, 5, 16, false},
      {10, 20, 11, 16, false}, {12, 10, 0, 16, false}, {10, 40, 10, 32, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qlnk_rb_is_light_tip_candidate_ex(c.load, c.target, c.resolved, c.depth), c.candidate)
        << c.load << ".." << c.target << " resolved " << c.resolved;
  EXPECT_TRUE(qlnk_rb_is_light_tip_candidate(10, 26, 5));
  EXPECT_FALSE(qlnk_rb_is_light_tip_candidate(10, 27, 5));

  RowTable table;
  auto core = core_for(&table);
  ASSERT_EQ(qlnk_rb_get_tip_seal_slack(core.get()), 2u);
  EXPECT_EQ(qlnk_rb_suggest_target(core.get(), 100, 90), 102u);
  EXPECT_EQ(qlnk_rb_suggest_target(core.get(), 90, 100), 102u);
  EXPECT_EQ(qlnk_rb_suggest_target(core.get(), 0xFFFFFFFFu, 5), 0xFFFFFFFFu);
  EXPECT_EQ(qlnk_rb_suggest_target(core.get(), 0xFFFFFFFEu, 5), 0xFFFFFFFEu);
  EXPECT_EQ(qlnk_rb_suggest_target(nullptr, 90, 100), 100u);
}

TEST(QlnkRbCore, EventQueueHoldsSevenAndDropsTheEighth) {
  RowTable table;
  auto core = core_for(&table);
  QLnkRbEvent ev{};
  for (int i = 0; i < 8; ++i) {
    ev.bytes[0] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(qlnk_rb_enqueue_event(core.get(), &ev), i < 7 ? 1 : 0) << i;
  }
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(qlnk_rb_has_pending_events(core.get()));
    ASSERT_EQ(qlnk_rb_drain_next_event(core.get(), &ev), 1);
    EXPECT_EQ(ev.bytes[0], i);
  }
  EXPECT_FALSE(qlnk_rb_has_pending_events(core.get()));
  EXPECT_EQ(qlnk_rb_drain_next_event(core.get(), &ev), 0);
  qlnk_rb_enqueue_event(core.get(), &ev);
  qlnk_rb_session_reset(core.get());
  EXPECT_FALSE(qlnk_rb_has_pending_events(core.get()));
}

TEST(QlnkRbCore, StickDecisionUsesTheDefaultsAndTheEngineOps) {
  RowTable table;
  auto core = core_for(&table);
  const QLnkContractFrame guessed{5, 0x1, 40, 20, 1};
  const QLnkContractFrame same{5, 0x1, 40, 20, 0};
  const QLnkContractFrame moved{5, 0x1, 42, 21, 0};
  EXPECT_EQ(qlnk_rb_decide_stick_replace(core.get(), &guessed, &same, 1), 2);
  EXPECT_EQ(qlnk_rb_decide_stick_replace(core.get(), &guessed, &moved, 1), 0);
  EXPECT_EQ(qlnk_rb_decide_stick_replace(nullptr, &guessed, &same, 1), 0);
}

TEST(QlnkRbCore, ReReadingASeatTakesItsNewRows) {
  RowTable table;
  table.fill(0, 10, 13, 0x10, 1);
  table.fill(1, 10, 13, 0x20);
  auto core = core_for(&table, 2, 1);
  const auto ep = episode(1, 10, 13);
  qlnk_rb_begin_episode(core.get(), &ep);
  ASSERT_EQ(qlnk_rb_seal_inputs(core.get(), 10, 13), 1);
  EXPECT_FALSE(qlnk_rb_seat_row_authoritative(core.get(), 0, 11));
  table.fill(0, 11, 12, 0x11);
  ASSERT_EQ(qlnk_rb_resign_slot_range(core.get(), 0, 11, 20), 1);
  EXPECT_TRUE(qlnk_rb_seat_row_authoritative(core.get(), 0, 11));
  EXPECT_TRUE(qlnk_rb_seat_row_authoritative(core.get(), 0, 12));
  EXPECT_FALSE(qlnk_rb_seat_row_authoritative(core.get(), 0, 13));  // still a guess
  EXPECT_EQ(qlnk_rb_resign_slot_range(core.get(), 0, 12, 11), 0);
  EXPECT_EQ(qlnk_rb_resign_slot_range(core.get(), 8, 10, 13), 0);
}

}  // namespace
