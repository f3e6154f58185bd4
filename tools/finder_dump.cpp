// finder_dump: runs function discovery over a raw code image and prints what
// it found, one line per function, then the data-range collisions and the
// counters. Switch-table reports ("[jt] ...") go to standard error when
// KORVANE_JT_REPORT is set.
//
//   finder_dump --image F --base A --seed A:arm|thumb ... [--data S:E]
//               [--copy D:S:N] [--exclude A] [--thumb-table T:SIZE:COUNT:BASE]
//               [--budget N] [--window S:E]
//
// --window sets the callback window [S, E): callback discovery then looks
// for functions reached only through pointers inside it (S below E).
//
// Numbers are decimal or 0x-prefixed hexadecimal. A malformed argument
// prints what was wrong and which argument, and exits with status 2; an
// image that cannot be read exits with status 1.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "translator/function_finder.h"
#include "whole_file.h"

namespace {

// Turns the command line into a checked Options value, feeds it to a FunctionFinder over the
// loaded image, and prints what the finder holds afterwards. The parsing helpers build on each
// other and report a bad argument by throwing UsageError, which only main catches, so nothing is
// read from disk until the whole command line has passed. main must register seeds, ranges,
// copies, excludes, tables and the window before run, and reads functions, collisions and counters
// only after it.
constexpr const char* kUsage =
    "usage: finder_dump --image F --base A --seed A:arm|thumb ... [--data S:E] [--copy D:S:N]\n"
    "                   [--exclude A] [--thumb-table T:SIZE:COUNT:BASE] [--budget N] [--window S:E]\n";

// Carries the complaint without program name or usage text; main adds both when it prints the
// message.
struct UsageError {
  std::string message;
};

// Strict: the whole text must be one number, decimal or 0x hexadecimal.
std::optional<uint64_t> parse_number(const std::string& text, uint64_t max) {
  // strtoull would take a sign and turn "-1" into the largest 64-bit value, so the first character
  // is checked before it sees the text.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  // The base is chosen here and not left to strtoull, so "010" is ten and not octal eight. A bare
  // "0x" is too short to count as hexadecimal; read as decimal it stops at the x and is refused
  // below.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // On overflow strtoull returns the largest value, which would pass when max is UINT64_MAX, so
  // only errno tells the two apart. It has to be cleared before the call because a successful call
  // leaves it alone.
  if (errno == ERANGE || end == text.c_str() || *end != '\0' || v > max) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// Empty pieces are kept: "1::2" gives "1", "" and "2", and an empty text gives one empty piece.
// That keeps the count in fields exact and leaves parse_number to refuse the empty piece.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The limit passed to parse_number makes the cast to 32 bits lossless. `what` names the field and
// `arg` is the option with its value, both used only for the message.
uint32_t address_field(const std::string& text, const std::string& what, const std::string& arg) {
  auto v = parse_number(text, 0xFFFFFFFFull);
  if (!v) throw UsageError{"bad " + what + " '" + text + "' in argument '" + arg + "'"};
  return static_cast<uint32_t>(*v);
}

// The names give both the number of parts required and the wording of the errors: "--data 0x100"
// fails with "expected start:end in argument '--data 0x100'". Values come back in the order of the
// names, so callers can index them by position.
std::vector<uint32_t> fields(const std::string& option, const std::string& value,
                             const std::vector<std::string>& names) {
  const std::string arg = option + " " + value;
  const std::vector<std::string> parts = split(value, ':');
  if (parts.size() != names.size()) {
    std::string shape;
    for (size_t i = 0; i < names.size(); ++i) shape += (i ? ":" : "") + names[i];
    throw UsageError{"expected " + shape + " in argument '" + arg + "'"};
  }
  std::vector<uint32_t> out;
  for (size_t i = 0; i < parts.size(); ++i) out.push_back(address_field(parts[i], names[i], arg));
  return out;
}

struct Options {
  std::string image;
  std::optional<uint32_t> base;
  std::vector<korvane::FunctionSeed> seeds;
  // Each inner vector comes from fields and so has a fixed length: 2 for data, 3 for copies, 4 for
  // thumb_tables. main indexes them without checking again.
  std::vector<std::vector<uint32_t>> data, copies, thumb_tables;
  std::vector<uint32_t> excludes;
  uint64_t budget = UINT64_MAX;
  // The equal pair stands for no window; --window cannot produce it, since it refuses a start that
  // is not below the end.
  std::pair<uint32_t, uint32_t> window{0, 0};
};

// Apart from help, each option takes exactly one value. Repeating --image, --base, --budget or
// --window keeps the last value, while the other options add up. Required options are checked
// after the loop, so their order does not matter.
Options parse(int argc, char** argv) {
  Options o;
  bool have_image = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    static const char* const kKnown[] = {"--image",   "--base",        "--seed",   "--data",  "--copy",
                                         "--exclude", "--thumb-table", "--budget", "--window"};
    // Checked before the value is fetched, so a mistyped last word is reported as unknown and not
    // as lacking a value. A new option needs both an entry in kKnown and a branch below; with the
    // entry alone, it and its value would be skipped silently.
    bool known = false;
    for (const char* k : kKnown) known = known || option == k;
    if (!known) throw UsageError{"unknown argument '" + option + "'"};
    if (i + 1 >= argc) throw UsageError{"missing value after '" + option + "'"};
    const std::string value = argv[++i];
    const std::string arg = option + " " + value;

    if (option == "--image") {
      if (value.empty()) throw UsageError{"empty file name in argument '" + arg + "'"};
      o.image = value;
      have_image = true;
    } else if (option == "--base") {
      o.base = address_field(value, "address", arg);
    } else if (option == "--seed") {
      // Splitting at the last colon leaves any earlier one in the address text, so "1:2:arm" fails
      // as the bad address "1:2".
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) throw UsageError{"expected A:arm or A:thumb in argument '" + arg + "'"};
      const std::string mode = value.substr(colon + 1);
      korvane::FunctionSeed seed;
      seed.address = address_field(value.substr(0, colon), "address", arg);
      if (mode == "arm") {
        seed.mode = korvane::CpuMode::Arm;
      } else if (mode == "thumb") {
        seed.mode = korvane::CpuMode::Thumb;
      } else {
        throw UsageError{"mode must be arm or thumb, not '" + mode + "', in argument '" + arg + "'"};
      }
      o.seeds.push_back(seed);
    } else if (option == "--data") {
      o.data.push_back(fields(option, value, {"start", "end"}));
    } else if (option == "--copy") {
      o.copies.push_back(fields(option, value, {"dest", "source", "size"}));
    } else if (option == "--exclude") {
      o.excludes.push_back(address_field(value, "address", arg));
    } else if (option == "--thumb-table") {
      std::vector<uint32_t> t = fields(option, value, {"table", "size", "count", "base"});
      // t[1] is the size field, following the order of the names just above.
      if (t[1] != 1 && t[1] != 2) throw UsageError{"entry size must be 1 or 2 in argument '" + arg + "'"};
      o.thumb_tables.push_back(t);
    } else if (option == "--budget") {
      auto v = parse_number(value, UINT64_MAX);
      if (!v) throw UsageError{"bad number '" + value + "' in argument '" + arg + "'"};
      o.budget = *v;
    } else if (option == "--window") {
      const std::vector<uint32_t> w = fields(option, value, {"start", "end"});
      if (w[0] >= w[1])
        throw UsageError{"the window's start must lie below its end in argument '" + arg + "'"};
      o.window = {w[0], w[1]};
    }
  }
  if (!have_image) throw UsageError{"--image is required"};
  if (!o.base) throw UsageError{"--base is required"};
  if (o.seeds.empty()) throw UsageError{"at least one --seed is required"};
  return o;
}

