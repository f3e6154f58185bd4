// Binding a console to the runtime: the one place where a console's
// execution record moves into the runtime's process-wide globals and back.
//
// Binding makes the console's bus and video unit the ones the bus bridge and
// the cycle accounting work on (page tables, wait table, code views), puts
// its register file, call-return entries, SWI ledger, interrupt depths,
// hook slots, timing, interpreter words, idle-loop records, translated
// program and diagnostics switches into the globals, and lets the yield
// check look at everything again. Unbinding copies all of it back into the
// record. Neither runs on the hot path: a run binds once, a multiplayer
// session once per machine switch.
//
// Guest thread only.
#pragma once

#include "runtime/console.h"

namespace korvane {

// Binds `console`, unbinding whatever console was bound; binding the console
// that is already bound does nothing (its record stays stale). A record no run
// could have left (from a damaged session state) throws
// std::invalid_argument before anything changes. The first binding of the
// process decides whether the PC sampler starts (KORVANE_SAMPLE present).
void runtime_bind(Console& console);
// Copies the globals back into the bound console's record and leaves no
// machine bound (the wait table at its power-on values). Nothing when none
// is bound.
void runtime_unbind();
// The bound console; null when none is.
Console* runtime_bound_console();

// The globals' execution state copied into `out`: register file,
// call-return entries, SWI ledger, interrupt depths, hook slots, timing,
// interpreter words, translated program and diagnostics switches (not the
// idle-loop records, which binding moves rather than copies).
void runtime_capture_execution(ConsoleExecution& out);
// Brings the bound console's record up to date without unbinding it.
void runtime_store_bound();

// The globals' execution state staged into a record the state sections read
// and write: the bound console's own (brought up to date) when `bus` is its,
// else one taken from the globals into `scratch`.
ConsoleExecution& runtime_stage_execution(const gba::GbaBus& bus, ConsoleExecution& scratch);

// After a state load changed a staged record: its register file,
// call-return entries, SWI ledger, interpreter words and timing go back into
// the globals, and whatever was learned from the old timeline (idle-loop
// records, the last I/O read, the V-count spin progress, the host's audio
// stream) is forgotten; the bound machine's schedule is made again.
void runtime_reload_staged(const ConsoleExecution& execution);

// The timing part of runtime_reload_staged alone: clock, V-blank counts,
// pending cycles, budget and cycle discount, with the old timeline forgotten.
void runtime_reload_timing(const RuntimeTimingContext& timing);

}  // namespace korvane
