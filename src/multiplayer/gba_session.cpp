#include "multiplayer/gba_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "multiplayer/slice_safety.h"
#include "platform/env_switch.h"
#include "runtime/bios_hle.h"
#include "runtime/interp_pipeline.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_guest_stacks.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/translated_interface.h"

namespace korvane {

namespace {

constexpr uint32_t kSupervisorMasked = 0xD3;
constexpr uint32_t kCpsrThumb = 1u << 5;
constexpr uint32_t kWakeDelay = 4;
constexpr uint32_t kDefaultLookahead = 63;
constexpr uint32_t kMaxPassesWithoutProgress = 1025;
constexpr uint64_t kLastFrameStart = 0xFFFFFFFFFFFBB6BFull;

// GBA_SESSION_PROFILE counts as asked for whenever it is set, even empty.
env::Cached<bool> g_profile_requested([] { return env::present("GBA_SESSION_PROFILE"); });
uint64_t g_profile_calls = 0;

using SteadyClock = std::chrono::steady_clock;

uint64_t elapsed_ns(SteadyClock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - since).count());
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }

// The nearest device event of any of the machine's units, one read of its
// scheduler.
uint32_t event_horizon(const GbaInstance& m) { return m.machine().cycles_until_next_event(); }

bool is_halted(const GbaInstance& m) { return m.bus().io.halted; }

}  // namespace

// Times of one profiled call.
struct GbaMultiplayerSession::Profile {
  uint64_t cpu_ns = 0;
  uint64_t schedule_ns = 0;
  uint64_t devices_ns = 0;
  uint64_t binding_ns = 0;
  uint64_t dispatches = 0;
  uint64_t passes = 0;
};

// The caller's runtime state, taken at entry and put back on every way out
// of run_until: its bound console (rebound), or, when none was bound, the
// register file, call-return entries, SWI ledger, interrupt depths, hooks,
// interpreter words and timing held in the globals.
struct GbaMultiplayerSession::RunScope {
  Console* outer = nullptr;
  ConsoleExecution staged;
  bool active = false;

  void enter(GbaMultiplayerSession& session, uint64_t target) {
    outer = runtime_bound_console();
    if (outer != nullptr) {
      runtime_store_bound();
      if (outer->execution().arm.irq_nest_depth != 0)
        throw std::logic_error("session execution from a legacy IRQ handler");
    } else {
      runtime_capture_arm_context(staged.arm);
      if (staged.arm.irq_nest_depth != 0)
        throw std::logic_error("session execution from a legacy IRQ handler");
      runtime_capture_timing_context(staged.timing);
      staged.pipeline = g_interp_pipeline;
    }
    runtime_session_execution(true);
    runtime_session_private_memory_owner(&session, target, &GbaMultiplayerSession::private_memory_owner);
    active = true;
  }

  ~RunScope() {
    if (!active) return;
    runtime_set_resumable_context(nullptr);
    runtime_session_execution(false);
    runtime_unbind();
    if (outer != nullptr) {
      runtime_bind(*outer);
      return;
    }
    // Nothing was bound: the globals get back what they held.
    const RuntimeArmContext& a = staged.arm;
    runtime_reload_staged(staged);
    runtime_arm::g_call_return.floor = a.call_return_floor;
    g_irq_nest_depth = a.irq_nest_depth;
    g_irq_iret_depth = a.irq_iret_depth;
    g_runtime_resume_pc = a.resume_pc;
    g_runtime_irq_from_halt = a.irq_from_halt;
    g_runtime_irq_entries = a.irq_entries;
    g_runtime_thumb_alu_imm_override = a.thumb_alu_imm_override;
    g_runtime_bus_read_override = a.bus_read_override;
    g_runtime_ram_dispatch_hook = a.ram_dispatch_hook;
    g_runtime_force_interp_hook = a.force_interp_hook;
    g_runtime_fn_entry_hook = a.function_entry_hook;
    g_bios_hle_hook = a.bios_hle_hook;
    runtime_recheck_attention();
  }
};

