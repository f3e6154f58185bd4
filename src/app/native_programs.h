// The translated programs linked into this executable, and the choice of
// the one that runs the loaded cartridge.
//
// Each cartridge program the build translates comes with the SHA-1 of the
// image it was generated from. The generated code registers its programs
// during static initialisation; a run makes current the program whose image
// is the loaded cartridge, byte for byte. Translated code is only valid for
// exactly those bytes, so a cartridge that matches none runs without a
// program: every address then takes the miss path.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/runtime_dispatch.h"
#include "runtime_iface/symbol_map.h"

namespace korvane {

struct LinkedNativeProgram {
  const char* name;        // the build's name for the program, e.g. "demo"
  const char* image_sha1;  // 40 lower-case hexadecimal digits
  const RuntimeNativeProgram* program;
  const GbaSymbol* symbols;  // sorted by address
  uint32_t symbol_count;
};

// Adds programs to the list; the rows are kept by pointer and must outlive
// every run. Called from static initialisers of the generated code.
void register_linked_native_programs(const LinkedNativeProgram* programs, uint32_t count);

// Every registered program, in registration order.
std::span<const LinkedNativeProgram> linked_native_programs();

// The program generated from the image with this SHA-1 (either case), or null.
const LinkedNativeProgram* find_linked_native_program(std::string_view sha1_hex);

// Makes the program of the image with this SHA-1 current for dispatch and
// names guest addresses after its functions; with no such program, selects
// none (the registered templates alone) and clears the cartridge symbols.
// Returns the program chosen, or null.
const LinkedNativeProgram* select_native_program_for_image(std::string_view sha1_hex);

}  // namespace korvane
