// Overlays of the translator fixture's functions, built by each compiler
// and run on a bound machine, against the reference interpreter run through
// the bridge from the same state to the same return address: registers,
// cycles, instruction fingerprints and RAM must all agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../runtime/bound_machine.h"
#include "overlay_test_support.h"
#include "runtime/runtime_dispatch.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane::test {
namespace {

constexpr uint32_t kCart = 0x08000000;
constexpr uint32_t kReturn = 0x080000C0;  // in the header: never run, only returned to
constexpr uint32_t kFlag = 0x03000800;

struct Entry {
  const char* name;
  uint32_t pc;
  bool thumb;
  uint32_t r0;
  uint32_t r1;
};

// The first address at which `pattern` (little-endian words or halfwords)
// occurs in the image, minus `back` bytes; 0 when absent.
template <typename T>
uint32_t find_code(const std::vector<uint8_t>& image, std::initializer_list<T> pattern, uint32_t back) {
  std::vector<uint8_t> bytes;
  for (T v : pattern)
    for (size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  const auto at = std::search(image.begin(), image.end(), bytes.begin(), bytes.end());
  if (at == image.end()) return 0;
  return kCart + static_cast<uint32_t>(at - image.begin()) - back;
}

struct Outcome {
  std::array<uint32_t, 16> r{};
  uint32_t cpsr = 0;
  uint64_t cycles = 0;
  std::vector<uint8_t> fingerprints;
  std::vector<uint8_t> iwram;
  std::vector<uint8_t> ewram;
};

class OverlayEquivalence : public testing::TestWithParam<HealBackend> {
 protected:
  fs::path base = make_temp_dir("ovleq");
  std::vector<uint8_t> image = xlate_image();
  GbaOverlayCallbacks table{};

  void SetUp() override {
    ASSERT_FALSE(image.empty());
    overlay_fill_callbacks(&table);
  }
  void TearDown() override { fs::remove_all(base); }

  std::vector<Entry> entries() const {
    // arm_switch loads its case from a word table and jumps with mov pc, r1;
    // thumb_leaf starts with push {r1, r2}; lsls r1, r0, #3.
    const uint32_t arm_switch = find_code<uint32_t>(image, {0xE7921100u, 0xE1A0F001u}, 12);
    const uint32_t thumb_leaf = find_code<uint16_t>(image, {0xB406, 0x00C1, 0x1A08}, 0);
    return {
        {"iwram_src_arm_multiply", 0x08004000, false, 7, 5},
        {"arm_switch_case", arm_switch, false, 2, 0},
        {"arm_switch_default", arm_switch, false, 9, 0},
        {"thumb_leaf", thumb_leaf, true, 9, 0},
        {"thumb_relative_table_case", 0x08004100, true, 2, 0},
        {"thumb_relative_table_default", 0x08004100, true, 7, 0},
        {"arm_wait_loop", 0x08004400, false, kFlag, 1},
    };
  }

  void prepare(BoundMachine& m, const Entry& e) {
    miss_standin_hold_bridge(false);
    m.bus->set_rom(image.data(), image.size());
    for (uint32_t i = 0; i < 13; ++i) g_cpu.R[i] = 0x01010101u * (i + 1);
    g_cpu.R[0] = e.r0;
    g_cpu.R[1] = e.r1;
    g_cpu.R[13] = 0x03007E00;
    g_cpu.R[14] = kReturn | (e.thumb ? 1u : 0u);
    g_cpu.R[15] = e.pc;
    g_cpu.cpsr = 0x1F | (e.thumb ? 0x20u : 0u);
    m.bus->write32(kFlag, 1);  // the wait loop finds its flag set
    g_runtime_insn_trace = 1;
    runtime_fp_set_capacity_for_tests(1u << 16);
    runtime_fp_reset();
  }

  Outcome capture(BoundMachine& m, const std::string& tag) {
    Outcome o;
    std::copy(std::begin(g_cpu.R), std::end(g_cpu.R), o.r.begin());
    o.cpsr = g_cpu.cpsr;
    o.cycles = g_runtime_cycles;
    const fs::path path = base / (tag + ".gfp");
    runtime_fp_save_file(path.c_str());
    o.fingerprints = read_file_bytes(path);
    o.iwram.assign(m.bus->iwram.begin(), m.bus->iwram.end());
    o.ewram.assign(m.bus->ewram.begin(), m.bus->ewram.end());
    g_runtime_insn_trace = 0;
    return o;
  }
};

TEST_P(OverlayEquivalence, OverlayFunctionsReturnWithTheInterpretersState) {
  const HealBackend backend = GetParam();
  for (const Entry& e : entries()) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(e.pc, 0u);
    OverlayWorkItem item;
    item.pc = e.pc;
    item.thumb = e.thumb;
    item.image = image.data();
    item.image_size = image.size();
    item.image_base = kCart;
    OverlayCompiled compiled;
    std::string error;
    ASSERT_TRUE(overlay_compile_one(item, cache_dir_for(base.string(), backend), &table, true, backend,
                                    &compiled, &error))
        << error;

    Outcome interpreted;
    {
      BoundMachine m;
      prepare(m, e);
      runtime_bridge_interpret(e.pc, e.thumb ? 1u : 0u, kReturn, 0);
      interpreted = capture(m, "interpreted");
    }
    Outcome native;
    {
      BoundMachine m;
      prepare(m, e);
      runtime_call_push_return(kReturn);
      compiled.fn();
      native = capture(m, "native");
    }
    EXPECT_EQ(interpreted.r[15], kReturn);
    EXPECT_EQ(native.r, interpreted.r);
    EXPECT_EQ(native.cpsr, interpreted.cpsr);
    EXPECT_EQ(native.cycles, interpreted.cycles);
    EXPECT_GT(interpreted.fingerprints.size(), kGfpHeaderSize);
    EXPECT_TRUE(native.fingerprints == interpreted.fingerprints)
        << native.fingerprints.size() << " vs " << interpreted.fingerprints.size();
    EXPECT_TRUE(native.iwram == interpreted.iwram);
    EXPECT_TRUE(native.ewram == interpreted.ewram);
  }
}

INSTANTIATE_TEST_SUITE_P(, OverlayEquivalence, testing::Values(HealBackend::Gcc, HealBackend::Tcc),
                         [](const testing::TestParamInfo<HealBackend>& info) {
                           return std::string(heal_backend_name(info.param));
                         });

}  // namespace
}  // namespace korvane::test
