// The offline generator: the tables it writes for the translator fixtures
// (the invariants dispatch relies on), and the RAM-code templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "translator/function_finder.h"
#include "translator/generator.h"
#include "translator/generator_config.h"

namespace korvane {
namespace {

// A missing file fails an EXPECT and gives back an empty vector. ASSERT cannot be used here, since
// it returns without a value. The extra parentheses around the first iterator keep the line from
// being parsed as a function declaration.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << path << " is missing or empty";
  return bytes;
}

// What one run of the generator took in and gave out, kept together so that the checks can compare
// the tables with the functions behind them.
struct Generated {
  std::vector<uint8_t> image;
  GeneratorConfig config;
  GeneratedProgram program;
  std::vector<Function> functions;  // what the finder found, for comparison
};

// Runs the generator over a fixture, then traces the same image again with a finder of its own. A
// BIOS is based at address 0 and a cartridge at 0x08000000.
Generated generate(const std::string& image_file, const std::string& config_file, bool bios = false) {
  Generated g;
  g.image = read_bytes(std::string(KORVANE_FIXTURES_DIR) + "/" + image_file);
  std::string error;
  EXPECT_TRUE(load_generator_config(std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/" + config_file,
                                    &g.config, &error))
      << error;
  GeneratorOptions options;
  options.bios = bios;
  options.name_space = bios ? "bios" : "xlate";
  const uint32_t base = bios ? 0 : 0x08000000;
  EXPECT_TRUE(generate_program(g.image.data(), g.image.size(), base, g.config, options, &g.program, &error))
      << error;
  // This finder needs the same image, base and configuration as the generator, or the functions
  // and resume points counted from it would not match the rows.
  FunctionFinder finder(g.image.data(), g.image.size(), base);
  apply_generator_config(g.config, &finder);
  finder.run(UINT64_MAX);
  g.functions = finder.functions();
  return g;
}

// The invariants of every generated table.
void expect_table_invariants(const Generated& g) {
  const GeneratedProgram& p = g.program;
  // A failed ASSERT leaves this helper but not the test that called it, which goes on with its own
  // checks.
  ASSERT_EQ(p.functions, g.functions.size());
  for (size_t i = 1; i < p.rows.size(); ++i) {
    const GeneratedRow& a = p.rows[i - 1];
    const GeneratedRow& b = p.rows[i];
    // Sorted by address, and at one address ARM before Thumb, since the same pc may have a row for
    // each mode.
    EXPECT_TRUE(a.pc < b.pc || (a.pc == b.pc && a.thumb <= b.thumb)) << "rows out of order at " << i;
  }
  std::set<std::string> names;
  for (const Function& f : g.functions) names.insert(f.name);
  std::map<std::string, size_t> entry_rows, interior_rows;
  for (const GeneratedRow& r : p.rows) {
    // The mode is held in the row's thumb flag, so bit 0 of the address has to be clear even for
    // Thumb code.
    EXPECT_EQ(r.pc & 1u, 0u);
    EXPECT_TRUE(names.count(r.function)) << "row at " << std::hex << r.pc << " names no function";
    // The conditional picks one of the two maps, and indexing it creates a zero count the first
    // time a name is seen.
    ++(r.interior ? interior_rows : entry_rows)[r.function];
  }
  for (const Function& f : g.functions) {
    // A function without rows is inserted here with a count of 0 and fails against 1. Counting by
    // name works because names are unique: two functions sharing a name would add up to 2.
    EXPECT_EQ(entry_rows[f.name], 1u) << f.name;
    EXPECT_EQ(interior_rows[f.name], f.resume_points.size()) << f.name;
    const bool thumb = f.mode == CpuMode::Thumb;
    // The counts above tie rows to names alone. This ties the entry row to the function's address
    // and mode as well.
    EXPECT_TRUE(std::any_of(p.rows.begin(), p.rows.end(), [&](const GeneratedRow& r) {
      return r.pc == f.entry && r.thumb == thumb && !r.interior && r.function == f.name;
    })) << f.name;
  }
  ASSERT_EQ(p.symbols.size(), g.functions.size());
  // Neighbours may share an address, so the order is not strict.
  for (size_t i = 1; i < p.symbols.size(); ++i) EXPECT_LE(p.symbols[i - 1].address, p.symbols[i].address);

  // A fixed set of files, whatever the program.
  std::set<std::string> files;
  for (const auto& [name, text] : p.files) files.insert(name);
  std::set<std::string> expected = {"translated.h", "dispatch_table.cpp", "ram_templates.cpp",
                                    "symbol_map.cpp"};
  for (int s = 0; s < kGeneratedShards; ++s) {
    char n[32];
    // Two digits with a leading zero, so shard 3 is translated_03.cpp.
    std::snprintf(n, sizeof n, "translated_%02d.cpp", s);
    expected.insert(n);
  }
  EXPECT_EQ(files, expected);
  for (const auto& [name, text] : p.files) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".cpp") {
      // Both searches give the first match, so they agree when the runtime header is the very
      // first include. The header translated.h is passed over by the suffix test.
      EXPECT_EQ(text.find("#include \"runtime/translated_runtime_arm.h\""), text.find("#include"))
          << name << " must include the translated-code header first";
    }
  }
}

