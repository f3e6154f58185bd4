/* quenlink: links two to eight peers over UDP with a fixed little-endian
 * datagram protocol. This is the library's whole public interface: a flat
 * set of functions over opaque objects that the library creates and
 * destroys, and complete types only for the records a caller fills. It
 * names no operating-system type and compiles as C and as C++.
 *
 * Every function checks its pointers and arguments first and returns its
 * neutral value (0, -1, null or nothing) when one is missing or invalid. */
#ifndef QLNK_QLNK_H
#define QLNK_QLNK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The receive-side link simulator of a transport (delay, jitter, loss). */
typedef struct QLnkNetsim QLnkNetsim;

/* One seat's input for one tick. Only the first `length` bytes of `data`
 * are meaningful; the rest is zero. */
typedef struct QLnkInputSample {
  uint32_t tick;
  uint16_t length; /* 0 to 32 */
  uint8_t data[32];
  uint8_t present; /* 1: the sample is valid */
} QLnkInputSample;

/* The library's version, "0.1.0". */
const char* qlnk_version_string(void);

/* FNV-1a, 32 bits, of `length` bytes (0x811C9DC5 for an empty range or a
 * null pointer). */
uint32_t qlnk_checksum(const void* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* QLNK_QLNK_H */