GbaInstance::GbaInstance(GbaMachineDescriptor descriptor)
    : id(descriptor.id),
      program_identity(std::move(descriptor.program_identity)),
      cartridge_identity(std::move(descriptor.cartridge_identity)),
      boot_source(descriptor.boot_source) {
  RuntimeArmContext& arm = context();
  arm.cpu.cpsr = kSupervisorMasked;
  arm.ram_dispatch_notice = &runtime_session_ram_dispatch_boundary;
  // The cartridge clock follows the session's cycles, never the host's.
  bus().rtc.set_emulated_clock(0, 0);
}

GbaMultiplayerSession::GbaMultiplayerSession(GbaSessionConfig config) : config_(std::move(config)) {
  std::string error;
  if (!validate_multiplayer_mvp(config_, &error)) throw std::invalid_argument(error);
  // The runtime's yield check asks the session's test from the first slice
  // on.
  multiplayer_install_slice_safety();
  for (const GbaMachineDescriptor& descriptor : config_.machines)
    machines_.push_back(std::make_unique<GbaInstance>(descriptor));
  const GbaLinkGroup& group = config_.links.front();
  const uint64_t n = group.machines.size();
  if (group.medium == static_cast<uint8_t>(GbaLinkMedium::wireless)) {
    domain_ = std::make_unique<gba::GbaWirelessDomain>(n);
  } else {
    hub_ = std::make_unique<gba::GbaLinkHub>(n);
  }
  for (uint64_t i = 0; i < n; ++i) {
    GbaInstance& m = machine(group.machines[i]);
    gba::GbaSerialDevice* endpoint =
        domain_ ? static_cast<gba::GbaSerialDevice*>(&domain_->endpoint(i)) : &hub_->endpoint(i);
    m.serial_endpoint = endpoint;
    m.machine().attach_serial(endpoint);
  }
}

GbaMultiplayerSession::~GbaMultiplayerSession() {
  domain_.reset();
  hub_.reset();
  machines_.clear();
}

GbaInstance& GbaMultiplayerSession::machine(uint32_t id) {
  for (const auto& m : machines_)
    if (m->id == id) return *m;
  throw std::out_of_range("unknown GBA machine ID");
}

const GbaInstance& GbaMultiplayerSession::machine(uint32_t id) const {
  for (const auto& m : machines_)
    if (m->id == id) return *m;
  throw std::out_of_range("unknown GBA machine ID");
}

GbaInstance& GbaMultiplayerSession::input_machine(uint64_t seat) {
  return machine(config_.input_seats.at(seat));
}

gba::GbaLinkHub& GbaMultiplayerSession::cable() {
  if (!hub_) throw std::logic_error("wireless session has no cable");
  return *hub_;
}

std::vector<uint8_t> GbaMultiplayerSession::link_state() const {
  return domain_ ? domain_->save_state() : hub_->save_state();
}

void GbaMultiplayerSession::discard_audio_output() {
  for (const auto& m : machines_) m->bus().audio.ring_read = m->bus().audio.ring_write;
}

void GbaMultiplayerSession::run_frame(std::span<const uint16_t> row) {
  if (row.size() != config_.input_seats.size())
    throw std::invalid_argument("input row does not cover every session seat");
  if (clock_ > kLastFrameStart) throw std::overflow_error("GBA session cycle overflow");
  for (size_t seat = 0; seat < row.size(); ++seat) {
    gba::GbaIo& io = machine(config_.input_seats[seat]).bus().io;
    io.set_synthesized_keyinput(0x3FF);
    io.set_keyinput(static_cast<uint16_t>(~row[seat] & 0x3FF));
  }
  run_until(clock_ + kFrameCycles);
}

