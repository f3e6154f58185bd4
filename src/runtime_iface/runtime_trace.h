// The runtime's flight recorders, all idle in normal play:
//   - the trace ring: the last 4,096 runtime events, with abort switches that
//     stop the program at a chosen store, read or branch and print the ring;
//   - the instruction fingerprint ring: the register file before every
//     translated instruction, saved as a "GFP1" file or a CSV tail, for
//     comparing two runs;
//   - the IRQ log (always on) and the SWI log (armed by KORVANE_SWI_LOG).
//
// Everything runs on the guest thread and takes no lock. Translated code
// calls runtime_trace_event and runtime_insn_fp by name (they are declared
// in runtime_iface/translated_interface.h), so the recorder interface has C
// linkage.
#pragma once

#include <cstdint>

#include "runtime_iface/translated_interface.h"

extern "C" {

// One trace event; the registers are copied from g_cpu when it is recorded.
typedef struct RuntimeTraceEntry {
  uint32_t seq;  // 1 for the first event after a reset
  uint64_t cycles;
  uint32_t kind;
  uint32_t pc;
  uint32_t cpsr;
  uint32_t addr;
  uint32_t value;
  uint32_t aux;
  uint32_t r0, r1, r2, r3, r4, r5, r12, sp, lr;
} RuntimeTraceEntry;

// The register file as it was before one translated instruction.
typedef struct RuntimeFingerprintEntry {
  uint64_t cycles;
  uint32_t pc;  // R15
  uint32_t cpsr;
  uint32_t R[16];
} RuntimeFingerprintEntry;

typedef struct RuntimeIrqLogEntry {
  uint64_t cycles;
  uint32_t src;  // IE & IF
  uint32_t ret;
  uint32_t cpsr;
  uint32_t from_halt;
} RuntimeIrqLogEntry;

typedef struct RuntimeSwiLogEntry {
  uint64_t cycles;
  uint32_t imm;  // the comment as passed to the SWI entry
  uint32_t ret;
  uint32_t r0, r1, r2, lr;
  uint32_t iwflags;  // the word at 0x03007FF8
} RuntimeSwiLogEntry;

// Empties the trace and fingerprint rings, zeroes g_runtime_cycles and reads
// KORVANE_RUNTIME_TRACE (and the abort switches' presence) and
// KORVANE_INSN_TRACE and KORVANE_FP_EVERY (keep every n-th fingerprint)
// again. The IRQ and SWI logs are kept.
void runtime_trace_reset(void);
// Prints the n newest events, oldest first, on standard error.
void runtime_trace_dump_recent(uint32_t n);
// Copies the n newest events oldest first; 0 when out is null, n is 0 or
// tracing is off.
uint32_t runtime_trace_copy_recent(RuntimeTraceEntry* out, uint32_t n);

// The fingerprint ring that runtime_insn_fp appends to.
void runtime_fp_reset(void);
uint32_t runtime_fp_count(void);
// "GFP1" file of every held fingerprint, oldest first. Returns the records
// written; 0 (and no file) for a null path, an empty ring or a failed write.
uint32_t runtime_fp_save_file(const char* path);
// CSV of the newest fingerprints (all of them when max is 0).
uint32_t runtime_fp_save_tail_csv(const char* path, uint32_t max);
// Cycle stamps of the held fingerprints taken at pc, oldest first, at most max.
uint32_t runtime_fp_query_pc(uint32_t pc, uint32_t max, uint64_t* out);

// Appends an interrupt entry with the current g_runtime_irq_from_halt.
void runtime_irq_log_record(uint32_t src, uint32_t ret, uint32_t cpsr);
uint32_t runtime_irq_log_count(void);
uint32_t runtime_irq_log_copy_recent(RuntimeIrqLogEntry* out, uint32_t n);
uint32_t runtime_irq_log_save_file(const char* path);

// Records a software interrupt when KORVANE_SWI_LOG was present at the first.
void runtime_swi_log_record(uint32_t imm, uint32_t ret, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t lr,
                            uint32_t iwflags);
uint32_t runtime_swi_log_save_file(const char* path);

}  // extern "C"

namespace korvane {

// A "GFP1" fingerprint file, little-endian: magic, u32 record size, u64
// record count, then the records (cycles u64, pc u32, cpsr u32, R0..R15 u32).
inline constexpr uint32_t kGfpMagic = 0x31504647;  // "GFP1"
inline constexpr uint32_t kGfpRecordSize = 80;
inline constexpr uint32_t kGfpHeaderSize = 16;

// Trace event kinds.
inline constexpr uint32_t kTraceDispatch = 1;
inline constexpr uint32_t kTraceExchange = 2;
inline constexpr uint32_t kTraceSwi = 3;
inline constexpr uint32_t kTraceMemWrite = 4;
inline constexpr uint32_t kTraceBranch = 5;
inline constexpr uint32_t kTraceIrq = 6;
inline constexpr uint32_t kTraceCall = 7;
inline constexpr uint32_t kTraceMemRead = 8;
inline constexpr uint32_t kTraceCodeMismatch = 9;

inline constexpr uint32_t kTraceRingSize = 4096;
inline constexpr uint32_t kFingerprintRingSize = 8388608;
inline constexpr uint32_t kIrqLogSize = 131072;
inline constexpr uint32_t kSwiLogSize = 131072;

// Name of a kind in dumps; "unknown" for any other value.
const char* runtime_trace_kind_name(uint32_t kind);

// Tests and drivers only: drops the fingerprint ring and makes the next one
// hold `capacity` records (0: the full size), so they need not map 640 MiB.
void runtime_fp_set_capacity_for_tests(uint32_t capacity);
// Tests only: empties the IRQ and SWI logs and forgets whether the SWI log
// was armed, so the next SWI decides again.
void runtime_logs_reset_for_tests();

}  // namespace korvane
