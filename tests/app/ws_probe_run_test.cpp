// Whole runs of build/korvane over the metatile cartridge with the
// widescreen probes pointed at it by the addresses the build wrote to
// build/fixtures/metatile.env: where start-up arms them, what the loop feeds
// them and the reports shutdown writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The `export NAME=VALUE` lines of a fixture's .env file whose names start
// with `prefix`.
Env probe_addresses(const std::string& prefix) {
  Env env;
  std::istringstream lines(read_text(fixture("metatile.env")));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("export " + prefix, 0) != 0) continue;
    const std::size_t eq = line.find('=');
    env.emplace_back(line.substr(7, eq - 7), line.substr(eq + 1));
  }
  return env;
}

std::string value_of(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 1;
  return text.substr(from, text.find_first_of(" )\n", from) - from);
}

ProcessResult run_field(const KorvaneRunner& runner, const Env& env, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {fixture("metatile.toml").string(), "--no-window", "--frames", "120"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runner.run(args, env);
}

TEST(WsProbeRun, TheProvenanceReportFindsTheScreenDrawnByItsOwners) {
  KorvaneRunner runner;
  Env env = probe_addresses("KORVANE_WS_PROBE_");
  ASSERT_EQ(env.size(), 4u);
  const std::string report = (runner / "prov.txt").string();
  env.emplace_back("KORVANE_WS_PROBE_DUMP", report);
  const ProcessResult run = run_field(runner, env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("[ws-probe] armed: "), std::string::npos) << run.err;
  const std::size_t wrote = run.err.find("[ws-probe] wrote " + report + " (draws=");
  ASSERT_NE(wrote, std::string::npos) << run.err;
  // 16 x 11 metatiles a frame for most of the 120 frames.
  EXPECT_GT(std::stoull(value_of(run.err.substr(wrote), "draws")), 120u * 100u) << run.err;
  const std::string text = read_text(report);
  EXPECT_EQ(text.rfind("# widescreen tilemap-provenance report\n", 0), 0u) << text;
  EXPECT_NE(text.find("central(30 tiles): correct=30 incorrect=0"), std::string::npos) << text;
  EXPECT_NE(text.find("incoherent_cols=0  incoherent_rows=0"), std::string::npos) << text;
  EXPECT_NE(text.find("overworld=YES"), std::string::npos) << text;
}

TEST(WsProbeRun, TheSidecarArmsOnlyWhileWidenedViewsAreAWorkInProgress) {
  KorvaneRunner runner;
  Env env = probe_addresses("KORVANE_WS_SC_");
  ASSERT_EQ(env.size(), 6u);
  env.emplace_back("KORVANE_WS_SIDECAR", "1");
  const std::string report = (runner / "sc.txt").string();
  env.emplace_back("KORVANE_WS_SC_DUMP", report);

  const ProcessResult plain = run_field(runner, env);
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err.find("[ws-sidecar]"), std::string::npos) << plain.err;
  EXPECT_FALSE(fs::exists(report));

  env.emplace_back("KORVANE_WS_WIP", "1");
  const ProcessResult wip = run_field(runner, env);
  ASSERT_EQ(wip.code, 0) << wip.err;
  EXPECT_NE(wip.err.find("[ws-sidecar] armed: "), std::string::npos) << wip.err;
  // The sidecar needs the loop between frames: no present in place.
  EXPECT_EQ(wip.err.find("present-in-place ON"), std::string::npos) << wip.err;
  EXPECT_NE(wip.err.find("[ws-sidecar] wrote " + report + " (cache_filled="), std::string::npos) << wip.err;
  const std::string text = read_text(report);
  EXPECT_EQ(text.rfind("# widescreen sidecar verify report\n", 0), 0u) << text;
  // Passive mode: the cells the game drew are copied every frame.
  EXPECT_GT(std::stoull(value_of(text, "syncs")), 100u) << text;
  EXPECT_NE(value_of(text, "draws"), "0") << text;
  EXPECT_NE(text.find("== scan"), std::string::npos) << text;
  EXPECT_NE(text.find("world_tiles_consecutive(no-alias)=YES"), std::string::npos) << text;
}

TEST(WsProbeRun, ActiveModeRunsTheDrawRoutineForTheFinalPicture) {
  KorvaneRunner runner;
  Env env = probe_addresses("KORVANE_WS_SC_");
  env.emplace_back("KORVANE_WS_SIDECAR", "1");
  env.emplace_back("KORVANE_WS_SC_ACTIVE", "1");
  env.emplace_back("KORVANE_WS_WIP", "1");
  env.emplace_back("KORVANE_WIDESCREEN", "40");
  const std::string report = (runner / "sc.txt").string();
  env.emplace_back("KORVANE_WS_SC_DUMP", report);
  const ProcessResult run = run_field(runner, env, {"--dump-png", (runner / "ws.png").string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("[ws-sidecar] armed: "), std::string::npos) << run.err;
  const std::string text = read_text(report);
  EXPECT_EQ(text.rfind("# widescreen sidecar verify report\n", 0), 0u) << text;
  // Whatever width the view has, the report's own fill runs the game's
  // routine for the margin metatiles around the camera.
  EXPECT_NE(value_of(text, "active_calls"), "0") << text;
  EXPECT_NE(value_of(text, "active_calls"), "") << text;
  EXPECT_NE(text.find("world_tiles_consecutive(no-alias)=YES"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(runner / "ws.png"));
}

}  // namespace
}  // namespace korvane::test
