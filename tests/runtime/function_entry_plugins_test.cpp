#include "runtime_iface/function_entry_plugins.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the plugins saw, in call order.
std::vector<std::string> g_calls;

bool accept(uint32_t pc, uint32_t thumb, ArmCpuState* cpu) {
  g_calls.push_back("accept pc=" + std::to_string(pc) + " thumb=" + std::to_string(thumb));
  // The contract of a plugin that does the function: its result and the
  // return to the caller.
  cpu->R[0] = 0x600D;
  cpu->R[15] = cpu->R[14] & ~1u;
  return true;
}

bool scribble_and_decline(uint32_t, uint32_t, ArmCpuState* cpu) {
  g_calls.push_back("decline");
  cpu->R[0] = 0xBAD;
  cpu->R[13] -= 0x40;
  cpu->cpsr ^= 0xF0000000;
  cpu->r8_r12_fiq[2] = 0xBAD;
  return false;
}

bool check_untouched_and_accept(uint32_t, uint32_t, ArmCpuState* cpu) {
  g_calls.push_back(cpu->R[0] == 0x1111 && cpu->R[13] == 0x03007F00 ? "clean" : "dirty");
  return true;
}

class FunctionEntryPlugins : public testing::Test {
 protected:
  void SetUp() override {
    korvane::function_entry_plugins_reset_for_tests();
    g_calls.clear();
    cpu_ = ArmCpuState{};
    cpu_.R[0] = 0x1111;
    cpu_.R[13] = 0x03007F00;
    cpu_.R[14] = 0x08000345;
    cpu_.R[15] = 0x08000200;
    cpu_.cpsr = 0x6000003F;
  }
  void TearDown() override { korvane::function_entry_plugins_reset_for_tests(); }
  ArmCpuState cpu_;
};

TEST_F(FunctionEntryPlugins, RegistrationChecksItsArguments) {
  const struct {
    const char* what;
    const char* name;
    uint32_t pc, thumb;
    GbaModFunctionEntryFn fn;
    int result;
  } cases[] = {
      {"null name", nullptr, 0x08000200, 1, accept, 0},
      {"empty name", "", 0x08000200, 1, accept, 0},
      {"null function", "p", 0x08000200, 1, nullptr, 0},
      {"thumb flag 2", "p", 0x08000200, 2, accept, 0},
      {"odd Thumb address", "p", 0x08000201, 1, accept, 0},
      {"ARM address with bit 1", "p", 0x08000202, 0, accept, 0},
      {"ARM address with bit 0", "p", 0x08000201, 0, accept, 0},
      {"Thumb at a halfword", "p", 0x08000202, 1, accept, 1},
      {"ARM at a word", "p", 0x08000204, 0, accept, 1},
  };
  uint32_t registered = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(gba_mod_register_function_entry_plugin(c.name, c.pc, c.thumb, c.fn), c.result) << c.what;
    registered += c.result;
  }
  EXPECT_EQ(gba_mod_disable_all_function_hooks(), registered);
}

TEST_F(FunctionEntryPlugins, DuplicatesAreKeptOnceAndTheRegistryHolds32) {
  EXPECT_EQ(gba_mod_register_function_entry_plugin("dup", 0x08000200, 1, accept), 1);
  EXPECT_EQ(gba_mod_register_function_entry_plugin("dup", 0x08000200, 1, accept), 1);
  EXPECT_EQ(gba_mod_disable_all_function_hooks(), 1u);
  const std::string same_text = "dup";  // names compare as strings
  EXPECT_EQ(gba_mod_register_function_entry_plugin(same_text.c_str(), 0x08000200, 1, accept), 1);
  EXPECT_EQ(gba_mod_disable_all_function_hooks(), 1u);
  EXPECT_EQ(gba_mod_register_function_entry_plugin("dup", 0x08000200, 1, scribble_and_decline), 1);
  EXPECT_EQ(gba_mod_register_function_entry_plugin("dup", 0x08000300, 1, accept), 1);
  EXPECT_EQ(gba_mod_disable_all_function_hooks(), 3u);

  for (uint32_t i = 3; i < 32; ++i)
    ASSERT_EQ(gba_mod_register_function_entry_plugin("fill", 0x08010000 + 4 * i, 0, accept), 1) << i;
  EXPECT_EQ(gba_mod_register_function_entry_plugin("fill", 0x08020000, 0, accept), 0) << "the 33rd";
  EXPECT_EQ(gba_mod_register_function_entry_plugin("dup", 0x08000200, 1, accept), 1)
      << "an existing record is still found when the registry is full";
  EXPECT_EQ(gba_mod_disable_all_function_hooks(), 32u);
}

