#include "runtime/runtime_timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/memory_map.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime_iface/fatal_stop.h"
#include "runtime_iface/runtime_iface.h"

extern "C" {

uint32_t g_runtime_shadow_tick = 0;
uint32_t g_runtime_native_region_context = 1;
uint64_t g_runtime_pending_cycles = 0;
int64_t g_runtime_event_budget = 0;
// Both start raised, so the first charge and the first yield check of the
// process look at everything.
int64_t g_runtime_charge_floor = INT64_MAX;
uint32_t g_runtime_yield_work = 1;

}  // extern "C"

namespace {

using korvane::base::kCpsrI;
constexpr uint32_t kMaxDiscountShift = 8;
constexpr uint32_t kHaltWakeCycles = 7;
constexpr uint32_t kServiceChargeMask = 0x3FFF;
constexpr uint64_t kServiceIntervalNs = 8'000'000;
constexpr uint32_t kMaxRegionBudget = 65536;

// The steady-clock time of the last host service; unset until the first
// 16,384-charge boundary.
constexpr bool& g_service_time_set = korvane::g_runtime_timing.service_time_set;
constexpr uint64_t& g_last_service_ns = korvane::g_runtime_timing.last_service_ns;
constexpr uint64_t& g_service_cycle_mark = korvane::g_runtime_timing.service_cycle_mark;

// The charge floor while a charge may have more to do than count: no budget
// is above it.
constexpr int64_t kChargeFloorRaised = INT64_MAX;

inline uint32_t apply_discount(uint32_t n) {
  const uint32_t shift = g_runtime_cycle_discount_shift;
  if (shift == 0) return n;
  const uint32_t s = std::min(shift, kMaxDiscountShift);
  const uint32_t total = n + g_cycle_discount_carry;
  g_cycle_discount_carry = total & ((1u << s) - 1);
  return total >> s;
}

// The cycle probe prints only inside a window set at start-up; its switch is
// read on the probe's first call, while the window is still unknown (-1).
inline bool cycle_probe_may_print() { return korvane::g_runtime_idle.probe_hi != 0; }

inline bool normal_mode() { return g_session_execution == 0 && g_runtime_shadow_tick == 0; }

// The bound console's machine.
inline gba::Machine* bound_machine() { return g_active_machine; }

void set_budget() {
  if (gba::Machine* machine = bound_machine()) g_event_budget = machine->cycles_until_next_event();
}

// What the runtime does at the video unit's frame boundaries: the V-blank
// count, the app's hooks (not in session execution, where the session drives
// the machine), and the phase profiler's line timing.
class RuntimeMachineClient final : public gba::MachineClient {
 public:
  void frame_latched() override {
    ++g_runtime_vblank_starts;
    g_runtime_yield_work = 1;
  }
  void vblank_started(bool frame_wrapped) override {
    if (g_session_execution == 0 && g_vblank_input_hook) g_vblank_input_hook();
    if (g_session_execution == 0 && frame_wrapped && g_frame_start_hook) g_frame_start_hook();
  }
  void frame_wrapped() override {
    if (g_session_execution == 0 && g_frame_start_hook) g_frame_start_hook();
  }
  bool times_scanlines() const override { return g_phase_prof != 0; }
  void scanline_rendered(uint64_t ns) override { korvane::phase_prof_note_scanline(ns); }
};

RuntimeMachineClient g_machine_client;

// A DMA transfer's time passes unit by unit on the CPU's clock when the
// transfer is the bound machine's and was started by the CPU; one started
// by a device event runs while the devices are mid-advance and leaves its
// time to the stall.
bool dma_clock_available(const gba::GbaIo& io) {
  if (!normal_mode() || g_in_device_tick != 0) return false;
  gba::Machine* machine = bound_machine();
  return machine != nullptr && &machine->bus.io == &io && !machine->advancing();
}

void advance_pending();

void dma_clock_pass(uint32_t cycles, bool catch_up) {
  g_runtime_cycles += cycles;
  g_pending_cycles += cycles;
  g_event_budget -= cycles;
  if (g_event_budget <= 0 || catch_up) {
    advance_pending();
    set_budget();
  }
}

// The budget: dma_clock_pass reaches the devices once it is used up.
int64_t dma_clock_room() { return g_event_budget; }

// The CPU goes on from a clock with nothing pending, as after any charge
// that reached the devices.
void dma_clock_finish() {
  advance_pending();
  set_budget();
}

[[maybe_unused]] const bool g_dma_clock_installed = [] {
  gba::set_dma_clock({&dma_clock_available, &dma_clock_pass, &dma_clock_finish, &dma_clock_room});
  return true;
}();

// Gives the pending cycles to the bound machine. They are taken before the
// devices run, so a charge made from inside a hook lands in the next batch
// instead of being wiped out afterwards.
void advance_pending() {
  if (g_pending_cycles == 0) return;
  gba::Machine* machine = bound_machine();
  if (machine == nullptr) return;
  const uint64_t n = std::exchange(g_pending_cycles, 0);
  korvane::tick_devices(*machine, n);
}

void advance_by(uint64_t n) {
  if (gba::Machine* machine = bound_machine()) korvane::tick_devices(*machine, n);
}

// The cycles DMA transfers took from the CPU since the last look.
[[gnu::noinline]] void take_dma_stall() {
  gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr || g_active_ppu == nullptr) return;
  const int32_t stall = bus->io.dma.take_stall();
  if (stall <= 0) return;
  const auto cycles = static_cast<uint32_t>(stall);
  if (cycle_probe_may_print()) korvane::cycle_probe("dma_steal", cycles);
  g_runtime_cycles += cycles;
  if (g_in_device_tick != 0) {
    // The batch under way is advancing the devices right now; the stall
    // joins the next one.
    g_pending_cycles += cycles;
    g_event_budget -= cycles;
    return;
  }
  advance_pending();
  advance_by(cycles);
  set_budget();
}

