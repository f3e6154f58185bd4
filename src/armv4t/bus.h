// The reference interpreter's view of memory and timing. The interpreter only
// borrows a bus for one step; the machine's bus and the miss path's
// forwarding bus implement it.
//
// The order of the virtual operations is fixed (destructor, the six accesses,
// then the three timing questions): other code relies on the slot layout, so
// new behaviour goes into non-virtual members only.
//
// Word and halfword accesses always arrive aligned; the interpreter does the
// rotations and masking of misaligned transfers itself.
#pragma once

#include <cstdint>

namespace armv4t {

// Plain tables of instruction-fetch wait cycles (without the base cycle) by
// 16-MiB page, 0x00000000-0x0FFFFFFF: Thumb fetches read the 16-bit tables,
// ARM fetches the 32-bit ones. Addresses above them cost no wait.
struct FetchWaits {
  const uint8_t* n16 = nullptr;  // non-sequential, 16-bit
  const uint8_t* s16 = nullptr;  // sequential, 16-bit
  const uint8_t* n32 = nullptr;  // non-sequential, 32-bit
  const uint8_t* s32 = nullptr;  // sequential, 32-bit
};

class Bus {
 public:
  virtual ~Bus() = default;

  virtual uint8_t read8(uint32_t addr) = 0;
  virtual uint16_t read16(uint32_t addr) = 0;
  virtual uint32_t read32(uint32_t addr) = 0;
  virtual void write8(uint32_t addr, uint8_t value) = 0;
  virtual void write16(uint32_t addr, uint16_t value) = 0;
  virtual void write32(uint32_t addr, uint32_t value) = 0;

  // Total cycles of one data access of `size` bytes (1, 2 or 4).
  virtual int access_cycles(uint32_t addr, uint8_t size, bool sequential) const {
    (void)addr;
    (void)size;
    (void)sequential;
    return 1;
  }
  // Wait cycles (without the base cycle) of an instruction fetch at `pc`.
  virtual int code_wait(uint32_t pc, bool thumb, bool sequential) const {
    (void)pc;
    (void)thumb;
    (void)sequential;
    return 0;
  }
  // `cycles` during which the cartridge prefetcher may run, adjusted for it.
  virtual int prefetch_stall(int cycles, uint32_t pc, bool thumb) {
    (void)pc;
    (void)thumb;
    return cycles;
  }

  // Whether the interpreter calls the three timing operations. It asks by
  // default, so a bus that overrides any of them is always asked. A bus that
  // keeps all three defaults clears this, and the interpreter then uses 1, 0
  // and the unchanged count without making the virtual calls.
  bool ask_timing = true;

  // Where the interpreter reads fetch waits without asking `code_wait`: a
  // bus whose `code_wait` is nothing but a lookup in such tables points
  // these at them (all four or none) and spares the virtual call on every
  // step. Null: `code_wait` is asked.
  FetchWaits fetch_waits{};
  // Set by a bus whose `access_cycles` is the same tables' rule as well:
  // 1 above 0x0FFFFFFF; from page 0x0E up the non-sequential 16-bit entry
  // whatever the width; else the entry of the access's width and order;
  // plus the base cycle. The interpreter then reads them itself.
  bool data_waits_from_fetch_tables = false;
  // Set by a bus whose `prefetch_stall` leaves the count alone outside
  // pages 0x08-0x0D and while this word is 0: the interpreter asks only
  // when the prefetcher can matter. Null: always asked.
  const uint32_t* prefetch_enabled = nullptr;
};

}  // namespace armv4t
