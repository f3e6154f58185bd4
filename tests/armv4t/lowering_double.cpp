// The lowering tests' double of the translated-code interface.
//
// The flag and condition functions and the status-register, User-bank and
// exception-return entries follow the runtime's rules, so the state the
// text leaves can be compared with the reference interpreter's. Everything
// else that ends the function or would run other guest code is only
// recorded. The stop for an operation without a lowering is declared as
// never returning, and the text after it may be compiled on that promise,
// so the double records it and jumps back to the row runner.
#include "lowering_double.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "armv4t/cpu_state.h"
#include "lowering_double_state.h"

namespace lowering_test {
namespace {

HashMemory g_memory;
DoubleLog g_log;

// Where runtime_unimplemented_op returns to: the row runner's frame, valid
// while a row runs. The frames it jumps over are the row's own plain C and
// the stop's, which hold nothing that needs a destructor.
std::jmp_buf g_stop;
bool g_row_running = false;

constexpr uint32_t kFlagN = 1u << 31;
constexpr uint32_t kFlagZ = 1u << 30;
constexpr uint32_t kFlagC = 1u << 29;
constexpr uint32_t kFlagV = 1u << 28;

uint32_t mode_of(uint32_t psr) { return psr & 0x1Fu; }

uint32_t slot_of(uint32_t mode) {
  switch (mode & 0x1Fu) {
    case 0x11:
      return 1;
    case 0x12:
      return 2;
    case 0x13:
      return 3;
    case 0x17:
      return 4;
    case 0x1B:
      return 5;
    default:
      return 0;
  }
}

bool has_spsr(uint32_t mode) { return (mode & 0x1Fu) != 0x10u && (mode & 0x1Fu) != 0x1Fu; }

void bank_switch(uint32_t from, uint32_t to) {
  const uint32_t a = slot_of(from);
  const uint32_t b = slot_of(to);
  g_cpu.r13_bank[a] = g_cpu.R[13];
  g_cpu.r14_bank[a] = g_cpu.R[14];
  uint32_t* save = (from & 0x1Fu) == 0x11u ? g_cpu.r8_r12_fiq : g_cpu.r8_r12_usr;
  std::memcpy(save, &g_cpu.R[8], 5 * sizeof(uint32_t));
  g_cpu.R[13] = g_cpu.r13_bank[b];
  g_cpu.R[14] = g_cpu.r14_bank[b];
  const uint32_t* load = (to & 0x1Fu) == 0x11u ? g_cpu.r8_r12_fiq : g_cpu.r8_r12_usr;
  std::memcpy(&g_cpu.R[8], load, 5 * sizeof(uint32_t));
}

uint32_t nz(uint32_t result) { return (result & kFlagN) | (result == 0 ? kFlagZ : 0u); }

uint32_t write_flags(uint32_t keep_mask, uint32_t flags) {
  g_cpu.cpsr = (g_cpu.cpsr & keep_mask) | flags;
  return g_cpu.cpsr;
}

uint32_t field_mask(uint32_t fields) {
  uint32_t mask = 0;
  for (int i = 0; i < 4; ++i)
    if ((fields >> i) & 1u) mask |= 0xFFu << (8 * i);
  return mask;
}

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void record(Call call, uint32_t first = 0, uint32_t second = 0, const char* text = nullptr) {
  g_log.calls.push_back({call, first, second, text});
}

}  // namespace

void HashMemory::reset(uint64_t seed) {
  seed_ = seed;
  written_.clear();
}

uint8_t HashMemory::read8(uint32_t address) const {
  for (auto it = written_.rbegin(); it != written_.rend(); ++it)
    if (it->first == address) return it->second;
  return static_cast<uint8_t>(mix(seed_ ^ (static_cast<uint64_t>(address >> 2) << 8)) >> (8 * (address & 3)));
}

uint16_t HashMemory::read16(uint32_t address) const {
  return static_cast<uint16_t>(read8(address) | (read8(address + 1) << 8));
}

uint32_t HashMemory::read32(uint32_t address) const {
  return static_cast<uint32_t>(read16(address)) | (static_cast<uint32_t>(read16(address + 2)) << 16);
}

void HashMemory::write8(uint32_t address, uint8_t value) {
  for (auto& byte : written_)
    if (byte.first == address) {
      byte.second = value;
      return;
    }
  written_.emplace_back(address, value);
}

void HashMemory::write16(uint32_t address, uint16_t value) {
  write8(address, static_cast<uint8_t>(value));
  write8(address + 1, static_cast<uint8_t>(value >> 8));
}

void HashMemory::write32(uint32_t address, uint32_t value) {
  write16(address, static_cast<uint16_t>(value));
  write16(address + 2, static_cast<uint16_t>(value >> 16));
}

void reset_double(uint64_t memory_seed, uint32_t native_ram_base) {
  g_memory.reset(memory_seed);
  g_log.calls.clear();
  g_log.traces.clear();
  g_log.writes.clear();
  g_log.ticks = 0;
  g_log.yield_checks = 0;
  g_log.pc_at_yield_check = 0;
  g_log.fingerprints = 0;
  g_log.pc_at_fingerprint = 0;
  g_log.prefetch_corrections = 0;
  std::memset(&g_runtime_waits, 0, sizeof(g_runtime_waits));
  g_runtime_insn_trace = 1;
  g_runtime_trace_enabled = 1;
  g_runtime_native_ram_base = native_ram_base;
  g_runtime_thumb_alu_imm_override = nullptr;
  g_runtime_charge_floor = INT64_MAX;
  g_runtime_yield_work = 1;
}

RowEnd run_lowered_row(unsigned index) {
  g_row_running = true;
  if (setjmp(g_stop) != 0) {
    g_row_running = false;
    return RowEnd::Stopped;
  }
  kLoweredRows[index]();
  g_row_running = false;
  return RowEnd::Returned;
}

HashMemory& double_memory() { return g_memory; }
const DoubleLog& double_log() { return g_log; }

}  // namespace lowering_test

