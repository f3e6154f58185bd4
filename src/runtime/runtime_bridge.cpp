// The interpreter bridge; see runtime_bridge.h.
#include "runtime/runtime_bridge.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "armv4t/interpreter.h"
#include "armv4t/register_file.h"
#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"
#include "runtime/bios_hle.h"
#include "runtime/force_interp_bus.h"
#include "runtime/interp_pipeline.h"
#include "runtime/miss_standin.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime/self_heal.h"
#include "runtime_iface/cpu_state_bridge.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

uint32_t g_bridge_max_call_depth = 0;

namespace {

constexpr uint64_t kDefaultBudget = 200000000ull;
constexpr uint32_t kRingSize = 32;
constexpr uint32_t kIrqDumpRecords = 8;
constexpr uint32_t kFatalTraceDepth = 96;
constexpr uint32_t kModeIrq = 0x12;

struct TransferRing {
  BridgeTransfer slots[kRingSize]{};
  uint32_t head = 0;
  uint32_t fill = 0;
  void record(uint32_t from, uint32_t to, uint64_t insn, char kind) {
    slots[head] = {from, to, insn, kind};
    head = (head + 1) % kRingSize;
    if (fill < kRingSize) ++fill;
  }
};

// Everything one run keeps; local to the call.
struct Run {
  uint32_t pc = 0;
  bool thumb = false;
  uint32_t stop_pc = 0;
  uint32_t depth = 0;  // D
  uint32_t floor = 0;  // F
  uint32_t stop = 0;   // S
  bool irq_continuation = false;
  bool top_level = false;
  std::vector<uint32_t> outer;
  std::vector<uint32_t> shadow;
  TransferRing ring;
  uint64_t swis = 0;
  uint64_t irqs = 0;
  uint64_t count = 0;
  // Instructions since the last frame boundary the run passed; the default
  // budget limits this, not the whole run, so a healthy loop that keeps
  // reaching V-blank never counts as a runaway.
  uint64_t since_boundary = 0;
  uint64_t cycles_at_entry = 0;
  uint64_t vblanks_at_entry = 0;
};

const char* mode_name(const Run& run) {
  if (run.irq_continuation) return "irq-continuation";
  return run.depth > 0 ? "call" : "top-level";
}

void diagnostic_dump(const Run& run) {
  gba::GbaBus* bus = korvane::active_bus();
  std::fprintf(
      stderr,
      "runtime_arm: bridge state for 0x%08X: mode=%s entry_depth=%u floor=%u irq_nest=%u cpsr=0x%08X "
      "halted=%d insns=%llu vblanks=+%llu cycles=+%llu swis=%llu irqs=%llu\n",
      run.pc, mode_name(run), run.depth, runtime_call_stack_floor(), g_irq_nest_depth, g_cpu.cpsr,
      bus != nullptr && bus->io.halted ? 1 : 0, static_cast<unsigned long long>(run.count),
      static_cast<unsigned long long>(g_runtime_vblank_starts - run.vblanks_at_entry),
      static_cast<unsigned long long>(g_runtime_cycles - run.cycles_at_entry),
      static_cast<unsigned long long>(run.swis), static_cast<unsigned long long>(run.irqs));
  std::fprintf(stderr, "  last %u bridged control transfers (oldest first):\n", run.ring.fill);
  for (uint32_t k = 0; k < run.ring.fill; ++k) {
    const BridgeTransfer& t = run.ring.slots[(run.ring.head + kRingSize - run.ring.fill + k) % kRingSize];
    std::fprintf(stderr, "    #%llu %c 0x%08X -> 0x%08X\n", static_cast<unsigned long long>(t.insn), t.kind,
                 t.from, t.to);
  }
  RuntimeIrqLogEntry irq[kIrqDumpRecords];
  const uint32_t n = runtime_irq_log_copy_recent(irq, kIrqDumpRecords);
  std::fprintf(stderr, "  last %u IRQ vectors:\n", n);
  for (uint32_t i = 0; i < n; ++i)
    std::fprintf(stderr, "    cyc=%llu src=0x%04X ret=0x%08X cpsr=0x%08X from_halt=%u\n",
                 static_cast<unsigned long long>(irq[i].cycles), irq[i].src, irq[i].ret, irq[i].cpsr,
                 irq[i].from_halt);
  std::fflush(stderr);
}

bool contains(const std::vector<uint32_t>& list, uint32_t address) {
  for (uint32_t v : list)
    if ((v & ~1u) == address) return true;
  return false;
}

void set_bios_readable(gba::GbaBus* bus, uint32_t pc) {
  if (bus != nullptr) bus->bios_readable = korvane::base::in_bios(pc);
}

// Cuts the call-return stack back to `count` of the outer frames.
void restore_frames(const Run& run, uint32_t count) {
  runtime_call_stack_restore(run.outer.empty() ? nullptr : run.outer.data(), count);
}

// The yield check translated code makes before every instruction, asked
// with the register file current and R15 at the instruction not yet
// executed. The bridge is itself the interpreter, so an address the
// force-interpretation hook claims is no reason to leave it: the check is
// asked as the forced step asks it, with that test skipped. A V-blank
// branch that presented in place and let the guest go on is a frame
// boundary too; `boundary` reports it.
bool bridge_should_yield(bool* boundary) {
  const uint64_t yielded_before = g_runtime_yielded_vblank_start;
  const uint8_t step_active = g_runtime_force_interp_step_active;
  g_runtime_force_interp_step_active = 1;
  const bool yield = runtime_should_yield();
  g_runtime_force_interp_step_active = step_active;
  *boundary = g_runtime_yielded_vblank_start != yielded_before;
  return yield;
}

// Whether a stop at n takes the innermost pending return with it. In call
// mode it always does. In an interrupt continuation the pending returns
// normally belong to the interrupted code, below the floor the interrupt
// raised, and stay. One above the floor was pushed inside the handler by a
// translated caller (a translated vector calling the game's handler) that
// waits on the host stack for exactly this address and goes on without
// popping it; left in place it would pile up by one per interrupt.
bool takes_pending_return(const Run& run, uint32_t n) {
  if (run.top_level) return false;
  if (!run.irq_continuation) return true;
  return n == run.stop && run.depth > run.floor;
}

// The interpreter keeps only the status bits it models; the others read as
// 0 from the moment it takes the register file over, as after a copy into
// its own register file and back.
void settle_cpsr() { g_cpu.cpsr &= armv4t::kModelledPsrBits; }

bool is_call(const armv4t::Instr& in) {
  return in.op == armv4t::IrOp::BL || in.op == armv4t::IrOp::BLX || in.op == armv4t::IrOp::BL_LO;
}

}  // namespace

