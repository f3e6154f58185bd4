// interp_step: interpreted guest instructions per second. Every instruction
// of the miss path pays this cost (fetch, decode through the decoded-
// instruction cache, step), so it bounds how fast untranslated code runs. A fixed ARM loop and the same loop
// in Thumb (loads, stores, block transfers, a multiply, a shifted add, a branch) run over flat memory, once
// on a bus that keeps the default timing and once on one that answers the timing questions as the machine's
// bus does. Prints figures only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "armv4t/bus.h"
#include "armv4t/decode_cache.h"
#include "armv4t/interpreter.h"
#include "armv4t/interpreter_core.h"
#include "armv4t/register_file.h"
#include "guest_loops.h"
#include "platform/platform.h"

namespace {

using bench_loops::kBase;
constexpr uint32_t kMask = 0xFFFF;  // 64 KiB mirrored over the whole space
constexpr uint64_t kDefaultSteps = 10'000'000;
uint64_t g_steps = kDefaultSteps;

using bench_loops::kArmLoop;
using bench_loops::kThumbAt;
using bench_loops::kThumbLoop;

// The host is little-endian like the guest, so words are copied as they are.
class FlatMemory : public armv4t::Bus {
 public:
  FlatMemory() : mem_(kMask + 1, 0) {
    ask_timing = false;
    for (size_t i = 0; i < sizeof kArmLoop / sizeof kArmLoop[0]; ++i) write32(kBase + 4 * i, kArmLoop[i]);
    for (size_t i = 0; i < sizeof kThumbLoop / sizeof kThumbLoop[0]; ++i)
      write16(kThumbAt + 2 * i, kThumbLoop[i]);
  }

  uint8_t read8(uint32_t a) override { return mem_[a & kMask]; }
  uint16_t read16(uint32_t a) override {
    uint16_t v;
    std::memcpy(&v, &mem_[a & kMask & ~1u], sizeof v);
    return v;
  }
  uint32_t read32(uint32_t a) override {
    uint32_t v;
    std::memcpy(&v, &mem_[a & kMask & ~3u], sizeof v);
    return v;
  }
  void write8(uint32_t a, uint8_t v) override { mem_[a & kMask] = v; }
  void write16(uint32_t a, uint16_t v) override { std::memcpy(&mem_[a & kMask & ~1u], &v, sizeof v); }
  void write32(uint32_t a, uint32_t v) override { std::memcpy(&mem_[a & kMask & ~3u], &v, sizeof v); }

 private:
  std::vector<uint8_t> mem_;
};

// The buses are final, so the interpreter, which is instantiated for the bus
// type it is given, makes its accesses without virtual calls, as it does on
// the runtime's own bus.
class FlatBus final : public FlatMemory {};

// Answers the timing questions with fixed work-RAM-like values, so the
// interpreter asks them as it does on the machine's bus.
class TimedBus final : public FlatMemory {
 public:
  TimedBus() { ask_timing = true; }
  int access_cycles(uint32_t, uint8_t, bool) const override { return 1; }
  int code_wait(uint32_t, bool, bool) const override { return 0; }
  int prefetch_stall(int cycles, uint32_t, bool) override { return cycles; }
};

}  // namespace

// The runtime's layout of the guest registers: the architectural status
// word instead of flag fields.
struct PackedRegs {
  uint32_t R[16];
  uint32_t cpsr;
  uint32_t r13_bank[6];
  uint32_t r14_bank[6];
  uint32_t spsr_bank[6];
  uint32_t r8_r12_usr[5];
  uint32_t r8_r12_fiq[5];
};

template <>
struct armv4t::RegFile<PackedRegs> : armv4t::PackedRegFile<PackedRegs> {};

namespace {

volatile uint64_t g_sink;

template <class S, class B>
void measure(const char* name, B& bus, bool thumb) {
  using A = armv4t::RegFile<S>;
  S s{};
  A::set_psr(s, armv4t::kModeSystem | (thumb ? 0x20u : 0u));
  A::r(s)[13] = kBase + 0x8000;
  A::r(s)[15] = thumb ? kThumbAt : kBase;
  uint64_t cycles = 0;
  armv4t::DecodeCache cache;
  const uint64_t start = korvane::platform::monotonic_ns();
  for (uint64_t i = 0; i < g_steps; ++i) {
    const uint32_t pc = A::r(s)[15];
    const bool t = A::thumb(s);
    const armv4t::DecodeCache::Entry& e = cache.lookup(pc, t, t ? bus.read16(pc) : bus.read32(pc));
    uint32_t c = 0;
    armv4t::core::Exec<S>::step_form(s, bus, e.instr, e.form, &c);
    cycles += c;
  }
  const uint64_t elapsed = korvane::platform::monotonic_ns() - start;
  g_sink = cycles;
  const double seconds = static_cast<double>(elapsed) / 1e9;
  std::printf("%-30s %8.2f M instructions/s  (%.1f ns each, %.2f guest cycles each)\n", name,
              static_cast<double>(g_steps) / seconds / 1e6, static_cast<double>(elapsed) / g_steps,
              static_cast<double>(cycles) / g_steps);
}

}  // namespace

int main(int argc, char** argv) {
  // A smaller count suits an instruction-counting profiler.
  if (argc > 1) {
    const long long n = std::atoll(argv[1]);
    if (n <= 0) {
      std::fprintf(stderr, "interp_step: the step count must be positive\n");
      return 2;
    }
    g_steps = static_cast<uint64_t>(n);
  }
  std::printf("interp_step: %llu interpreted instructions per run (fetch, cached decode, step)\n",
              static_cast<unsigned long long>(g_steps));
  using armv4t::CPUState;
  FlatBus flat_arm;
  measure<CPUState>("arm, default timing", flat_arm, false);
  TimedBus timed_arm;
  measure<CPUState>("arm, bus asked for timing", timed_arm, false);
  FlatBus flat_thumb;
  measure<CPUState>("thumb, default timing", flat_thumb, true);
  TimedBus timed_thumb;
  measure<CPUState>("thumb, bus asked for timing", timed_thumb, true);
  FlatBus packed_arm;
  measure<PackedRegs>("arm, default timing, packed", packed_arm, false);
  FlatBus packed_thumb;
  measure<PackedRegs>("thumb, default timing, packed", packed_thumb, true);
  return 0;
}
