// The yield check translated code makes before every guest instruction, after
// storing the instruction's address in R15: true makes the translated
// function return at once, so control falls back through the host calls to
// whoever dispatched it, which dispatches R15 again later.
#pragma once

#include <cstdint>

extern "C" {

bool runtime_should_yield(void);

// Set while a forced interpreter step asks the yield check, so that an
// address the force-interpretation hook claims does not make the step yield
// to itself. Cleared by a context restore.
extern uint8_t g_runtime_force_interp_step_active;

}  // extern "C"
