// Interrupt entry (runtime_irq, declared with the translated-code interface
// in runtime_iface/translated_interface.h): the cycle accounting calls it after a
// charge that leaves an unmasked interrupt pending, and the multiplayer yield
// check inside a slice. g_runtime_irq_from_halt tells whether the interrupt
// woke a halted CPU.
//
// On a single machine the handler runs nested on the host stack until its
// exception return, and the interrupted translated code then continues in
// place. While an execution context is resumable (the multiplayer session)
// the entry instead pushes a continuation onto that context and suspends
// dispatch at the vector; the session's loop runs the handler, and the IRQ
// return pops the continuation.
//
// Guest thread only, no locks.
#pragma once

#include <cstdint>

#include "runtime_iface/translated_interface.h"

extern "C" {

// Interrupt entries not yet finished.
extern uint32_t g_irq_nest_depth;
// Set to the nest depth by an IRQ handler's exception return; the nested
// handler loop runs until the two are equal.
extern uint32_t g_irq_iret_depth;
// Interrupt entries since start, and the deepest nesting seen.
extern uint64_t g_runtime_irq_entries;
extern uint64_t g_runtime_irq_max_depth;

}  // extern "C"
