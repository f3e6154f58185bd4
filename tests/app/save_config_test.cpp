/*
 * Checks how a cartridge's save type and save size are settled. A keyword is parsed to a type, a
 * table gives each type its default and permitted sizes, and resolve_save_configuration combines
 * the two with what was detected, configured and set in the environment. The tests go from the
 * helpers to the full resolution, so a failure in an early one often explains a later one. Most
 * are tables of rows, with SCOPED_TRACE naming the row that failed.
 */
#include "app/save_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using gba::SaveType;
using korvane::SaveConfiguration;
using korvane::SaveTypeSource;

TEST(SaveConfiguration, KeywordsAreReadInAnyLetterCase) {
  struct Row {
    const char* text;
    // nullopt marks text that must be refused. Near misses such as "flash", which lacks a size,
    // and " sram", with a leading space, show that the whole text has to match.
    std::optional<SaveType> type;
  };
  const Row rows[] = {
      {"sram", SaveType::Sram},
      {"SRAM", SaveType::Sram},
      {"Eeprom", SaveType::Eeprom},
      {"flash512", SaveType::Flash512},
      {"FLASH1M", SaveType::Flash1M},
      {"flash", std::nullopt},
      {"", std::nullopt},
      {" sram", std::nullopt},
      {"flash2m", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    SaveType type = SaveType::Unknown;
    EXPECT_EQ(korvane::parse_save_type(row.text, &type), row.type.has_value());
    // A refused keyword must leave the output at the Unknown it was given.
    EXPECT_EQ(type, row.type.value_or(SaveType::Unknown));
  }
  // The keyword is a good one, so the null output alone causes the refusal.
  EXPECT_FALSE(korvane::parse_save_type("sram", nullptr));
}

TEST(SaveConfiguration, SizesFollowTheTypeTable) {
  EXPECT_EQ(korvane::default_save_size(SaveType::Unknown), 0u);
  EXPECT_EQ(korvane::default_save_size(SaveType::Sram), 32768u);
  EXPECT_EQ(korvane::default_save_size(SaveType::Flash512), 65536u);
  EXPECT_EQ(korvane::default_save_size(SaveType::Flash1M), 131072u);
  EXPECT_EQ(korvane::default_save_size(SaveType::Eeprom), 8192u);
  // 7 stands for a type outside the table. It gets size 0 like Unknown, but valid_save_size tells
  // the two apart: 0 is valid for Unknown and invalid for 7.
  EXPECT_EQ(korvane::default_save_size(static_cast<SaveType>(7)), 0u);

  EXPECT_TRUE(korvane::valid_save_size(SaveType::Eeprom, 512));
  EXPECT_TRUE(korvane::valid_save_size(SaveType::Eeprom, 8192));
  // EEPROM accepts exactly two sizes, not a range: 4096 lies between 512 and 8192 and is still
  // refused.
  EXPECT_FALSE(korvane::valid_save_size(SaveType::Eeprom, 4096));
  EXPECT_TRUE(korvane::valid_save_size(SaveType::Unknown, 0));
  EXPECT_FALSE(korvane::valid_save_size(SaveType::Unknown, 512));
  EXPECT_FALSE(korvane::valid_save_size(SaveType::Sram, 65536));
  EXPECT_FALSE(korvane::valid_save_size(static_cast<SaveType>(7), 0));

  EXPECT_STREQ(korvane::save_type_source_name(SaveTypeSource::RomSignature), "rom-signature");
  EXPECT_STREQ(korvane::save_type_source_name(SaveTypeSource::GameConfig), "game-config");
  EXPECT_STREQ(korvane::save_type_source_name(SaveTypeSource::Environment), "environment");
  EXPECT_STREQ(korvane::save_type_source_name(static_cast<SaveTypeSource>(3)), "unknown");
}

// The environment type wins over the configured one, which wins over the detected one, and the
// size is then checked against the winner. With EEPROM detected, size 512 and "flash512" in the
// environment, the run is refused with 65536 expected, although 512 would suit EEPROM.
TEST(SaveConfiguration, EnvironmentBeatsConfigurationBeatsDetection) {
  struct Row {
    const char* name;
    SaveType detected;
    std::optional<SaveType> configured;
    // 0 asks for the default of the chosen type, so configured EEPROM gives 8192. Another value is
    // kept if it fits: detected EEPROM with 512 stays at 512.
    std::uint64_t size;
    // nullptr stands for a variable that is not set, which lets the configuration or the detection
    // decide.
    const char* environment;
    // Either the result or the message.
    SaveType type;
    std::uint64_t result_size;
    SaveTypeSource source;
    std::string error;
  };
  const std::string keywords = " (expected sram|eeprom|flash512|flash1m)";
  const Row rows[] = {
      {"environment wins", SaveType::Sram, SaveType::Eeprom, 0, "FLASH1M", SaveType::Flash1M, 131072,
       SaveTypeSource::Environment, ""},
      {"empty environment value",
       SaveType::Sram,
       std::nullopt,
       0,
       "",
       {},
       0,
       {},
       "unknown KORVANE_SAVE_TYPE=\"\"" + keywords},
      {"unknown environment value",
       SaveType::Sram,
       std::nullopt,
       0,
       "tape",
       {},
       0,
       {},
       "unknown KORVANE_SAVE_TYPE=\"tape\"" + keywords},
      {"configuration over detection", SaveType::Sram, SaveType::Eeprom, 0, nullptr, SaveType::Eeprom, 8192,
       SaveTypeSource::GameConfig, ""},
      {"size for the detected type", SaveType::Eeprom, std::nullopt, 512, nullptr, SaveType::Eeprom, 512,
       SaveTypeSource::RomSignature, ""},
      {"size unfit for the detected type",
       SaveType::Sram,
       std::nullopt,
       512,
       nullptr,
       {},
       0,
       {},
       "save size 512 is incompatible with SRAM (expected 32768)"},
      {"size unfit for the environment type",
       SaveType::Eeprom,
       std::nullopt,
       512,
       "flash512",
       {},
       0,
       {},
       std::string("save size 512 is incompatible with ") + gba::save_type_name(SaveType::Flash512) +
           " (expected 65536)"},
      {"size unfit for EEPROM",
       SaveType::Unknown,
       SaveType::Eeprom,
       1024,
       nullptr,
       {},
       0,
       {},
       "save size 1024 is incompatible with EEPROM (expected 512 or 8192)"},
      {"nothing anywhere", SaveType::Unknown, std::nullopt, 0, nullptr, SaveType::Unknown, 0,
       SaveTypeSource::RomSignature, ""},
      {"size without any type",
       SaveType::Unknown,
       std::nullopt,
       8192,
       nullptr,
       {},
       0,
       {},
       std::string("save size 8192 is incompatible with ") + gba::save_type_name(SaveType::Unknown) +
           " (expected 0)"},
      {"type outside the table",
       static_cast<SaveType>(9),
       std::nullopt,
       0,
       nullptr,
       {},
       0,
       {},
       std::string("save size 0 is incompatible with ") + gba::save_type_name(static_cast<SaveType>(9)) +
           " (expected 0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Filled beforehand with a size no type has, so a success that forgets to write the size, or a
    // refusal that does write it, shows up.
    SaveConfiguration out{SaveType::Flash512, 77, SaveTypeSource::GameConfig};
    std::string error;
    bool ok = korvane::resolve_save_configuration(row.detected, row.configured, row.size, row.environment,
                                                  &out, &error);
    // A row without a message is one that must succeed; otherwise the message has to match in
    // full.
    if (row.error.empty()) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(out.type, row.type);
      EXPECT_EQ(out.size, row.result_size);
      EXPECT_EQ(out.source, row.source);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, row.error);
      // A refused configuration leaves the caller's record as it was.
      EXPECT_EQ(out.type, SaveType::Flash512);
      EXPECT_EQ(out.size, 77u);
    }
  }
}

TEST(SaveConfiguration, NullOutputIsRefusedAndMessagesAreOptional) {
  std::string error;
  EXPECT_FALSE(
      korvane::resolve_save_configuration(SaveType::Sram, std::nullopt, 0, nullptr, nullptr, &error));
  EXPECT_EQ(error, "save configuration output is null");
  SaveConfiguration out;
  // Size 1 does not fit SRAM, so a message would be due. With no string to take it, the return
  // value must still report the refusal.
  EXPECT_FALSE(korvane::resolve_save_configuration(SaveType::Sram, std::nullopt, 1, nullptr, &out, nullptr));
}

}  // namespace
