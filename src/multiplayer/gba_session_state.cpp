// The session's "GBSS" state: manifest, clock, machine records and the link
// medium's blob, in one forward pass each way. A load parses everything into
// a fresh session and swaps only when every check has passed, so a refused
// state leaves this session and the runtime exactly as they were.
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gba/link/simulation_archive.h"
#include "gba/link/simulation_state_codec.h"
#include "multiplayer/gba_session.h"
#include "multiplayer/gba_session_digest.h"
#include "runtime/runtime_context.h"

namespace korvane {

namespace {

using Writer = gba::SimulationArchive<false>;
using Reader = gba::SimulationArchive<true>;

constexpr uint32_t kMagic = 0x53534247;  // "GBSS"
constexpr uint32_t kVersion = 3;
constexpr uint32_t kDeviceStateBound = 0x400000;
constexpr uint32_t kLinkBound = 0x100000;
constexpr uint32_t kCallReturnBound = 1024;
constexpr uint32_t kIrqBound = 1024;
constexpr uint32_t kSwiBound = 64;
// Bit (mode) is set for user, FIQ, IRQ, SVC, abort, undefined and system.
constexpr uint32_t kValidModes = 0x888F0000;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

template <bool L>
using ContextOf = std::conditional_t<L, RuntimeArmContext, const RuntimeArmContext>;

// A vector's count: written before its bound is tested (the writer fails
// anyway), read and tested before the vector is resized to it.
template <bool L, typename Vector>
void entry_count(gba::SimulationArchive<L>& a, Vector& v, uint32_t bound, const char* message) {
  if constexpr (L) {
    uint32_t n = 0;
    a.value(n);
    if (n > bound) fail(message);
    v.resize(n);
  } else {
    const uint64_t size = v.size();
    a.value(static_cast<uint32_t>(size > std::numeric_limits<uint32_t>::max() ? 0xFFFFFFFFu : size));
    if (size > bound) fail(message);
  }
}

// One machine's execution state, written from a const context or read over
// a live one; both directions test the same rules, so an out-of-range
// context is never archived and an archived one always binds.
template <bool L>
void execution_state(gba::SimulationArchive<L>& a, ContextOf<L>& c) {
  auto& cpu = c.cpu;
  for (auto& r : cpu.R) a.value(r);
  a.value(cpu.cpsr);
  for (auto& r : cpu.r13_bank) a.value(r);
  for (auto& r : cpu.r14_bank) a.value(r);
  for (auto& r : cpu.spsr_bank) a.value(r);
  for (auto& r : cpu.r8_r12_usr) a.value(r);
  for (auto& r : cpu.r8_r12_fiq) a.value(r);
  if (((kValidModes >> (cpu.cpsr & 0x1F)) & 1) == 0) fail("invalid CPU mode");

  entry_count(a, c.call_return, kCallReturnBound, "excessive guest return depth");
  for (auto& e : c.call_return) a.value(e);
  entry_count(a, c.irq_continuations, kIrqBound, "excessive IRQ depth");
  for (auto& k : c.irq_continuations) {
    for (auto& r : k.r0_r3) a.value(r);
    a.value(k.r12);
    a.value(k.call_return_floor);
    a.value(k.call_return_depth);
    a.value(k.irq_iret_depth);
  }
  entry_count(a, c.swi_ledger, kSwiBound, "excessive SWI depth");
  for (auto& s : c.swi_ledger) {
    // Low half first.
    if constexpr (L) {
      uint32_t low = 0, high = 0;
      a.value(low);
      a.value(high);
      s = static_cast<RuntimeSwiContinuation>(low) | static_cast<RuntimeSwiContinuation>(high) << 32;
    } else {
      a.value(static_cast<uint32_t>(s));
      a.value(static_cast<uint32_t>(s >> 32));
    }
  }
  a.value(c.call_return_floor);
  a.value(c.irq_nest_depth);
  a.value(c.irq_iret_depth);
  a.value(c.resume_pc);
  a.value(c.irq_from_halt);

  const uint64_t depth = c.call_return.size();
  if (c.call_return_floor > depth || c.irq_nest_depth != c.irq_continuations.size())
    fail("inconsistent execution continuation");
  for (const auto& k : c.irq_continuations)
    if (k.call_return_depth < k.call_return_floor || k.call_return_depth > depth)
      fail("inconsistent IRQ return floor");
}

// The header and the configuration, items a load compares with its own.
void manifest(Writer& a, const GbaSessionConfig& config) {
  a.value(kMagic);
  a.value(kVersion);
  a.value(static_cast<uint32_t>(config.machines.size()));
  for (const GbaMachineDescriptor& d : config.machines) {
    a.value(d.id);
    a.text_identity(d.program_identity);
    a.text_identity(d.cartridge_identity);
    a.value(d.boot_source);
  }
  a.value(static_cast<uint32_t>(config.input_seats.size()));
  for (uint32_t id : config.input_seats) a.value(id);
  a.value(static_cast<uint32_t>(config.links.size()));
  for (const GbaLinkGroup& g : config.links) {
    a.value(g.medium);
    a.value(static_cast<uint32_t>(g.machines.size()));
    for (uint32_t id : g.machines) a.value(id);
  }
}

// A stored value that must equal the configured one.
template <typename T>
void expect(Reader& a, T configured) {
  T stored{};
  a.value(stored);
  if (stored != configured) fail("simulation state identity mismatch");
}

void read_manifest(Reader& a, const GbaSessionConfig& config) {
  expect(a, kMagic);
  expect(a, kVersion);
  expect(a, static_cast<uint32_t>(config.machines.size()));
  for (const GbaMachineDescriptor& d : config.machines) {
    expect(a, d.id);
    a.text_identity(d.program_identity);
    a.text_identity(d.cartridge_identity);
    expect(a, d.boot_source);
  }
  expect(a, static_cast<uint32_t>(config.input_seats.size()));
  for (uint32_t id : config.input_seats) expect(a, id);
  expect(a, static_cast<uint32_t>(config.links.size()));
  for (const GbaLinkGroup& g : config.links) {
    expect(a, g.medium);
    expect(a, static_cast<uint32_t>(g.machines.size()));
    for (uint32_t id : g.machines) expect(a, id);
  }
}

// One machine record; the device-state length is reserved and patched once
// the state is written.
void machine_record(Writer& a, const GbaInstance& m) {
  execution_state<false>(a, m.context());
  const RuntimeTimingContext& t = m.timing();
  a.value(t.cycles);
  a.value(t.vblank_starts);
  a.value(t.cycle_discount_shift);
  a.value(t.cycle_discount_carry);
  const uint64_t at = a.output.size();
  a.value(uint32_t{0});
  gba::append_device_state(a, m.bus(), m.ppu());
  const uint64_t length = a.output.size() - at - 4;
  if (length > kDeviceStateBound) fail("state section exceeds bound");
  for (int i = 0; i < 4; ++i) a.output[at + i] = static_cast<uint8_t>(length >> (8 * i));
}

void refuse_inside_dispatch() {
  if (runtime_has_resumable_context()) throw std::logic_error("snapshot inside native dispatch");
}

}  // namespace

std::vector<uint8_t> GbaMultiplayerSession::save_state() const { return save_state(nullptr); }

std::vector<uint8_t> GbaMultiplayerSession::save_state(GbaSessionStateLayout* layout) const {
  refuse_inside_dispatch();
  Writer a;
  manifest(a, config_);
  a.value(clock_);
  GbaSessionStateLayout at;
  at.first_machine_offset = a.output.size();
  for (uint64_t i = 0; i < machines_.size(); ++i) {
    machine_record(a, *machines_[i]);
    if (i == 0) at.other_machines_offset = a.output.size();
  }
  at.link_offset = a.output.size();
  a.vector(link_state(), kLinkBound);
  if (layout != nullptr) *layout = at;
  return std::move(a.output);
}

uint32_t GbaMultiplayerSession::state_hash() const { return session_digest::digest_of(save_state()); }

GbaSessionDigestParts GbaMultiplayerSession::state_hash_parts() const {
  refuse_inside_dispatch();
  Writer first, others, rest;
  manifest(rest, config_);
  rest.value(clock_);
  for (uint64_t i = 0; i < machines_.size(); ++i) machine_record(i == 0 ? first : others, *machines_[i]);
  rest.vector(link_state(), kLinkBound);
  GbaSessionDigestParts parts;
  parts.first_machine = session_digest::digest_of(first.output);
  parts.other_machines = session_digest::digest_of(others.output);
  parts.session_and_link = session_digest::digest_of(rest.output);
  return parts;
}

bool GbaMultiplayerSession::load_state(std::span<const uint8_t> state, std::string* error) {
  if (runtime_has_resumable_context()) {
    if (error != nullptr) *error = "snapshot load inside native dispatch";
    return false;
  }
  try {
    Reader a(state);
    read_manifest(a, config_);
    auto fresh = std::make_unique<GbaMultiplayerSession>(config_);
    a.value(fresh->clock_);
    for (uint64_t i = 0; i < machines_.size(); ++i) {
      GbaInstance& old = *machines_[i];
      GbaInstance& m = *fresh->machines_[i];
      // Wired like the old machine, with its hooks, before the stored
      // state is read over it.
      m.bus().bios = old.bus().bios;
      if (old.bus().rom != nullptr) m.machine().load_cartridge(old.bus().rom, old.bus().rom_size);
      m.console.set_program(old.console.execution().program);
      m.context() = old.context();
      m.alu_override_slice_safe = old.alu_override_slice_safe;
      execution_state<true>(a, m.context());
      RuntimeTimingContext& t = m.timing();
      a.value(t.cycles);
      a.value(t.vblank_starts);
      a.value(t.cycle_discount_shift);
      a.value(t.cycle_discount_carry);
      uint32_t length = 0;
      a.value(length);
      if (length > kDeviceStateBound) fail("state vector exceeds bound");
      if (a.remaining() < length) fail("truncated state vector");
      if (!gba::load_device_state(m.bus(), m.ppu(), state.subspan(a.position, length)))
        fail("invalid GBA device state");
      a.position += length;
      m.ppu().set_rasterization_enabled(old.ppu().rasterization_enabled);
      if (!m.bus().io.halted && t.cycles < fresh->clock_) fail("CPU is behind session timeline");
    }
    std::vector<uint8_t> blob;
    a.vector(blob, kLinkBound);
    if (a.remaining() != 0) fail("invalid session link state");
    const bool linked =
        fresh->domain_ ? fresh->domain_->load_state(blob, error) : fresh->hub_->load_state(blob, error);
    if (!linked) fail("invalid session link state");
    const uint64_t ports = config_.links.front().machines.size();
    for (uint64_t i = 0; i < ports; ++i) {
      const uint64_t cycle = fresh->domain_ ? fresh->domain_->cycle(i) : fresh->hub_->cycle(i);
      if (cycle != fresh->clock_) fail("link and session clocks differ");
    }

    // Nothing below can fail.
    std::swap(machines_, fresh->machines_);
    std::swap(hub_, fresh->hub_);
    std::swap(domain_, fresh->domain_);
    clock_ = fresh->clock_;
    for (uint64_t i = 0; i < machines_.size(); ++i) {
      gba::GbaPpu& from = fresh->machines_[i]->ppu();
      gba::GbaPpu& to = machines_[i]->ppu();
      to.observer = from.observer;
      from.observer = nullptr;
      if (to.observer != nullptr) to.observer->restored();
    }
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

}  // namespace korvane
