#include "qlnk/rbe_snap_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qlnk/qlnk_platform.h"
#include "qlnk/rbe_mono_ms.h"

namespace {

struct RingDeleter {
  void operator()(RbeSnapRing* r) const { rbe_snap_ring_destroy(r); }
};
using RingPtr = std::unique_ptr<RbeSnapRing, RingDeleter>;

// A malloc'ed blob whose bytes name its tick, so a load shows which state
// the ring handed back.
std::uint8_t* blob_of(std::uint32_t tick, std::uint64_t size = 8) {
  auto* blob = static_cast<std::uint8_t*>(std::malloc(size));
  for (std::uint64_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(tick + i);
  return blob;
}

// The serializer of a fake simulation: each save makes a blob of its tick,
// unless told to fail or to return a given size.
struct FakeSim {
  int ok = 1;
  std::uint64_t size = 8;
  bool make_blob = true;
  std::vector<std::uint32_t> loaded;

  RbeSnapCallbacks callbacks() {
    RbeSnapCallbacks c{};
    c.user = this;
    c.serialize = [](void* user, std::uint32_t tick, std::uint8_t** blob, std::uint64_t* size) {
      auto* self = static_cast<FakeSim*>(user);
      *blob = self->make_blob ? blob_of(tick, self->size == 0 ? 4 : self->size) : nullptr;
      *size = self->size;
      return self->ok;
    };
    c.deserialize = [](void* user, std::uint32_t tick, const std::uint8_t* data, std::uint64_t size) {
      auto* self = static_cast<FakeSim*>(user);
      if (size == 0 || data[0] != static_cast<std::uint8_t>(tick)) return 0;
      self->loaded.push_back(tick);
      return 1;
    };
    return c;
  }
};

std::vector<std::uint32_t> ticks_held(const RbeSnapRing* ring) {
  std::vector<std::uint32_t> held;
  for (std::uint32_t t = 0; t < 64; ++t)
    if (rbe_snap_ring_has(ring, t)) held.push_back(t);
  return held;
}

TEST(RbeSnapRing, DepthIsClampedAtCreation) {
  const struct {
    std::uint32_t asked;
    std::uint32_t depth;
  } cases[] = {{0, 40}, {1, 1}, {120, 120}, {512, 512}, {1000, 512}};
  for (const auto& c : cases) {
    RingPtr ring(rbe_snap_ring_create(c.asked));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(rbe_snap_ring_depth(ring.get()), c.depth) << "asked " << c.asked;
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 0u);
  }
}

TEST(RbeSnapRing, FullRingEvictsSmallestTickEvenForAnOlderSave) {
  RingPtr ring(rbe_snap_ring_create(3));
  FakeSim sim;
  const RbeSnapCallbacks cb = sim.callbacks();
  for (std::uint32_t t : {10u, 11u, 12u}) ASSERT_EQ(rbe_snap_ring_save(ring.get(), t, &cb), 1);

  ASSERT_EQ(rbe_snap_ring_save(ring.get(), 13, &cb), 1);
  EXPECT_EQ(ticks_held(ring.get()), (std::vector<std::uint32_t>{11, 12, 13}));
  ASSERT_EQ(rbe_snap_ring_save(ring.get(), 9, &cb), 1);
  EXPECT_EQ(ticks_held(ring.get()), (std::vector<std::uint32_t>{9, 12, 13}));

  sim.size = 16;
  ASSERT_EQ(rbe_snap_ring_save(ring.get(), 12, &cb), 1);
  EXPECT_EQ(rbe_snap_ring_count(ring.get()), 3u);
  EXPECT_EQ(ticks_held(ring.get()), (std::vector<std::uint32_t>{9, 12, 13}));
  std::uint64_t size = 0;
  const std::uint8_t* blob = rbe_snap_ring_peek(ring.get(), 12, &size);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(blob[15], 12 + 15);
  EXPECT_EQ(rbe_snap_ring_oldest_tick(ring.get()), 9u);
  EXPECT_EQ(rbe_snap_ring_newest_tick(ring.get()), 13u);
}

TEST(RbeSnapRing, DroppedSlotsAreReusedFromTheCursor) {
  RingPtr ring(rbe_snap_ring_create(4));
  for (std::uint32_t t : {10u, 11u, 12u, 13u})
    ASSERT_EQ(rbe_snap_ring_store(ring.get(), t, blob_of(t), 8), 1);
  EXPECT_EQ(rbe_snap_ring_drop_after(ring.get(), 11), 2u);
  EXPECT_EQ(rbe_snap_ring_count(ring.get()), 2u);
  EXPECT_EQ(rbe_snap_ring_newest_tick(ring.get()), 11u);
  EXPECT_EQ(rbe_snap_ring_drop_after(ring.get(), 11), 0u);

  EXPECT_EQ(rbe_snap_ring_drop_tick(ring.get(), 10), 1);
  EXPECT_EQ(rbe_snap_ring_drop_tick(ring.get(), 10), 0);
  EXPECT_EQ(rbe_snap_ring_count(ring.get()), 1u);
  // Three free slots: three new ticks fit without evicting 11.
  for (std::uint32_t t : {20u, 21u, 22u}) ASSERT_EQ(rbe_snap_ring_store(ring.get(), t, blob_of(t), 8), 1);
  EXPECT_EQ(ticks_held(ring.get()), (std::vector<std::uint32_t>{11, 20, 21, 22}));

  rbe_snap_ring_clear(ring.get());
  EXPECT_EQ(rbe_snap_ring_count(ring.get()), 0u);
  EXPECT_EQ(rbe_snap_ring_depth(ring.get()), 4u);
  EXPECT_TRUE(ticks_held(ring.get()).empty());
}

TEST(RbeSnapRing, LoadHandsTheStoredBlobBackAndKeepsIt) {
  RingPtr ring(rbe_snap_ring_create(8));
  FakeSim sim;
  const RbeSnapCallbacks cb = sim.callbacks();
  ASSERT_EQ(rbe_snap_ring_save(ring.get(), 5, &cb), 1);
  EXPECT_EQ(rbe_snap_ring_load(ring.get(), 5, &cb), 1);
  EXPECT_EQ(rbe_snap_ring_load(ring.get(), 5, &cb), 1);
  EXPECT_EQ(sim.loaded, (std::vector<std::uint32_t>{5, 5}));
  EXPECT_EQ(rbe_snap_ring_load(ring.get(), 6, &cb), 0);

  RbeSnapCallbacks no_deserialize = cb;
  no_deserialize.deserialize = nullptr;
  EXPECT_EQ(rbe_snap_ring_load(ring.get(), 5, &no_deserialize), 0);
  EXPECT_EQ(rbe_snap_ring_load(ring.get(), 5, nullptr), 0);
}

TEST(RbeSnapRing, EmptyAndAbsentLookupsGiveZeroAndNull) {
  RingPtr ring(rbe_snap_ring_create(3));
  EXPECT_EQ(rbe_snap_ring_oldest_tick(ring.get()), 0u);
  EXPECT_EQ(rbe_snap_ring_newest_tick(ring.get()), 0u);
  std::uint64_t size = 99;
  EXPECT_EQ(rbe_snap_ring_peek(ring.get(), 7, &size), nullptr);
  EXPECT_EQ(size, 0u);

  // Every entry accepts a null ring.
  size = 99;
  EXPECT_EQ(rbe_snap_ring_peek(nullptr, 7, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(rbe_snap_ring_depth(nullptr), 0u);
  EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
  EXPECT_EQ(rbe_snap_ring_has(nullptr, 0), 0);
  EXPECT_EQ(rbe_snap_ring_drop_tick(nullptr, 0), 0);
  EXPECT_EQ(rbe_snap_ring_drop_after(nullptr, 0), 0u);
  EXPECT_EQ(rbe_snap_ring_oldest_tick(nullptr), 0u);
  rbe_snap_ring_clear(nullptr);
  rbe_snap_ring_destroy(nullptr);
}

// Each failing save leaves the ring as it was; the sanitizer run shows that
// no blob serialize made is lost on the way.
TEST(RbeSnapRing, FailedSavesStoreNothingAndLeakNothing) {
  RingPtr ring(rbe_snap_ring_create(3));
  FakeSim sim;
  const RbeSnapCallbacks cb = sim.callbacks();
  ASSERT_EQ(rbe_snap_ring_save(ring.get(), 1, &cb), 1);

  sim.size = 0;  // success, a blob, but no bytes
  EXPECT_EQ(rbe_snap_ring_save(ring.get(), 2, &cb), 0);
  sim.size = 8;
  sim.ok = 0;  // failure that still allocated
  EXPECT_EQ(rbe_snap_ring_save(ring.get(), 3, &cb), 0);
  sim.ok = 1;
  sim.make_blob = false;  // success without a blob
  EXPECT_EQ(rbe_snap_ring_save(ring.get(), 4, &cb), 0);
  EXPECT_EQ(rbe_snap_ring_count(ring.get()), 1u);
  EXPECT_EQ(ticks_held(ring.get()), (std::vector<std::uint32_t>{1}));

  RbeSnapCallbacks no_serialize = cb;
  no_serialize.serialize = nullptr;
  EXPECT_EQ(rbe_snap_ring_save(ring.get(), 5, &no_serialize), 0);
  EXPECT_EQ(rbe_snap_ring_save(ring.get(), 5, nullptr), 0);
  EXPECT_EQ(rbe_snap_ring_save(nullptr, 5, &cb), 0);

  // A refused store leaves the blob with the caller.
  std::uint8_t* mine = blob_of(6);
  EXPECT_EQ(rbe_snap_ring_store(ring.get(), 6, mine, 0), 0);
  EXPECT_EQ(rbe_snap_ring_store(nullptr, 6, mine, 8), 0);
  EXPECT_EQ(rbe_snap_ring_store(ring.get(), 6, nullptr, 8), 0);
  std::free(mine);
  EXPECT_EQ(rbe_snap_ring_count(ring.get()), 1u);
}

TEST(RbeSnapRing, MonotonicClockMatchesTheSocketLayerClock) {
  const std::int64_t before = qlnk_os_monotonic_ms();
  const std::int64_t a = rbe_mono_ms();
  const std::int64_t b = rbe_mono_ms();
  const std::int64_t after = qlnk_os_monotonic_ms();
  EXPECT_LE(a, b);
  EXPECT_LE(before, a);
  EXPECT_LE(b, after + 1);
}

}  // namespace
