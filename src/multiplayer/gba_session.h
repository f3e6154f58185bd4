// The multiplayer session: two to four whole consoles run in one thread on
// one timeline of console cycles, joined by the link cable (gba::GbaLinkHub)
// or wireless adapters (gba::GbaWirelessDomain).
//
// The runtime has one set of process-wide guest state, so each machine is a
// korvane::Console whose execution record holds that machine's copy while
// another one runs; the scheduler (run_until) binds one console at a time,
// lets it run one instruction or one slice, and advances the devices of
// every machine in lockstep with the session clock. Between calls every
// machine's devices stand at the clock and every running CPU at or after it,
// and the runtime belongs to whatever the caller had bound.
//
// Guest thread only; at most one session runs at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gba/io/gba_serial.h"
#include "gba/link/gba_link_hub.h"
#include "gba/link/gba_wireless.h"
#include "multiplayer/gba_session_config.h"
#include "runtime/console.h"

namespace korvane {

// One whole machine of a session. Heap-allocated and never copied or moved:
// the runtime and the link medium hold pointers into it.
class GbaInstance {
 public:
  // The descriptor's ID and identities; a console with its machine wired
  // (the machine's constructor connects its units), in Supervisor mode with
  // interrupts masked, and its cartridge clock counting emulated cycles only.
  // No BIOS and no cartridge: the owner attaches them.
  explicit GbaInstance(GbaMachineDescriptor descriptor);
  GbaInstance(const GbaInstance&) = delete;
  GbaInstance& operator=(const GbaInstance&) = delete;

  std::uint32_t id = 0;
  std::string program_identity;
  std::string cartridge_identity;
  std::uint8_t boot_source = 0;
  // The machine with its execution record: `context` and `timing` of the
  // record are the machine's runtime state while it is not bound.
  Console console;
  // Set: a Thumb ALU-immediate override does not force single instructions.
  std::uint8_t alu_override_slice_safe = 0;
  // The medium's endpoint plugged into this machine; null until plugged in.
  gba::GbaSerialDevice* serial_endpoint = nullptr;

  RuntimeArmContext& context() { return console.execution().arm; }
  const RuntimeArmContext& context() const { return console.execution().arm; }
  RuntimeTimingContext& timing() { return console.execution().timing; }
  const RuntimeTimingContext& timing() const { return console.execution().timing; }
  gba::Machine& machine() { return console.machine(); }
  const gba::Machine& machine() const { return console.machine(); }
  gba::GbaBus& bus() { return console.bus(); }
  const gba::GbaBus& bus() const { return console.machine().bus; }
  gba::GbaPpu& ppu() { return console.ppu(); }
  const gba::GbaPpu& ppu() const { return console.machine().ppu; }
};

// Byte offsets into one saved session state, for the partition digests.
struct GbaSessionStateLayout {
  // Where the first machine record begins (just after the session clock).
  std::uint64_t first_machine_offset = 0;
  // Where the second machine record begins.
  std::uint64_t other_machines_offset = 0;
  // Where the machine records end: the link blob's length field.
  std::uint64_t link_offset = 0;
};

// The digests of the three parts of a saved state: the first machine
// record, the records of the others, and everything else (header,
// manifest, clock and link blob).
struct GbaSessionDigestParts {
  std::uint32_t first_machine = 0;
  std::uint32_t other_machines = 0;
  std::uint32_t session_and_link = 0;
};

class GbaMultiplayerSession {
  // The session's state, in this order (the destructor depends on it: the
  // medium goes before the machines its endpoints are plugged into).
  GbaSessionConfig config_;
  std::vector<std::unique_ptr<GbaInstance>> machines_;
  std::unique_ptr<gba::GbaLinkHub> hub_;
  std::unique_ptr<gba::GbaWirelessDomain> domain_;
  std::uint64_t clock_ = 0;

 public:
  // One frame of console cycles.
  static constexpr std::uint64_t kFrameCycles = 280896;

