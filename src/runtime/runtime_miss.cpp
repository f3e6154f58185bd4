// The miss path, the forced interpreter step and the fatal stops; see
// runtime_miss.h.
#include "runtime/runtime_miss.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "armv4t/interpreter.h"
#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "platform/crash_report.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "runtime/force_interp_bus.h"
#include "runtime/interp_pipeline.h"
#include "runtime/miss_standin.h"
#include "runtime/overlay_loader.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime/self_heal.h"
#include "runtime_iface/cpu_state_bridge.h"
#include "runtime_iface/fatal_stop.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "runtime_iface/symbol_map.h"

namespace {

constexpr uint32_t kFatalTraceDepth = 96;
constexpr uint32_t kMissTraceDepth = 512;
constexpr size_t kExePathBuffer = 260;

bool miss_ewram_captured = false;
bool miss_iwram_captured = false;
bool g_miss_notice_logged = false;

bool thumb_now() { return korvane::base::cpsr_thumb(g_cpu.cpsr); }

void dump_region(bool& captured, const std::optional<std::string>& path, const uint8_t* bytes, size_t size,
                 const char* name, uint32_t pc) {
  if (captured || !path) return;
  std::FILE* f = std::fopen(path->c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes, 1, size, f);
  std::fclose(f);
  captured = true;
  std::fprintf(stderr, "runtime_arm: captured live %s at RAM dispatch miss pc=0x%08X path=\"%s\"\n", name, pc,
               path->c_str());
}

bool trace_wanted_at(uint32_t pc) {
  const korvane::MissPathSwitches& s = korvane::g_miss_switches;
  return s.trace_every_miss || (s.trace_miss_pc && *s.trace_miss_pc == pc);
}

// What one forced step did: ran an instruction, left it to a function-entry
// plugin, or executed nothing because the yield check asked to leave.
enum class ForcePass : uint8_t { Executed, Plugin, Yielded };

// The charge of an interpreted step: runtime_charge with the tag the cycle
// probe prints when the charge goes out of line. True when it did, since
// the devices (and whatever they call) may then have run.
[[gnu::always_inline]] inline bool charge_interpreted(uint32_t cycles) {
  const int64_t left = g_runtime_event_budget - static_cast<int64_t>(cycles);
  if (left > g_runtime_charge_floor) [[likely]] {
    g_runtime_event_budget = left;
    g_runtime_cycles += cycles;
    g_runtime_pending_cycles += cycles;
    return false;
  }
  g_tick_ctx = "finterp";
  runtime_charge_service(cycles);
  g_tick_ctx = "gen";
  return true;
}

// The instruction at R15 and what follows it once the questions before it
// have been answered: fetch, decode, execute, charge. True when anything
// out of line ran (a software interrupt, an exception return, a charge
// that reached the devices). `fresh` is false only when the step follows
// one of a run on the same bus with nothing out of line since: then the
// BIOS-readable flag already holds what the last step left for this R15,
// the wait table has not changed hands and the status word holds only the
// modelled bits, and none of that is done again.
[[gnu::always_inline]] inline bool execute_at_pc(gba::GbaBus& bus, korvane::ForceInterpBus& through,
                                                 bool fresh = true) {
  // The interpreter runs on g_cpu itself: everything outside it sees the
  // register file current without a copy.
  const uint32_t pc = g_cpu.R[15];
  const bool thumb = thumb_now();
  const uint32_t old_mode = g_cpu.cpsr & 0x1F;
  if (fresh) bus.bios_readable = korvane::base::in_bios(pc);

  const korvane::PipelineWords words = korvane::interp_pipeline_fetch(bus, pc, thumb);
  const armv4t::DecodeCache::Entry& entry =
      korvane::g_interp_decode_cache.lookup(pc, thumb, thumb ? words.word & 0xFFFF : words.word);
  const armv4t::Instr& in = entry.instr;
  // The wait table the bus lends the runtime can change hands between
  // steps (another machine made active); the interpreter reads it directly.
  uint32_t cycles = 1;
  armv4t::StepResult result;
  if (fresh) {
    through.refresh_waits_if_moved();
    result = korvane::interp_step(g_cpu, through, entry, &cycles);
  } else {
    result = korvane::interp_step_modelled(g_cpu, through, entry, &cycles);
  }
  bool out_of_line = false;
  // Sequential and Branch come first: one test sends every other result
  // out of line.
  static_assert(armv4t::StepResult::ExceptionReturn < armv4t::StepResult::Swi &&
                armv4t::StepResult::Swi < armv4t::StepResult::Undefined &&
                armv4t::StepResult::Undefined < armv4t::StepResult::NotImplemented);
  if (result >= armv4t::StepResult::ExceptionReturn) [[unlikely]] {
    if (result == armv4t::StepResult::NotImplemented) {
      fatal_abort(
          "runtime_arm: FORCE-INTERP hit interpreter NotImplemented at pc=0x%08X. The reference interpreter "
          "cannot execute this op; add its lowering in src/armv4t/interpreter.\n",
          pc);
    }
    korvane::self_heal_add_interpreted(1);
    out_of_line = true;
    if (result == armv4t::StepResult::Swi) {
      g_cpu.R[15] = pc + (thumb ? 2u : 4u);
      runtime_swi(in.imm);
    } else if (result == armv4t::StepResult::Undefined) {
      // The console's Undefined Instruction exception: the forced steps go
      // on at its vector.
      g_cpu.R[15] = pc + (thumb ? 2u : 4u);
      runtime_enter_undefined();
    } else {
      runtime_note_interpreted_exception_return(old_mode);
      charge_interpreted(cycles);
    }
  } else {
    korvane::self_heal_add_interpreted(1);
    out_of_line = charge_interpreted(cycles);
  }
  korvane::interp_pipeline_advance(words, pc, thumb, result == armv4t::StepResult::Sequential);
  if (gba::GbaBus* now = g_active_bus) {
    now->bios_readable = korvane::base::in_bios(g_cpu.R[15]);
    if (now->io.halted && korvane::base::in_bios(g_cpu.R[15])) [[unlikely]]
      now->last_bios_read = now->prefetch_word(g_cpu.R[15], thumb_now());
  }
  return out_of_line;
}

// One forced step with the active bus `bus` and the interpreter's view of
// it, `through`, asking every question before the instruction; the caller
// has looked for the stand-in and the bus.
ForcePass force_step_pass(gba::GbaBus& bus, korvane::ForceInterpBus& through) {
  if (gba_mod_function_entry(g_cpu.R[15], thumb_now() ? 1u : 0u, &g_cpu)) return ForcePass::Plugin;
  g_runtime_force_interp_step_active = 1;
  const bool yield = runtime_should_yield();
  g_runtime_force_interp_step_active = 0;
  if (yield) return ForcePass::Yielded;
  if (korvane::g_miss_switches.strict_static) reject_strict_interpreter(g_cpu.R[15], "forced");
  if (g_runtime_insn_trace != 0) runtime_insn_fp();
  execute_at_pc(bus, through);
  return ForcePass::Executed;
}

// Whether the questions a forced step asks before the yield check both
// answer "go on" without looking at the step: no stand-in and no
// function-entry plugin. They change only through code that a step never
// runs inline (tests, the plugin switches), so the answer holds until
// something out of line has run.
bool forced_step_plain() {
  return korvane::miss_standin_idle() && !korvane::function_entry_plugins_any_enabled();
}

// A forced step for which forced_step_plain held: force_step_pass with the
// yield check inline. Without work the full check would only keep the BIOS
// latch, so it is asked in the BIOS. Sets `recheck` when anything out of
// line ran. `strict` is the strict-static switch, which only start-up
// sets: with the trace switch it makes one test before the instruction.
[[gnu::always_inline]] inline ForcePass plain_step_pass(gba::GbaBus& bus, korvane::ForceInterpBus& through,
                                                        bool& recheck, uint32_t strict, bool fresh = true) {
  if (g_runtime_yield_work != 0 || korvane::base::in_bios(g_cpu.R[15])) [[unlikely]] {
    recheck = true;
    fresh = true;
    g_runtime_force_interp_step_active = 1;
    const bool yield = runtime_should_yield();
    g_runtime_force_interp_step_active = 0;
    if (yield) return ForcePass::Yielded;
  }
  if ((strict | g_runtime_insn_trace) != 0) [[unlikely]] {
    if (strict != 0) reject_strict_interpreter(g_cpu.R[15], "forced");
    runtime_insn_fp();
    fresh = true;
  }
  if (execute_at_pc(bus, through, fresh)) recheck = true;
  return ForcePass::Executed;
}

uint32_t strict_switch() { return korvane::g_miss_switches.strict_static ? 1u : 0u; }

}  // namespace

