/* Compiled as C: the public header must stand in a C program, and its
 * functions must link from one. */
#include "qlnk/qlnk.h"

uint32_t qlnk_c_checksum_of_version(void) {
  const char* v = qlnk_version_string();
  size_t n = 0;
  while (v[n] != '\0') ++n;
  return qlnk_checksum(v, n);
}
