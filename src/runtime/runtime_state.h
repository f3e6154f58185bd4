// The runtime's mutable state, grouped by concern into plain structs.
//
// Each group is one object, so that saving it is a copy and putting it back
// to its start value is `= {}`: a field added to a group is saved, restored
// and reset everywhere at once, and no list of names has to be kept in step
// with it. The start value of every field is written here, in its
// declaration.
//
// The names the rest of the program uses for these fields (g_pending_cycles,
// g_frame_present_hook, ...) stay: the headers that own them declare each as a
// reference into its group, bound at compile time, so a use of the old name
// compiles to the same direct access as before.
//
// Globals that translated code or the C interface name themselves
// (g_runtime_cycles, g_runtime_vblank_starts, g_runtime_shadow_tick,
// g_runtime_native_region_context, g_runtime_break_pc, the exception-path
// depths and counters, ...) remain plain objects with C linkage; they are
// not in these groups, and each reset below names them itself.
//
// Everything here belongs to the guest thread and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace gba {
class GbaBus;
}  // namespace gba

extern "C" {

// One idle-loop record per loop site; a new record is all zeroes.
struct IdleSite {
  uint32_t regs[15];
  uint32_t cpsr;
  uint32_t prefetch_head;
  uint64_t cycles;  // g_runtime_cycles at the end of the last visit
  uint64_t epoch;   // g_idle_disturb_epoch at the end of the last visit
  uint64_t period;  // cycles between the last two visits
  int32_t confirmations;
  uint8_t period_known;
  uint8_t valid;
  // The register (0 to 14) that differed at the last visit that found one,
  // looked at first on the next.
  uint8_t changed_reg;

  bool operator==(const IdleSite&) const = default;
};

}  // extern "C"

namespace korvane {

// The idle-loop records by loop site. A loop's back edge asks for its record
// on every iteration, and nearly always for the same loop as the time
// before, so the table keeps the last record it handed out beside its map:
// that look-up is one compare instead of a hash and a division. Records
// never move while the map holds them (inserting leaves them where they
// are), and whatever empties or replaces the map forgets the cached one.
class IdleSiteTable {
 public:
  IdleSiteTable() = default;
  IdleSiteTable(const IdleSiteTable& other) : sites_(other.sites_) {}
  IdleSiteTable& operator=(const IdleSiteTable& other) {
    if (this != &other) {
      sites_ = other.sites_;
      forget_last();
    }
    return *this;
  }
  IdleSiteTable(IdleSiteTable&& other) noexcept : sites_(std::move(other.sites_)) { other.forget_last(); }
  IdleSiteTable& operator=(IdleSiteTable&& other) noexcept {
    if (this != &other) {
      sites_ = std::move(other.sites_);
      forget_last();
      other.forget_last();
    }
    return *this;
  }
  ~IdleSiteTable() = default;

  // The record of `site`, a new all-zero one the first time.
  IdleSite& operator[](uint32_t site) {
    if (last_ != nullptr && last_site_ == site) [[likely]]
      return *last_;
    return find(site);
  }
  std::size_t count(uint32_t site) const { return sites_.count(site); }
  std::size_t size() const { return sites_.size(); }
  bool empty() const { return sites_.empty(); }
  void clear() {
    sites_.clear();
    forget_last();
  }
  bool operator==(const IdleSiteTable& other) const { return sites_ == other.sites_; }

 private:
  // Out of line, so that a visit of the last site needs no registers for
  // the map's lookup.
  [[gnu::noinline]] IdleSite& find(uint32_t site) {
    IdleSite& rec = sites_[site];
    last_site_ = site;
    last_ = &rec;
    return rec;
  }
  void forget_last() {
    last_ = nullptr;
    last_site_ = 0;
  }