void print_counters(const korvane::FunctionFinder::Counters& c) {
  const std::pair<const char*, uint64_t> rows[] = {
      {"functions", c.functions},
      {"arm_functions", c.arm_functions},
      {"thumb_functions", c.thumb_functions},
      {"indirect_transfers", c.indirect_transfers},
      {"targets_noted", c.targets_noted},
      {"undefined_stops", c.undefined_stops},
      {"jump_tables", c.jump_tables},
      {"table_targets", c.table_targets},
      {"relative_tables_detected", c.relative_tables_detected},
      {"unbounded_tables_rejected", c.unbounded_tables_rejected},
      {"bounded_tables_rejected", c.bounded_tables_rejected},
      {"overlapping_tables_rejected", c.overlapping_tables_rejected},
      {"initial_seeds", c.initial_seeds},
      {"discovered_only", c.discovered_only},
      {"seeded_and_discovered", c.seeded_and_discovered},
      {"seeded_only", c.seeded_only},
      {"excluded", c.excluded},
      {"ldr_pc_literals", c.ldr_pc_literals},
      {"ldr_pc_seeds", c.ldr_pc_seeds},
      {"tables_harvested", c.tables_harvested},
      {"table_seeds_with_prologue", c.table_seeds_with_prologue},
      {"table_seeds_without_prologue", c.table_seeds_without_prologue},
      {"code_copy_seeds", c.code_copy_seeds},
      {"callback_tables", c.callback_tables},
      {"callback_seeds", c.callback_seeds},
      {"resume_points", c.resume_points},
      {"functions_with_resume_points", c.functions_with_resume_points},
  };
  for (const auto& [name, value] : rows) std::printf("counter %s %" PRIu64 "\n", name, value);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "finder_dump: %s\n%s", e.message.c_str(), kUsage);
    return 2;
  }

  std::vector<uint8_t> image;
  std::string error;
  if (!korvane::tools::read_whole_file(o.image, image, error)) {
    std::fprintf(stderr, "finder_dump: %s\n", error.c_str());
    return 1;
  }

  // The finder gets a bare pointer and size, so image is declared before it and left unchanged
  // until main ends. The base has a value here because parse throws without one.
  korvane::FunctionFinder finder(image.data(), image.size(), *o.base);
  for (const korvane::FunctionSeed& s : o.seeds) finder.add_seed(s);
  for (const auto& d : o.data) finder.add_data_range(d[0], d[1], "command line");
  for (const auto& c : o.copies) finder.add_code_copy(c[0], c[1], c[2], "command line");
  for (uint32_t a : o.excludes) finder.add_exclude(a, "command line");
  for (const auto& t : o.thumb_tables) finder.add_thumb_relative_table(t[0], t[1], t[2], t[3]);
  finder.callback_window_start = o.window.first;
  finder.callback_window_end = o.window.second;
  finder.run(o.budget);

  for (const korvane::Function& f : finder.functions()) {
    std::printf("0x%08X %-5s end=0x%08X %s callees=%zu resume_points=%zu blocks=%zu", f.entry,
                f.mode == korvane::CpuMode::Thumb ? "thumb" : "arm", f.end, f.name.c_str(), f.callees.size(),
                f.resume_points.size(), f.blocks.size());
    // The addresses follow on the same line, after the three counts; resume_points= tells a reader
    // how many to expect.
    for (uint32_t r : f.resume_points) std::printf(" 0x%08X", r);
    std::printf("\n");
  }
  for (const korvane::DataRangeCollision& c : finder.collisions()) {
    std::printf("collision 0x%08X kind=%s from=0x%08X name=%s range=0x%08X-0x%08X note=%s\n", c.address,
                c.kind.c_str(), c.from, c.name.c_str(), c.range_start, c.range_end, c.range_note.c_str());
  }
  print_counters(finder.counters());
  return 0;
}
