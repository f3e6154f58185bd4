// The observe mode of a windowed run of the demo through run_game: a client
// on the server's thread pauses the run, saves and loads through the frame
// loop, and reaches the game's own commands only after the touch commands
// and the fixed cheat status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

std::mutex g_lines_mutex;
std::vector<std::string> g_game_lines;

// A game hook that records every line it is asked about and answers its
// own command, and also any line about cheats, were it ever asked.
bool game_hook(const char* line, korvane::RunOptions::TextSink sink, void* ctx) {
  {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_game_lines.emplace_back(line);
  }
  const std::string text = line;
  if (text.find("game_cmd") == std::string::npos && text.find("mod_cheats") == std::string::npos)
    return false;
  const std::string reply = "{\"ok\":true,\"game\":true}";
  sink(ctx, reply.data(), reply.size());
  return true;
}

TEST(ObserveMode, AClientPausesSavesLoadsAndReachesTheGameLast) {
  korvane::test::TempDir dir;
  const int port = 20000 + static_cast<int>((getpid() + 7919) % 20000);
  const std::string p = std::to_string(port);
  // Request paths are taken inside the run's state folder.
  const std::string state = (std::filesystem::weakly_canonical(dir.path()) / "s.state").string();

  auto client = std::async(std::launch::async, [&] {
    const std::string send = std::string("'") + TCP_SEND_BINARY + "' " + p +
                             " '{\"cmd\":\"pause\"}'"
                             " '{\"cmd\":\"savestate_save\",\"path\":\"s.state\"}'"
                             " '{\"cmd\":\"savestate_load\",\"path\":\"s.state\"}'"
                             " '{\"cmd\":\"step\"}' '{\"cmd\":\"mod_cheats\"}'"
                             " '{\"cmd\":\"touch_tap\",\"x\":10,\"y\":10}' '{\"cmd\":\"game_cmd\"}'"
                             " '{\"cmd\":\"resume\"}'";
    return korvane::test::run_command("for i in $(seq 300); do out=$(" + send +
                                      " 2>/dev/null) && break; sleep 0.1; done; printf '%s' \"$out\"");
  });

  korvane::RunOptions options = korvane::engine_run_options();
  const std::string base = dir.path().string();
  options.base_dir = base.c_str();
  options.tcp_command = game_hook;
  std::vector<std::string> args = {"korvane",
                                   std::string(KORVANE_FIXTURES_DIR) + "/demo.toml",
                                   "--window",
                                   "--screen",
                                   "raw",
                                   "--frames",
                                   "600",
                                   "--save",
                                   (dir.path() / "demo.sav").string(),
                                   "--state-dir",
                                   dir.path().string(),
                                   "--tcp-observe",
                                   p};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const int code = korvane::run_game(static_cast<int>(args.size()), argv.data(), options);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string replies = client.get().out;

  EXPECT_EQ(code, 0);
  EXPECT_NE(replies.find("{\"ok\":true,\"saved\":"), std::string::npos) << replies;
  EXPECT_NE(replies.find("{\"ok\":true,\"pc\":"), std::string::npos) << replies;
  EXPECT_NE(replies.find("step callback not wired"), std::string::npos) << replies;
  EXPECT_NE(replies.find("{\"ok\":true,\"active\":false,\"frames_applied\":0,\"cheats\":[]}"),
            std::string::npos)
      << replies;
  EXPECT_NE(replies.find("{\"ok\":true,\"game\":true}"), std::string::npos) << replies;
  EXPECT_NE(out.find("observer_savestate_saved path=\"" + state + "\" ok=1"), std::string::npos) << out;
  EXPECT_NE(out.find("observer_savestate_loaded path=\"" + state + "\" ok=1"), std::string::npos) << out;
  // Neither the cheat status nor a touch command reached the game.
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  for (const std::string& line : g_game_lines) {
    EXPECT_EQ(line.find("mod_cheats"), std::string::npos);
    EXPECT_EQ(line.find("touch_"), std::string::npos);
  }
}

}  // namespace