TEST(GeneratedTables, XlateRowsAreSortedCompleteAndNeverNull) {
  const Generated g = generate("xlate.gba", "xlate/xlate.toml");
  expect_table_invariants(g);
  // With a resume point at every instruction, rows outnumber functions.
  EXPECT_GT(g.program.rows.size(), 2 * g.program.functions);
  // The summary is compared as a whole. Besides the counts it states that this configuration has
  // no RAM templates and that no trace ran into a data range.
  EXPECT_EQ(g.program.summary(), "functions=" + std::to_string(g.program.functions) +
                                     " rows=" + std::to_string(g.program.rows.size()) +
                                     " templates=0 symbols=" + std::to_string(g.program.symbols.size()) +
                                     " collisions=0");
}

TEST(GeneratedTables, XlateWithoutResumePointsKeepsOneEntryRowPerFunction) {
  const Generated g = generate("xlate.gba", "xlate/xlate_noresume.toml");
  expect_table_invariants(g);
  size_t resume = 0;
  for (const Function& f : g.functions) resume += f.resume_points.size();
  // Every function has one entry row and every resume point one interior row, so the sum has to
  // come out exactly.
  EXPECT_EQ(g.program.rows.size(), g.program.functions + resume);
  // A switch through a relative table lands in the middle of its function, so those targets need
  // rows even with the setting off.
  EXPECT_LT(resume, g.program.functions) << "only relative-table targets stay resume points";
}

TEST(GeneratedTables, CodeCopiesAndConfiguredFunctionsGetRowsAtTheirRunAddresses) {
  const Generated g = generate("xlate.gba", "xlate/xlate.toml");
  // An empty name accepts a row of any function, for entries whose generated name does not matter
  // here. Interior rows do not count.
  auto has_entry = [&](uint32_t pc, bool thumb, const std::string& name) {
    return std::any_of(g.program.rows.begin(), g.program.rows.end(), [&](const GeneratedRow& r) {
      return r.pc == pc && r.thumb == thumb && !r.interior && (name.empty() || r.function == name);
    });
  };
  // The row carries the address where the copied code runs, not the place in the cartridge where
  // its bytes are stored.
  EXPECT_TRUE(has_entry(0x03000400, false, "")) << "the IWRAM copy runs at its destination";
  EXPECT_TRUE(has_entry(0x08004200, false, "ldr_pc_target"));
  EXPECT_TRUE(has_entry(0x08004300, false, "arm_shapes_after_ldm"));
  EXPECT_TRUE(has_entry(0x08004100, true, "")) << "the Thumb switch";
  EXPECT_TRUE(has_entry(0x08004400, false, "")) << "wait_fn";
  // A loop head is noted as a branch target like any other. The exclusion keeps this one, 0x14
  // bytes into wait_fn, from getting an entry row.
  EXPECT_FALSE(has_entry(0x08004414, false, "")) << "the excluded loop head is no function";
  // The relative table's cases are interior rows of the switch.
  for (uint32_t pc : {0x08004110u, 0x08004114u, 0x08004118u, 0x0800411Cu}) {
    EXPECT_TRUE(std::any_of(g.program.rows.begin(), g.program.rows.end(),
                            [&](const GeneratedRow& r) { return r.pc == pc && r.thumb && r.interior; }))
        << std::hex << pc;
  }
}