void account_host_service(uint32_t count) {
  const uint32_t old = g_service_tick_divider;
  g_service_tick_divider = old + count;
  if ((old & kServiceChargeMask) + count <= kServiceChargeMask) return;
  const uint64_t now = korvane::platform::monotonic_ns();
  if (!g_service_time_set) {
    g_service_time_set = true;
    g_last_service_ns = now;
    return;
  }
  if (now - g_last_service_ns < kServiceIntervalNs) return;
  g_last_service_ns = now;
  if (g_host_service_hook) g_host_service_hook();
}

// The out-of-line charge counts guest cycles for the host-service hook
// instead of charges, because the inline charges it stands behind are not
// counted: about one look at the host clock per 16,384 cycles.
void account_host_service_cycles() {
  const uint64_t elapsed = g_runtime_cycles - g_service_cycle_mark;
  g_service_cycle_mark = g_runtime_cycles;
  if (elapsed != 0)
    account_host_service(static_cast<uint32_t>(std::min<uint64_t>(elapsed, kServiceChargeMask + 1)));
}

// IE & IF, read in place as two halfwords.
inline uint32_t requested_interrupts(const gba::GbaIo& io) {
  uint16_t ie = 0;
  uint16_t if_reg = 0;
  std::memcpy(&ie, io.regs.data() + gba::GbaInterrupts::kIe, sizeof ie);
  std::memcpy(&if_reg, io.regs.data() + gba::GbaInterrupts::kIf, sizeof if_reg);
  return static_cast<uint32_t>(ie & if_reg);
}

// Whether check_interrupts has anything to do: a halted CPU with an enabled
// request, or an enabled request with IME set and CPSR.I clear. The
// registers are read in place: this runs after every charge.
inline bool interrupt_due() {
  const gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr) return false;
  const gba::GbaIo& io = bus->io;
  if (requested_interrupts(io) == 0) return false;
  return io.halted || ((io.regs[gba::GbaInterrupts::kIme] & 1) != 0 && (g_cpu.cpsr & kCpsrI) == 0);
}

// After a charge: wake a halted CPU, then enter a pending unmasked interrupt.
[[gnu::noinline]] void check_interrupts() {
  gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr) return;
  bool woke = false;
  if (korvane::runtime_halt_wake_due(bus->io)) {
    // Halt ends on any enabled request; IME and CPSR.I only decide whether
    // the handler runs.
    bus->io.halted = false;
    woke = true;
    advance_pending();
    korvane::cycle_probe("irq_wake", kHaltWakeCycles);
    g_runtime_cycles += kHaltWakeCycles;
    advance_by(kHaltWakeCycles);
    set_budget();
  }
  bus = g_active_bus;
  if (bus == nullptr) return;
  if (bus->io.irq_pending() && (g_cpu.cpsr & kCpsrI) == 0) {
    g_runtime_irq_from_halt = woke ? 1 : 0;
    runtime_irq(g_cpu.R[15]);
  }
}

