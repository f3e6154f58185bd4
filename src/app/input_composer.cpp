#include "app/input_composer.h"

#include "gba/memory/gba_bus.h"

namespace korvane {

namespace {

constexpr std::uint32_t kKeyinputOffset = 0x130;

}  // namespace

InputComposer::InputComposer(gba::GbaBus& bus, const RunState& state) : bus_(bus), state_(state) {}

SeatInput InputComposer::record() const {
  SeatInput input;
  input.host_keys = bus_.io.host_keys;
  input.synthesized_keys = bus_.io.synth_keys;
  return input;
}

std::uint16_t InputComposer::keyinput() const { return bus_.io.reg16(kKeyinputOffset); }

bool InputComposer::window_input(std::uint16_t keys, std::int32_t tilt, bool diagnostic_playing,
                                 bool diagnostic_recording) {
  const bool owned =
      state_.input_replay_active || diagnostic_playing || (state_.repeated_boundary && diagnostic_recording);
  if (owned) return false;
  SeatInput input = record();
  input.host_keys = keys;
  apply(input);
  if (bus_.gyro.active) bus_.gyro.set_sample_offset(tilt);
  return true;
}

bool InputComposer::game_keys_wanted(bool menu_open) const {
  return !menu_open && !state_.input_replay_active;
}

void InputComposer::game_keys(std::uint16_t keys) {
  SeatInput input = record();
  input.synthesized_keys = keys;
  apply(input);
}

void InputComposer::replay_keys(std::uint16_t keys) {
  SeatInput input = record();
  input.host_keys = keys;
  apply(input);
}

void InputComposer::demo_keys(std::uint16_t keys) {
  SeatInput input = record();
  input.host_keys = keys;
  apply(input);
}

void InputComposer::recorded_input(std::uint16_t keys, std::int32_t gyro_offset) {
  SeatInput input;
  input.host_keys = keys;
  input.synthesized_keys = 0x3FF;
  apply(input);
  if (bus_.gyro.active) bus_.gyro.set_sample_offset(gyro_offset);
}

void InputComposer::debug_keys(std::uint16_t keys) {
  SeatInput input = record();
  input.host_keys = keys;
  apply(input);
}

void InputComposer::apply(const SeatInput& input) {
  bus_.io.set_keys(input.host_keys, input.synthesized_keys);
}

void recompose_keyinput(gba::GbaIo& io) { io.set_keys(io.host_keys, io.synth_keys); }

}  // namespace korvane
