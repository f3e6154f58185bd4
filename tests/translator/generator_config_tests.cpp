// The generator's configuration: what a full file gives, the errors that
// name file, line and key, and how the keys reach the finder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "translator/function_finder.h"
#include "translator/generator_config.h"

namespace korvane {
namespace {

TEST(GeneratorConfig, ReadsEveryKeyAndArrayOfTables) {
  // The text also covers the lexical edge cases: an underscore between digits, a comment after a
  // value and a # inside quotes that must stay in the string. Keys below a [[...]] line belong to
  // that table, so the top-level keys have to come first.
  const char* text = R"(# comment
entry = 0x0800_0000   # trailing comment
entry_mode = "thumb"
resume_every_instruction = false
follow_ldr_pc_literals = false
callback_window_start = 0x08000000
callback_window_end = 0x08400000

[[extra_func]]
addr = 0x08001000
mode = "arm"
name = "first_fn"
note = "a # inside quotes"

[[extra_func]]
addr = 0x08001101
mode = "thumb"

[[code_copy]]
dest = 0x03000000
source = 0x08002000
size = 0x100
note = "iwram"

[[data]]
start = 0x08003000
end = 0x08003010

[[thumb_rel_table]]
table = 0x0800410C
entry_size = 2
count = 4
base = 0x0800410E

[[jump_table]]
addr = 0x08005000
count = 3
format = "abs32"
entries_mode = "thumb"
stride = 4

[[exclude]]
addr = 0x08006000
reason = "not code"
)";
  GeneratorConfig c;
  std::string error;
  // Nothing is read from disk here; g.toml is just the name that error messages would carry.
  ASSERT_TRUE(parse_generator_config(text, "g.toml", &c, &error)) << error;
  EXPECT_EQ(c.entry, 0x08000000u);
  EXPECT_EQ(c.entry_mode, CpuMode::Thumb);
  EXPECT_FALSE(c.resume_every_instruction);
  EXPECT_FALSE(c.follow_ldr_pc_literals);
  EXPECT_EQ(c.callback_window_start, 0x08000000u);
  EXPECT_EQ(c.callback_window_end, 0x08400000u);
  // Each repeated [[extra_func]] header starts a new element, and the elements keep the order of
  // the text.
  ASSERT_EQ(c.extra_funcs.size(), 2u);
  EXPECT_EQ(c.extra_funcs[0].name, "first_fn");
  EXPECT_EQ(c.extra_funcs[0].note, "a # inside quotes");
  // The odd Thumb address is kept as written; the parser does not clear bit 0.
  EXPECT_EQ(c.extra_funcs[1].addr, 0x08001101u);
  EXPECT_EQ(c.extra_funcs[1].mode, CpuMode::Thumb);
  ASSERT_EQ(c.code_copies.size(), 1u);
  EXPECT_EQ(c.code_copies[0].size, 0x100u);
  ASSERT_EQ(c.data.size(), 1u);
  EXPECT_EQ(c.data[0].end, 0x08003010u);
  ASSERT_EQ(c.thumb_rel_tables.size(), 1u);
  EXPECT_EQ(c.thumb_rel_tables[0].entry_size, 2u);
  // The format and stride keys are accepted with the values abs32 and 4 alone, as the error cases
  // below show.
  ASSERT_EQ(c.jump_tables.size(), 1u);
  // An explicit mode applies to the table's entries as a whole, while the automatic mode used in
  // KeysReachTheFinder tells ARM from Thumb by bit 0 of each entry.
  EXPECT_EQ(c.jump_tables[0].entries_mode, GeneratorConfig::EntriesMode::Thumb);
  ASSERT_EQ(c.excludes.size(), 1u);
  EXPECT_EQ(c.excludes[0].reason, "not code");
}

TEST(GeneratorConfig, ErrorsNameFileLineAndKey) {
  // Each text holds one mistake, and the lines around it are valid, so the message can be tied to
  // that mistake.
  struct Case {
    const char* text;
    const char* expected;  // a part of the message
  };
  const Case cases[] = {
      {"entry = 0x08000000\nentry_mod = \"arm\"\n", "g.toml:2: entry_mod: unknown key at the top level"},
      {"entry = 0x08000000\n[[extra_func]]\naddr = 1\nmode = \"arm\"\nsize = 4\n",
       "g.toml:5: size: unknown key in [[extra_func]]"},
      {"entry = 0x1_0000_0000\n", "g.toml:1: entry: expected an unsigned 32-bit integer"},
      {"entry = -4\n", "g.toml:1: entry: expected an unsigned 32-bit integer"},
      {"entry = 0x08000000\nentry_mode = arm\n", "g.toml:2: entry_mode: expected a quoted string"},
      {"entry = 0x08000000\nentry_mode = \"ARM7\"\n", "g.toml:2: entry_mode: expected \"arm\" or \"thumb\""},
      {"entry = 0x08000000\nresume_every_instruction = yes\n",
       "g.toml:2: resume_every_instruction: expected true"},
      {"entry = 0x08000000\nentry = 0x08000004\n", "g.toml:2: entry: repeated key"},
      {"entry_mode = \"arm\"\n", "g.toml:1: entry: missing"},
      {"entry = 0x08000000\n[code_copy]\n", "g.toml:2: [code_copy]: unknown table"},
      {"entry = 0x08000000\n[[callbacks]]\n", "g.toml:2: [[callbacks]]: unknown table"},
      {"entry = 0x08000000\njust words\n", "g.toml:2: just words: not a key = value pair"},
      {"entry = 0x08000000\n\n[[extra_func]]\naddr = 0x08000100\n",
       "g.toml:3: mode: missing in [[extra_func]]"},
      {"entry = 0x08000000\n[[extra_func]]\naddr = 4\nmode = \"arm\"\nname = \"2fast\"\n",
       "g.toml:5: name: expected a C identifier"},
      // Names are written into C++ as they stand: keywords and reserved
      // identifiers would break the build of the generated sources.
      {"entry = 0x08000000\n[[extra_func]]\naddr = 4\nmode = \"arm\"\nname = \"int\"\n",
       "g.toml:5: name: reserved word"},
      {"entry = 0x08000000\n[[extra_func]]\naddr = 4\nmode = \"arm\"\nname = \"__start\"\n",
       "g.toml:5: name: reserved word"},
      {"entry = 0x08000000\n[[extra_func]]\naddr = 4\nmode = \"arm\"\nname = \"_Entry\"\n",
       "g.toml:5: name: reserved word"},
      {"entry = 0x08000000\n[[data]]\nstart = 0x100\nend = 0x100\n", "g.toml:2: end: must lie above start"},
      {"entry = 0x08000000\n[[thumb_rel_table]]\ntable = 1\nentry_size = 4\n",
       "g.toml:4: entry_size: expected 1 or 2"},
      {"entry = 0x08000000\n[[jump_table]]\naddr = 0x08001000\ncount = 4\nformat = \"rel16\"\n",
       "g.toml:5: format: expected \"abs32\""},
      {"entry = 0x08000000\n[[jump_table]]\naddr = 0x08001000\ncount = 4\nstride = 2\n",
       "g.toml:5: stride: expected 4"},
      {"entry = 0x08000000\n[[jump_table]]\naddr = 0x08001000\ncount = 4\nentries_mode = \"both\"\n",
       "g.toml:5: entries_mode: expected \"auto\", \"arm\" or \"thumb\""},
      {"entry = 0x08000000\n[[ram_template]]\nsource = 0x08001000\nsize = 6\nmode = \"arm\"\n",
       "g.toml:2: size: must be a nonzero multiple of the instruction size"},
      {"entry = 0x08000000\n[[exclude]]\naddr = 0x08001000\nreason = \"unterminated\n",
       "g.toml:4: reason: expected a quoted string"},
      {"entry = 0x08000000\n[[code_copy]]\ndest = 0x03000000\nsource = 0x08001000\nsize = 16\n"
       "[[ram_template]]\nsource = 0x08002000\nsize = 8\nmode = \"thumb\"\n",
       "g.toml:2: code_copy: a config cannot have both [[code_copy]] and [[ram_template]]"},
      {"entry = 0x08000000\ncallback_window_start = 0x08000000\n",
       "g.toml:2: callback_window_end: missing (the window needs both ends)"},
      {"entry = 0x08000000\n\ncallback_window_end = 0x08010000\n",
       "g.toml:3: callback_window_start: missing (the window needs both ends)"},
      {"entry = 0x08000000\ncallback_window_start = 0x08010000\ncallback_window_end = 0x08010000\n",
       "g.toml:3: callback_window_end: must lie above callback_window_start"},
  };
  for (const Case& c : cases) {
    GeneratorConfig config;
    config.entry = 0x1234;
    std::string error;
    EXPECT_FALSE(parse_generator_config(c.text, "g.toml", &config, &error)) << c.text;
    // A search, not a comparison, since the expected strings leave out the tail of some messages.
    EXPECT_NE(error.find(c.expected), std::string::npos) << "got: " << error << "\nwant: " << c.expected;
    EXPECT_EQ(config.entry, 0x1234u) << "a failed parse leaves the config alone";
  }
}

TEST(GeneratorConfig, MissingFileIsAnErrorNamingIt) {
  GeneratorConfig config;
  std::string error;
  EXPECT_FALSE(load_generator_config("/nonexistent/gen.toml", &config, &error));
  // Just the path is checked here, not the wording of the reason.
  EXPECT_NE(error.find("/nonexistent/gen.toml"), std::string::npos) << error;
}

TEST(GeneratorConfig, FifoOrFolderIsRefusedWithoutBlockingAndLongValuesAreQuotedShort) {
  // The process id keeps test runs that share a temporary folder out of each other's way.
  const std::string dir = testing::TempDir() + "korvane_gen_config_" + std::to_string(getpid());
  // Leftovers of an aborted run with the same id would make mkfifo fail, because it refuses an
  // existing path.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/folder");
  // Opening a FIFO for reading normally waits until a writer appears. None ever does here, so a
  // loader that simply opened the path would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  for (const std::string name : {"fifo", "folder"}) {
    GeneratorConfig config;
    std::string error;
    EXPECT_FALSE(load_generator_config(dir + "/" + name, &config, &error));
    // The whole message is compared. It has no line number, because the file is refused before any
    // text is parsed.
    EXPECT_EQ(error, dir + "/" + name + ": not a regular file");
  }
  std::filesystem::remove_all(dir);