// Whether a charge may have more to do than count: the inline charge must
// not stay inline. An enabled request with IME set or a halted CPU keeps it
// out of line whatever CPSR.I says, so that an interrupt becomes due on
// the very charge after CPSR.I clears without anything watching CPSR.I.
[[gnu::always_inline]] inline bool charge_needs_service() {
  if (g_session_execution != 0 || g_runtime_shadow_tick != 0 || g_runtime_cycle_discount_shift != 0)
    return true;
  const gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr || g_active_ppu == nullptr || cycle_probe_may_print()) return true;
  const gba::GbaIo& io = bus->io;
  if (io.dma.stall() != 0) return true;
  return requested_interrupts(io) != 0 && (io.halted || (io.regs[gba::GbaInterrupts::kIme] & 1) != 0);
}

// Sets the charge floor from what a charge finds now. Only
// runtime_charge_service lowers it; everything else may only raise it.
inline void settle_charge_floor() {
  g_runtime_charge_floor = charge_needs_service() ? kChargeFloorRaised : 0;
}

// How the host-service hook counts a charge.
enum class ServiceCount { kPerCharge, kByCycles };

// Restores g_in_device_tick however tick_devices is left.
class DeviceTickScope {
 public:
  DeviceTickScope() : saved_(g_in_device_tick) { g_in_device_tick = 1; }
  ~DeviceTickScope() { g_in_device_tick = saved_; }
  DeviceTickScope(const DeviceTickScope&) = delete;
  DeviceTickScope& operator=(const DeviceTickScope&) = delete;

 private:
  uint8_t saved_;
};

bool settlement_consistent(const RuntimeNativeRegion& region) {
  return region.bus != nullptr && region.bus == g_active_bus && region.start_cycles == g_runtime_cycles &&
         region.budget >= 1 && region.budget <= kMaxRegionBudget && region.cycles <= region.budget;
}

void settle_region_state(RuntimeNativeRegion& region) {
  for (int i = 0; i < 16; ++i) g_cpu.R[i] = region.cpu.R[i];
  g_cpu.cpsr = region.cpu.cpsr;
  g_runtime_waits = region.waits;
  g_idle_disturb_epoch += region.instructions;
  if (region.sets_access_context) {
    region.bus->open_bus_pc = region.access_pc;
    region.bus->open_bus_thumb = region.access_thumb;
    region.bus->bios_readable = region.access_bios_readable;
  }
  region.bus = nullptr;
}

// A charge once its cycles are counted: the devices when the budget is
// spent, then, only when they have something to do, a stall to take or an
// interrupt that wakes the CPU or is entered. Both tests read the registers
// in place, so an interrupt is still taken after the very charge that makes
// it due.
[[gnu::always_inline]] inline void after_count() {
  if (g_event_budget <= 0) [[unlikely]] {
    advance_pending();
    set_budget();
  }
  gba::GbaBus* bus = g_active_bus;
  if (bus != nullptr && bus->io.dma.stall() != 0) [[unlikely]]
    take_dma_stall();
  if (interrupt_due()) [[unlikely]]
    check_interrupts();
}

// One charge, as runtime_tick and runtime_charge_service make it; inlined
// into both.
[[gnu::always_inline]] inline void charge(uint32_t cycles, ServiceCount count) {
  if (g_session_execution != 0) {
    g_runtime_cycles += apply_discount(cycles);
    return;
  }
  if (g_runtime_shadow_tick != 0) {
    g_runtime_shadow_cycles += cycles;
    return;
  }
  const uint32_t n = apply_discount(cycles);
  if (n == 0) return;
  gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr || g_active_ppu == nullptr) {
    // The clock counts every charge. Pending cycles and the budget wait for
    // a machine: one bound at start finds the budget at 0 and so advances
    // its devices and resynchronises on its first charge.
    g_runtime_cycles += n;
    return;
  }
  if (g_host_service_hook) {
    if (count == ServiceCount::kPerCharge) {
      account_host_service(1);
    } else {
      account_host_service_cycles();
    }
  }
  if (cycle_probe_may_print()) korvane::cycle_probe("tick", n);
  g_runtime_cycles += n;
  g_pending_cycles += n;
  g_event_budget -= n;
  after_count();
}

