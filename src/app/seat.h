// A seat: one console of a run with what belongs to it alone, its input
// composer, RAM cheats, memory trace, diagnostic recorder, suspend autosave
// and battery save, demo program, input record and replay, and assist
// script. The run driver sets each part up at its step of the start-up;
// the frame loop drives them. Internal to the run driver.
//
// The parts are declared in the order they come to life, so that they go
// in reverse: the console, which the others read and write, goes last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/assist_script.h"
#include "app/autosave.h"
#include "app/demo_input.h"
#include "app/input_composer.h"
#include "app/input_trace.h"
#include "app/memory_trace.h"
#include "app/ram_cheats.h"
#include "app/run_state.h"
#include "debug/diagnostic_replay.h"
#include "gba/machine.h"
#include "runtime/console.h"

namespace korvane {

class Seat {
 public:
  // A console that is not powered on yet, and the composer over its keys.
  explicit Seat(const RunState& state);
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  Console& console() { return *console_; }
  gba::Machine& machine() { return *machine_; }
  const gba::Machine& machine() const { return *machine_; }
  InputComposer& input() { return input_; }

  // The frame's cheat writes, at every frame start.
  void apply_cheats() const { apply_ram_cheats(cheats); }
  // The replay's keys for the current frame, when a replay runs.
  void apply_input_replay();
  // The demo program's keys for a new frame, when one runs.
  void step_demo();
  // The memory trace's step of the loop: once per new frame.
  void trace_memory();
  // The input record's line for the frame the host-action step pumped.
  void record_input();

 private:
  std::unique_ptr<Console> console_;
  gba::Machine* machine_;
  InputComposer input_;

 public:
  // Switched on by the start-up, each at its step.
  std::vector<RamCheat> cheats;
  std::optional<MemoryTrace> memory_trace;
  std::optional<DiagnosticReplay> recorder;
  std::optional<SuspendAutosave> autosave;
  std::optional<DemoInput> demo;
  std::optional<InputRecord> input_record;
  std::optional<InputReplay> input_replay;
  AssistScript assist_script;

 private:
  std::uint64_t last_traced_frame_ = ~std::uint64_t{0};
};

}  // namespace korvane