TEST_F(FunctionEntryPlugins, NewPluginsWaitUntilTheirNameIsEnabled) {
  ASSERT_EQ(gba_mod_register_function_entry_plugin("aim", 0x08000200, 1, accept), 1);
  EXPECT_FALSE(gba_mod_function_hook_enabled("aim"));
  EXPECT_FALSE(gba_mod_function_entry(0x08000201, 1, &cpu_));
  EXPECT_TRUE(g_calls.empty());

  EXPECT_TRUE(gba_mod_set_function_hook_enabled("aim", 1));
  EXPECT_TRUE(gba_mod_function_hook_enabled("aim"));
  EXPECT_TRUE(gba_mod_function_entry(0x08000201, 1, &cpu_)) << "the Thumb bit of the entry is ignored";
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], "accept pc=134218240 thumb=1");
  EXPECT_EQ(cpu_.R[0], 0x600Du);
  EXPECT_EQ(cpu_.R[15], 0x08000344u);
  EXPECT_EQ(gba_mod_function_hook_hits(), 1u);

  EXPECT_FALSE(gba_mod_function_entry(0x08000200, 0, &cpu_)) << "ARM entry at a Thumb plugin's address";
  EXPECT_FALSE(gba_mod_function_entry(0x08000204, 1, &cpu_));
  EXPECT_FALSE(gba_mod_function_entry(0x08000200, 1, nullptr));
  EXPECT_TRUE(gba_mod_function_entry(0x08000200, 7, &cpu_)) << "any nonzero Thumb flag is Thumb";
  EXPECT_EQ(g_calls.back(), "accept pc=134218240 thumb=1");
  EXPECT_EQ(gba_mod_function_hook_hits(), 2u);
}

TEST_F(FunctionEntryPlugins, ANameSwitchesAllItsRecordsAndCountsStayExact) {
  ASSERT_EQ(gba_mod_register_function_entry_plugin("render", 0x08000200, 1, accept), 1);
  ASSERT_EQ(gba_mod_register_function_entry_plugin("render", 0x08000300, 1, accept), 1);
  ASSERT_EQ(gba_mod_register_function_entry_plugin("other", 0x08000400, 0, accept), 1);

  EXPECT_TRUE(gba_mod_set_function_hook_enabled("render", 1));
  EXPECT_TRUE(gba_mod_set_function_hook_enabled("render", 1));
  EXPECT_TRUE(gba_mod_function_entry(0x08000200, 1, &cpu_));
  EXPECT_TRUE(gba_mod_function_entry(0x08000300, 1, &cpu_));
  EXPECT_FALSE(gba_mod_function_entry(0x08000400, 0, &cpu_));

  // Switching other names, or switching off what is already off, must not
  // disturb the count that gates every entry.
  EXPECT_TRUE(gba_mod_set_function_hook_enabled("other", 0));
  EXPECT_TRUE(gba_mod_set_function_hook_enabled("other", 0));
  EXPECT_TRUE(gba_mod_function_entry(0x08000200, 1, &cpu_));

  EXPECT_TRUE(gba_mod_set_function_hook_enabled("render", 0));
  EXPECT_FALSE(gba_mod_function_hook_enabled("render"));
  EXPECT_FALSE(gba_mod_function_entry(0x08000200, 1, &cpu_));
  EXPECT_TRUE(gba_mod_set_function_hook_enabled("other", 1));
  EXPECT_TRUE(gba_mod_function_entry(0x08000400, 0, &cpu_));

  EXPECT_EQ(gba_mod_disable_all_function_hooks(), 3u);
  EXPECT_FALSE(gba_mod_function_entry(0x08000400, 0, &cpu_));
  EXPECT_TRUE(gba_mod_set_function_hook_enabled("other", 1)) << "enabling works again after disabling all";
  EXPECT_TRUE(gba_mod_function_entry(0x08000400, 0, &cpu_));
  EXPECT_EQ(gba_mod_function_hook_hits(), 5u);
}

TEST_F(FunctionEntryPlugins, UnknownNamesSwitchNothing) {
  EXPECT_FALSE(gba_mod_set_function_hook_enabled("aim", 1)) << "empty registry";
  ASSERT_EQ(gba_mod_register_function_entry_plugin("aim", 0x08000200, 1, accept), 1);
  EXPECT_FALSE(gba_mod_set_function_hook_enabled(nullptr, 1));
  EXPECT_FALSE(gba_mod_set_function_hook_enabled("aim2", 1));
  EXPECT_FALSE(gba_mod_function_hook_enabled(nullptr));
  EXPECT_FALSE(gba_mod_function_entry(0x08000200, 1, &cpu_));
}

TEST_F(FunctionEntryPlugins, ADecliningPluginLeavesNoTraceAndTheNextOneRuns) {
  ASSERT_EQ(gba_mod_register_function_entry_plugin("a", 0x08000200, 1, scribble_and_decline), 1);
  ASSERT_EQ(gba_mod_register_function_entry_plugin("b", 0x08000200, 0, accept), 1);  // other mode
  ASSERT_EQ(gba_mod_register_function_entry_plugin("c", 0x08000200, 1, check_untouched_and_accept), 1);
  ASSERT_EQ(gba_mod_register_function_entry_plugin("d", 0x08000200, 1, accept), 1);
  for (const char* name : {"a", "b", "c", "d"}) gba_mod_set_function_hook_enabled(name, 1);

  const ArmCpuState before = cpu_;
  EXPECT_TRUE(gba_mod_function_entry(0x08000200, 1, &cpu_));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"decline", "clean"}))
      << "registration order; the first accept ends";

  gba_mod_set_function_hook_enabled("c", 0);
  gba_mod_set_function_hook_enabled("d", 0);
  g_calls.clear();
  EXPECT_FALSE(gba_mod_function_entry(0x08000200, 1, &cpu_));
  EXPECT_EQ(g_calls, std::vector<std::string>{"decline"});
  EXPECT_EQ(std::memcmp(&cpu_, &before, sizeof cpu_), 0) << "every register back as it was";
  EXPECT_EQ(gba_mod_function_hook_hits(), 1u);
}

}  // namespace
