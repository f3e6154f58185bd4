// The last stages behind dispatch: guest code without a translated function
// goes to the miss path, which records it and runs it through the reference
// interpreter by way of the interpreter bridge; code the generator could not
// lower stops the program. The forced interpreter step runs single
// instructions for interpreter-only mode and the force-interpretation hook.
//
// Translated code, overlays and dispatch call these by name. The stop for
// code the generator could not lower, runtime_unimplemented_op, is declared
// with the rest of the translated-code interface in
// runtime_iface/translated_interface.h.
#pragma once

#include <cstdint>

#include "runtime_iface/translated_interface.h"

extern "C" {

// A dispatch target that nothing translated covers; pc is the full target,
// bit 0 included. Nonzero when an overlay ran the function, else the
// bridge's result. Callers continue from g_cpu either way.
int runtime_dispatch_miss(uint32_t pc);
// Interprets from pc until translated code can carry on. Only the low byte
// of thumb counts; stop_pc 0 means none, budget 0 the default.
int runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t stop_pc, uint64_t budget);

// Interpreter-only mode, set once at start-up: the frame loop and the
// interrupt path step the reference interpreter instead of dispatching.
extern uint32_t g_force_interp;
// Runs exactly one guest instruction, at R15, through the reference
// interpreter.
void runtime_force_interp_step(void);

// Prints the message, appends it and the miss list to "crash.log" beside
// the executable, rewrites the miss reports, dumps the trace and aborts.
[[noreturn]] void fatal_abort(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Strict static mode forbids interpreting: prints its line, dumps the trace
// and aborts, with no "crash.log".
[[noreturn]] void reject_strict_interpreter(uint32_t pc, const char* kind);

}  // extern "C"

#include <optional>
#include <string>

namespace korvane {

// The miss path's and the bridge's environment switches. They are read once
// at start-up (`miss_path_startup_mode`), never on the way of a step or a
// miss, so changing the environment later changes nothing until they are
// read again.
struct MissPathSwitches {
  bool strict_static = false;     // KORVANE_STRICT_STATIC: no interpreter, no overlays
  bool selfheal_verbose = false;  // KORVANE_SELFHEAL_VERBOSE: a line per missed address
  // KORVANE_MISS_EWRAM_DUMP, KORVANE_MISS_IWRAM_DUMP: set means a dump path.
  std::optional<std::string> ewram_dump;
  std::optional<std::string> iwram_dump;
  // KORVANE_TRACE_ON_DISPATCH_MISS: "1" dumps the trace at every first
  // miss, a number only at that address's.
  bool trace_every_miss = false;
  std::optional<uint64_t> trace_miss_pc;
  uint32_t trace_dump_depth = 512;  // KORVANE_TRACE_DUMP_DEPTH, unset or 0: 512
  std::string bridge_entry_fp;      // KORVANE_BRIDGE_ENTRY_FP, empty: none
  std::string bridge_abort_fp;      // KORVANE_BRIDGE_ABORT_FP, empty: none
};

extern MissPathSwitches g_miss_switches;

// Reads `g_miss_switches` from the environment. Called at start-up; tests
// that change a switch call it again.
void miss_path_read_switches();

// Where fatal_abort appends for an executable at `exe_path`: the directory
// part plus "crash.log", or empty when the path is empty, too long (260
// characters or more) or has no separator.
std::string crash_log_path_for(const std::string& exe_path);

// What the shell does for the miss path at start-up, per guest step and at
// exit.
// Interpreter-only mode from KORVANE_FORCE_INTERP, and the other switches
// of the miss path and the bridge.
void miss_path_startup_mode();
// Clears the ledger, stores the identity and sets the report paths (from
// the environment or the defaults derived from the game code).
void miss_path_startup_reports(const char* title, const char* game_code, const char* sha1_hex);
// One guest step of the frame loop: the forced step when interpreter-only
// mode or the hook claims R15, else dispatch of R15. Halted CPUs are the
// caller's business.
void miss_path_guest_step();
// Up to `max` guest steps of interpreter-only mode in one call, for a caller
// that would otherwise call miss_path_guest_step in a loop and whose own
// work between steps changes nothing while `*watch` stays as it is. Each
// step adds 1 to `*steps` as it ends. The run ends after the step at which
// the caller would act: `max` steps, a step that executed nothing because
// the yield check asked to leave, a halted CPU, `*watch` changed, another
// machine active. Outside interpreter-only mode, or with `max` below 2, it
// is one miss_path_guest_step. The CPU must not be halted at the call.
void miss_path_guest_steps(std::uint64_t max, const std::uint64_t* watch, std::uint64_t* steps);
// The exit report and the exit coverage summary.
void miss_path_exit_dumps();

}  // namespace korvane
