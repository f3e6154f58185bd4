/* The rollback layer's monotonic millisecond clock, on the same time base as
 * the library's socket-layer clock. Compiles as C and as C++. */
#ifndef QLNK_RBE_MONO_MS_H
#define QLNK_RBE_MONO_MS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds from an arbitrary origin. */
int64_t rbe_mono_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* QLNK_RBE_MONO_MS_H */