using lowering_test::Call;
using lowering_test::g_log;
using lowering_test::g_memory;

extern "C" {

ArmCpuState g_cpu;
RuntimeWaitTable g_runtime_waits;
// All zero: the guest-memory helpers send every access and cost to the
// double's entry points below, unless a test lends them memory.
RuntimeGuestMemory g_runtime_mem;
uint32_t g_runtime_insn_trace;
uint32_t g_runtime_trace_enabled;
thread_local constinit uint32_t g_runtime_native_ram_base = 0;
bool (*g_runtime_thumb_alu_imm_override)(uint32_t pc, uint32_t imm, uint32_t* out);
// Armed, so the lowered back edges reach the recorded call.
uint8_t g_idle_elision_on = 1;
// The words of the inline charge and yield check, held so that both always
// go out of line: the double logs every check and every charge there.
uint64_t g_runtime_cycles;
uint64_t g_runtime_pending_cycles;
int64_t g_runtime_event_budget;
int64_t g_runtime_charge_floor = INT64_MAX;
uint32_t g_runtime_yield_work = 1;

bool runtime_should_yield(void) {
  ++g_log.yield_checks;
  g_log.pc_at_yield_check = g_cpu.R[15];
  return false;
}

void runtime_insn_fp(void) {
  ++g_log.fingerprints;
  g_log.pc_at_fingerprint = g_cpu.R[15];
}

void runtime_tick(uint32_t cycles) { g_log.ticks += cycles; }
void runtime_charge_service(uint32_t cycles) { g_log.ticks += cycles; }

void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t first, uint32_t second, uint32_t third) {
  g_log.traces.push_back({kind, pc, first, second, third});
}

void runtime_idle_backedge(uint32_t target) { lowering_test::record(Call::IdleBackedge, target); }
void runtime_dispatch(uint32_t target) { lowering_test::record(Call::Dispatch, target); }
void runtime_dispatch_with_exchange(uint32_t value) { lowering_test::record(Call::DispatchExchange, value); }
void runtime_call_push_return(uint32_t return_address) {
  lowering_test::record(Call::PushReturn, return_address);
}

// No guest call is pending in a one-instruction run, so no return matches.
bool runtime_call_should_return(uint32_t pc) {
  lowering_test::record(Call::ShouldReturn, pc);
  return false;
}

void runtime_call_cancel_return(uint32_t return_address) {
  lowering_test::record(Call::CancelReturn, return_address);
}

void runtime_swi(uint32_t comment) { lowering_test::record(Call::Swi, comment); }

void runtime_unimplemented_op(const char* operation, uint32_t pc) {
  lowering_test::record(Call::Unimplemented, pc, 0, operation);
  if (!lowering_test::g_row_running) {
    std::fprintf(stderr, "lowering double: runtime_unimplemented_op(\"%s\", 0x%08X) outside a row\n",
                 operation, static_cast<unsigned>(pc));
    std::abort();
  }
  std::longjmp(lowering_test::g_stop, 1);
}

uint32_t runtime_native_arm_immediate(uint32_t address) {
  const uint32_t word = g_memory.read32(address);
  const uint32_t rotation = 2 * ((word >> 8) & 0xFu);
  const uint32_t imm = word & 0xFFu;
  return rotation == 0 ? imm : (imm >> rotation) | (imm << (32 - rotation));
}

