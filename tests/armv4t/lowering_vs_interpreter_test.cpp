// Lowered text against the reference interpreter.
//
// The build lowers every row of lowering_rows.cpp into C that is compiled
// into this test. Each row then runs many times from seeded random states:
// once as lowered text against the test double over flat memory, once
// through the reference interpreter with its default bus on the same
// memory. Registers, status registers, memory and cycles must agree; where
// the text hands its effect to the runtime (a dispatch, a software
// interrupt, an exception return), the recorded call must match what the
// interpreter did.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/bus.h"
#include "armv4t/cpu_state.h"
#include "armv4t/instr_text.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "lowering_double.h"
#include "lowering_double_state.h"
#include "lowering_rows.h"

namespace lowering_test {
namespace {

using armv4t::CPUState;
using armv4t::Instr;
using armv4t::IrOp;
using armv4t::StepResult;

constexpr uint64_t kBaseSeed = 0x4B6F7276616E6531ull;
constexpr int kStatesPerRow = 2500;

// Only the architectural bits the interpreter models take part in the
// comparison of status words.
constexpr uint32_t kModelledCpsrBits = 0xF00000FFu;

constexpr uint32_t kModes[7] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};

// The interpreter's memory: the same hash memory as the double's, behind
// the bus interface with the default timing (one cycle per access, no fetch
// waits), which is what the double's zeroed wait table gives the text.
class HashBus : public armv4t::Bus {
 public:
  HashMemory memory;
  uint8_t read8(uint32_t a) override { return memory.read8(a); }
  uint16_t read16(uint32_t a) override { return memory.read16(a); }
  uint32_t read32(uint32_t a) override { return memory.read32(a); }
  void write8(uint32_t a, uint8_t v) override { memory.write8(a, v); }
  void write16(uint32_t a, uint16_t v) override { memory.write16(a, v); }
  void write32(uint32_t a, uint32_t v) override { memory.write32(a, v); }
};

// Register values that reach the corners: shift counts of 0, 32, above 32
// and 256 and up, sign bits, misaligned addresses.
uint32_t random_value(std::mt19937_64& rng) {
  static constexpr uint32_t kSpecial[] = {0,   1,          31,         32,         33,         255,
                                          256, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFE0, 0x100000FF};
  const uint64_t r = rng();
  switch (r % 8) {
    case 0:
    case 1:
      return static_cast<uint32_t>((r >> 8) % 41);
    case 2:
      return kSpecial[(r >> 8) % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
    default:
      return static_cast<uint32_t>(r >> 16);
  }
}

uint32_t random_mode(std::mt19937_64& rng, uint32_t allowed) {
  for (;;) {
    const unsigned i = static_cast<unsigned>(rng() % 7);
    if ((allowed >> i) & 1u) return kModes[i];
  }
}

// A status word with random flags, interrupt masks, state and mode.
uint32_t random_psr(std::mt19937_64& rng, uint32_t mode) {
  const uint64_t r = rng();
  return (static_cast<uint32_t>(r) & 0xF00000E0u) | mode;
}

ArmCpuState random_state(std::mt19937_64& rng, const LoweringRow& row) {
  ArmCpuState s{};
  for (int i = 0; i < 15; ++i) s.R[i] = random_value(rng);
  s.R[15] = run_address_of(row);
  s.cpsr = (random_psr(rng, random_mode(rng, row.modes)) & ~0x20u) | (row.thumb ? 0x20u : 0u);
  for (int i = 0; i < 6; ++i) {
    s.r13_bank[i] = random_value(rng);
    s.r14_bank[i] = random_value(rng);
    s.spsr_bank[i] = random_psr(rng, random_mode(rng, kAllModes));
  }
  for (int i = 0; i < 5; ++i) {
    s.r8_r12_usr[i] = random_value(rng);
    s.r8_r12_fiq[i] = random_value(rng);
  }
  return s;
}

CPUState to_interpreter(const ArmCpuState& a) {
  CPUState s{};
  for (int i = 0; i < 16; ++i) s.r[i] = a.R[i];
  s.cpsr = armv4t::unpack_cpsr(a.cpsr);
  s.thumb = s.cpsr.t;
  for (int i = 0; i < 6; ++i) {
    s.r13_bank[i] = a.r13_bank[i];
    s.r14_bank[i] = a.r14_bank[i];
    s.spsr_bank[i] = a.spsr_bank[i];
  }
  for (int i = 0; i < 5; ++i) {
    s.r8_r12_usr[i] = a.r8_r12_usr[i];
    s.r8_r12_fiq[i] = a.r8_r12_fiq[i];
  }
  return s;
}

// Differences in the state a program can observe. The bank slot of the
// current mode and the copy of R8-R12 the current mode does not use are
// stale while the mode runs, and either engine may leave anything there.
std::string state_differences(const CPUState& want, const ArmCpuState& got) {
  std::ostringstream out;
  auto cmp = [&](const char* name, int i, uint32_t w, uint32_t g) {
    if (w != g)
      out << "  " << name << "[" << i << "]: interpreter 0x" << std::hex << w << ", text 0x" << g << std::dec
          << "\n";
  };
  for (int i = 0; i < 16; ++i) cmp("R", i, want.r[i], got.R[i]);
  const uint32_t want_cpsr = armv4t::pack_cpsr(want.cpsr);
  cmp("cpsr", 0, want_cpsr & kModelledCpsrBits, got.cpsr & kModelledCpsrBits);
  const uint32_t mode = want_cpsr & 0x1Fu;
  const uint32_t current = armv4t::bank_slot(mode);
  for (int i = 0; i < 6; ++i) {
    if (static_cast<uint32_t>(i) != current) {
      cmp("r13_bank", i, want.r13_bank[i], got.r13_bank[i]);
      cmp("r14_bank", i, want.r14_bank[i], got.r14_bank[i]);
    }
    cmp("spsr_bank", i, want.spsr_bank[i], got.spsr_bank[i]);
  }
  for (int i = 0; i < 5; ++i) {
    if (mode == armv4t::kModeFiq)
      cmp("r8_r12_usr", i, want.r8_r12_usr[i], got.r8_r12_usr[i]);
    else
      cmp("r8_r12_fiq", i, want.r8_r12_fiq[i], got.r8_r12_fiq[i]);
  }
  return out.str();
}

std::string memory_differences(const HashMemory& want, const HashMemory& got) {
  std::ostringstream out;
  auto check = [&](uint32_t address) {
    if (want.read8(address) != got.read8(address))
      out << "  byte 0x" << std::hex << address << ": interpreter 0x" << unsigned(want.read8(address))
          << ", text 0x" << unsigned(got.read8(address)) << std::dec << "\n";
  };
  for (const auto& byte : want.written()) check(byte.first);
  for (const auto& byte : got.written()) check(byte.first);
  return out.str();
}

std::string describe_state(const ArmCpuState& s) {
  std::ostringstream out;
  out << std::hex;
  for (int i = 0; i < 16; ++i)
    out << "R" << std::dec << i << std::hex << "=0x" << s.R[i] << (i % 8 == 7 ? "\n" : " ");
  out << "cpsr=0x" << s.cpsr << " spsr=";
  for (int i = 0; i < 6; ++i) out << "0x" << s.spsr_bank[i] << " ";
  out << "\n";
  return out.str();
}

const CallRecord* find_call(const DoubleLog& log, Call call) {
  for (const CallRecord& c : log.calls)
    if (c.call == call) return &c;
  return nullptr;
}

// Checks one state; returns the empty string when the text and the
// interpreter agree, else what differs.
std::string run_one(const LoweringRow& row, unsigned index, std::mt19937_64& rng) {
  const ArmCpuState start = random_state(rng, row);
  const uint64_t memory_seed = rng();
  const uint32_t run = run_address_of(row);
  const uint32_t width = row.thumb ? 2 : 4;
  const uint32_t live = (row.flags & kLiveImmediate) ? row.live_encoding : row.encoding;

  // The interpreter runs what guest memory holds at the run address.
  HashBus bus;
  bus.memory.reset(memory_seed);
  if (row.thumb)
    bus.memory.write16(run, static_cast<uint16_t>(live));
  else
    bus.memory.write32(run, live);
  const Instr in = row.thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(live), run)
                             : armv4t::ArmDecoder::decode(live, run);
  const CPUState before = to_interpreter(start);
  CPUState want = before;
  uint32_t cycles = 0;
  const StepResult result = armv4t::Interpreter::step(want, bus, in, &cycles);

  reset_double(memory_seed, run - kRamRangeOffset);
  HashMemory& memory = double_memory();
  if (row.thumb)
    memory.write16(run, static_cast<uint16_t>(live));
  else
    memory.write32(run, live);
  g_cpu = start;
  const RowEnd end = run_lowered_row(index);
  const DoubleLog& log = double_log();

  std::ostringstream fail;
  const bool undefined = result == StepResult::Undefined || result == StepResult::NotImplemented;
  if (undefined) {
    const CallRecord* stop = find_call(log, Call::Unimplemented);
    if (end != RowEnd::Stopped || !stop || stop->first != run)
      fail << "  the text does not stop at the undefined instruction\n";
    if (log.ticks != 0) fail << "  the text charged " << log.ticks << " cycles before stopping\n";
  } else {
    if (end == RowEnd::Stopped) fail << "  the text stopped at runtime_unimplemented_op\n";
    if (log.fingerprints != 1 || log.pc_at_fingerprint != run)
      fail << "  fingerprints: " << log.fingerprints << " at 0x" << std::hex << log.pc_at_fingerprint
           << std::dec << "\n";
    const bool never = row.thumb ? false : (row.encoding >> 28) == 0xF;
    if (log.yield_checks != (never ? 0u : 1u) || (!never && log.pc_at_yield_check != run))
      fail << "  yield checks: " << log.yield_checks << " at 0x" << std::hex << log.pc_at_yield_check
           << std::dec << "\n";
  }

  if (result == StepResult::Swi) {
    // The text hands the software interrupt to the runtime, which charges
    // its cycles; only the program counter has moved.
    const CallRecord* swi = find_call(log, Call::Swi);
    if (!swi || swi->first != in.imm)
      fail << "  the text did not leave through runtime_swi(" << in.imm << ")\n";
    if (log.ticks != 0) fail << "  a taken software interrupt charged " << log.ticks << " cycles\n";
    want.r[15] = run + width;
  } else if (!undefined) {
    if (log.ticks != cycles) fail << "  cycles: interpreter " << cycles << ", text " << log.ticks << "\n";
    if (find_call(log, Call::Swi)) fail << "  the text called runtime_swi\n";
  }
  if (!undefined) {
    fail << state_differences(want, g_cpu);
    fail << memory_differences(bus.memory, memory);
  }

  // Where the text left the function, it must have left for where the
  // interpreter went.
  const bool exception_return = result == StepResult::ExceptionReturn;
  if ((find_call(log, Call::ExceptionReturn) != nullptr) != exception_return)
    fail << "  exception return: interpreter " << exception_return << ", text "
         << (find_call(log, Call::ExceptionReturn) != nullptr) << "\n";
  for (const CallRecord& c : log.calls) {
    switch (c.call) {
      case Call::Dispatch:
      case Call::Landed:
        if (c.first != want.r[15])
          fail << "  left for 0x" << std::hex << c.first << ", interpreter at 0x" << want.r[15] << std::dec
               << "\n";
        break;
      case Call::DispatchExchange:
        if ((c.first & ~1u) != want.r[15] || (c.first & 1u) != static_cast<uint32_t>(want.thumb))
          fail << "  exchanged to 0x" << std::hex << c.first << ", interpreter at 0x" << want.r[15]
               << std::dec << (want.thumb ? " (Thumb)" : " (ARM)") << "\n";
        break;
      case Call::NamedCall:
      case Call::PushReturn:
      case Call::CancelReturn:
      case Call::ShouldReturn:
      case Call::IdleBackedge:
        if (result != StepResult::Branch)
          fail << "  the text made a control transfer the interpreter did not\n";
        break;
      default:
        break;
    }
  }

  // Every store is reported to the trace as it is written.
  size_t store = 0;
  for (const TraceRecord& t : log.traces) {
    if (t.pc != run) fail << "  trace event at pc 0x" << std::hex << t.pc << std::dec << "\n";
    if (t.kind == RUNTIME_TRACE_BRANCH && t.first != want.r[15])
      fail << "  branch trace to the wrong target\n";
    if (t.kind != RUNTIME_TRACE_MEM_WRITE) continue;
    if (store >= log.writes.size() || log.writes[store].address != t.first ||
        log.writes[store].value != t.second || log.writes[store].size != t.third)
      fail << "  store trace " << store << " does not match its write\n";
    ++store;
  }
  if (store != log.writes.size()) fail << "  " << log.writes.size() - store << " stores were not traced\n";
  if (log.prefetch_corrections != 0)
    fail << "  the prefetch correction was asked while the prefetcher is off\n";

  if (fail.str().empty()) return {};
  return "from\n" + describe_state(start) + "memory seed 0x" +
         [&] {
           char buf[24];
           std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(memory_seed));
           return std::string(buf);
         }() +
         "\n" + fail.str();
}

