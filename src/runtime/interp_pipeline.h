// The instruction words the CPU has already fetched when the reference
// interpreter steps guest code outside translated code (forced steps and
// the interpreter bridge).
//
// While an ARM instruction at A executes, the words at A + 4 (decoded) and
// A + 8 (fetched in its first cycle) are already inside the CPU (Thumb:
// A + 2 and A + 4), so a store by that instruction into either address does
// not change what runs next; self-modifying code depends on it. After any
// refill (a branch, an exception, an exception return, a change of
// instruction set) the words are fetched afresh. The record is only trusted
// when nothing else has run since it was filled: same address, same
// instruction set and the same cycle count.
//
// Translated code never reads it: RAM code is checked at entry instead.
// Guest thread only.
#pragma once

#include <cstdint>

#include "armv4t/decode_cache.h"
#include "armv4t/interpreter.h"
#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "runtime/force_interp_bus.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane {

struct InterpPipeline {
  std::uint32_t address = 0;        // of the next instruction
  std::uint32_t words[2] = {0, 0};  // at address and at address + one instruction
  std::uint64_t cycles = 0;         // g_runtime_cycles when they were taken
  bool thumb = false;
  bool valid = false;
};

extern InterpPipeline g_interp_pipeline;

// The words of one step: the one to execute, the next, and the one fetched
// while it executes.
struct PipelineWords {
  std::uint32_t word = 0;
  std::uint32_t next = 0;
  std::uint32_t ahead = 0;
};

// Fetches use the machine's own read: they are not data accesses. Inline,
// since every interpreted instruction makes at least one.
[[gnu::always_inline]] inline std::uint32_t interp_fetch(gba::GbaBus& bus, std::uint32_t address,
                                                         bool thumb) {
  return thumb ? bus.fetch<2>(address) : bus.fetch<4>(address);
}

// The words for a step at `pc`: from the pipeline when it holds them, else
// fetched; the word two instructions ahead is fetched now, before the
// instruction's own data accesses.
[[gnu::always_inline]] inline PipelineWords interp_pipeline_fetch(gba::GbaBus& bus, std::uint32_t pc,
                                                                  bool thumb) {
  const std::uint32_t width = thumb ? 2 : 4;
  const InterpPipeline& p = g_interp_pipeline;
  PipelineWords w;
  if (p.valid && p.address == pc && p.thumb == thumb && p.cycles == g_runtime_cycles) {
    w.word = p.words[0];
    w.next = p.words[1];
  } else {
    w.word = interp_fetch(bus, pc, thumb);
    w.next = interp_fetch(bus, pc + width, thumb);
  }
  w.ahead = interp_fetch(bus, pc + 2 * width, thumb);
  return w;
}

// After the step (and its cycles): keeps the words when execution went on
// to the next instruction in the same instruction set, else drops them.
[[gnu::always_inline]] inline void interp_pipeline_advance(const PipelineWords& words, std::uint32_t pc,
                                                           bool thumb, bool sequential) {
  InterpPipeline& p = g_interp_pipeline;
  const bool thumb_now = korvane::base::cpsr_thumb(g_cpu.cpsr);
  const std::uint32_t width = thumb ? 2 : 4;
  if (!sequential || thumb_now != thumb || g_cpu.R[15] != pc + width) {
    p.valid = false;
    return;
  }
  p.address = pc + width;
  p.words[0] = words.next;
  p.words[1] = words.ahead;
  p.cycles = g_runtime_cycles;
  p.thumb = thumb;
  p.valid = true;
}

inline void interp_pipeline_flush() { g_interp_pipeline.valid = false; }

// The decoded instructions of the forced step and the bridge, checked
// against the word each step executes.
extern armv4t::DecodeCache g_interp_decode_cache;

// interp_step (cpu_state_bridge.h) on the runtime's own bus for the
// interpreter: the same results and cycles, with its accesses and timing
// questions made without virtual calls.
armv4t::StepResult interp_step(ArmCpuState& cpu, ForceInterpBus& bus, const armv4t::Instr& in,
                               std::uint32_t* cycles);
// The same for a cache entry, through the handler of its form.
armv4t::StepResult interp_step(ArmCpuState& cpu, ForceInterpBus& bus, const armv4t::DecodeCache::Entry& entry,
                               std::uint32_t* cycles);
// The same for a status word that holds only the bits the interpreter
// models, which the interpreter's own writes keep so: a run of steps with
// nothing else in between drops the other bits once.
armv4t::StepResult interp_step_modelled(ArmCpuState& cpu, ForceInterpBus& bus,
                                        const armv4t::DecodeCache::Entry& entry, std::uint32_t* cycles);

}  // namespace korvane
