// Names for guest addresses: the translated function that contains a code
// address, or the data object that covers a data address, with the offset
// into it. Diagnostics print them as " <name+0xOFF>".
//
// The lists come from generated tables that register themselves during
// static initialisation; they are kept by pointer, never copied, and must be
// sorted ascending by address and outlive every lookup.
#pragma once

#include <cstdint>

extern "C" {

typedef struct GbaSymbol {
  uint32_t address;
  const char* name;  // may be null
} GbaSymbol;

typedef struct GbaDataSymbol {
  uint32_t address;
  uint32_t size;  // 0 means 32 bytes
  const char* name;
} GbaDataSymbol;

void gba_symbol_register_cart(const GbaSymbol* rows, uint32_t count);
void gba_symbol_register_bios(const GbaSymbol* rows, uint32_t count);
void gba_data_symbol_register_cart(const GbaDataSymbol* rows, uint32_t count);

// Name of the function at or below pc, or null; *offset_out (when given) is
// pc minus that function's address, 0 when nothing was found. BIOS addresses
// (up to 0x3FFF) look in the BIOS list first. The cartridge list has no
// upper bound: an address past the last row still gets its name.
const char* gba_symbol_lookup(uint32_t pc, uint32_t* offset_out);
// Name of the data object covering address, or null.
const char* gba_data_symbol_lookup(uint32_t address, uint32_t* offset_out);

}  // extern "C"
