// Interrupt entry, as the cycle accounting calls it after a charge.
#pragma once

#include <cstdint>

extern "C" {

// Takes the IRQ exception and runs the handler to its end; the interrupted
// code continues at return_address (R15 when the interrupt was taken).
// g_runtime_irq_from_halt tells whether the interrupt woke a halted CPU.
void runtime_irq(uint32_t return_address);

}  // extern "C"