class LoweringVsInterpreter : public ::testing::TestWithParam<unsigned> {};

TEST_P(LoweringVsInterpreter, LoweredTextMatchesTheInterpreter) {
  ASSERT_EQ(kLoweredRowCount, kLoweringRowCount) << "the generated rows are out of date";
  const unsigned index = GetParam();
  const LoweringRow& row = kLoweringRows[index];
  const uint64_t seed = kBaseSeed + index * 0x9E3779B97F4A7C15ull;
  std::printf("row %s: seed 0x%016llx, %d states\n", row.name, static_cast<unsigned long long>(seed),
              kStatesPerRow);
  std::mt19937_64 rng(seed);
  int failures = 0;
  std::string first;
  for (int i = 0; i < kStatesPerRow; ++i) {
    const std::string diff = run_one(row, index, rng);
    if (diff.empty()) continue;
    if (failures++ == 0) first = "state " + std::to_string(i) + " " + diff;
  }
  EXPECT_EQ(failures, 0) << armv4t::format_ir(decode_row(row)) << "\n"
                         << failures << " of " << kStatesPerRow << " states differ; the first " << first
                         << "lowered text:\n"
                         << kLoweredRowText[index];
}

INSTANTIATE_TEST_SUITE_P(Rows, LoweringVsInterpreter, ::testing::Range(0u, kLoweringRowCount),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::string(kLoweringRows[info.param].name);
                         });

}  // namespace
}  // namespace lowering_test