  // Throws std::invalid_argument with validate_multiplayer_mvp's message;
  // std::out_of_range "unknown GBA machine ID" for a link group naming a
  // machine that is not in the session.
  explicit GbaMultiplayerSession(GbaSessionConfig config);
  // The medium goes first (each endpoint detaches itself from its machine),
  // then the machines, then the configuration.
  ~GbaMultiplayerSession();
  GbaMultiplayerSession(const GbaMultiplayerSession&) = delete;
  GbaMultiplayerSession& operator=(const GbaMultiplayerSession&) = delete;

  const GbaSessionConfig& config() const { return config_; }
  std::uint64_t clock() const { return clock_; }
  std::uint64_t machine_count() const { return machines_.size(); }
  // In session order.
  GbaInstance& machine_at(std::uint64_t index) { return *machines_.at(index); }

  // The machine with this ID; std::out_of_range "unknown GBA machine ID".
  GbaInstance& machine(std::uint32_t id);
  const GbaInstance& machine(std::uint32_t id) const;
  // The machine the seat drives; std::out_of_range past the last seat.
  GbaInstance& input_machine(std::uint64_t seat);
  // std::logic_error "wireless session has no cable" for a wireless session.
  gba::GbaLinkHub& cable();
  // The medium's saved state.
  std::vector<std::uint8_t> link_state() const;

  // Advances the whole session until the clock is `target`.
  void run_until(std::uint64_t target);
  // Applies one input row (one entry per seat, bit set = pressed, bits 10
  // to 15 ignored) and runs one frame.
  void run_frame(std::span<const std::uint16_t> row);
  // Drops every machine's queued sound output.
  void discard_audio_output();

  // The "GBSS" state of the whole session (configuration manifest, clock,
  // every machine's execution state, timing and devices, the link medium),
  // identical for identical sessions. Only at rest between runs:
  // std::logic_error "snapshot inside native dispatch" from inside a run;
  // std::invalid_argument for a state outside the format's bounds. With a
  // layout, also the offsets of the machine records.
  std::vector<std::uint8_t> save_state() const;
  std::vector<std::uint8_t> save_state(GbaSessionStateLayout* layout) const;
  // Replaces machines, medium and clock with the state's, or changes
  // nothing and returns false with the reason in `error` (when not null).
  // Presentation observers move to the new machines and are told
  // restored().
  bool load_state(std::span<const std::uint8_t> state, std::string* error);

  // The session digest of a saved state.
  static std::uint32_t state_digest(std::span<const std::uint8_t> state);
  // The digest of save_state(); fails as save_state does.
  std::uint32_t state_hash() const;
  // The three partition digests of a saved state; std::invalid_argument
  // "invalid session digest ranges" for a layout that does not fit it.
  static GbaSessionDigestParts state_hash_parts(std::span<const std::uint8_t> state,
                                                const GbaSessionStateLayout& layout);
  // The same of the live session, each part written on its own.
  GbaSessionDigestParts state_hash_parts() const;

  // Set directly by the owner.
  // False: every dispatch runs one instruction; true: dispatches run slices.
  bool slice_mode = false;
  // In slice mode, a suspended dispatch returns up the host stack instead
  // of unwinding with RuntimeDispatchYield.
  bool return_yield = true;
  // A machine's devices may be advanced by the owned path.
  bool owned_device_ticks = true;
  // How far a slice may run ahead of the clock before the cable is asked;
  // 0: 63 cycles.
  std::uint32_t link_lookahead = 0;

  // What the scheduler did since construction (the benchmark reports it).
  struct Counters {
    std::uint64_t dispatches = 0;
    std::uint64_t passes = 0;
    std::uint64_t binds = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  struct Profile;
  struct RunScope;

  void run_passes(std::uint64_t target, Profile* profile);
  void dispatch_phase(std::uint64_t target, Profile* profile);
  std::uint64_t schedule_next(std::uint64_t target) const;
  void device_phase(std::uint32_t delta, Profile* profile);
  std::uint64_t slice_deadline(std::uint64_t target) const;
  void bind(GbaInstance& instance);
  static bool private_memory_owner(const void* owner, const gba::GbaBus& bus);

  Counters counters_;
};

}  // namespace korvane
