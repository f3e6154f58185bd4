// The offline generator behind korvane_gen: one program image (a cartridge
// or the stand-in BIOS) and its configuration in, the generated sources of
// the program out.
//
// The finder runs over the image with the configuration's seeds and tables
// (no budget limit); every function it finds is emitted at its address with
// the whole name map, so direct calls and tail branches call by name; the
// configuration's [[entry_hook]] functions offer their fresh entries to the
// function-entry plugins; no ALU-immediate sites, native regions off. Each RAM-code
// template becomes one RAM-native function over its bytes, emitted at the
// nominal base 0x03000000.
//
// The output is a fixed set of files, so a build can name them before they
// exist:
//   translated.h             declarations of everything below
//   translated_00.cpp .. translated_NN.cpp   the function bodies, in
//                            kGeneratedShards shards (some may be empty)
//   dispatch_table.cpp       the static table: one entry row per function,
//                            one interior row per resume point, sorted by
//                            (pc, thumb); for a BIOS the table is the
//                            global kBiosDispatchTable
//   ram_templates.cpp        template bytes, masks, the templates and their
//                            index, and the program record (kNativeProgram)
//   symbol_map.cpp           {address, name} per function, by address
// Everything but the BIOS table lives in the program's namespace.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/memory_map.h"
#include "translator/generator_config.h"

namespace korvane {

inline constexpr int kGeneratedShards = 8;
// RAM-code templates are emitted as if they ran here; dispatch passes the
// live base.
inline constexpr uint32_t kTemplateNominalBase = korvane::base::kIwram.begin;

struct GeneratorOptions {
  bool bios = false;       // the image is the BIOS at address 0
  std::string name_space;  // C++ namespace of the generated names
};

struct GeneratedRow {
  uint32_t pc = 0;
  bool thumb = false;
  bool interior = false;
  std::string function;
};

struct GeneratedTemplate {
  std::string function;
  bool thumb = false;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> masks;  // empty when every byte is compared
};

struct GeneratedIndexRow {
  uint64_t key = 0;
  uint32_t template_index = 0;
  uint32_t offset = 0;
};

struct GeneratedSymbol {
  uint32_t address = 0;
  std::string name;
};

struct GeneratedProgram {
  size_t functions = 0;
  size_t collisions = 0;  // seeds and branch targets the finder met in data ranges
  std::vector<GeneratedRow> rows;
  std::vector<GeneratedTemplate> templates;
  std::vector<GeneratedIndexRow> index;
  std::vector<GeneratedSymbol> symbols;
  std::map<std::string, std::string> files;  // file name -> contents

  // "functions=%zu rows=%zu templates=%zu symbols=%zu collisions=%zu"
  std::string summary() const;
};

// The ARM instructions whose 12-bit immediate a RAM-native function reads
// live from the copy (so a template masks those bits): defined, condition
// AL, immediate operand 2, and CMP with operand 1 at most R14, or without
// the S flag a destination at most R14 and MOV, or AND or ADD with operand 1
// at most R14.
bool arm_takes_live_immediate(uint32_t word);

// Whether a cartridge image is one at all, before anything is generated
// from it: its header must hold the entry branch, the fixed byte 0x96 and a
// zero unit code, as start-up demands of any cartridge it runs. False with
// the reason in *error otherwise.
bool check_cartridge_image(const uint8_t* image, uint64_t size, std::string* error);

// Generates the program. The image holds `size` bytes at guest `base`.
// Fails with a message for a configuration the image cannot satisfy
// (a copy or template outside the image, two functions of one name) or an
// instruction shape the lowering refuses.
bool generate_program(const uint8_t* image, uint64_t size, uint32_t base, const GeneratorConfig& config,
                      const GeneratorOptions& options, GeneratedProgram* out, std::string* error);

// Writes the files into `dir` (created when missing). A file whose contents
// are unchanged is left alone, so a rebuild compiles only what changed.
bool write_generated_program(const GeneratedProgram& program, const std::string& dir, std::string* error);

}  // namespace korvane
