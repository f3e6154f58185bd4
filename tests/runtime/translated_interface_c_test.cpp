/*
 * Runs the checks that were compiled as C from a C++ test binary, where a null result means the
 * check held. Both languages work on the same globals, so registers and thread locals written on
 * the C side can be read back here. The fixture clears the registers around each test, and
 * afterwards also resets the cycle count and the registered plugins.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/runtime_iface.h"

extern "C" {
void* c_cpu_address(void);
size_t c_cpu_size(void);
const char* c_flags_and_shifts(void);
const char* c_trace_event(void);
const char* c_symbol_lookup(void);
const char* c_function_entry(void);
const char* c_thread_locals(void);
const char* c_thumb_alu_immediate(void);
}

namespace {

class TranslatedInterfaceC : public testing::Test {
 protected:
  void SetUp() override { g_cpu = ArmCpuState{}; }
  void TearDown() override {
    g_cpu = ArmCpuState{};
    g_runtime_cycles = 0;
    korvane::function_entry_plugins_reset_for_tests();
  }
};

TEST_F(TranslatedInterfaceC, SeesTheSameRegisterFile) {
  EXPECT_EQ(c_cpu_address(), static_cast<void*>(&g_cpu));
  EXPECT_EQ(c_cpu_size(), sizeof(ArmCpuState));
}

TEST_F(TranslatedInterfaceC, CallsFlagAndShiftFunctions) { EXPECT_EQ(c_flags_and_shifts(), nullptr); }

TEST_F(TranslatedInterfaceC, RecordsATraceEvent) { EXPECT_EQ(c_trace_event(), nullptr); }

TEST_F(TranslatedInterfaceC, LooksUpASymbol) { EXPECT_EQ(c_symbol_lookup(), nullptr); }

TEST_F(TranslatedInterfaceC, EntersAFunctionEntryPlugin) {
  EXPECT_EQ(c_function_entry(), nullptr);
  EXPECT_EQ(g_cpu.R[0], 0x08000401u);
}

TEST_F(TranslatedInterfaceC, ThumbAluImmediateAsksTheOverride) {
  EXPECT_EQ(c_thumb_alu_immediate(), nullptr);
}

TEST_F(TranslatedInterfaceC, ThreadLocalsArePerThread) {
  ASSERT_EQ(c_thread_locals(), nullptr);
  EXPECT_EQ(g_runtime_tail_arg, 0x08000200u);
  EXPECT_EQ(g_runtime_native_ram_base, 0x02000000u);
  // Starting at 1 means the zeros expected below must have come from the new thread's own copies.
  uint32_t seen_tail = 1, seen_base = 1;
  std::thread other([&] {
    seen_tail = g_runtime_tail_arg;
    seen_base = g_runtime_native_ram_base;
  });
  // Joining first makes the other thread's writes complete before they are read.
  other.join();
  EXPECT_EQ(seen_tail, 0u);
  EXPECT_EQ(seen_base, 0u);
}

}  // namespace