// A charge of runtime_tick's that the common path below does not take.
[[gnu::noinline]] void tick_in_full(uint32_t cycles) { charge(cycles, ServiceCount::kPerCharge); }

// The rest of a counted charge, for the common path that found something
// to do.
[[gnu::noinline]] void finish_count() { after_count(); }

}  // namespace

extern "C" {

// Leaves the charge floor alone: only the out-of-line charge lowers it, and
// nothing here can give a charge more to do without raising it (device
// events reach it through the machine's listener).
//
// The common path is the full charge with everything that cannot apply
// left out: a machine bound, no special mode, discount, host-service hook
// or cycle probe, so the charge is counted as it is; and then only the
// budget, the stall and IE & IF are looked at, everything past them being
// finish_count's. It keeps no frame of its own.
void runtime_tick(uint32_t cycles) {
  gba::GbaBus* bus = g_active_bus;
  const uint32_t special = g_session_execution | g_runtime_shadow_tick | g_runtime_cycle_discount_shift;
  if (special != 0 || cycles == 0 || bus == nullptr || g_active_ppu == nullptr || g_host_service_hook ||
      cycle_probe_may_print()) [[unlikely]] {
    tick_in_full(cycles);
    return;
  }
  g_runtime_cycles += cycles;
  g_pending_cycles += cycles;
  const int64_t left = g_event_budget - static_cast<int64_t>(cycles);
  g_event_budget = left;
  if (left <= 0 || bus->io.dma.stall() != 0 || requested_interrupts(bus->io) != 0) [[unlikely]]
    finish_count();
}

// The inline charge comes here when its budget is spent, nearly always with
// nothing special to do: that case is runtime_tick's common path, then the
// floor. Everything else is the full charge.
void runtime_charge_service(uint32_t cycles) {
  gba::GbaBus* bus = g_active_bus;
  const uint32_t special = g_session_execution | g_runtime_shadow_tick | g_runtime_cycle_discount_shift;
  if (special != 0 || cycles == 0 || bus == nullptr || g_active_ppu == nullptr || g_host_service_hook ||
      cycle_probe_may_print()) [[unlikely]] {
    charge(cycles, ServiceCount::kByCycles);
    settle_charge_floor();
    return;
  }
  g_runtime_cycles += cycles;
  g_pending_cycles += cycles;
  const int64_t left = g_event_budget - static_cast<int64_t>(cycles);
  g_event_budget = left;
  if (left <= 0) {
    advance_pending();
    set_budget();
    bus = g_active_bus;
  }
  // Nearly always there is then neither a stall to take nor a request: the
  // rest of after_count has nothing to do, and of the floor's tests only
  // those of the mode and the binding are left, which the devices' hooks
  // may have changed.
  if (bus != nullptr && bus->io.dma.stall() == 0 && requested_interrupts(bus->io) == 0) [[likely]] {
    const bool special_now =
        (g_session_execution | g_runtime_shadow_tick | g_runtime_cycle_discount_shift) != 0;
    g_runtime_charge_floor =
        special_now || g_active_ppu == nullptr || cycle_probe_may_print() ? kChargeFloorRaised : 0;
    return;
  }
  if (bus != nullptr && bus->io.dma.stall() != 0) [[unlikely]]
    take_dma_stall();
  if (interrupt_due()) [[unlikely]]
    check_interrupts();
  settle_charge_floor();
}

void runtime_mmio_catch_up(void) {
  if (!normal_mode()) return;
  advance_pending();
}

void runtime_resync_horizon(void) {
  if (!normal_mode() || g_active_bus == nullptr || g_active_ppu == nullptr) return;
  korvane::cycle_probe("resync", 0);
  take_dma_stall();
  set_budget();
}

RuntimeNativeRegion* runtime_native_region_begin(RuntimeNativeRegion*, uint32_t, uint32_t, uint32_t) {
  return nullptr;
}

void runtime_native_region_end(RuntimeNativeRegion* region) {
  if (region == nullptr || !settlement_consistent(*region)) {
    std::fputs("runtime: invalid native-region settlement\n", stderr);
    std::fflush(stderr);
    korvane::run_fatal_stop_exit_steps();
    std::abort();
  }
  settle_region_state(*region);
  runtime_tick(region->cycles);
  if (region->instructions > 1 && g_host_service_hook) account_host_service(region->instructions - 1);
}

uint32_t runtime_native_region_instruction_count(void) { return 0; }

}  // extern "C"