extern "C" int runtime_bridge_interpret(uint32_t pc, uint32_t thumb_arg, uint32_t stop_pc, uint64_t budget) {
  if (korvane::miss_standin_observe_bridge(pc, thumb_arg)) return 0;
  const korvane::MissPathSwitches& switches = korvane::g_miss_switches;
  if (switches.strict_static) reject_strict_interpreter(pc, "bridge");
  const uint64_t limit = budget != 0 ? budget : kDefaultBudget;
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr)
    fatal_abort("runtime_arm: bridge interpret for pc=0x%08X with no active bus — cannot bridge.\n", pc);

  // A leave asked of an earlier run that ended first is not this run's.
  korvane::RuntimeYieldState& yield_state = korvane::g_runtime_yield;
  if (yield_state.bridge_runs == 0) yield_state.bridge_leave_requested = false;
  struct RunCount {
    uint32_t& runs;
    explicit RunCount(uint32_t& r) : runs(r) { ++runs; }
    ~RunCount() { --runs; }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
  } counting(yield_state.bridge_runs);

  Run run;
  run.pc = pc;
  run.thumb = (thumb_arg & 0xFF) != 0;
  run.stop_pc = stop_pc;
  run.depth = runtime_call_stack_depth();
  run.top_level = run.depth == 0;
  const bool verbose = switches.selfheal_verbose;
  if (stop_pc != 0) {
    run.stop = stop_pc & ~1u;
  } else if (run.depth > 0) {
    run.stop = runtime_call_stack_data()[run.depth - 1] & ~1u;
    run.irq_continuation = g_irq_nest_depth != 0;
  } else {
    run.stop = g_cpu.R[14] & ~1u;
    const korvane::SelfHealTopLevelNote note = korvane::self_heal_note_top_level(pc & ~1u, run.thumb);
    if (note.created) korvane::self_heal_persist("running");
    if (note.first_note && verbose)
      std::fprintf(
          stderr,
          "runtime_arm: SELF-HEAL bridge entered at top level (empty call-return stack) for pc=0x%08X; "
          "LR=0x%08X (fallback stop) - will heal to the next static entry. [logged once/PC; see exit "
          "miss-report for counts]\n",
          pc, run.stop);
    run.irq_continuation = g_irq_nest_depth != 0;
  }
  if (verbose)
    std::fprintf(
        stderr,
        "runtime_arm: bridge entry pc=0x%08X thumb=%u stop=0x%08X lr=0x%08X sp=0x%08X cpsr=0x%08X depth=%u "
        "top_level=%u\n",
        pc, run.thumb ? 1u : 0u, run.stop, g_cpu.R[14], g_cpu.R[13], g_cpu.cpsr, run.depth,
        run.top_level ? 1u : 0u);
  if (!switches.bridge_entry_fp.empty()) {
    const std::string& path = switches.bridge_entry_fp;
    const uint32_t n = runtime_fp_save_file(path.c_str());
    std::fprintf(stderr, "runtime_arm: bridge entry — instruction ring dumped to %s (%u records)\n",
                 path.c_str(), n);
  }

  const uint32_t* frames = runtime_call_stack_data();
  run.outer.assign(frames, frames + run.depth);
  // The interpreter runs on g_cpu itself, so plugins, traces, the cycle
  // charge and the software-interrupt and interrupt paths always see the
  // register file current without a copy.
  settle_cpsr();
  g_cpu.R[15] = pc;
  g_cpu.cpsr = (g_cpu.cpsr & ~korvane::base::kCpsrT) | (run.thumb ? korvane::base::kCpsrT : 0u);
  g_bridge_max_call_depth = 0;
  run.vblanks_at_entry = g_runtime_vblank_starts;
  run.cycles_at_entry = g_runtime_cycles;
  run.floor = runtime_call_stack_floor();
  korvane::ForceInterpBus through(bus);
  // Reached by a dispatch: the CPU has just refilled its pipeline.
  korvane::interp_pipeline_flush();

  // A caller's budget counts every instruction of the run; the default one
  // counts those since the last frame boundary.
  const uint64_t& counted = budget != 0 ? run.count : run.since_boundary;
  while (counted <= limit) {
    settle_cpsr();
    const uint32_t a = g_cpu.R[15];
    const bool t = korvane::base::cpsr_thumb(g_cpu.cpsr);
    const uint32_t old_mode = g_cpu.cpsr & 0x1F;

    if (gba_mod_function_entry(a, t ? 1u : 0u, &g_cpu)) {
      korvane::self_heal_add_interpreted(run.count);
      set_bios_readable(bus, g_cpu.R[15]);
      if (!run.top_level && !run.irq_continuation) restore_frames(run, run.depth - 1);
      return 1;
    }
    // Bridged code leaves for a frame boundary, a halt, a quit or a break
    // exactly where translated code would. The run ends before the
    // instruction, with the pending returns it has not reached left in
    // place: the translated caller sees R15 differ from its return address
    // and unwinds, and the next dispatch of R15 comes back here through the
    // miss path.
    bool boundary = false;
    if (runtime_take_bridge_leave() || bridge_should_yield(&boundary)) {
      korvane::self_heal_add_interpreted(run.count);
      set_bios_readable(bus, a);
      return 1;
    }
    if (boundary) run.since_boundary = 0;
    bus->bios_readable = korvane::base::in_bios(a);
    // As before every translated instruction: code run inside the BIOS
    // leaves its prefetch for later reads of the BIOS from outside.
    if (korvane::base::in_bios(a) && !gba::bios_hle_owns_latch())
      bus->set_bios_latch(bus->prefetch_word(a, t));
    if (g_runtime_insn_trace != 0) runtime_insn_fp();

    // Fetches stay on the machine's own read: they are not data accesses
    // and must not disturb idle detection or the memory trace.
    const korvane::PipelineWords words = korvane::interp_pipeline_fetch(*bus, a, t);
    const armv4t::DecodeCache::Entry& entry =
        korvane::g_interp_decode_cache.lookup(a, t, t ? words.word & 0xFFFF : words.word);
    const armv4t::Instr& in = entry.instr;
    // What the bookkeeping below needs of the record, taken before anything
    // that may run guest code and reuse its cache entry.
    const bool call = is_call(in);
    const uint32_t swi_comment = in.imm;
    through.refresh_waits_if_moved();
    uint32_t cycles = 1;
    const armv4t::StepResult result = korvane::interp_step(g_cpu, through, entry, &cycles);
    ++run.count;
    ++run.since_boundary;

    if (result == armv4t::StepResult::NotImplemented) {
      korvane::self_heal_add_interpreted(run.count);
      diagnostic_dump(run);
      runtime_trace_dump_recent(kFatalTraceDepth);
      fatal_abort(
          "runtime_arm: SELF-HEAL bridge hit interpreter %s at pc=0x%08X while bridging dispatch miss "
          "0x%08X. The "
          "reference interpreter cannot execute this op; add its lowering in src/armv4t/interpreter.\n",
          "NotImplemented", a, pc);
    }
    // A software interrupt or an undefined instruction: the exception is
    // taken as the console takes it and the program goes on at its vector.
    const bool swi = result == armv4t::StepResult::Swi || result == armv4t::StepResult::Undefined;
    if (result == armv4t::StepResult::Swi) {
      g_cpu.R[15] = a + (t ? 2u : 4u);
      runtime_swi(swi_comment);
      ++run.swis;
      run.ring.record(a, g_cpu.R[15], run.count, 'S');
    } else if (result == armv4t::StepResult::Undefined) {
      g_cpu.R[15] = a + (t ? 2u : 4u);
      runtime_enter_undefined();
      run.ring.record(a, g_cpu.R[15], run.count, 'U');
    } else {
      if (result == armv4t::StepResult::ExceptionReturn) runtime_note_interpreted_exception_return(old_mode);
      const uint64_t irq_before = g_runtime_irq_entries;
      g_tick_ctx = "bridge";
      runtime_tick(cycles);
      g_tick_ctx = "gen";
      if (g_runtime_irq_entries != irq_before) {
        run.irqs += g_runtime_irq_entries - irq_before;
        run.ring.record(a, g_cpu.R[15], run.count, 'I');
      }
    }
    korvane::interp_pipeline_advance(words, a, t, result == armv4t::StepResult::Sequential);

    const uint32_t n = g_cpu.R[15] & ~1u;
    const bool t_now = korvane::base::cpsr_thumb(g_cpu.cpsr);
    const uint32_t q = (a + (t ? 2u : 4u)) & ~1u;
    if (n != q) {
      while (!run.shadow.empty() && (run.shadow.back() & ~1u) == n) run.shadow.pop_back();
      if (call) {
        run.ring.record(a, n, run.count, 'C');
        run.shadow.push_back(g_cpu.R[14]);
        if (run.shadow.size() > g_bridge_max_call_depth)
          g_bridge_max_call_depth = static_cast<uint32_t>(run.shadow.size());
      } else if (!swi) {
        run.ring.record(a, n, run.count, 'B');
      }
    }

    bool stop = false;
    bool past_frame = false;
    uint32_t cut = 0;
    if (run.irq_continuation) {
      if (result == armv4t::StepResult::ExceptionReturn && old_mode == kModeIrq &&
          g_irq_iret_depth == g_irq_nest_depth && !korvane::runtime_has_resumable_context())
        stop = true;
      else
        stop = n != (pc & ~1u) && runtime_has_static_entry(g_cpu.R[15], t_now);
    } else if (n == run.stop) {
      stop = true;
    } else if (run.top_level) {
      stop = n != (pc & ~1u) && runtime_has_static_entry(g_cpu.R[15], t_now);
    } else if (run.depth >= 2 && stop_pc == 0 && n != q && !call && !contains(run.shadow, n)) {
      for (int64_t m = static_cast<int64_t>(run.depth) - 2; m >= static_cast<int64_t>(run.floor); --m) {
        if ((run.outer[static_cast<size_t>(m)] & ~1u) != n) continue;
        cut = static_cast<uint32_t>(m);
        stop = past_frame = true;
        if (verbose)
          std::fprintf(
              stderr,
              "runtime_arm: SELF-HEAL bridge for 0x%08X returned past its frame from pc=0x%08X to 0x%08X "
              "(outer frame %u of %u, stop_pc=0x%08X)\n",
              pc, a, n, cut, run.depth, run.stop);
        break;
      }
    }
    // A halted CPU executes nothing until an interrupt wakes it. Going on
    // here would run the code after the HALTCNT write at once, with the
    // interrupt still to come: a wait loop then sees its wake-up only
    // after it has halted again. The run ends instead, leaving the pending
    // returns in place as a translated function that yields on the halt
    // does, and the frame loop advances the devices to the wake.
    const bool halted = !stop && bus->io.halted;
    if (stop || halted) {
      korvane::self_heal_add_interpreted(run.count);
      settle_cpsr();
      set_bios_readable(bus, g_cpu.R[15]);
      if (past_frame)
        restore_frames(run, cut);
      else if (!halted && takes_pending_return(run, n))
        restore_frames(run, run.depth - 1);
      return 1;
    }
  }

  settle_cpsr();
  if (budget != 0) {
    korvane::self_heal_add_interpreted(run.count);
    return 0;
  }
  if (!switches.bridge_abort_fp.empty()) {
    const std::string& path = switches.bridge_abort_fp;
    const uint32_t n = runtime_fp_save_file(path.c_str());
    std::fprintf(stderr, "runtime_arm: bridge runaway — instruction ring dumped to %s (%u records)\n",
                 path.c_str(), n);
  }
  runtime_trace_dump_recent(kFatalTraceDepth);
  korvane::self_heal_add_interpreted(run.count);
  diagnostic_dump(run);
  fatal_abort(
      "runtime_arm: SELF-HEAL bridge for 0x%08X exceeded %llu instructions without returning to "
      "stop_pc=0x%08X "
      "(current pc=0x%08X). Aborting rather than spinning silently.\n",
      pc, static_cast<unsigned long long>(kDefaultBudget), run.stop, g_cpu.R[15]);
}
