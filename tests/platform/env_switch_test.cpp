#include "platform/env_switch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr const char* kVar = "KORVANE_TEST_SWITCH";

struct SwitchCase {
  const char* value;  // nullptr: unset
  bool present, on, default_on, off_only_exact_zero, on_unless_exact_zero;
};

void set(const char* value) {
  if (value)
    setenv(kVar, value, 1);
  else
    unsetenv(kVar);
}

TEST(EnvSwitch, FormsAgreeOnEveryValueShape) {
  const SwitchCase cases[] = {
      // value    present on     dflt_on exact0-off set-not-0
      {nullptr, false, false, true, true, false}, {"", true, false, true, true, true},
      {"0", true, false, false, false, false},    {"00", true, false, false, true, true},
      {"0x1", true, false, false, true, true},    {"1", true, true, true, true, true},
      {"off", true, true, true, true, true},      {"yes", true, true, true, true, true},
      {" 0", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    set(c.value);
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(korvane::env::present(kVar), c.present);
    EXPECT_EQ(korvane::env::on(kVar), c.on);
    EXPECT_EQ(korvane::env::default_on(kVar), c.default_on);
    EXPECT_EQ(korvane::env::off_only_exact_zero(kVar), c.off_only_exact_zero);
    EXPECT_EQ(korvane::env::on_unless_exact_zero(kVar), c.on_unless_exact_zero);
  }
  set(nullptr);
}

TEST(EnvSwitch, NumbersReadTheirFormOrNothing) {
  struct NumberCase {
    const char* value;
    std::optional<uint64_t> unsigned_v;
    std::optional<int64_t> decimal_v;
  };
  const NumberCase cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"42", 42u, 42},
      {"0x1F", 0x1Fu, 0},
      {"010", 8u, 10},
      {"12abc", 12u, 12},
      {"-7", std::nullopt, -7},
      {"abc", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set(c.value);
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(korvane::env::unsigned_value(kVar), c.unsigned_v);
    EXPECT_EQ(korvane::env::decimal_value(kVar), c.decimal_v);
  }
  set(nullptr);
}

TEST(EnvSwitch, CachedValueIsReadOnceUntilReset) {
  korvane::env::Cached<bool> cached([] { return korvane::env::on(kVar); });
  set("1");
  EXPECT_TRUE(cached.get());
  set("0");
  EXPECT_TRUE(cached.get()) << "a cached switch must not follow later changes";
  korvane::env::reset_cache_for_tests();
  EXPECT_FALSE(cached.get());
  set(nullptr);
}

}  // namespace
