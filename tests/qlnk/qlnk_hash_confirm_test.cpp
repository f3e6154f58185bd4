#include "qlnk/qlnk_hash_confirm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

std::unique_ptr<QLnkHashConfirm> fresh_ring() {
  auto ring = std::make_unique<QLnkHashConfirm>();
  qlnk_hc_reset(ring.get());
  return ring;
}

std::uint32_t digest_of(std::uint32_t tick) { return 0x9E3779B9u * (tick + 1); }

TEST(QlnkHashConfirm, EqualDigestsResolveAndTheFirstDifferenceStopsThere) {
  auto ring = fresh_ring();
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 0), 0);
  for (std::uint32_t t = 0; t < 10; ++t) {
    qlnk_hc_note_local(ring.get(), t, digest_of(t));
    qlnk_hc_note_peer(ring.get(), t, digest_of(t));
  }
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 9u);
  EXPECT_FALSE(qlnk_hc_peek_mismatch(ring.get(), nullptr, nullptr, nullptr));

  qlnk_hc_note_local(ring.get(), 10, digest_of(10));
  qlnk_hc_note_peer(ring.get(), 10, 0xBADu);
  qlnk_hc_note_local(ring.get(), 11, digest_of(11));
  qlnk_hc_note_peer(ring.get(), 11, digest_of(11));
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 9u);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 9), 1);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 10), 0);
  std::uint32_t tick = 0, local = 0, peer = 0;
  ASSERT_TRUE(qlnk_hc_peek_mismatch(ring.get(), &tick, &local, &peer));
  EXPECT_EQ(tick, 10u);
  EXPECT_EQ(local, digest_of(10));
  EXPECT_EQ(peer, 0xBADu);

  // A corrected peer digest for the fork releases the held run at once.
  qlnk_hc_note_peer(ring.get(), 10, digest_of(10));
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 11u);
}

TEST(QlnkHashConfirm, PeerDigestsAheadOfOursResolveWhenOursArrive) {
  auto ring = fresh_ring();
  for (std::uint32_t t = 0; t < 5; ++t) qlnk_hc_note_peer(ring.get(), t, digest_of(t));
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 0), 0);
  qlnk_hc_note_local(ring.get(), 1, digest_of(1));
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 0), 0);  // tick 0 still missing locally
  qlnk_hc_note_local(ring.get(), 0, digest_of(0));
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 1u);
  std::uint32_t d = 0;
  EXPECT_EQ(qlnk_hc_peer_digest(ring.get(), 4, &d), 1);
  EXPECT_EQ(d, digest_of(4));
  EXPECT_EQ(qlnk_hc_local_digest(ring.get(), 4, nullptr), 0);
}

TEST(QlnkHashConfirm, PrimingForgetsTheAbandonedTimeline) {
  auto ring = fresh_ring();
  qlnk_hc_note_local(ring.get(), 51, 1);
  qlnk_hc_prime_after(ring.get(), 50);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 50), 1);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 51), 0);
  EXPECT_EQ(qlnk_hc_local_digest(ring.get(), 51, nullptr), 0);
  qlnk_hc_note_local(ring.get(), 40, 7);
  qlnk_hc_note_peer(ring.get(), 40, 8);
  EXPECT_FALSE(qlnk_hc_peek_mismatch(ring.get(), nullptr, nullptr, nullptr));
  qlnk_hc_note_local(ring.get(), 51, 5);
  qlnk_hc_note_peer(ring.get(), 51, 5);
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 51u);
}

TEST(QlnkHashConfirm, HealSkipsAFrontierLostOnBothSidesOnlyWhenLaterTicksAgree) {
  const struct {
    const char* name;
    std::uint32_t differing;  // tick among 52..55 whose peer digest differs, 0: none
    int healed;
    std::uint32_t through;
  } cases[] = {{"all agree", 0, 1, 55}, {"54 differs", 54, 0, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = fresh_ring();
    qlnk_hc_prime_after(ring.get(), 50);
    for (std::uint32_t t = 52; t <= 55; ++t) {
      qlnk_hc_note_local(ring.get(), t, digest_of(t));
      qlnk_hc_note_peer(ring.get(), t, t == c.differing ? 0 : digest_of(t));
    }
    EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 50u);
    EXPECT_EQ(qlnk_hc_heal_stale_gap(ring.get()), c.healed);
    EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), c.through);
  }

  // While the frontier is still held on one side it can resolve normally:
  // no healing.
  auto ring = fresh_ring();
  qlnk_hc_prime_after(ring.get(), 50);
  qlnk_hc_note_local(ring.get(), 51, 1);
  qlnk_hc_note_local(ring.get(), 52, 2);
  qlnk_hc_note_peer(ring.get(), 52, 2);
  EXPECT_EQ(qlnk_hc_heal_stale_gap(ring.get()), 0);
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 50u);
}