  std::unordered_map<uint32_t, IdleSite> sites_;
  uint32_t last_site_ = 0;
  IdleSite* last_ = nullptr;
};

// The label of ordinary charges. One object for the whole program, so that a
// group compared with its start value sees the same pointer.
inline constexpr char kTickCtxGeneral[] = "gen";

// Cycle accounting (runtime_timing.h), apart from the words the inline
// charge of the translated-code interface touches (the clock, the pending
// cycles, the event budget and its floor), the V-blank count and the
// shadow-tick flag that translated code tests.
struct RuntimeTimingState {
  uint64_t yielded_vblank_start = 0;  // g_runtime_yielded_vblank_start
  uint32_t cycle_discount_shift = 0;  // g_runtime_cycle_discount_shift
  uint32_t cycle_discount_carry = 0;  // g_cycle_discount_carry
  uint8_t in_device_tick = 0;         // g_in_device_tick
  uint64_t state_epoch = 0;           // g_runtime_state_epoch
  uint64_t shadow_cycles = 0;         // g_runtime_shadow_cycles
  uint32_t service_tick_divider = 0;  // g_service_tick_divider
  // The steady-clock time of the last host service; unset until the first
  // 16,384-charge boundary.
  bool service_time_set = false;
  uint64_t last_service_ns = 0;
  // The clock when the out-of-line charge last counted cycles for the
  // host-service hook.
  uint64_t service_cycle_mark = 0;
  const char* tick_ctx = kTickCtxGeneral;  // g_tick_ctx

  bool operator==(const RuntimeTimingState&) const = default;
};

// Multiplayer session execution and its slices (runtime_timing.h), apart
// from g_runtime_native_region_context, which translated code tests.
struct RuntimeSessionState {
  uint8_t execution = 0;                       // g_session_execution
  uint8_t slice = 0;                           // g_session_slice
  uint64_t slice_deadline = 0;                 // g_session_slice_deadline
  uint8_t slice_stopped = 0;                   // g_session_slice_stopped
  uint8_t instruction_started = 0;             // g_session_instruction_started
  const void* private_memory_owner = nullptr;  // g_session_private_memory_owner
  uint64_t private_memory_deadline = 0;        // g_session_private_memory_deadline
  // g_session_private_memory_owner_check
  bool (*private_memory_owner_check)(const void* owner, const gba::GbaBus& bus) = nullptr;

  bool operator==(const RuntimeSessionState&) const = default;
};

// The hooks the shell, the game layer and the tools install into the runtime,
// apart from the two the translated-code interface names
// (g_runtime_fn_entry_hook, g_runtime_thumb_alu_imm_override) and the BIOS
// emulation hook that the exception paths share with C code.
struct RuntimeHookState {
  std::function<void()> frame_start_hook;    // g_frame_start_hook
  std::function<void()> vblank_input_hook;   // g_vblank_input_hook
  std::function<void()> host_service_hook;   // g_host_service_hook
  std::function<bool()> frame_present_hook;  // g_frame_present_hook
  // g_runtime_bus_read_override
  bool (*bus_read_override)(uint32_t pc, uint32_t address, uint32_t width, uint32_t value,
                            uint32_t* out) = nullptr;
  bool (*force_interp_hook)(uint32_t pc, bool thumb) = nullptr;  // g_runtime_force_interp_hook
  bool (*ram_dispatch_hook)(uint32_t pc, bool thumb) = nullptr;  // g_runtime_ram_dispatch_hook
  // The sound driver's addresses and their observer.
  uint32_t observed_pcs[4] = {};                                 // g_runtime_observed_pcs
  uint32_t observed_pc_count = 0;                                // g_runtime_observed_pc_count
  void (*dispatch_observer)(uint32_t pc, bool thumb) = nullptr;  // g_runtime_dispatch_observer
};

// The yield check and present-in-place (runtime_yield.h), apart from the
// break address that self-heal overlays reach and the forced-step flag of the
// exception paths.
struct RuntimeYieldState {
  uint8_t in_frame_present_hook = 0;         // g_in_frame_present_hook
  uint8_t frame_present_unwind = 0;          // g_frame_present_unwind
  uint8_t frame_present_quit = 0;            // g_frame_present_quit
  const void* present_stack_base = nullptr;  // g_present_stack_base
  // Thinning counters of the two unwind messages.
  uint64_t call_depth_unwinds = 0;
  uint64_t host_stack_unwinds = 0;
  // Run-limit requests: the yield check tests the one byte and leaves the
  // rest to the run-limit test.
  uint8_t run_limit_pending = 0;
  bool run_end_armed = false;
  bool leave_requested = false;
  uint64_t run_end_vblank = 0;
  // Interpreter-bridge runs in progress (nested by interrupts) and a leave
  // asked of the outermost one.
  uint32_t bridge_runs = 0;
  bool bridge_leave_requested = false;

