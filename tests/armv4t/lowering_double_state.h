// The test side of the lowering double: its flat memory, and what lowered
// text did through the interface while it ran.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lowering_test {

// The whole 32-bit address space as memory whose every byte starts as a
// function of the seed and the address, with the bytes written since kept
// aside. Two instances with one seed are the same memory, however far apart
// the addresses random registers point to, and comparing them is comparing
// what was written.
class HashMemory {
 public:
  void reset(uint64_t seed);
  uint8_t read8(uint32_t address) const;
  uint16_t read16(uint32_t address) const;
  uint32_t read32(uint32_t address) const;
  void write8(uint32_t address, uint8_t value);
  void write16(uint32_t address, uint16_t value);
  void write32(uint32_t address, uint32_t value);
  const std::vector<std::pair<uint32_t, uint8_t>>& written() const { return written_; }

 private:
  uint64_t seed_ = 0;
  std::vector<std::pair<uint32_t, uint8_t>> written_;
};

// A call through which the text left the function or handed work to the
// runtime.
enum class Call {
  Dispatch,
  DispatchExchange,
  NamedCall,
  Landed,
  Swi,
  Unimplemented,
  ExceptionReturn,
  PushReturn,
  ShouldReturn,
  CancelReturn,
  IdleBackedge,
  MrsCpsr,
  MrsSpsr,
  MsrCpsr,
  MsrSpsr,
  ReadUserReg,
  WriteUserReg,
};

struct CallRecord {
  Call call;
  uint32_t first = 0;
  uint32_t second = 0;
  const char* text = nullptr;  // the operation name of runtime_unimplemented_op
};

struct TraceRecord {
  uint32_t kind, pc, first, second, third;
};

struct WriteRecord {
  uint32_t address, value, size;
};

struct DoubleLog {
  std::vector<CallRecord> calls;
  std::vector<TraceRecord> traces;
  std::vector<WriteRecord> writes;
  uint64_t ticks = 0;
  uint32_t yield_checks = 0;
  uint32_t pc_at_yield_check = 0;
  uint32_t fingerprints = 0;
  uint32_t pc_at_fingerprint = 0;
  uint32_t prefetch_corrections = 0;
};

// Empties the log, gives the memory the seed, and sets the globals the text
// reads: tracing and fingerprints on, wait table zero, no override.
void reset_double(uint64_t memory_seed, uint32_t native_ram_base);

// How the text of a row ended: by leaving the function as lowered text does,
// or at the stop for an operation without a lowering.
enum class RowEnd { Returned, Stopped };

// Runs the generated row of that index on the double. The runtime's stop
// never returns, so the double's stop records the call and then jumps back
// here instead of returning into the text.
RowEnd run_lowered_row(unsigned index);

HashMemory& double_memory();
const DoubleLog& double_log();

}  // namespace lowering_test