TEST(GeneratedTables, BiosTableIsTheGlobalBiosTableBelow0x4000) {
  const Generated g = generate("bios.bin", "bios/bios.toml", true);
  expect_table_invariants(g);
  // The BIOS takes up the first 16 KiB of the address space, so a row at 0x4000 or above would
  // claim code outside it.
  for (const GeneratedRow& r : g.program.rows) EXPECT_LT(r.pc, 0x4000u);
  // These are the ARM exception vectors for reset, software interrupt and IRQ. The processor
  // enters them in ARM state, hence the demand for ARM entry rows.
  for (uint32_t vector : {0x00u, 0x08u, 0x18u}) {
    EXPECT_TRUE(std::any_of(g.program.rows.begin(), g.program.rows.end(),
                            [&](const GeneratedRow& r) { return r.pc == vector && !r.thumb && !r.interior; }))
        << "vector " << vector;
  }
  const std::string& table = g.program.files.at("dispatch_table.cpp");
  EXPECT_NE(table.find("const DispatchEntry kBiosDispatchTable["), std::string::npos);
  EXPECT_NE(
      table.find("const uint32_t kBiosDispatchTableLen = " + std::to_string(g.program.rows.size()) + "u;"),
      std::string::npos);
  // The search cannot hit kBiosDispatchTable[ by accident, because there the k is followed by
  // Bios. It proves that the cartridge table's name is not defined as well, so the two tables can
  // live in one program.
  EXPECT_EQ(table.find("kDispatchTable["), std::string::npos);
}

