// The call-return mirror: a guest call becomes a host call, and a guest
// return that matches a pending call becomes a host return.
//
// The protocol translated code follows (and native replacements of guest
// functions too):
//   call:   set LR, runtime_call_push_return(ret), charge, runtime_dispatch(target);
//           back from the dispatch with R15 == ret: go on with the next
//           instruction; otherwise runtime_call_cancel_return(ret) and return
//           (control went elsewhere: a yield, a longer return, a suspension).
//   return: set R15, charge, and return from the host function when
//           runtime_call_should_return(target) is true; otherwise
//           runtime_dispatch_with_exchange(target).
//
// Up to 1,024 nested calls are mirrored. An interrupt handler raises a floor
// over the interrupted code's entries so its returns cannot match them, and
// entries loaded from a saved state or context sit in a host-less zone:
// nothing waits for them on the host stack, so a full stack gives them up
// first. Bit 0 of every address is ignored. Guest thread only, no locks.
//
// The three protocol entry points are declared with the rest of the
// translated-code interface in runtime_iface/translated_interface.h.
#pragma once

#include <cstdint>

#include "runtime_iface/translated_interface.h"

extern "C" {

// Evictions of host-less entries since the process started.
extern uint64_t g_runtime_call_return_evictions;

uint32_t runtime_call_stack_depth(void);
uint32_t runtime_call_stack_floor(void);
// The entries, index 0 the oldest; valid up to the depth.
const uint32_t* runtime_call_stack_data(void);
// Loads the first min(count, 1,024) entries as the whole stack, all of them
// host-less. The floor is left alone. A null `entries` loads nothing.
void runtime_call_stack_restore(const uint32_t* entries, uint32_t count);

}  // extern "C"
