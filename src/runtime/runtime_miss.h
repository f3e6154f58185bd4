// The last stages behind dispatch: guest code without a translated function
// goes to the miss path, which records it and runs it through the reference
// interpreter by way of the interpreter bridge; code the generator could not
// lower stops the program. The forced interpreter step runs single
// instructions for interpreter-only mode and the force-interpretation hook.
//
// Translated code, overlays and dispatch call these by name.
#pragma once

#include <cstdint>

extern "C" {

// A dispatch target that nothing translated covers; pc is the full target,
// bit 0 included. Nonzero when an overlay ran the function, else the
// bridge's result. Callers continue from g_cpu either way.
int runtime_dispatch_miss(uint32_t pc);
// Interprets from pc until translated code can carry on. Only the low byte
// of thumb counts; stop_pc 0 means none, budget 0 the default.
int runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t stop_pc, uint64_t budget);
// Stops the program for an operation the code generator cannot lower.
[[noreturn]] void runtime_unimplemented_op(const char* what, uint32_t pc);

// Interpreter-only mode, set once at start-up: the frame loop and the
// interrupt path step the reference interpreter instead of dispatching.
extern uint32_t g_force_interp;
// Runs exactly one guest instruction, at R15, through the reference
// interpreter.
void runtime_force_interp_step(void);

}  // extern "C"
