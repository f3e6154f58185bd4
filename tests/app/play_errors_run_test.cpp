// What a new user meets when something is wrong, through build/korvane:
// configuration files that are missing or do not parse, a frame count that
// could never be reached, a picture that cannot be written, a windowed run
// without a display, the fingerprint file asked for on its own, and the
// state hash compared across a state load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

TEST(CommandLine, BadConfigurationsAndFrameCountsStopBeforeAnyBiosOrCartridgeMessage) {
  KorvaneRunner runner;
  runner.set_timeout(60);
  write_text(runner / "garbage.toml", "[bios]\npath = bios.bin\nthis is not toml\n");
  write_text(runner / "spaced.toml", "[rom]\nrom path = x.gba\n");
  write_bytes(runner / "binary.toml", {0x7f, 'E', 'L', 'F', 0x02, '=', 0x00, 0x01, '\n', 0xff, 0xfe});
  const std::string garbage = (runner / "garbage.toml").string();
  const std::string spaced = (runner / "spaced.toml").string();
  const std::string binary = (runner / "binary.toml").string();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"missing.toml"}, "config file does not exist: missing.toml"},
      {{"--config", "missing.toml"}, "could not open config missing.toml"},
      {{garbage}, "config " + garbage + " line 3: expected [section] or key = value"},
      {{spaced}, "config " + spaced + " line 2: expected [section] or key = value"},
      {{binary}, "config " + binary + " line 1: expected [section] or key = value"},
      {{fixture("demo.toml").string(), "--frames", "-5"}, "invalid --frames value"},
      {{fixture("demo.toml").string(), "--frames", "abc"}, "invalid --frames value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    args.push_back("--no-window");
    const ProcessResult r = runner.run(args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1);
    // The first thing the run says, and the only one.
    EXPECT_EQ(r.err, "[korvane:runtime] " + c.line + "\n");
  }
}

TEST(CommandLine, WithoutADisplayAWindowedRunStopsWithTheWindowsError) {
  KorvaneRunner runner;
  runner.set_timeout(60);
  const ProcessResult r =
      runner.run({fixture("demo.toml").string(), "--save", (runner / "demo.sav").string()},
                 {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", ""}});
  EXPECT_FALSE(r.timed_out) << "the run played on without a window";
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("host_window: no display: SDL found only its \""), std::string::npos) << r.err;
}

TEST(FrameDump, APictureThatCannotBeWrittenFailsTheRunAfterTheOtherResults) {
  KorvaneRunner runner;
  runner.set_timeout(120);
  const std::string png = (runner / "nowhere" / "last.png").string();
  const ProcessResult r =
      runner.run({fixture("demo.toml").string(), "--no-window", "--frames", "3", "--save",
                  (runner / "demo.sav").string(), "--dump-png", png, "--dump-bmp",
                  (runner / "last.bmp").string(), "--dump-state", (runner / "last.state").string()},
                 {{"KORVANE_IWRAM_DUMP", (runner / "iwram.bin").string()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:runtime] failed to write " + png + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(runner / "last.bmp"));
  EXPECT_TRUE(fs::exists(runner / "last.state"));
  EXPECT_TRUE(fs::exists(runner / "iwram.bin")) << "the exit dumps are written too";
}

TEST(RunConfig, NamingTheFingerprintFileRecordsTheFingerprintsItHolds) {
  KorvaneRunner runner;
  runner.set_timeout(120);
  const std::vector<std::string> args = {
      fixture("demo.toml").string(), "--no-window", "--frames", "2", "--save",
      (runner / "demo.sav").string()};
  const std::string fp = (runner / "run.gfp").string();
  const ProcessResult r = runner.run(args, {{"KORVANE_FP_SAVE", fp}});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string saved = "fp_ring_saved path=\"" + fp + "\" records=";
  const std::size_t at = r.out.find(saved);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GT(std::stoul(r.out.substr(at + saved.size())), 0u) << r.out;
  ASSERT_TRUE(fs::exists(fp));
  EXPECT_GT(fs::file_size(fp), 16u);

  // A name that cannot be written says why nothing was.
  const std::string nowhere = (runner / "nowhere" / "run.gfp").string();
  const ProcessResult failed = runner.run(args, {{"KORVANE_FP_SAVE", nowhere}});
  EXPECT_NE(failed.err.find("KORVANE_FP_SAVE: nothing written to \"" + nowhere +
                            "\": the file could not be written"),
            std::string::npos)
      << failed.err;
}

TEST(TcpDebugServer, StateHashMemoriesMatchAcrossALoadAndTheReplyNamesItsSinceStartFields) {
  TempDir dir;
  const int port = 20000 + static_cast<int>((getpid() + 7919) % 20000);
  const std::string p = std::to_string(port);
  // Request paths are taken inside the run's state folder, here the
  // current one.
  const std::string state = "mid.state";
  const std::string script =
      "cd '" + dir.path().string() + "' && { '" + KORVANE_BINARY + "' '" + KORVANE_FIXTURES_DIR +
      "/demo.toml' --tcp " + p + " >out.txt 2>err.txt & }; pid=$!; " +
      "for i in $(seq 600); do grep -q 'listening on 127.0.0.1:" + p +
      "' out.txt 2>/dev/null && break; sleep 0.1; done; '" + TCP_SEND_BINARY + "' " + p +
      " '{\"cmd\":\"run_frames\",\"n\":5}' '{\"cmd\":\"state_hash\"}'" +
      " '{\"cmd\":\"savestate_save\",\"path\":\"" + state + "\"}' '{\"cmd\":\"run_frames\",\"n\":7}'" +
      " '{\"cmd\":\"savestate_load\",\"path\":\"" + state + "\"}' '{\"cmd\":\"state_hash\"}'" +
      " '{\"cmd\":\"quit\"}'; wait $pid; echo rc=$?";
  const ToolRun run = run_command(script);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 7u) << run.out;
  const std::string& before = lines[1];
  const std::string& after = lines[5];
  // The memories are the state; the cycle count restarts with the load, and
  // the reply says which of its fields count since the start (or the load).
  auto memories = [](const std::string& reply) {
    const std::size_t from = reply.find("\"iwram\"");
    const std::size_t to = reply.find(",\"hash\"");
    return from == std::string::npos || to == std::string::npos ? std::string()
                                                                : reply.substr(from, to - from);
  };
  ASSERT_FALSE(memories(before).empty()) << before;
  EXPECT_EQ(memories(before), memories(after)) << before << "\n" << after;
  EXPECT_EQ(before.rfind("{\"ok\":true,\"cycles\":", 0), 0u) << before;
  EXPECT_EQ(after.rfind("{\"ok\":true,\"cycles\":0,", 0), 0u) << after;
  for (const std::string* reply : {&before, &after}) {
    EXPECT_NE(reply->find(",\"since_start\":[\"cycles\",\"hash\"]}"), std::string::npos) << *reply;
  }
  EXPECT_NE(run.out.find("rc=0"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace korvane::test
