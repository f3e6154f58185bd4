/*
 * What the generated lowering rows include: the translated-code interface,
 * which the lowering tests' double provides over flat memory instead of the
 * runtime (no runtime library is linked), then the shared scheme and the
 * names of the row table.
 *
 * The generated rows are plain C, as overlays are, so this header is C and
 * C++ alike; the interface comes from the runtime's own C header, so the
 * rows are compiled against exactly the declarations translated code sees.
 */
#pragma once

#include <stdint.h>

#include "runtime_iface/translated_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The translated function the rows with a named branch target call. */
void lowered_named_callee(void);
/* Where a row's in-function goto lands. */
void lowered_landed(uint32_t label);

/* The generated rows, in the order of the row table. */
typedef void (*LoweredRowFn)(void);
extern const LoweredRowFn kLoweredRows[];
extern const char* const kLoweredRowText[];
extern const unsigned kLoweredRowCount;

#ifdef __cplusplus
}
#endif

#include "runtime_iface/runtime_arm_scheme.h"
