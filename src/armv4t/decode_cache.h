// Decoded instructions kept between steps of the reference interpreter.
//
// Decoding an ARM or Thumb word costs more than most instructions take to
// execute, and interpreted code is mostly loops. The cache keeps the record
// of each recently executed instruction in a direct-mapped table indexed by
// its address. An entry is used only when the address, the instruction set
// and the fetched word all match, so code that changes (a CPU store, a DMA
// transfer, a state load, a cartridge mapped in) is decoded again at its
// next fetch without any write having to reach the cache; the caller
// fetches the word anyway, since that is what the CPU executes.
//
// Plain data owned by the caller; no allocation after construction.
#pragma once

#include <cstdint>
#include <memory>

#include "armv4t/instr.h"

namespace armv4t {

class DecodeCache {
 public:
  // A decoded instruction and the interpreter form it is stepped through
  // (interpreter_forms.h). An empty entry holds an address that never maps
  // to its own slot, so the address compare of a lookup rejects it without
  // a flag of its own.
  struct Entry {
    uint8_t form = 0;
    Instr instr{};
  };

  DecodeCache();

  // The entry of `word` (a Thumb halfword zero-extended) fetched at
  // `address` in the given state: from the cache when it holds that word
  // there, else decoded and kept.
  [[gnu::always_inline]] const Entry& lookup(uint32_t address, bool thumb, uint32_t word) {
    Entry& e = entries_[(address >> 1) & (kEntries - 1)];
    if (e.instr.address == address && e.instr.raw == word && e.instr.thumb == thumb) [[likely]]
      return e;
    return fill(e, address, thumb, word);
  }

  // The record of the same, without its form.
  const Instr& get(uint32_t address, bool thumb, uint32_t word) { return lookup(address, thumb, word).instr; }

  // Forgets every entry.
  void clear();

  static constexpr uint32_t kEntries = 4096;

 private:
  const Entry& fill(Entry& e, uint32_t address, bool thumb, uint32_t word);

  std::unique_ptr<Entry[]> entries_;
};

}  // namespace armv4t
