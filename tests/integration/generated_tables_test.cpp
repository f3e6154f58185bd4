// The generated programs as linked into the executables: the invariants
// dispatch relies on, checked on the tables themselves (not on what the
// generator would write), and the choice of a program by the cartridge's
// digest.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/native_programs.h"
#include "base/checksums.h"
#include "runtime/runtime_dispatch.h"
#include "runtime_iface/symbol_map.h"

namespace korvane {
namespace {

std::vector<uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(KORVANE_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fixture_sha1(const std::string& name) {
  const std::vector<uint8_t> bytes = read_fixture(name);
  EXPECT_FALSE(bytes.empty()) << name;
  return korvane::base::sha1(bytes.data(), bytes.size()).hex();
}

// Rows sorted by (pc, thumb), even pcs, never a null function.
void expect_rows_sorted_and_complete(const DispatchEntry* rows, uint32_t count, const std::string& what) {
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_NE(rows[i].function, nullptr) << what << " row " << i;
    EXPECT_EQ(rows[i].pc & 1u, 0u) << what << " row " << i;
    EXPECT_LE(rows[i].thumb, 1u) << what << " row " << i;
    EXPECT_LE(rows[i].interior, 1u) << what << " row " << i;
    if (i > 0) {
      const DispatchEntry& a = rows[i - 1];
      const DispatchEntry& b = rows[i];
      EXPECT_TRUE(a.pc < b.pc || (a.pc == b.pc && a.thumb <= b.thumb))
          << what << " rows out of order at " << i << std::hex << ": " << a.pc << " then " << b.pc;
    }
  }
}

const LinkedNativeProgram* linked(const std::string& name) {
  for (const LinkedNativeProgram& p : linked_native_programs()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

TEST(GeneratedTables, EveryCartridgeFixtureIsLinkedFromItsCurrentImage) {
  // A program generated from an older image would run code the cartridge no
  // longer has: the digest it carries must be the fixture's as built now.
  for (const char* name : {"demo", "xlate", "xlate_ram"}) {
    const LinkedNativeProgram* p = linked(name);
    ASSERT_NE(p, nullptr) << name << " is not linked";
    EXPECT_EQ(std::string(p->image_sha1), fixture_sha1(std::string(name) + ".gba")) << name;
    EXPECT_EQ(find_linked_native_program(fixture_sha1(std::string(name) + ".gba")), p) << name;
  }
  std::set<std::string> names, digests;
  for (const LinkedNativeProgram& p : linked_native_programs()) {
    EXPECT_TRUE(names.insert(p.name).second) << "two programs named " << p.name;
    EXPECT_TRUE(digests.insert(p.image_sha1).second) << "two programs for one image: " << p.name;
  }
}

TEST(GeneratedTables, LinkedGameTablesAreSortedWithoutNullFunctions) {
  for (const LinkedNativeProgram& p : linked_native_programs()) {
    ASSERT_NE(p.program, nullptr) << p.name;
    EXPECT_GT(p.program->table_count, 0u) << p.name;
    expect_rows_sorted_and_complete(p.program->table, p.program->table_count, p.name);
    for (uint32_t i = 0; i < p.program->table_count; ++i) {
      // Game code runs from cartridge ROM and the RAM it copies there.
      const uint32_t region = p.program->table[i].pc >> 24;
      EXPECT_TRUE(region == 2 || region == 3 || region == 8)
          << p.name << std::hex << " row at " << p.program->table[i].pc;
    }
  }
}

TEST(GeneratedTables, LinkedSymbolsAreSortedWithOneEntryRowEach) {
  for (const LinkedNativeProgram& p : linked_native_programs()) {
    ASSERT_GT(p.symbol_count, 0u) << p.name;
    std::set<std::string> names;
    for (uint32_t i = 0; i < p.symbol_count; ++i) {
      const GbaSymbol& s = p.symbols[i];
      ASSERT_NE(s.name, nullptr) << p.name << " symbol " << i;
      EXPECT_TRUE(names.insert(s.name).second) << p.name << ": two functions named " << s.name;
      if (i > 0) {
        EXPECT_LT(p.symbols[i - 1].address, s.address) << p.name << " symbols out of order at " << i;
      }
    }
    // One entry row per function, and no entry row without its function's
    // symbol; a function at the same address in both instruction sets would
    // share a symbol address, which the strict order above refuses.
    const RuntimeNativeProgram& program = *p.program;
    uint32_t entries = 0;
    for (uint32_t i = 0; i < program.table_count; ++i) {
      if (program.table[i].interior != 0) continue;
      ++entries;
      bool found = false;
      for (uint32_t k = 0; k < p.symbol_count && !found; ++k)
        found = p.symbols[k].address == program.table[i].pc;
      EXPECT_TRUE(found) << p.name << std::hex << ": entry row at " << program.table[i].pc
                         << " has no symbol";
    }
    EXPECT_EQ(entries, p.symbol_count) << p.name;
  }
}

TEST(GeneratedTables, LinkedTemplateIndexesPointIntoTheirTemplates) {
  const LinkedNativeProgram* ram = linked("xlate_ram");
  ASSERT_NE(ram, nullptr);
  EXPECT_GT(ram->program->template_count, 0u) << "the RAM-code fixture links no templates";
  for (const LinkedNativeProgram& p : linked_native_programs()) {
    const RuntimeNativeProgram& program = *p.program;
    for (uint32_t t = 0; t < program.template_count; ++t) {
      const RuntimeNativeRamTemplate& tp = program.templates[t];
      EXPECT_NE(tp.bytes, nullptr);
      EXPECT_NE(tp.ram_function, nullptr) << p.name << " template " << t;
      EXPECT_EQ(tp.length % (tp.thumb ? 2u : 4u), 0u) << p.name << " template " << t;
    }
    std::vector<uint32_t> per_template(program.template_count, 0);
    for (uint32_t i = 0; i < program.index_count; ++i) {
      const RuntimeNativeRamEntry& e = program.index[i];
      if (i > 0) {
        EXPECT_LE(program.index[i - 1].key, e.key) << p.name << " index out of order at " << i;
      }
      ASSERT_LT(e.template_index, program.template_count) << p.name << " index row " << i;
      const RuntimeNativeRamTemplate& tp = program.templates[e.template_index];
      ASSERT_LT(e.offset, tp.length) << p.name << " index row " << i;
      ++per_template[e.template_index];
      // The key is the instruction at that offset, as dispatch computes it
      // from the live copy.
      uint64_t key = 0;
      if (tp.thumb != 0) {
        key = (static_cast<uint64_t>(tp.bytes[e.offset] | tp.bytes[e.offset + 1] << 8) << 1) | 1u;
      } else {
        uint32_t word = 0;
        std::memcpy(&word, tp.bytes + e.offset, 4);
        uint32_t mask = 0xFFFFFFFFu;
        if (tp.masks != nullptr) std::memcpy(&mask, tp.masks + e.offset, 4);
        EXPECT_TRUE(mask == 0xFFFFFFFFu || mask == 0xFFFFF000u) << p.name << std::hex << " mask " << mask;
        key = static_cast<uint64_t>(word & mask) << 1;
      }
      EXPECT_EQ(e.key, key) << p.name << " index row " << i;
    }
    // Every instruction of every template is a resume point with its row.
    for (uint32_t t = 0; t < program.template_count; ++t) {
      EXPECT_EQ(per_template[t], program.templates[t].length / (program.templates[t].thumb ? 2u : 4u))
          << p.name << " template " << t;
    }
  }
}

TEST(GeneratedTables, LinkedBiosTableLiesBelow0x4000) {
  ASSERT_GT(kBiosDispatchTableLen, 0u) << "the stand-in BIOS is not translated";
  expect_rows_sorted_and_complete(kBiosDispatchTable, kBiosDispatchTableLen, "bios");
  for (uint32_t i = 0; i < kBiosDispatchTableLen; ++i) EXPECT_LT(kBiosDispatchTable[i].pc, 0x4000u);
  // The vectors the configuration names are function entries.
  for (uint32_t vector : {0x00u, 0x08u, 0x18u}) {
    bool entry = false;
    for (uint32_t i = 0; i < kBiosDispatchTableLen && !entry; ++i) {
      const DispatchEntry& row = kBiosDispatchTable[i];
      entry = row.pc == vector && row.thumb == 0 && row.interior == 0;
    }
    EXPECT_TRUE(entry) << std::hex << vector;
    EXPECT_TRUE(runtime_has_static_entry(vector, false)) << std::hex << vector;
  }
}

TEST(NativePrograms, TheLoadedImageSelectsItsProgramAndSymbols) {
  const std::string xlate = fixture_sha1("xlate.gba");
  std::string upper = xlate;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const LinkedNativeProgram* chosen = select_native_program_for_image(upper);
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen->name, "xlate");
  EXPECT_TRUE(runtime_has_static_entry(0x08000000, false));
  uint32_t offset = 1;
  EXPECT_NE(gba_symbol_lookup(0x08000000, &offset), nullptr);
  EXPECT_EQ(offset, 0u);

  // Another cartridge: no program, no names, its entry misses.
  std::vector<uint8_t> other = read_fixture("xlate.gba");
  other.back() ^= 0xFF;
  EXPECT_EQ(select_native_program_for_image(korvane::base::sha1(other.data(), other.size()).hex()), nullptr);
  EXPECT_FALSE(runtime_has_static_entry(0x08000000, false));
  EXPECT_EQ(gba_symbol_lookup(0x08000000, &offset), nullptr);
  for (const char* digest : {"", "not a digest", "0123"})
    EXPECT_EQ(find_linked_native_program(digest), nullptr);
  runtime_select_native_program(nullptr);
}

}  // namespace
}  // namespace korvane