bool arm_cond_passes(uint32_t cond) {
  const uint32_t p = g_cpu.cpsr;
  const bool n = (p & lowering_test::kFlagN) != 0;
  const bool z = (p & lowering_test::kFlagZ) != 0;
  const bool c = (p & lowering_test::kFlagC) != 0;
  const bool v = (p & lowering_test::kFlagV) != 0;
  switch (cond & 0xFu) {
    case 0:
      return z;
    case 1:
      return !z;
    case 2:
      return c;
    case 3:
      return !c;
    case 4:
      return n;
    case 5:
      return !n;
    case 6:
      return v;
    case 7:
      return !v;
    case 8:
      return c && !z;
    case 9:
      return !c || z;
    case 10:
      return n == v;
    case 11:
      return n != v;
    case 12:
      return !z && n == v;
    case 13:
      return z || n != v;
    case 14:
      return true;
    default:
      return false;
  }
}

uint32_t arm_set_nz(uint32_t result) {
  return lowering_test::write_flags(0x3FFFFFFFu, lowering_test::nz(result));
}

uint32_t arm_set_nzc_logic(uint32_t result, uint32_t carry) {
  return lowering_test::write_flags(0x1FFFFFFFu,
                                    lowering_test::nz(result) | (carry != 0 ? lowering_test::kFlagC : 0));
}

uint32_t arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result) {
  const uint32_t c = result < a ? lowering_test::kFlagC : 0;
  const uint32_t v = ((~(a ^ b) & (a ^ result)) >> 31) ? lowering_test::kFlagV : 0;
  return lowering_test::write_flags(0x0FFFFFFFu, lowering_test::nz(result) | c | v);
}

uint32_t arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  const uint64_t sum = static_cast<uint64_t>(a) + b + carry_in;
  const uint32_t c = (sum >> 32) ? lowering_test::kFlagC : 0;
  const uint32_t v = ((~(a ^ b) & (a ^ result)) >> 31) ? lowering_test::kFlagV : 0;
  return lowering_test::write_flags(0x0FFFFFFFu, lowering_test::nz(result) | c | v);
}

uint32_t arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result) {
  const uint32_t c = a >= b ? lowering_test::kFlagC : 0;
  const uint32_t v = (((a ^ b) & (a ^ result)) >> 31) ? lowering_test::kFlagV : 0;
  return lowering_test::write_flags(0x0FFFFFFFu, lowering_test::nz(result) | c | v);
}

uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  const uint64_t sum = static_cast<uint64_t>(a) + static_cast<uint32_t>(~b) + carry_in;
  const uint32_t c = (sum >> 32) ? lowering_test::kFlagC : 0;
  const uint32_t v = (((a ^ b) & (a ^ result)) >> 31) ? lowering_test::kFlagV : 0;
  return lowering_test::write_flags(0x0FFFFFFFu, lowering_test::nz(result) | c | v);
}

uint32_t runtime_mem_cycles(uint32_t address, uint32_t size, int sequential) {
  (void)address;
  (void)size;
  (void)sequential;
  return 1;
}

int runtime_prefetch_stall_delta(int cycles, uint32_t pc, int thumb) {
  (void)cycles;
  (void)pc;
  (void)thumb;
  ++g_log.prefetch_corrections;
  return 0;
}

// Base plus one cycle per significant byte of the multiplier; the signed
// form also stops early on leading ones.
uint32_t runtime_mul_cycles(uint32_t rs, int is_signed, uint32_t base) {
  uint32_t m = 4;
  for (uint32_t bytes = 1; bytes < 4; ++bytes) {
    const uint32_t top = rs >> (8 * bytes);
    if (top == 0 || (is_signed && top == (0xFFFFFFFFu >> (8 * bytes)))) {
      m = bytes;
      break;
    }
  }
  return base + m;
}

uint32_t runtime_mrs_cpsr(void) {
  lowering_test::record(Call::MrsCpsr);
  return g_cpu.cpsr;
}

// User and System have no SPSR; they read the CPSR in its place.
uint32_t runtime_mrs_spsr(void) {
  lowering_test::record(Call::MrsSpsr);
  const uint32_t mode = lowering_test::mode_of(g_cpu.cpsr);
  return lowering_test::has_spsr(mode) ? g_cpu.spsr_bank[lowering_test::slot_of(mode)] : g_cpu.cpsr;
}