bool GbaMultiplayerSession::private_memory_owner(const void* owner, const gba::GbaBus& bus) {
  const auto* session = static_cast<const GbaMultiplayerSession*>(owner);
  for (const auto& m : session->machines_) {
    if (&m->bus() != &bus) continue;
    const gba::GbaIo& io = m->bus().io;
    return active_ppu() == &m->ppu() && io.dma_bus == static_cast<const armv4t::Bus*>(&m->bus()) &&
           io.serial.device() == m->serial_endpoint;
  }
  return false;
}

void GbaMultiplayerSession::bind(GbaInstance& instance) {
  runtime_bind(instance.console);
  runtime_set_resumable_context(&instance.context());
  ++counters_.binds;
}

void GbaMultiplayerSession::run_until(uint64_t target) {
  if (target < clock_) throw std::invalid_argument("session clock cannot run backwards");
  if (runtime_has_resumable_context()) throw std::logic_error("nested multiplayer session execution");

  const bool profiling = g_profile_requested.get() && (++g_profile_calls % 60) == 0;
  Profile profile;
  const SteadyClock::time_point start = profiling ? SteadyClock::now() : SteadyClock::time_point{};
  {
    RunScope scope;
    scope.enter(*this, target);
    run_passes(target, profiling ? &profile : nullptr);
  }
  if (!profiling) return;
  std::fprintf(stderr,
               "[session:profile] machines=%zu frame=%llu total_ms=%.3f cpu_ms=%.3f schedule_ms=%.3f "
               "devices_ms=%.3f binding_ms=%.3f dispatches=%llu passes=%llu\n",
               machines_.size(), static_cast<unsigned long long>(g_profile_calls), ms(elapsed_ns(start)),
               ms(profile.cpu_ns), ms(profile.schedule_ns), ms(profile.devices_ns), ms(profile.binding_ns),
               static_cast<unsigned long long>(profile.dispatches),
               static_cast<unsigned long long>(profile.passes));
}

void GbaMultiplayerSession::run_passes(uint64_t target, Profile* profile) {
  uint32_t passes_without_progress = 0;
  while (clock_ < target) {
    SteadyClock::time_point t0 = profile ? SteadyClock::now() : SteadyClock::time_point{};
    dispatch_phase(target, profile);
    if (profile) {
      profile->cpu_ns += elapsed_ns(t0);
      t0 = SteadyClock::now();
    }
    const uint64_t next = schedule_next(target);
    if (profile) profile->schedule_ns += elapsed_ns(t0);
    if (next == clock_) {
      if (++passes_without_progress >= kMaxPassesWithoutProgress)
        throw std::logic_error("GBA dispatch made no cycle progress");
      continue;
    }
    if (next < clock_) throw std::logic_error("GBA session lost cycle debt");
    if (profile) t0 = SteadyClock::now();
    device_phase(static_cast<uint32_t>(next - clock_), profile);
    if (profile) {
      profile->devices_ns += elapsed_ns(t0);
      ++profile->passes;
    }
    ++counters_.passes;
    clock_ = next;
    passes_without_progress = 0;
  }
}

uint64_t GbaMultiplayerSession::slice_deadline(uint64_t target) const {
  uint32_t lookahead = kDefaultLookahead;
  if (link_lookahead != 0 && hub_) lookahead = hub_->safe_lookahead(link_lookahead);
  uint64_t deadline = clock_ + std::min<uint64_t>(lookahead, target - clock_);
  for (const auto& m : machines_) deadline = std::min(deadline, clock_ + event_horizon(*m));
  return deadline;
}

