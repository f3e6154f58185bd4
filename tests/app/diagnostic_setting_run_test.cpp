// The recorder's config.ini switch as build/korvane reads it: the cheats
// line is printed only when replay capture is wanted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

TEST(DiagnosticConfig, ReplayCaptureZeroInTheConfigIniSilencesTheCheatsLine) {
  struct Case {
    const char* name;
    const char* config_ini;   // null: no file
    const char* diagnostics;  // KORVANE_DIAGNOSTICS; null: unset
    bool line;
  };
  const Case cases[] = {
      {"no config.ini", nullptr, nullptr, true},
      {"capture off", "[Diagnostics]\nreplay_capture = 0\n", nullptr, false},
      {"capture off in another section", "[Video]\nreplay_capture = 0\n", nullptr, true},
      {"switch overrides the file", "[Diagnostics]\nreplay_capture = 0\n", "1", true},
  };
  const std::string line = "[korvane:diagnostics] replay capture disabled while KORVANE_CHEATS is active\n";
  for (const Case& c : cases) {
    KorvaneRunner runner;
    if (c.config_ini != nullptr) write_text(runner / "config.ini", c.config_ini);
    std::vector<std::pair<std::string, std::string>> env = {{"KORVANE_FORCE_INTERP", "1"},
                                                            {"KORVANE_CHEATS", "2030000:16:1234"}};
    if (c.diagnostics != nullptr) env.emplace_back("KORVANE_DIAGNOSTICS", c.diagnostics);
    const ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--frames", "1"}, env);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find(line) != std::string::npos, c.line) << c.name << "\n" << r.err;
  }
}

}  // namespace
}  // namespace korvane::test