TEST(GeneratedTables, RamTemplatesMaskExactlyTheLiveImmediateWords) {
  const Generated g = generate("xlate_ram.gba", "xlate_ram/xlate_ram.toml");
  expect_table_invariants(g);
  const GeneratedProgram& p = g.program;
  ASSERT_EQ(p.templates.size(), 2u);
  const GeneratedTemplate& thumb = p.templates[0];
  const GeneratedTemplate& arm = p.templates[1];
  EXPECT_TRUE(thumb.thumb);
  EXPECT_EQ(thumb.bytes.size(), 12u);
  // No masks at all means that each byte of the template has to match.
  EXPECT_TRUE(thumb.masks.empty());
  EXPECT_FALSE(arm.thumb);
  ASSERT_EQ(arm.bytes.size(), 16u);
  // mov r2, #5 takes the live immediate; the two register adds and bx do not.
  const std::vector<uint8_t> expected_masks = {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Read as a little-endian word, the first four mask bytes are 0xFFFFF000: the low 12 bits, ARM's
  // rotation and immediate, may differ in RAM, and the rest must match. So mov r2, #5 (0xE3A02005)
  // is compared as 0xE3A02000.
  EXPECT_EQ(arm.masks, expected_masks);

  // One index row per instruction, sorted by key, keyed as dispatch looks.
  ASSERT_EQ(p.index.size(), 12u / 2 + 16u / 4);
  // Equal keys are allowed, since the same instruction can occur at more than one place.
  for (size_t i = 1; i < p.index.size(); ++i) EXPECT_LE(p.index[i - 1].key, p.index[i].key);
  for (const GeneratedIndexRow& r : p.index) {
    const GeneratedTemplate& t = p.templates.at(r.template_index);
    const uint32_t size = t.thumb ? 2 : 4;
    uint32_t word = 0;
    // Puts the instruction together from its bytes, low byte first.
    for (uint32_t b = 0; b < size; ++b) word |= static_cast<uint32_t>(t.bytes.at(r.offset + b)) << (8 * b);
    // A zero in the first mask byte marks a word with a live immediate; an ordinary word has 0xFF
    // there.
    const bool masked = !t.masks.empty() && t.masks[r.offset] == 0x00;
    // The key is the word shifted left by one, with the Thumb flag in bit 0. A live immediate is
    // cleared first, so 0xE3A02005 gives 0xE3A02000 << 1 = 0x1C7404000 whatever number is patched
    // in. The cast to 64 bits has to come before the shift, or the top bit would be lost.
    const uint64_t key = masked ? static_cast<uint64_t>(word & 0xFFFFF000u) << 1
                                : (static_cast<uint64_t>(word) << 1) | (t.thumb ? 1u : 0u);
    EXPECT_EQ(r.key, key) << "template " << r.template_index << " offset " << r.offset;
  }
  const std::string& text = p.files.at("ram_templates.cpp");
  // The record hands over the dispatch table, the templates and their index, each pointer followed
  // by its length.
  EXPECT_NE(text.find("const RuntimeNativeProgram kNativeProgram = {kDispatchTable, kDispatchTableLen, "
                      "ram_templates, ram_templates_len, ram_entries, ram_entries_len};"),
            std::string::npos);
}

TEST(GeneratedTables, LiveImmediateWordsFollowTheEmittersRule) {
  struct Case {
    uint32_t word;
    bool live;
    const char* what;
  };
  // A live word is unconditional, has the immediate form and is one of mov, cmp, add and and. The
  // near misses differ in one respect: 0xE3B02005 is the first word with bit 20, the S flag, set,
  // and 0x03A02005 is the same word under condition eq. For cmp the S flag is part of the
  // instruction and does not rule it out.
  const Case cases[] = {
      {0xE3A02005, true, "mov r2, #5"},
      {0xE3B02005, false, "movs r2, #5 (S flag)"},
      {0xE3A0F005, false, "mov pc, #5"},
      {0xE3500007, true, "cmp r0, #7"},
      {0xE2800001, true, "add r0, r0, #1"},
      {0xE2000001, true, "and r0, r0, #1"},
      {0xE2400001, false, "sub r0, r0, #1"},
      {0xE0800001, false, "add r0, r0, r1 (register)"},
      {0x03A02005, false, "moveq r2, #5 (condition)"},
      {0xE3800001, false, "orr r0, r0, #1"},
  };
  for (const Case& c : cases) EXPECT_EQ(arm_takes_live_immediate(c.word), c.live) << c.what;
}

TEST(GeneratedTables, ConfigurationsTheImageCannotSatisfyAreRefused) {
  const std::vector<uint8_t> image = read_bytes(std::string(KORVANE_FIXTURES_DIR) + "/xlate.gba");
  GeneratorOptions options;
  options.name_space = "xlate";
  GeneratedProgram program;
  std::string error;

  GeneratorConfig outside;
  outside.entry = 0x08000000;
  // The source starts 4 bytes before the image ends and the copy is 8 bytes long, so its second
  // word has no bytes behind it.
  outside.code_copies.push_back({0x03000000, 0x08000000 + static_cast<uint32_t>(image.size()) - 4, 8, ""});
  EXPECT_FALSE(generate_program(image.data(), image.size(), 0x08000000, outside, options, &program, &error));
  EXPECT_NE(error.find("[[code_copy]]"), std::string::npos) << error;

  GeneratorConfig twins;
  twins.entry = 0x08000000;
  twins.extra_funcs.push_back({0x08004200, CpuMode::Arm, "twin", ""});
  // Two addresses under one name would give two C++ functions with the same signature. The parser
  // is not involved here, so the generator has to find the clash itself.
  twins.extra_funcs.push_back({0x08004300, CpuMode::Arm, "twin", ""});
  EXPECT_FALSE(generate_program(image.data(), image.size(), 0x08000000, twins, options, &program, &error));
  EXPECT_NE(error.find("two functions are named twin"), std::string::npos) << error;

  GeneratorConfig clash;
  clash.entry = 0x08000000;
  // A valid identifier, but the generated sources define an object of that name themselves.
  clash.extra_funcs.push_back({0x08004200, CpuMode::Arm, "kNativeProgram", ""});
  EXPECT_FALSE(generate_program(image.data(), image.size(), 0x08000000, clash, options, &program, &error));
  EXPECT_NE(error.find("kNativeProgram is taken"), std::string::npos) << error;

  // The name space is written into the C++ sources, so it has to be an identifier. This comes last
  // because the cases above need valid options to fail for their own reasons.
  options.name_space = "not an identifier";
  EXPECT_FALSE(generate_program(image.data(), image.size(), 0x08000000, twins, options, &program, &error));
}

// Counts the entry offers to the function-entry plugins in the generated
// sources, and those for one address and mode.
std::pair<size_t, size_t> entry_offers(const GeneratedProgram& program, const std::string& call) {
  size_t all = 0, wanted = 0;
  for (const auto& [name, text] : program.files) {
    for (size_t at = text.find("gba_mod_function_entry("); at != std::string::npos;
         at = text.find("gba_mod_function_entry(", at + 1)) {
      ++all;
      // The comparison starts at the match, so call has to begin with the text searched for.
      // Passing just that text makes both counts equal.
      if (text.compare(at, call.size(), call) == 0) ++wanted;
    }
  }
  return {all, wanted};
}

TEST(GeneratedTables, EntryHooksOfferOnlyTheirFunctionsToThePlugins) {
  const std::vector<uint8_t> image = read_bytes(std::string(KORVANE_FIXTURES_DIR) + "/xlate.gba");
  GeneratorOptions options;
  options.name_space = "xlate";
  std::string error;

  GeneratorConfig plain;
  ASSERT_TRUE(parse_generator_config("entry = 0x08000000\n", "plain.toml", &plain, &error)) << error;
  GeneratedProgram without;
  ASSERT_TRUE(generate_program(image.data(), image.size(), 0x08000000, plain, options, &without, &error))
      << error;
  // Without an [[entry_hook]] the sources must hold no offer whatsoever, so the total is what
  // counts.
  EXPECT_EQ(entry_offers(without, "gba_mod_function_entry(").first, 0u);

  GeneratorConfig hooked;
  ASSERT_TRUE(parse_generator_config(
      "entry = 0x08000000\n[[entry_hook]]\naddr = 0x08000000\nmode = \"arm\"\nnote = \"the entry\"\n",
      "hooked.toml", &hooked, &error))
      << error;
  ASSERT_EQ(hooked.entry_hooks.size(), 1u);
  EXPECT_EQ(hooked.entry_hooks[0].note, "the entry");
  GeneratedProgram with;
  ASSERT_TRUE(generate_program(image.data(), image.size(), 0x08000000, hooked, options, &with, &error))
      << error;
  // The arguments are the address, 0 for ARM mode and the CPU state. The pair (1, 1) says that
  // there is one offer in all the files and that it is the wanted one, so no other function got a
  // hook.
  EXPECT_EQ(entry_offers(with, "gba_mod_function_entry(0x08000000u, 0u, &g_cpu)"),
            std::make_pair(size_t{1}, size_t{1}));

  // A hook on an address that starts no function, or in the other mode,
  // would never be offered: the configuration is refused.
  for (const char* text : {"entry = 0x08000000\n[[entry_hook]]\naddr = 0x08000004\nmode = \"arm\"\n",
                           "entry = 0x08000000\n[[entry_hook]]\naddr = 0x08000000\nmode = \"thumb\"\n"}) {
    GeneratorConfig bad;
    // The text itself is valid and parses. Whether a function starts at that address in that mode
    // is known only after tracing, so the refusal comes from the generator.
    ASSERT_TRUE(parse_generator_config(text, "bad.toml", &bad, &error)) << error;
    GeneratedProgram refused;
    EXPECT_FALSE(generate_program(image.data(), image.size(), 0x08000000, bad, options, &refused, &error));
    EXPECT_NE(error.find("[[entry_hook]]"), std::string::npos) << error;
  }
  GeneratorConfig missing;
  // One address can be an entry in either mode, so a hook without a mode does not say which
  // function it means and is refused while parsing.
  EXPECT_FALSE(parse_generator_config("entry = 0x08000000\n[[entry_hook]]\naddr = 0x08000000\n",
                                      "missing.toml", &missing, &error));
  EXPECT_NE(error.find("mode"), std::string::npos) << error;
}

TEST(GeneratedTables, OnlyImagesWithACartridgeHeaderAreTranslated) {
  const std::vector<uint8_t> cart = read_bytes(std::string(KORVANE_FIXTURES_DIR) + "/xlate.gba");
  // The edits at 0xB2 and 0xB3 and the cut at 0xBF below need a full header of 0xC0 bytes.
  ASSERT_GE(cart.size(), 0xC0u);
  std::string error;
  EXPECT_TRUE(check_cartridge_image(cart.data(), cart.size(), &error)) << error;

  // Longer than a header, so the size check cannot be what refuses it; the entry word has to.
  const std::string text = "# A README is no cartridge, however long it is.\n" + std::string(0x100, 'x');
  std::vector<uint8_t> wrong_fixed = cart;
  // The two altered images differ from the accepted one in a single byte each, which ties the
  // reason given to that byte.
  wrong_fixed[0xB2] = 0x00;
  std::vector<uint8_t> other_unit = cart;
  other_unit[0xB3] = 0x01;
  // The image cut to 0xBF bytes is one short of a header, the closest size that has to be refused.
  const struct {
    const char* what;
    std::vector<uint8_t> image;
    const char* reason;
  } refused[] = {
      {"text", std::vector<uint8_t>(text.begin(), text.end()), "entry word"},
      {"shorter than a header", std::vector<uint8_t>(cart.begin(), cart.begin() + 0xBF),
       "smaller than header"},
      {"wrong fixed byte", wrong_fixed, "fixed byte"},
      {"another unit code", other_unit, "unit code"},
  };
  for (const auto& c : refused) {
    // Cleared for each case, so that a message left over from the case before cannot satisfy the
    // searches.
    error.clear();
    EXPECT_FALSE(check_cartridge_image(c.image.data(), c.image.size(), &error)) << c.what;
    EXPECT_NE(error.find("not a cartridge image"), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace korvane
