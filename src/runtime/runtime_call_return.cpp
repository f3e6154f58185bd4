#include "runtime/runtime_call_return.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime_context.h"
#include "runtime_iface/fatal_stop.h"
#include "runtime_iface/runtime_guest_stacks.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

extern "C" {

uint64_t g_runtime_call_return_evictions = 0;

}  // extern "C"

namespace {

using korvane::runtime_arm::g_call_return;
using korvane::runtime_arm::kCallReturnCapacity;

constexpr uint32_t kFatalTraceDepth = 96;

// Trace aux codes of the "call" events.
constexpr uint32_t kAuxPush = 1;
constexpr uint32_t kAuxReturnTop = 2;
constexpr uint32_t kAuxReturnNone = 3;
constexpr uint32_t kAuxCancel = 4;
constexpr uint32_t kAuxReturnDeeper = 5;
constexpr uint32_t kAuxEvict = 6;

inline void trace_call(uint32_t pc, uint32_t address, uint32_t value, uint32_t aux) {
  if (g_runtime_trace_enabled) runtime_trace_event(korvane::kTraceCall, pc, address, value, aux);
}

[[noreturn]] void overflow(uint32_t return_pc) {
  std::fprintf(stderr, "runtime_arm: generated call-return stack overflow at return_pc=0x%08X\n", return_pc);
  std::fflush(stderr);
  korvane::run_fatal_stop_exit_steps();
  runtime_trace_dump_recent(kFatalTraceDepth);
  std::fflush(stderr);
  std::abort();
}

// Makes room in a full stack by giving up the older half of the host-less
// entries above the floor. Nobody waits for them on the host stack; a return
// to one of them later finds nothing and re-dispatches by address, which the
// interior rows of the tables resume correctly.
void evict_hostless(uint32_t return_pc) {
  auto& s = g_call_return;
  if (s.floor >= s.hostless) overflow(return_pc);
  const uint32_t n = std::max<uint32_t>((s.hostless - s.floor + 1) / 2, 1);
  std::memmove(&s.entries[s.floor], &s.entries[s.floor + n], (s.depth - s.floor - n) * sizeof s.entries[0]);
  s.hostless -= n;
  s.depth -= n;
  const uint64_t count = ++g_runtime_call_return_evictions;
  if (std::has_single_bit(count)) {
    std::fprintf(
        stderr,
        "runtime_arm: evicted %u host-less call-return entries at return_pc=0x%08X (eviction #%" PRIu64 ")\n",
        n, return_pc, count);
  }
  trace_call(return_pc, n, s.depth, kAuxEvict);
}

// A push that makes room first or is traced.
[[gnu::noinline]] void push_in_full(uint32_t r) {
  auto& s = g_call_return;
  if (s.depth >= kCallReturnCapacity) evict_hostless(r);
  s.entries[s.depth++] = r;
  trace_call(r, r, s.depth, kAuxPush);
}

// A return whose address is not the top entry, or that is traced.
[[gnu::noinline]] bool should_return_in_full(uint32_t p) {
  auto& s = g_call_return;
  for (uint32_t i = s.depth; i > s.floor;) {
    --i;
    if (s.entries[i] != p) continue;
    trace_call(p, p, s.depth, i + 1 == s.depth ? kAuxReturnTop : kAuxReturnDeeper);
    s.depth = i;
    if (s.hostless > i) s.hostless = i;
    return true;
  }
  trace_call(p, s.depth != 0 ? s.entries[s.depth - 1] : 0xFFFFFFFFu, s.depth, kAuxReturnNone);
  return false;
}

}  // namespace

extern "C" {

// Every call and return of translated code comes here. The common cases
// (room on the stack, a return to the top entry, no tracing) keep no frame;
// the rest is the full form.
void runtime_call_push_return(uint32_t return_pc) {
  auto& s = g_call_return;
  const uint32_t r = return_pc & ~1u;
  if (s.depth >= kCallReturnCapacity || g_runtime_trace_enabled) [[unlikely]] {
    push_in_full(r);
    return;
  }
  s.entries[s.depth++] = r;
}

bool runtime_call_should_return(uint32_t pc) {
  auto& s = g_call_return;
  const uint32_t p = pc & ~1u;
  const uint32_t depth = s.depth;
  if (depth > s.floor && s.entries[depth - 1] == p && !g_runtime_trace_enabled) [[likely]] {
    const uint32_t top = depth - 1;
    s.depth = top;
    if (s.hostless > top) s.hostless = top;
    return true;
  }
  return should_return_in_full(p);
}

void runtime_call_cancel_return(uint32_t return_pc) {
  if (korvane::runtime_dispatch_suspended()) return;
  auto& s = g_call_return;
  if (s.depth <= s.floor) return;
  const uint32_t r = return_pc & ~1u;
  if (s.entries[s.depth - 1] != r) return;
  trace_call(g_cpu.R[15], r, s.depth, kAuxCancel);
  --s.depth;
  if (s.hostless > s.depth) s.hostless = s.depth;
}

uint32_t runtime_call_stack_depth(void) { return g_call_return.depth; }

uint32_t runtime_call_stack_floor(void) { return g_call_return.floor; }

const uint32_t* runtime_call_stack_data(void) { return g_call_return.entries; }

void runtime_call_stack_restore(const uint32_t* entries, uint32_t count) {
  auto& s = g_call_return;
  const uint32_t n = entries != nullptr ? std::min(count, kCallReturnCapacity) : 0;
  for (uint32_t i = 0; i < n; ++i) s.entries[i] = entries[i] & ~1u;
  s.depth = n;
  s.hostless = n;
}

}  // extern "C"