  bool operator==(const RuntimeYieldState&) const = default;
};

// Idle elision, the hang watchdog, the cycle probe window and the scanline
// profiler's totals (runtime_idle.h), with the bus bridge's disturbance
// epoch and last I/O read that idle elision learns from. The switches read
// once at start-up (g_idle_elision_on, g_phase_prof) and the PC sampler are
// not part of it.
struct RuntimeIdleState {
  IdleSiteTable sites;                // g_idle_sites
  uint64_t confirmed_sites = 0;       // g_idle_confirmed_sites
  uint64_t skipped_iters = 0;         // g_idle_skipped_iters
  uint64_t skipped_cycles = 0;        // g_idle_skipped_cycles
  uint64_t vcount_spin_progress = 0;  // g_vcount_spin_progress
  uint64_t disturb_epoch = 0;         // g_idle_disturb_epoch
  uint8_t memory_written = 0;         // g_idle_memory_written
  uint32_t last_mmio_read_addr = 0;   // g_last_mmio_read_addr
  uint32_t last_mmio_read_width = 0;  // g_last_mmio_read_width
  uint32_t last_mmio_read_pc = 0;     // g_last_mmio_read_pc
  uint64_t prof_scanline_count = 0;   // g_prof_scanline_count
  uint64_t prof_scanline_ns = 0;      // g_prof_scanline_ns
  // The hang watchdog. -1: its switch has not been read yet.
  int watchdog_on = -1;
  bool watchdog_started = false;
  int64_t watchdog_threshold = 4;
  uint64_t watchdog_last_life_ns = 0;
  uint64_t watchdog_seen_spin = 0;
  uint64_t watchdog_seen_vblanks = 0;
  uint64_t watchdog_calls = 0;
  uint8_t watchdog_tripped = 0;
  // The cycle probe window; -1 until read.
  int64_t probe_lo = -1;
  int64_t probe_hi = -1;

  bool operator==(const RuntimeIdleState&) const = default;
};

// The groups themselves, defined once in runtime_state.cpp.
extern RuntimeTimingState g_runtime_timing;
extern RuntimeSessionState g_runtime_session;
extern RuntimeHookState g_runtime_hooks;
extern RuntimeYieldState g_runtime_yield;
extern RuntimeIdleState g_runtime_idle;

// Every group at once, as tests see, compare and reset the runtime.
struct RuntimeStateGroups {
  RuntimeTimingState timing;
  RuntimeSessionState session;
  RuntimeHookState hooks;
  RuntimeYieldState yield;
  RuntimeIdleState idle;
};

RuntimeStateGroups runtime_capture_state_groups();
void runtime_restore_state_groups(const RuntimeStateGroups& groups);

// Every group back to its start value, together with the C-linkage objects
// each group leaves out (the clock, the pending cycles and event budget, the
// V-blank count, the halt-wake flag, the shadow-tick flag, the native-region
// flag and the break address), with the inline charge and yield check sent
// out of line once so that they look at the new state; the
// idle-elision switch is read again. The execution state (register file,
// call-return mirror, SWI ledger, interrupt depths), the machine binding and
// the flight recorders are not touched.
void runtime_reset_state();

}  // namespace korvane
