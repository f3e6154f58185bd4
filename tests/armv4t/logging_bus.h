// A bus for the interpreter tests: 64 KiB of little-endian memory mirrored
// over the whole address space, and a log of every call the interpreter
// makes, in order. Its timing operations are overridden with fixed answers
// that tests switch on; while they are off the bus says it keeps the default
// timing, so the interpreter must not call them at all.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "armv4t/bus.h"

namespace armv4t_test {

enum class BusOp : uint8_t { Read8, Read16, Read32, Write8, Write16, Write32, Access, CodeWait, Prefetch };

// One call. Accesses: address, size in bytes and value. Access: address,
// size, sequential. CodeWait: pc, Thumb flag in `size`, sequential.
// Prefetch: pc, Thumb flag in `size`, the cycle count in `value`.
struct BusCall {
  BusOp op;
  uint32_t addr;
  uint32_t size;
  bool seq;
  uint32_t value;

  bool operator==(const BusCall&) const = default;
};

inline BusCall Rd(BusOp op, uint32_t addr, uint32_t value) {
  const uint32_t size = op == BusOp::Read8 ? 1 : op == BusOp::Read16 ? 2 : 4;
  return {op, addr, size, false, value};
}
inline BusCall Wr(BusOp op, uint32_t addr, uint32_t value) {
  const uint32_t size = op == BusOp::Write8 ? 1 : op == BusOp::Write16 ? 2 : 4;
  return {op, addr, size, false, value};
}
inline BusCall Timing(uint32_t addr, uint32_t size, bool seq) { return {BusOp::Access, addr, size, seq, 0}; }
inline BusCall Stall(uint32_t pc, bool thumb, uint32_t cycles) {
  return {BusOp::Prefetch, pc, thumb ? 1u : 0u, false, cycles};
}
inline BusCall Fetch(uint32_t pc, bool thumb, bool seq) {
  return {BusOp::CodeWait, pc, thumb ? 1u : 0u, seq, 0};
}

inline std::ostream& operator<<(std::ostream& out, const BusCall& c) {
  static const char* const names[] = {"read8",   "read16", "read32",    "write8",        "write16",
                                      "write32", "access", "code_wait", "prefetch_stall"};
  return out << names[static_cast<int>(c.op)] << "(0x" << std::hex << c.addr << std::dec << ", size/thumb "
             << c.size << ", seq " << c.seq << ", value 0x" << std::hex << c.value << std::dec << ")";
}

// Fixed answers of the timing operations while they are switched on.
struct FixedTiming {
  int access_nonseq = 4;
  int access_seq = 2;
  int code_nonseq = 30;
  int code_seq = 10;
  int prefetch = 1;  // prefetch_stall answers this whatever it is given
};

class LoggingBus : public armv4t::Bus {
 public:
  static constexpr uint32_t kMask = 0xFFFF;

  LoggingBus() : mem_(kMask + 1, 0) { ask_timing = false; }

  void use_timing(const FixedTiming& timing) {
    timing_ = timing;
    ask_timing = true;
  }

  // Memory without logging, for setting up and checking.
  void poke8(uint32_t addr, uint8_t v) { mem_[addr & kMask] = v; }
  void poke32(uint32_t addr, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) poke8(addr + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  uint8_t peek8(uint32_t addr) const { return mem_[addr & kMask]; }
  uint16_t peek16(uint32_t addr) const { return static_cast<uint16_t>(peek8(addr) | peek8(addr + 1) << 8); }
  uint32_t peek32(uint32_t addr) const {
    return peek16(addr) | static_cast<uint32_t>(peek16(addr + 2)) << 16;
  }

  // Only the memory accesses of the log.
  std::vector<BusCall> accesses() const {
    std::vector<BusCall> out;
    for (const BusCall& c : calls)
      if (c.op <= BusOp::Write32) out.push_back(c);
    return out;
  }
  size_t timing_calls() const { return calls.size() - accesses().size(); }

  uint8_t read8(uint32_t addr) override { return log(Rd(BusOp::Read8, addr, peek8(addr))); }
  uint16_t read16(uint32_t addr) override {
    return static_cast<uint16_t>(log(Rd(BusOp::Read16, addr, peek16(addr))));
  }
  uint32_t read32(uint32_t addr) override { return log(Rd(BusOp::Read32, addr, peek32(addr))); }
  void write8(uint32_t addr, uint8_t v) override {
    log(Wr(BusOp::Write8, addr, v));
    poke8(addr, v);
  }
  void write16(uint32_t addr, uint16_t v) override {
    log(Wr(BusOp::Write16, addr, v));
    poke8(addr, static_cast<uint8_t>(v));
    poke8(addr + 1, static_cast<uint8_t>(v >> 8));
  }
  void write32(uint32_t addr, uint32_t v) override {
    log(Wr(BusOp::Write32, addr, v));
    poke32(addr, v);
  }

  int access_cycles(uint32_t addr, uint8_t size, bool sequential) const override {
    log(Timing(addr, size, sequential));
    if (!ask_timing) return 1;
    return sequential ? timing_.access_seq : timing_.access_nonseq;
  }
  int code_wait(uint32_t pc, bool thumb, bool sequential) const override {
    log(Fetch(pc, thumb, sequential));
    if (!ask_timing) return 0;
    return sequential ? timing_.code_seq : timing_.code_nonseq;
  }
  int prefetch_stall(int cycles, uint32_t pc, bool thumb) override {
    log(Stall(pc, thumb, static_cast<uint32_t>(cycles)));
    return ask_timing ? timing_.prefetch : cycles;
  }

  mutable std::vector<BusCall> calls;

 private:
  uint32_t log(const BusCall& c) const {
    calls.push_back(c);
    return c.value;
  }

  std::vector<uint8_t> mem_;
  FixedTiming timing_{};
};

}  // namespace armv4t_test