extern "C" {

uint32_t g_force_interp = 0;

[[noreturn]] void fatal_abort(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::fputs(message, stderr);
  std::fflush(stderr);
  const std::string log = korvane::crash_log_path_for(korvane::platform::executable_path());
  if (!log.empty()) {
    std::string text = message;
    const std::vector<korvane::SelfHealMiss> misses = korvane::self_heal_sorted_misses();
    char line[96];
    std::snprintf(line, sizeof line, "session dispatch misses: %zu distinct PCs\n", misses.size());
    text += line;
    for (const korvane::SelfHealMiss& m : misses) {
      std::snprintf(line, sizeof line, "  pc=0x%08X (%s) count=%llu\n", m.pc, m.thumb ? "thumb" : "arm",
                    static_cast<unsigned long long>(m.count));
      text += line;
    }
    text += "\n";
    // Appended as the fault handler appends: never through a link, never
    // waiting on a FIFO, only to a regular file.
    korvane::platform::append_to_crash_log(log.c_str(), text.data(), text.size());
  }
  korvane::run_fatal_stop_exit_steps();
  runtime_trace_dump_recent(kFatalTraceDepth);
  // The reports are rewritten here, on the normal stack; the abort signal's
  // handler then leaves them alone.
  korvane::self_heal_flush_before_abort();
  std::abort();
}

[[noreturn]] void reject_strict_interpreter(uint32_t pc, const char* kind) {
  std::fprintf(
      stderr,
      "runtime_arm: STRICT_STATIC %s interpreter execution for pc=0x%08X is forbidden; use verified AOT "
      "coverage.\n",
      kind, pc);
  std::fflush(stderr);
  korvane::run_fatal_stop_exit_steps();
  runtime_trace_dump_recent(kFatalTraceDepth);
  korvane::self_heal_flush_before_abort();
  std::abort();
}

void runtime_unimplemented_op(const char* what, uint32_t pc) {
  fatal_abort(
      "runtime_arm: unimplemented op %s at pc=0x%08X (a CODEGEN gap, not a dispatch miss — NOT self-healed). "
      "Add "
      "the lowering in src/armv4t/arm_codegen.\n",
      what ? what : "(null)", pc);
}

void runtime_force_interp_step(void) {
  const bool plain = forced_step_plain();
  if (!plain && korvane::miss_standin_observe_force_step()) return;
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr) return;
  korvane::ForceInterpBus through(bus);
  if (plain) {
    bool recheck = false;
    plain_step_pass(*bus, through, recheck, strict_switch());
  } else {
    force_step_pass(*bus, through);
  }
}

