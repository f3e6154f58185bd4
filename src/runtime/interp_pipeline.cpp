#include "runtime/interp_pipeline.h"

#include "base/memory_map.h"
#include "gba/gba_bus.h"
#include "runtime/runtime_iface.h"
#include "runtime/runtime_timing.h"

namespace korvane {

InterpPipeline g_interp_pipeline;
armv4t::DecodeCache g_interp_decode_cache;

namespace {

// Fetches use the machine's own read: they are not data accesses.
std::uint32_t fetch(gba::GbaBus& bus, std::uint32_t address, bool thumb) {
  return thumb ? bus.read16(address) : bus.read32(address);
}

}  // namespace

PipelineWords interp_pipeline_fetch(gba::GbaBus& bus, std::uint32_t pc, bool thumb) {
  const std::uint32_t width = thumb ? 2 : 4;
  const InterpPipeline& p = g_interp_pipeline;
  PipelineWords w;
  if (p.valid && p.address == pc && p.thumb == thumb && p.cycles == g_runtime_cycles) {
    w.word = p.words[0];
    w.next = p.words[1];
  } else {
    w.word = fetch(bus, pc, thumb);
    w.next = fetch(bus, pc + width, thumb);
  }
  w.ahead = fetch(bus, pc + 2 * width, thumb);
  return w;
}

void interp_pipeline_advance(const PipelineWords& words, std::uint32_t pc, bool thumb, bool sequential) {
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

void interp_pipeline_flush() { g_interp_pipeline.valid = false; }

}  // namespace korvane
