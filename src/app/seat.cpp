#include "app/seat.h"

namespace korvane {

Seat::Seat(const RunState& state)
    : console_(std::make_unique<Console>()), machine_(&console_->machine()), input_(machine_->bus, state) {}

void Seat::apply_input_replay() {
  if (!input_replay) return;
  if (const std::optional<std::uint16_t> keys = input_replay->keys_at(machine_->ppu.frames)) {
    input_.replay_keys(*keys);
  }
}

void Seat::step_demo() {
  if (!demo) return;
  if (const std::optional<std::uint16_t> keys = demo->step(machine_->ppu.frames)) input_.demo_keys(*keys);
}

void Seat::trace_memory() {
  if (!memory_trace || machine_->ppu.frames == last_traced_frame_) return;
  memory_trace->wram_trace_frame();
  last_traced_frame_ = machine_->ppu.frames;
}

void Seat::record_input() {
  if (input_record) input_record->record(machine_->ppu.frames, machine_->bus.io);
}

}  // namespace korvane