void RuntimeNativeRegion::commit() { runtime_native_region_end(this); }

void runtime_set_frame_start_hook(std::function<void()> hook) { g_frame_start_hook = std::move(hook); }

void runtime_set_vblank_input_hook(std::function<void()> hook) { g_vblank_input_hook = std::move(hook); }

void runtime_set_host_service_hook(std::function<void()> hook) { g_host_service_hook = std::move(hook); }

namespace korvane {

void tick_devices(gba::Machine& machine, uint64_t n) {
  DeviceTickScope scope;
  ++g_idle_disturb_epoch;
  machine.set_client(&g_machine_client);
  machine.advance(n);
}

void tick_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, uint64_t n) {
  gba::Machine* machine = bus.machine;
  if (machine != nullptr && &machine->ppu == &ppu) tick_devices(*machine, n);
}

bool runtime_halt_wake_due(const gba::GbaIo& io) { return io.halted && (io.ie() & io.if_reg()) != 0; }

uint32_t runtime_halted_charge(gba::Machine& machine, uint32_t limit) {
  // A charge of runtime_tick's common path that reaches the nearest event
  // advances the devices to it and does nothing else at an event after which
  // the CPU cannot wake; the host-service hook and the cycle probe count or
  // print every charge, so they keep one per event.
  const uint32_t special = g_session_execution | g_runtime_shadow_tick | g_runtime_cycle_discount_shift;
  const uint32_t nearest = std::min(machine.cycles_until_next_event(), limit);
  if (special != 0 || g_active_bus != &machine.bus || g_active_ppu != &machine.ppu || g_host_service_hook ||
      cycle_probe_may_print() || g_pending_cycles != 0 ||
      g_event_budget != static_cast<int64_t>(machine.cycles_until_next_event())) {
    runtime_tick(nearest);
    return nearest;
  }
  const gba::Machine::HaltedWait wait = machine.halted_wait(limit);
  if (wait.events > 1) {
    // Each of those charges would have advanced the devices once, and the
    // last would have found the budget at the distance it charges, so the
    // devices advance with the budget spent to 0, as they would have.
    g_idle_disturb_epoch += wait.events - 1;
    g_event_budget = wait.cycles;
  }
  runtime_tick(wait.cycles);
  return wait.cycles;
}

void runtime_capture_timing_context(RuntimeTimingContext& out) {
  out.cycles = g_runtime_cycles;
  out.vblank_starts = g_runtime_vblank_starts;
  out.yielded_vblank_start = g_runtime_yielded_vblank_start;
  out.pending_cycles = g_pending_cycles;
  out.event_budget = g_event_budget;
  out.cycle_discount_shift = g_runtime_cycle_discount_shift;
  out.cycle_discount_carry = g_cycle_discount_carry;
}

void runtime_restore_timing_values(const RuntimeTimingContext& ctx) {
  g_runtime_cycles = ctx.cycles;
  g_runtime_vblank_starts = ctx.vblank_starts;
  g_runtime_yielded_vblank_start = ctx.yielded_vblank_start;
  g_pending_cycles = ctx.pending_cycles;
  g_event_budget = ctx.event_budget;
  runtime_recheck_attention();
}

void runtime_session_execution(bool on) {
  g_session_instruction_started = 0;
  g_session_slice = 0;
  g_session_slice_stopped = 0;
  g_session_private_memory_owner = nullptr;
  g_session_private_memory_deadline = 0;
  g_session_private_memory_owner_check = nullptr;
  g_session_execution = on ? 1 : 0;
  g_runtime_native_region_context = on ? 0 : 1;
  runtime_recheck_attention();
}

void runtime_session_begin_instruction() {
  g_session_instruction_started = 0;
  g_session_slice = 0;
}

void runtime_session_begin_slice(uint64_t deadline) {
  g_session_instruction_started = 0;
  g_session_slice = 1;
  g_session_slice_stopped = 0;
  g_session_slice_deadline = deadline;
}

void runtime_session_ram_dispatch_boundary(uint32_t pc) {
  if (g_session_execution == 0) return;
  if (g_session_instruction_started != 0) {
    g_cpu.R[15] = pc;
    throw RuntimeDispatchYield{};
  }
  // The RAM code runs as a single-instruction step.
  g_session_slice = 0;
}

