// One console: the machine (every memory and device, the video unit and the
// scheduler of their events) together with the execution record the runtime
// works from while the console is bound: the register file, the call-return
// entries, the SWI ledger, the interrupt depths, the cycle accounting, the
// hook slots that travel with a machine, the interpreter's fetched words,
// the idle-loop records learned from its timeline, the translated program
// of its cartridge and its diagnostics switches.
//
// Translated code and the interface it links against know nothing of
// consoles: they work on the runtime's process-wide globals. runtime_bind
// (runtime/runtime_bind.h) copies a console's record into those globals and
// runtime_unbind copies them back, so several consoles can take turns on one
// thread; while a console is bound the globals, not its record, hold its
// execution state.
//
// Its save state is a fixed list of tagged sections (state_sections()), the
// one list the save-state container writes, checks and applies.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/snapshot_stream.h"
#include "gba/machine.h"
#include "runtime/interp_pipeline.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_timing.h"

struct RuntimeNativeProgram;

namespace korvane {

// The diagnostics switches that belong to one console's run.
struct ConsoleDiagnostics {
  uint32_t trace_enabled = 0;  // g_runtime_trace_enabled
  uint32_t insn_trace = 0;     // g_runtime_insn_trace
  uint32_t break_pc = 0;       // g_runtime_break_pc
};

// Everything of a console's execution that lives in the runtime's globals
// while it is bound.
struct ConsoleExecution {
  RuntimeArmContext arm;
  RuntimeTimingContext timing;
  InterpPipeline pipeline;
  RuntimeIdleState idle;
  // The translated program the dispatch tables are built from; null: the
  // build's default tables.
  const RuntimeNativeProgram* program = nullptr;
  ConsoleDiagnostics diagnostics;
};

class Console {
 public:
  Console();
  // With a bus of a derived type (tests that watch every access).
  explicit Console(std::unique_ptr<gba::GbaBus> bus);
  // Unbinds the console first when it is bound.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  gba::Machine& machine() { return *machine_; }
  const gba::Machine& machine() const { return *machine_; }
  gba::GbaBus& bus() { return machine_->bus; }
  gba::GbaPpu& ppu() { return machine_->ppu; }

  // The record. While the console is bound it is stale: the globals hold the
  // live values (runtime_store_bound brings it up to date).
  ConsoleExecution& execution() { return execution_; }
  const ConsoleExecution& execution() const { return execution_; }
  bool bound() const;

  // The register file as the BIOS finds it at reset: Supervisor mode, ARM,
  // interrupts off, each mode's stack where the BIOS expects it, R15 at the
  // reset vector. Written into the globals as well when bound.
  void power_on();

  // The translated program for this console's cartridge (null: none).
  void set_program(const RuntimeNativeProgram* program);

 private:
  std::unique_ptr<gba::Machine> machine_;
  ConsoleExecution execution_;
};

// A section tag is stored in reading order, so its first character is the
// low byte.
constexpr uint32_t section_tag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}
inline constexpr uint32_t kTagCpu = section_tag("CPU0");
inline constexpr uint32_t kTagBus = section_tag("BUS0");
inline constexpr uint32_t kTagIo = section_tag("IO_0");
inline constexpr uint32_t kTagAudio = section_tag("AUD0");
inline constexpr uint32_t kTagSave = section_tag("SAV0");
inline constexpr uint32_t kTagPpu = section_tag("PPU0");
inline constexpr uint32_t kTagTime = section_tag("TIME");

// What a state section reads and writes: the machine's units and an
// execution record (the console's own, or one staged from the globals).
struct ConsoleStateView {
  gba::GbaBus& bus;
  gba::GbaPpu& ppu;
  ConsoleExecution& execution;
};

// One section of a console's save state. `save` appends the payload; `check`
// reads a payload without changing anything and returns a message beginning
// "snapshot: " when it is refused (empty when sound); `apply` replaces the
// state from a payload `check` accepted.
struct ConsoleStateSection {
  uint32_t tag;
  void (*save)(const ConsoleStateView& view, base::SnapshotWriter& w);
  std::string (*check)(const ConsoleStateView& view, base::SnapshotReader r);
  void (*apply)(ConsoleStateView& view, base::SnapshotReader& r);
  // The caller's own sections (the run's counters) are written before this
  // one.
  bool after_caller_sections;
};

// Every section of a console's state, in the order they are written.
std::span<const ConsoleStateSection> console_state_sections();

// Whether restored timing values lie within what a state may hold: no
// pending charge and no event budget beyond one frame of cycles.
bool timing_within_state_bounds(uint64_t pending_cycles, int64_t event_budget);

// Reads a CPU0 body into `execution` (register file, call-return entries,
// SWI ledger, interpreter words): false on any size or count out of range, a
// short read or bytes left over, or values no run could have left (sets
// `bad_values` then). With `execution` null nothing is stored.
bool read_cpu_section(base::SnapshotReader& r, ConsoleExecution* execution, bool* bad_values = nullptr);

}  // namespace korvane