void runtime_msr_cpsr(uint32_t value, uint32_t fields) {
  lowering_test::record(Call::MsrCpsr, value, fields);
  const uint32_t old_mode = lowering_test::mode_of(g_cpu.cpsr);
  if (old_mode == 0x10u) {
    if (fields & 8u) g_cpu.cpsr = armv4t::msr_psr_value(g_cpu.cpsr, value, 0xFF000000u);
    return;
  }
  g_cpu.cpsr = armv4t::msr_psr_value(g_cpu.cpsr, value, lowering_test::field_mask(fields));
  const uint32_t new_mode = lowering_test::mode_of(g_cpu.cpsr);
  if (lowering_test::slot_of(old_mode) != lowering_test::slot_of(new_mode))
    lowering_test::bank_switch(old_mode, new_mode);
}

// Only the five exception modes have an SPSR to write.
void runtime_msr_spsr(uint32_t value, uint32_t fields) {
  lowering_test::record(Call::MsrSpsr, value, fields);
  const uint32_t mode = lowering_test::mode_of(g_cpu.cpsr);
  const uint32_t slot = lowering_test::slot_of(mode);
  if (mode < 0x11u || mode > 0x1Bu || slot == 0) return;
  g_cpu.spsr_bank[slot] =
      armv4t::msr_psr_value(g_cpu.spsr_bank[slot], value, lowering_test::field_mask(fields));
}

uint32_t runtime_exception_return_refill(uint32_t target) {
  if (target >= 0x10000000u) return 0;
  const uint32_t mode = lowering_test::mode_of(g_cpu.cpsr);
  const uint32_t psr =
      lowering_test::has_spsr(mode) ? g_cpu.spsr_bank[lowering_test::slot_of(mode)] : g_cpu.cpsr;
  const uint32_t region = target >> 24;
  if (psr & 0x20u) return static_cast<uint32_t>(g_runtime_waits.n16[region]) + g_runtime_waits.s16[region];
  return static_cast<uint32_t>(g_runtime_waits.n32[region]) + g_runtime_waits.s32[region];
}

void runtime_exception_return(uint32_t target) {
  lowering_test::record(Call::ExceptionReturn, target);
  const uint32_t old_mode = lowering_test::mode_of(g_cpu.cpsr);
  if (!lowering_test::has_spsr(old_mode)) {
    g_cpu.R[15] = target;
    return;
  }
  const uint32_t restored = g_cpu.spsr_bank[lowering_test::slot_of(old_mode)];
  lowering_test::bank_switch(old_mode, lowering_test::mode_of(restored));
  g_cpu.cpsr = restored;
  g_cpu.R[15] = target;
}

uint32_t runtime_read_user_reg(uint32_t reg) {
  lowering_test::record(Call::ReadUserReg, reg);
  reg &= 0xFu;
  const uint32_t mode = lowering_test::mode_of(g_cpu.cpsr);
  if (reg >= 8 && reg <= 12 && mode == 0x11u) return g_cpu.r8_r12_usr[reg - 8];
  if ((reg == 13 || reg == 14) && lowering_test::has_spsr(mode))
    return reg == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0];
  return g_cpu.R[reg];
}

void runtime_write_user_reg(uint32_t reg, uint32_t value) {
  lowering_test::record(Call::WriteUserReg, reg, value);
  reg &= 0xFu;
  const uint32_t mode = lowering_test::mode_of(g_cpu.cpsr);
  if (reg >= 8 && reg <= 12 && mode == 0x11u)
    g_cpu.r8_r12_usr[reg - 8] = value;
  else if ((reg == 13 || reg == 14) && lowering_test::has_spsr(mode))
    (reg == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0]) = value;
  else
    g_cpu.R[reg] = value;
}

uint32_t bus_read_u8(uint32_t address) { return g_memory.read8(address); }
uint32_t bus_read_u16(uint32_t address) { return g_memory.read16(address); }
uint32_t bus_read_u32(uint32_t address) { return g_memory.read32(address); }

void bus_write_u8(uint32_t address, uint32_t value) {
  g_log.writes.push_back({address, value & 0xFFu, 1});
  g_memory.write8(address, static_cast<uint8_t>(value));
}

void bus_write_u16(uint32_t address, uint32_t value) {
  g_log.writes.push_back({address, value & 0xFFFFu, 2});
  g_memory.write16(address, static_cast<uint16_t>(value));
}

void bus_write_u32(uint32_t address, uint32_t value) {
  g_log.writes.push_back({address, value, 4});
  g_memory.write32(address, value);
}

void lowered_named_callee(void) { lowering_test::record(Call::NamedCall); }
void lowered_landed(uint32_t label) { lowering_test::record(Call::Landed, label); }

}  // extern "C"