  GeneratorConfig config;
  std::string error;
  // A number of 100,000 digits is far beyond 32 bits. If the message repeated it in full it would
  // run to 100,000 characters, so the limit of 300 proves that the quoted value is cut.
  const std::string text = "entry = " + std::string(100000, '9') + "\n";
  EXPECT_FALSE(parse_generator_config(text, "g.toml", &config, &error));
  EXPECT_LT(error.size(), 300u);
}

TEST(GeneratorConfig, KeysReachTheFinder) {
  // A word table at 0x08000100: an ARM entry, a Thumb entry (bit 0), a hole.
  std::vector<uint8_t> image(0x200, 0);
  // Writes a word with its low byte first, as the ARM core reads it: 0x08000081 becomes 81 00 00
  // 08.
  auto put = [&](uint32_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0x100, 0x08000040);
  put(0x104, 0x08000081);
  put(0x108, 0);

  GeneratorConfig c;
  c.entry = 0x08000000;
  c.resume_every_instruction = false;
  c.follow_ldr_pc_literals = false;
  c.extra_funcs.push_back({0x08000020, CpuMode::Thumb, "named", ""});
  c.code_copies.push_back({0x03000000, 0x08000180, 0x20, "copy"});
  c.data.push_back({0x08000190, 0x080001A0, "table"});
  c.jump_tables.push_back({0x08000100, 3, GeneratorConfig::EntriesMode::Auto});
  c.excludes.push_back({0x08000060, "no"});
  c.callback_window_start = 0x08000000;
  c.callback_window_end = 0x08000200;

  FunctionFinder finder(image.data(), image.size(), 0x08000000);
  // This hands over settings, ranges and seeds without tracing anything; the finder is not run in
  // this test, so the lists below hold exactly what the configuration put there.
  apply_generator_config(c, &finder);
  EXPECT_FALSE(finder.resume_every_instruction);
  EXPECT_FALSE(finder.follow_ldr_pc_literals);
  EXPECT_EQ(finder.callback_window_start, 0x08000000u);
  EXPECT_EQ(finder.callback_window_end, 0x08000200u);
  ASSERT_EQ(finder.code_copies().size(), 1u);
  EXPECT_EQ(finder.code_copies()[0].dest, 0x03000000u);
  // The second range comes from the jump table, not from [[data]]. Its 3 entries of 4 bytes cover
  // 0x08000100 up to 0x0800010C, the hole included, so that the table's own words are not taken
  // for code.
  ASSERT_EQ(finder.data_ranges().size(), 2u);
  EXPECT_EQ(finder.data_ranges()[1].start, 0x08000100u);
  EXPECT_EQ(finder.data_ranges()[1].end, 0x0800010Cu);
  EXPECT_EQ(finder.exclusions().count(0x08000060), 1u);

  const std::vector<FunctionSeed>& seeds = finder.seeds();
  // Seeds arrive as the entry, then the extra functions, then the table entries in table order.
  // The zero word gives no seed, and neither does the code copy.
  ASSERT_EQ(seeds.size(), 4u) << "entry, extra function and the two nonzero table entries";
  EXPECT_EQ(seeds[0].address, 0x08000000u);
  EXPECT_EQ(seeds[0].mode, CpuMode::Arm);
  EXPECT_EQ(seeds[1].name, "named");
  EXPECT_EQ(seeds[1].mode, CpuMode::Thumb);
  EXPECT_EQ(seeds[2].address, 0x08000040u);
  EXPECT_EQ(seeds[2].mode, CpuMode::Arm);
  // The table word was 0x08000081: bit 0 selects Thumb and is removed from the address.
  EXPECT_EQ(seeds[3].address, 0x08000080u);
  EXPECT_EQ(seeds[3].mode, CpuMode::Thumb);
}

}  // namespace
}  // namespace korvane
