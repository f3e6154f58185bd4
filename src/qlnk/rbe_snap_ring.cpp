// The snapshot ring. Every operation is a linear scan over at most 512
// slots; a save allocates only the blob serialize makes and frees at most
// the one it displaces.
#include "qlnk/rbe_snap_ring.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uint32_t kDefaultDepth = 40;
constexpr std::uint32_t kMaxDepth = 512;

struct Slot {
  std::uint32_t valid;
  std::uint32_t tick;
  std::uint8_t* blob;
  std::uint64_t size;
};

void release(Slot& slot) {
  std::free(slot.blob);
  slot = Slot{};
}

}  // namespace

struct RbeSnapRing {
  Slot* slots;
  std::uint32_t depth;
  std::uint32_t count;
  std::uint32_t cursor;
};

namespace {

Slot* find(const RbeSnapRing* ring, std::uint32_t tick) {
  for (std::uint32_t i = 0; i < ring->depth; ++i) {
    Slot& slot = ring->slots[i];
    if (slot.valid != 0 && slot.tick == tick) return &slot;
  }
  return nullptr;
}

}  // namespace

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t depth) {
  if (depth == 0) depth = kDefaultDepth;
  if (depth > kMaxDepth) depth = kMaxDepth;
  auto* ring = new (std::nothrow) RbeSnapRing{};
  if (ring == nullptr) return nullptr;
  ring->slots = new (std::nothrow) Slot[depth]{};
  if (ring->slots == nullptr) {
    delete ring;
    return nullptr;
  }
  ring->depth = depth;
  return ring;
}

void rbe_snap_ring_destroy(RbeSnapRing* ring) {
  if (ring == nullptr) return;
  rbe_snap_ring_clear(ring);
  delete[] ring->slots;
  delete ring;
}

void rbe_snap_ring_clear(RbeSnapRing* ring) {
  if (ring == nullptr) return;
  for (std::uint32_t i = 0; i < ring->depth; ++i) release(ring->slots[i]);
  ring->count = 0;
  ring->cursor = 0;
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring) { return ring == nullptr ? 0 : ring->depth; }

uint32_t rbe_snap_ring_count(const RbeSnapRing* ring) { return ring == nullptr ? 0 : ring->count; }

int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick) {
  return ring != nullptr && find(ring, tick) != nullptr ? 1 : 0;
}

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* blob, uint64_t size) {
  if (ring == nullptr || blob == nullptr || size == 0) return 0;
  if (Slot* same = find(ring, tick)) {
    std::free(same->blob);
    same->blob = blob;
    same->size = size;
    return 1;
  }
  std::uint32_t chosen = ring->depth;
  if (ring->count < ring->depth) {
    for (std::uint32_t n = 0; n < ring->depth; ++n) {
      const std::uint32_t i = (ring->cursor + n) % ring->depth;
      if (ring->slots[i].valid == 0) {
        chosen = i;
        break;
      }
    }
    if (chosen < ring->depth) ++ring->count;
  } else {
    // A full ring gives up its oldest state, even for a tick older still:
    // the state just asked for is the one a rollback is about to need.
    for (std::uint32_t i = 0; i < ring->depth; ++i) {
      const Slot& slot = ring->slots[i];
      if (slot.valid != 0 && (chosen == ring->depth || slot.tick < ring->slots[chosen].tick)) chosen = i;
    }
    if (chosen < ring->depth) std::free(ring->slots[chosen].blob);
  }
  if (chosen == ring->depth) {
    std::free(blob);
    return 0;
  }
  ring->slots[chosen] = Slot{1, tick, blob, size};
  ring->cursor = (chosen + 1) % ring->depth;
  return 1;
}

int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks) {
  if (ring == nullptr || callbacks == nullptr || callbacks->serialize == nullptr) return 0;
  std::uint8_t* blob = nullptr;
  std::uint64_t size = 0;
  const int ok = callbacks->serialize(callbacks->user, tick, &blob, &size);
  if (ok == 0 || blob == nullptr || size == 0) {
    // The ring never takes such a blob, and nobody else is left to free
    // one that serialize allocated anyway.
    std::free(blob);
    return 0;
  }
  return rbe_snap_ring_store(ring, tick, blob, size);
}

const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size_out) {
  const Slot* slot = ring == nullptr ? nullptr : find(ring, tick);
  if (size_out != nullptr) *size_out = slot == nullptr ? 0 : slot->size;
  return slot == nullptr ? nullptr : slot->blob;
}

int rbe_snap_ring_load(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks) {
  if (ring == nullptr || callbacks == nullptr || callbacks->deserialize == nullptr) return 0;
  const Slot* slot = find(ring, tick);
  if (slot == nullptr) return 0;
  return callbacks->deserialize(callbacks->user, tick, slot->blob, slot->size);
}

int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick) {
  Slot* slot = ring == nullptr ? nullptr : find(ring, tick);
  if (slot == nullptr) return 0;
  release(*slot);
  --ring->count;
  return 1;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick) {
  if (ring == nullptr) return 0;
  std::uint32_t dropped = 0;
  for (std::uint32_t i = 0; i < ring->depth; ++i) {
    Slot& slot = ring->slots[i];
    if (slot.valid != 0 && slot.tick > tick) {
      release(slot);
      ++dropped;
    }
  }
  ring->count -= dropped;
  return dropped;
}

uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring) {
  if (ring == nullptr) return 0;
  bool any = false;
  std::uint32_t oldest = 0;
  for (std::uint32_t i = 0; i < ring->depth; ++i) {
    const Slot& slot = ring->slots[i];
    if (slot.valid != 0 && (!any || slot.tick < oldest)) {
      oldest = slot.tick;
      any = true;
    }
  }
  return oldest;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring) {
  if (ring == nullptr) return 0;
  std::uint32_t newest = 0;
  for (std::uint32_t i = 0; i < ring->depth; ++i) {
    const Slot& slot = ring->slots[i];
    if (slot.valid != 0 && slot.tick > newest) newest = slot.tick;
  }
  return newest;
}

}  // extern "C"
