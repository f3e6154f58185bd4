// The offline generator's configuration: a TOML file per program (cartridge
// or BIOS) that names the entry, the functions and tables the finder cannot
// see for itself, the code the program copies into RAM and the data it
// must not trace.
//
// It shares the line tokeniser of the run configuration, but its own layer
// is strict: it knows arrays of tables ("[[extra_func]]" ...), and a
// malformed value, an unknown or repeated key, a missing key or an unknown
// table is an error that names the file, the line and the key. Nothing is
// kept from a file that fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translator/function_finder.h"

namespace korvane {

struct GeneratorConfig {
  struct ExtraFunc {
    uint32_t addr = 0;
    CpuMode mode = CpuMode::Arm;
    std::string name;  // empty: the finder's default name
    std::string note;
  };
  // Code copies, data ranges and Thumb relative tables are the finder's own
  // inputs, handed over as they are read.
  using CodeCopy = FunctionFinder::CodeCopy;
  // Code the program copies into RAM at bases only known at run time,
  // recognised by its bytes.
  struct RamTemplate {
    uint32_t source = 0;
    uint32_t size = 0;
    CpuMode mode = CpuMode::Arm;
  };
  using DataRange = FunctionFinder::DataRange;
  using ThumbRelTable = FunctionFinder::ThumbRelativeTable;
  // A table of `count` absolute 32-bit code addresses ("abs32", stride 4).
  // entries_mode "auto" takes the mode from bit 0 of each entry; "arm" and
  // "thumb" force it.
  enum class EntriesMode : uint8_t { Auto, Arm, Thumb };
  struct JumpTable {
    uint32_t addr = 0;
    uint32_t count = 0;
    EntriesMode entries_mode = EntriesMode::Auto;
  };
  struct Exclude {
    uint32_t addr = 0;
    std::string reason;
  };
  // A function that a native replacement may take over: its translation
  // offers every fresh entry to the function-entry plugins first.
  struct EntryHook {
    uint32_t addr = 0;
    CpuMode mode = CpuMode::Arm;
    std::string note;
  };

  uint32_t entry = 0;
  CpuMode entry_mode = CpuMode::Arm;
  bool resume_every_instruction = true;
  bool follow_ldr_pc_literals = true;
  // Callback discovery looks for functions reached only through pointers
  // in [start, end); both or neither are given, start below end.
  uint32_t callback_window_start = 0;
  uint32_t callback_window_end = 0;
  std::vector<ExtraFunc> extra_funcs;
  std::vector<CodeCopy> code_copies;
  std::vector<RamTemplate> ram_templates;
  std::vector<DataRange> data;
  std::vector<ThumbRelTable> thumb_rel_tables;
  std::vector<JumpTable> jump_tables;
  std::vector<Exclude> excludes;
  std::vector<EntryHook> entry_hooks;
};

// Parses configuration text; `file_name` only names the source in errors
// ("<file>:<line>: <key>: <what>"). On failure *out is left unchanged.
bool parse_generator_config(std::string_view text, const std::string& file_name, GeneratorConfig* out,
                            std::string* error);
// Whether `name` may not name a generated function or namespace: a C or
// C++ keyword, or an identifier the language reserves (one with a double
// underscore, or an underscore followed by a capital letter at the start).
bool reserved_identifier(const std::string& name);

bool load_generator_config(const std::string& path, GeneratorConfig* out, std::string* error);

// Hands the configuration to a finder over the program's image: options,
// the entry and extra seeds, code copies, data ranges, relative tables,
// exclusions, and for each jump table a data range over the table and one
// seed per readable, nonzero entry. RAM templates are not finder inputs.
void apply_generator_config(const GeneratorConfig& config, FunctionFinder* finder);

}  // namespace korvane