int runtime_dispatch_miss(uint32_t target) {
  korvane::miss_standin_observe_dispatch_miss(target);
  const bool thumb = thumb_now();
  const char* mode = thumb ? "thumb" : "arm";
  const uint32_t pc = target & ~1u;

  gba::GbaBus* bus = korvane::active_bus();
  if (!miss_ewram_captured && korvane::base::kEwram.contains(pc)) {
    if (bus != nullptr)
      dump_region(miss_ewram_captured, korvane::g_miss_switches.ewram_dump, bus->ewram.data(),
                  bus->ewram.size(), "EWRAM", pc);
  } else if (!miss_iwram_captured && korvane::base::kIwram.contains(pc)) {
    if (bus != nullptr)
      dump_region(miss_iwram_captured, korvane::g_miss_switches.iwram_dump, bus->iwram.data(),
                  bus->iwram.size(), "IWRAM", pc);
  }

  if (korvane::g_miss_switches.strict_static)
    fatal_abort(
        "runtime_arm: STRICT_STATIC dispatch miss for pc=0x%08X (%s) — interpreter and overlay fallback are "
        "disabled. Add reviewed static discovery/code-copy metadata and regenerate.\n",
        pc, mode);

  if (korvane::self_heal_note_dispatch_miss(pc, thumb) == 0) {
    korvane::self_heal_persist("running");
    char near[96] = "";
    uint32_t offset = 0;
    if (const char* symbol = gba_symbol_lookup(pc, &offset))
      std::snprintf(near, sizeof near, " <near %s+0x%X>", symbol, offset);
    if (korvane::g_miss_switches.selfheal_verbose) {
      std::fprintf(
          stderr,
          "runtime_arm: SELF-HEAL dispatch miss for pc=0x%08X%s (%s) - no generated function; bridging "
          "through the interpreter and recording for a TOML proposal (Stage-1 self-healing; NOT fully "
          "static). %s\n",
          pc, near, mode,
          korvane::base::in_bios(pc)
              ? "Re-run `korvane_gen --bios bios/gba_bios.bin --config bios/gba_bios.toml` "
                "after merging the proposal."
              : "Merge the proposal into game.toml and regenerate.");
    } else if (!g_miss_notice_logged) {
      g_miss_notice_logged = true;
      std::fprintf(
          stderr,
          "self_heal: NOT_STATIC; missing static coverage detected; interpreter bridge active, recording a "
          "TOML proposal. Set KORVANE_SELFHEAL_VERBOSE=1 for per-PC diagnostics.\n");
    }
    if (trace_wanted_at(pc)) {
      std::fprintf(stderr, "runtime_trace: dispatch-miss trace for pc=0x%08X\n", pc);
      runtime_trace_dump_recent(korvane::g_miss_switches.trace_dump_depth);
    }
  }

  if (korvane::overlay_request_compile(pc, thumb)) {
    const int ran = overlay_try_dispatch(pc, thumb ? 1 : 0);
    if (ran != 0) return ran;
  }
  return runtime_bridge_interpret(pc, thumb ? 1u : 0u, 0, 0);
}

}  // extern "C"

