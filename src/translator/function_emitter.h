// The function emitter: one discovered guest function and the code image it
// was found in, turned into the source text of the body of one translated
// function.
//
// Every translated function follows one scheme, whether the offline
// generator writes it into the program or a self-heal overlay compiles it at
// run time: the body takes no arguments, returns nothing and touches only
// the translated-code interface (g_cpu, g_runtime_resume_pc, the hooks and
// the runtime functions the lowering names). The caller writes the head
// line and the closing brace.
//
// The emitter analyses the function first (labels, idle loops, returns
// through BX, calls whose callee never returns through LR, native regions),
// then writes the preamble (RAM base, native entry switch, resume switch,
// entry hooks) and every instruction of every code range in address order,
// each range closed by a fall-through dispatch to its end.
//
// Each call is self-contained and keeps no state, so any thread may run it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "armv4t/instr.h"
#include "translator/function_finder.h"

namespace korvane {

// The body text of `function`. Guest address A of the image lies at offset
// A - `image_base`. `names` maps function keys to the source names of
// translated functions that may be called directly; `alu_imm_sites` lists
// the Thumb ALU-immediate override sites and `hooked_keys` the function keys
// with an entry hook (either may be null). `ram_native` emits the form that
// runs on a RAM copy whose base is known only at run time; `native_regions`
// adds the native-region blocks. `fast_runs` gives each run of straight-line
// instructions a second copy that is charged once (see translated_interface.h);
// overlays, which reach no runtime word, go without. Exceptions of the
// lowering (shapes it refuses) pass through.
std::string emit_function_body_str(const Function& function, const uint8_t* image, uint64_t image_size,
                                   uint32_t image_base,
                                   const std::unordered_map<uint64_t, std::string>& names,
                                   const std::unordered_set<uint32_t>* alu_imm_sites,
                                   const std::unordered_set<uint64_t>* hooked_keys, bool ram_native,
                                   bool native_regions, bool fast_runs = true);

// The fixed-address body written to `out` with one fwrite.
void emit_function_body(std::FILE* out, const Function& function, const uint8_t* image, uint64_t image_size,
                        uint32_t image_base, const std::unordered_map<uint64_t, std::string>& names,
                        const std::unordered_set<uint32_t>* alu_imm_sites,
                        const std::unordered_set<uint64_t>* hooked_keys, bool native_regions);

// Whether the code at `address` overwrites LR before reading it on every
// path, so that a call to it never returns and can be lowered as a jump.
// False whenever that cannot be proven within a budget of 256 instructions.
bool link_register_dead_at(const uint8_t* image, uint64_t image_size, uint32_t image_base, uint32_t address,
                           bool thumb);

// Decodes the instruction at guest `address` of the image; false when the
// image does not hold all of its bytes.
bool decode_image_instr(const uint8_t* image, uint64_t image_size, uint32_t image_base, uint32_t address,
                        bool thumb, armv4t::Instr* out);

// printf-style formatting appended to `out`; a formatting error appends
// nothing.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace korvane