void runtime_session_private_memory_owner(const void* owner, uint64_t deadline,
                                          bool (*check)(const void* owner, const gba::GbaBus& bus)) {
  g_session_private_memory_owner = owner;
  g_session_private_memory_deadline = deadline;
  g_session_private_memory_owner_check = check;
}

void runtime_session_tick_devices(uint32_t cycles) {
  if (gba::Machine* machine = bound_machine()) tick_devices(*machine, cycles);
}

bool runtime_session_tick_owned_devices(Console& console, uint32_t pc, uint32_t cycles) {
  gba::GbaBus& bus = console.bus();
  gba::GbaPpu& ppu = console.ppu();
  if (g_session_execution == 0 || cycles == 0 || cycles >= ppu.cycles_until_next_event() ||
      bus.write_observer != nullptr || bus.rom_read16_override != nullptr ||
      bus.rom_read32_override != nullptr || g_runtime_shadow_tick != 0) {
    return false;
  }
  runtime_bind(console);

  // R15 names the machine's own position for whatever the devices log; the
  // caller's value comes back however the advance ends.
  struct PcScope {
    uint32_t saved = g_cpu.R[15];
    ~PcScope() { g_cpu.R[15] = saved; }
  } pc_scope;
  g_cpu.R[15] = pc;

  tick_devices(console.machine(), cycles);
  return true;
}

bool runtime_session_private_memory_begin(RuntimeNativeRegion& region, uint32_t budget) {
  gba::GbaBus* bus = g_active_bus;
  gba::GbaPpu* ppu = g_active_ppu;
  if (g_session_execution == 0 || g_session_private_memory_owner_check == nullptr ||
      g_session_instruction_started != 0 || bus == nullptr || ppu == nullptr) {
    return false;
  }
  if (!g_session_private_memory_owner_check(g_session_private_memory_owner, *bus)) return false;
  if (budget < 1 || budget > kMaxRegionBudget || (g_cpu.cpsr & kCpsrI) == 0) return false;
  if (g_session_private_memory_deadline < g_runtime_cycles ||
      g_session_private_memory_deadline - g_runtime_cycles < budget) {
    return false;
  }
  // Anything that watches, redirects or reinterprets single accesses or
  // instructions needs them to happen one at a time.
  if (g_runtime_shadow_tick != 0 || g_runtime_force_interp_hook != nullptr ||
      g_runtime_fn_entry_hook != nullptr || g_runtime_insn_trace != 0 || g_runtime_trace_enabled != 0 ||
      g_runtime_bus_read_override != nullptr || bus->rom_read16_override != nullptr ||
      bus->rom_read32_override != nullptr || g_runtime_thumb_alu_imm_override != nullptr ||
      bus->write_observer != nullptr || bus->matrix.enabled || bus->io.halted || bus->io.dma.stall() != 0 ||
      g_sampling.load()) {
    return false;
  }
  if (budget >= ppu->cycles_until_next_event() || budget >= bus->io.cycles_until_next_timer_event()) {
    return false;
  }
  region.cpu = g_cpu;
  region.waits = g_runtime_waits;
  region.bus = bus;
  region.budget = budget;
  region.start_cycles = g_runtime_cycles;
  region.cycles = 0;
  region.instructions = 0;
  return true;
}

void runtime_session_private_memory_end(RuntimeNativeRegion& region) {
  if (!settlement_consistent(region)) {
    std::fputs("runtime: invalid private-memory settlement\n", stderr);
    std::fflush(stderr);
    korvane::run_fatal_stop_exit_steps();
    std::abort();
  }
  settle_region_state(region);
  g_runtime_cycles += apply_discount(region.cycles);
  g_session_instruction_started = 1;
  g_session_slice_stopped = 1;
}

void runtime_recheck_attention() {
  g_runtime_charge_floor = kChargeFloorRaised;
  g_runtime_yield_work = 1;
}

void runtime_timing_reset_for_tests() {
  g_runtime_timing = {};
  g_runtime_session = {};
  g_runtime_pending_cycles = 0;
  g_runtime_event_budget = 0;
  runtime_recheck_attention();
  g_runtime_cycles = 0;
  g_runtime_vblank_starts = 0;
  g_runtime_irq_from_halt = 0;
  g_runtime_shadow_tick = 0;
  g_runtime_native_region_context = 1;
  g_runtime_hooks.frame_start_hook = nullptr;
  g_runtime_hooks.vblank_input_hook = nullptr;
  g_runtime_hooks.host_service_hook = nullptr;
}

}  // namespace korvane
