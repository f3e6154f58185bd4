/* Compiled as C: the public headers must stand in a C program, and their
 * functions must link from one. */
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/rbe_mono_ms.h"
#include "qlnk/rbe_snap_ring.h"

uint32_t qlnk_c_checksum_of_version(void) {
  const char* v = qlnk_version_string();
  size_t n = 0;
  while (v[n] != '\0') ++n;
  return qlnk_checksum(v, n);
}

uint32_t qlnk_c_snap_ring_depth(void) {
  RbeSnapRing* ring = rbe_snap_ring_create(0);
  uint32_t depth = rbe_snap_ring_depth(ring);
  rbe_snap_ring_destroy(ring);
  return rbe_mono_ms() >= 0 ? depth : 0;
}

uint32_t qlnk_c_rb_driver_sim_tick(void) {
  QLnkRbDriver* driver = qlnk_rb_driver_create();
  uint32_t tick = qlnk_rb_driver_sim_tick(driver);
  qlnk_rb_driver_destroy(driver);
  return tick;
}
