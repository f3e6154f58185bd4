// Decoder of 32-bit ARM words into `Instr` records.
//
// Pure functions of (word, address): no state, no allocation, no failure.
// An encoding ARMv4T does not define, or that this decoder does not model,
// comes back with `is_undefined` set.
#pragma once

#include <cstdint>

#include "armv4t/instr.h"

namespace armv4t {

class ArmDecoder {
 public:
  ArmDecoder() = delete;

  // Classifies the word and returns exactly what the decoder of its class
  // returns.
  static Instr decode(uint32_t word, uint32_t address);

  // Class decoders. Each assumes the word belongs to its class.
  static Instr decode_data_processing(uint32_t word, uint32_t address);
  static Instr decode_branch(uint32_t word, uint32_t address);
  static Instr decode_branch_exchange(uint32_t word, uint32_t address);
  static Instr decode_single_data_transfer(uint32_t word, uint32_t address);
  static Instr decode_halfword_transfer(uint32_t word, uint32_t address);
  static Instr decode_block_data_transfer(uint32_t word, uint32_t address);
  static Instr decode_swap(uint32_t word, uint32_t address);
  static Instr decode_multiply(uint32_t word, uint32_t address);
  static Instr decode_multiply_long(uint32_t word, uint32_t address);
  static Instr decode_psr_transfer(uint32_t word, uint32_t address);
  static Instr decode_software_interrupt(uint32_t word, uint32_t address);
  static Instr decode_undefined(uint32_t word, uint32_t address);

  // Second operand of a data-processing word (bit 25 and bits 11-0).
  static Op2 decode_op2(uint32_t word);
};

}  // namespace armv4t