namespace korvane {

std::string crash_log_path_for(const std::string& exe_path) {
  if (exe_path.empty() || exe_path.size() >= kExePathBuffer) return {};
  const size_t sep = exe_path.find_last_of("/\\");
  if (sep == std::string::npos) return {};
  return exe_path.substr(0, sep + 1) + "crash.log";
}

MissPathSwitches g_miss_switches;

void miss_path_read_switches() {
  MissPathSwitches s;
  s.strict_static = env::on("KORVANE_STRICT_STATIC");
  s.selfheal_verbose = env::on("KORVANE_SELFHEAL_VERBOSE");
  if (env::present("KORVANE_MISS_EWRAM_DUMP")) s.ewram_dump = env::text("KORVANE_MISS_EWRAM_DUMP");
  if (env::present("KORVANE_MISS_IWRAM_DUMP")) s.iwram_dump = env::text("KORVANE_MISS_IWRAM_DUMP");
  const char* trace = env::raw("KORVANE_TRACE_ON_DISPATCH_MISS");
  if (trace != nullptr && trace[0] != '\0') {
    if (std::strcmp(trace, "1") == 0) {
      s.trace_every_miss = true;
    } else {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(trace, &end, 0);
      if (end != trace) s.trace_miss_pc = n;
    }
  }
  const auto depth = env::unsigned_value("KORVANE_TRACE_DUMP_DEPTH");
  s.trace_dump_depth = depth && *depth != 0 ? static_cast<uint32_t>(*depth) : kMissTraceDepth;
  s.bridge_entry_fp = env::text("KORVANE_BRIDGE_ENTRY_FP");
  s.bridge_abort_fp = env::text("KORVANE_BRIDGE_ABORT_FP");
  g_miss_switches = std::move(s);
}

void miss_path_startup_mode() {
  g_force_interp = env::on("KORVANE_FORCE_INTERP") ? 1u : 0u;
  miss_path_read_switches();
}

namespace {
SelfHealPaths g_startup_paths;
}

void miss_path_startup_reports(const char* title, const char* game_code, const char* sha1_hex) {
  self_heal_reset();
  self_heal_set_program_identity(title, game_code, sha1_hex);
  g_startup_paths = self_heal_default_paths(game_code);
  self_heal_set_persist_paths(g_startup_paths.proposal.c_str(), g_startup_paths.coverage.c_str());
}

void miss_path_guest_step() {
  const bool thumb = korvane::base::cpsr_thumb(g_cpu.cpsr);
  if (g_force_interp != 0 ||
      (g_runtime_force_interp_hook != nullptr && g_runtime_force_interp_hook(g_cpu.R[15] & ~1u, thumb))) {
    runtime_force_interp_step();
  } else {
    runtime_dispatch(g_cpu.R[15]);
  }
}

void miss_path_guest_steps(uint64_t max, const uint64_t* watch, uint64_t* steps) {
  if (g_force_interp == 0 || max <= 1) {
    miss_path_guest_step();
    ++*steps;
    return;
  }
  const uint64_t watched = *watch;
  gba::GbaBus* bus = active_bus();
  if (bus == nullptr) {
    ++*steps;
    return;
  }
  // Built once for the run of steps rather than once per step.
  ForceInterpBus through(bus);
  bool plain = forced_step_plain();
  const uint32_t strict = strict_switch();
  // Whether anything but the interpreter may have run since the last step.
  bool fresh = true;
  for (uint64_t n = 1;; ++n) {
    ForcePass pass;
    if (plain) [[likely]] {
      bool recheck = false;
      pass = plain_step_pass(*bus, through, recheck, strict, fresh);
      fresh = recheck;
      if (recheck) plain = forced_step_plain();
    } else {
      fresh = true;
      if (miss_standin_observe_force_step()) {
        ++*steps;
        return;
      }
      pass = force_step_pass(*bus, through);
      plain = forced_step_plain();
    }
    ++*steps;
    // Where the caller would do something else before the next step: it
    // asked for no more, the step left, the CPU halted (the caller advances
    // the devices instead), the watched counter moved, or another machine
    // became active.
    if (n == max || pass == ForcePass::Yielded || *watch != watched || g_active_bus != bus || bus->io.halted)
        [[unlikely]]
      return;
  }
}

void miss_path_exit_dumps() {
  self_heal_write_report(g_startup_paths.proposal.c_str());
  self_heal_write_coverage_json(g_startup_paths.coverage.c_str());
}

}  // namespace korvane