void GbaMultiplayerSession::dispatch_phase(uint64_t target, Profile* profile) {
  for (const auto& owned : machines_) {
    GbaInstance& m = *owned;
    RuntimeTimingContext& timing = m.timing();
    if (clock_ < timing.cycles) continue;
    gba::GbaIo& io = m.bus().io;
    if (io.halted) {
      // The wake-up takes four cycles; IME does not matter to it.
      if ((io.ie() & io.if_reg() & 0xFFFF) != 0) {
        io.halted = false;
        timing.cycles = clock_ + kWakeDelay;
      }
      continue;
    }
    timing.cycles = clock_;
    SteadyClock::time_point t0 = profile ? SteadyClock::now() : SteadyClock::time_point{};
    bind(m);
    if (profile) profile->binding_ns += elapsed_ns(t0);

    const RuntimeArmContext& ctx = m.context();
    const uint32_t pc = g_cpu.R[15];
    const bool thumb = (g_cpu.cpsr & kCpsrThumb) != 0;
    bool ram_single = false;
    if (ctx.ram_dispatch_hook != nullptr && pc >= 0x02000000 && pc <= 0x03FFFFFF)
      ram_single = ctx.ram_dispatch_gate == nullptr || ctx.ram_dispatch_gate(pc, thumb);

    const gba::GbaBus& bus = m.bus();
    const bool forced_single = ctx.session_dispatch_hook != nullptr ||
                               (ctx.thumb_alu_imm_override != nullptr && m.alu_override_slice_safe == 0) ||
                               ctx.bus_read_override != nullptr || ctx.force_interp_hook != nullptr ||
                               ctx.function_entry_hook != nullptr || ctx.bios_hle_hook != nullptr ||
                               bus.rom_read16_override != nullptr || bus.rom_read32_override != nullptr;
    bool yield_returns = false;
    if (forced_single || !slice_mode) {
      runtime_session_begin_instruction();
    } else if (ram_single) {
      runtime_session_begin_instruction();
      yield_returns = return_yield;
    } else {
      runtime_session_begin_slice(slice_deadline(target));
      yield_returns = return_yield;
    }
    runtime_set_return_yield(yield_returns);

    ++counters_.dispatches;
    if (profile) ++profile->dispatches;
    try {
      runtime_dispatch(pc);
    } catch (const RuntimeDispatchYield&) {
      // The slice ended at an instruction boundary; the machine carries on
      // from R15 next time.
    } catch (...) {
      runtime_unbind();
      throw;
    }
    if (profile) t0 = SteadyClock::now();
    runtime_unbind();
    if (profile) profile->binding_ns += elapsed_ns(t0);
    timing.cycles += static_cast<uint64_t>(io.dma.take_stall());
  }
}

uint64_t GbaMultiplayerSession::schedule_next(uint64_t target) const {
  uint64_t next = target;
  for (const auto& m : machines_) {
    if (!is_halted(*m)) next = std::min(next, m->timing().cycles);
    next = std::min(next, clock_ + event_horizon(*m));
  }
  return next;
}

void GbaMultiplayerSession::device_phase(uint32_t delta, Profile* profile) {
  for (const auto& owned : machines_) {
    GbaInstance& m = *owned;
    gba::GbaBus& bus = m.bus();
    const bool owned_path = owned_device_ticks && bus.io.serial.device() == m.serial_endpoint &&
                            bus.io.dma_bus == static_cast<armv4t::Bus*>(&bus) &&
                            m.context().bus_read_override == nullptr;
    bool ticked = false;
    if (owned_path) {
      ticked = runtime_session_tick_owned_devices(m.console, m.context().cpu.R[15], delta);
      if (ticked) {
        ++counters_.binds;
        bus.rtc.advance_emulated_clock(delta);
        runtime_unbind();
      }
    }
    if (!ticked) {
      SteadyClock::time_point t0 = profile ? SteadyClock::now() : SteadyClock::time_point{};
      bind(m);
      if (profile) profile->binding_ns += elapsed_ns(t0);
      runtime_session_tick_devices(delta);
      bus.rtc.advance_emulated_clock(delta);
      if (profile) t0 = SteadyClock::now();
      runtime_unbind();
      if (profile) profile->binding_ns += elapsed_ns(t0);
    }
    m.timing().cycles += static_cast<uint64_t>(bus.io.dma.take_stall());
  }
}

}  // namespace korvane