// A peer digest of tick 0 lost on the wire leaves a ring that has resolved
// nothing: once tick 0 has left the local rows too, the ring heals past it
// as past any other lost frontier, and not before.
TEST(QlnkHashConfirm, HealSkipsALostTickZeroOnceItHasAgedOut) {
  auto ring = fresh_ring();
  qlnk_hc_note_local(ring.get(), 0, digest_of(0));
  for (std::uint32_t t = 1; t <= 130; ++t) {
    qlnk_hc_note_local(ring.get(), t, digest_of(t));
    qlnk_hc_note_peer(ring.get(), t, digest_of(t));
    if (t == 127) {
      EXPECT_EQ(qlnk_hc_heal_stale_gap(ring.get()), 0);
      EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 0), 0);
    }
  }
  EXPECT_EQ(qlnk_hc_heal_stale_gap(ring.get()), 1);
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 130u);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 130), 1);
}

TEST(QlnkHashConfirm, RowsPairOnlyThroughTheirOwnTicks) {
  auto ring = fresh_ring();
  qlnk_hc_prime_after(ring.get(), 299);
  qlnk_hc_note_peer(ring.get(), 172, 0x1234);  // same position as 300
  qlnk_hc_note_local(ring.get(), 300, 0x1234);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 300), 0);
  EXPECT_FALSE(qlnk_hc_peek_mismatch(ring.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(qlnk_hc_peer_digest(ring.get(), 300, nullptr), 0);
  EXPECT_EQ(qlnk_hc_heal_stale_gap(ring.get()), 0);
  qlnk_hc_note_peer(ring.get(), 300, 0x1234);
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 300u);
}

TEST(QlnkHashConfirm, TheLastTickEndsTheAdvance) {
  auto ring = fresh_ring();
  qlnk_hc_prime_after(ring.get(), 0xFFFFFFFEu);
  qlnk_hc_note_local(ring.get(), 0xFFFFFFFFu, 3);
  qlnk_hc_note_peer(ring.get(), 0xFFFFFFFFu, 3);
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 0xFFFFFFFFu);
  qlnk_hc_note_local(ring.get(), 0, 3);
  qlnk_hc_note_peer(ring.get(), 0, 3);
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 0xFFFFFFFFu);
  EXPECT_EQ(qlnk_hc_heal_stale_gap(ring.get()), 0);
}

TEST(QlnkHashConfirm, SeveralSourcesResolveOnlyWhenAllAgree) {
  auto ring = fresh_ring();
  qlnk_hc_set_peer_mask(ring.get(), 0x105);  // seats 0 and 2; bit 8 is cut
  EXPECT_EQ(qlnk_hc_peer_mask(ring.get()), 0x05u);
  qlnk_hc_note_local(ring.get(), 0, 10);
  qlnk_hc_note_local(ring.get(), 1, 11);
  qlnk_hc_note_peer_from(ring.get(), 0, 0, 10);
  qlnk_hc_note_peer_from(ring.get(), 1, 0, 99);  // not a source: ignored
  qlnk_hc_note_peer_from(ring.get(), 9, 0, 99);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 0), 0);
  qlnk_hc_note_peer_from(ring.get(), 2, 0, 10);
  EXPECT_EQ(qlnk_hc_resolved_through(ring.get()), 0u);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 0), 1);

  // Seat 0 agrees with us and seat 2 does not: a fork that names seat 2.
  qlnk_hc_note_peer_from(ring.get(), 0, 1, 11);
  qlnk_hc_note_peer_from(ring.get(), 2, 1, 77);
  EXPECT_EQ(qlnk_hc_confirm_through(ring.get(), 1), 0);
  std::uint32_t tick = 0, local = 0, peer = 0;
  ASSERT_TRUE(qlnk_hc_peek_mismatch(ring.get(), &tick, &local, &peer));
  EXPECT_EQ(tick, 1u);
  EXPECT_EQ(local, 11u);
  EXPECT_EQ(peer, 77u);

  qlnk_hc_reset(ring.get());
  EXPECT_EQ(qlnk_hc_peer_mask(ring.get()), 0x05u);
  EXPECT_EQ(qlnk_hc_note_peer_from(nullptr, 0, 0, 0), nullptr);
}

}  // namespace
