// The first include of every translated source the generator writes: the
// translated-code interface as the program itself provides it, with the
// runtime's real symbols, followed by the scheme macros and helpers that the
// lowered text uses without defining them.
//
// Nothing here declares a runtime name: every name translated code uses is
// declared once, in translated_interface.h, which the runtime's own headers
// include too, so a change of signature there is seen by the generated code
// at once. The scheme (tail dispatch, trace kinds, refill and prefetch
// helpers) is shared with the overlay flavour and written once, in
// runtime_arm_scheme.h.
//
// Native regions and RAM code views are experiments of the emitter that the
// program does not build: KORVANE_NATIVE_REGIONS,
// KORVANE_NATIVE_RAM_CODE_VIEWS and GBA_COSIM stay undefined, so the emitted
// blocks guarded by them compile to nothing.
#pragma once

#if defined(KORVANE_NATIVE_REGIONS) || defined(KORVANE_NATIVE_RAM_CODE_VIEWS) || defined(GBA_COSIM)
#error "translated code is built without native regions, RAM code views or co-simulation"
#endif

#include <cstdint>

#include "base/memory_map.h"
#include "runtime/runtime_dispatch.h"
#include "runtime_iface/translated_interface.h"

// The scheme's macros and helpers use the declarations above, so it comes
// last, outside the sorted block.
// clang-format off
#include "runtime_iface/runtime_arm_scheme.h"
// clang-format on

// The scheme header is plain C and spells the status bits out; they must be
// the ones the rest of the program uses.
static_assert(CPSR_T_BIT == korvane::base::kCpsrT && CPSR_N_BIT == korvane::base::kCpsrN &&
              CPSR_Z_BIT == korvane::base::kCpsrZ);

// A fall-through or a call whose target is the entry of a function of the
// same program, which the generator names. When runtime_dispatch would find
// nothing to ask and that function's entry row (runtime_dispatch_direct),
// the function is entered as the dispatcher would enter it; otherwise the
// dispatcher decides. Only the program's own generated code names
// functions, so overlays, which compile the scheme alone, never meet these.
#define KORVANE_TAIL_KNOWN(name, address, thumb)   \
  do {                                             \
    if (korvane::runtime_dispatch_direct(thumb)) { \
      g_runtime_resume_pc = 0u;                    \
      name();                                      \
      return;                                      \
    }                                              \
    runtime_dispatch(address);                     \
    return;                                        \
  } while (0)
#define KORVANE_CALL_KNOWN(name, address, thumb)   \
  do {                                             \
    if (korvane::runtime_dispatch_direct(thumb)) { \
      g_runtime_resume_pc = 0u;                    \
      name();                                      \
    } else {                                       \
      runtime_dispatch(address);                   \
    }                                              \
  } while (0)
