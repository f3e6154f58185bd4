/* The snapshot ring: serialized simulation states kept by tick, so that a
 * rollback can load an earlier tick and simulate forward again. The ring
 * owns the blobs it holds and knows nothing of what they contain; it reaches
 * the simulation only through the callbacks given to each save or load.
 *
 * Blobs are allocated with malloc and freed with free: a blob handed to
 * `rbe_snap_ring_store`, or made by `serialize`, must come from malloc. A
 * flat interface that compiles as C and as C++; every function accepts a
 * null ring and then returns 0, null or does nothing. */
#ifndef QLNK_RBE_SNAP_RING_H
#define QLNK_RBE_SNAP_RING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RbeSnapRing RbeSnapRing;

/* Given to each save or load, never stored. */
typedef struct RbeSnapCallbacks {
  void* user;
  /* The state of `tick` as a malloc'ed blob whose ownership passes to the
   * ring; non-zero on success. */
  int (*serialize)(void* user, uint32_t tick, uint8_t** blob_out, uint64_t* size_out);
  /* Restores the state of `tick` from `data`, which the ring keeps. */
  int (*deserialize)(void* user, uint32_t tick, const uint8_t* data, uint64_t size);
} RbeSnapCallbacks;

/* A new empty ring of `depth` slots (0 gives 40, above 512 gives 512); null
 * when memory is short. */
RbeSnapRing* rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing* ring);
/* Frees every blob; the depth stays. */
void rbe_snap_ring_clear(RbeSnapRing* ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
/* Stores a blob under `tick`: in place of the tick's old blob, else in the
 * first free slot from the cursor, else in place of the smallest tick held.
 * 1 on success. The ring owns the blob whenever it returns 1 and also when
 * it fails for lack of a slot; a null ring, a null blob or a zero size is
 * refused with the blob left to the caller. */
int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* blob, uint64_t size);
/* Serializes the state of `tick` and stores it; 1 on success. A non-null
 * blob that serialize returns with size 0 is freed, not stored. */
int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks);
/* The blob of `tick` (the ring keeps it), or null with size 0. */
const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size_out);
/* Hands the blob of `tick` to deserialize and returns its result; 0 when the
 * tick is absent. */
int rbe_snap_ring_load(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks);
int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick);
/* Drops every tick above `tick`; returns how many. */
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
/* The smallest and largest tick held, 0 for an empty ring: since 0 is also
 * a tick, test the count first. */
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring);

#ifdef __cplusplus
}
#endif

#endif /* QLNK_RBE_SNAP_RING_H */
