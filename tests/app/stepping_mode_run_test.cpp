// The stepping mode of build/korvane end to end: a client steps the demo
// frame by frame, single-steps only while it is parked, and quits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"
#include "support/test_files.h"

namespace {

TEST(SteppingMode, AClientStepsTheDemoFrameByFrameAndQuits) {
  korvane::test::TempDir dir;
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  const std::string p = std::to_string(port);
  const std::string script =
      "cd '" + dir.path().string() + "' && { '" + KORVANE_BINARY + "' '" + KORVANE_FIXTURES_DIR +
      "/demo.toml' --tcp " + p + " >out.txt 2>err.txt & }; pid=$!; " +
      "for i in $(seq 600); do grep -q 'listening on 127.0.0.1:" + p +
      "' out.txt 2>/dev/null && break; sleep 0.1; done; '" + TCP_SEND_BINARY + "' " + p +
      " '{\"cmd\":\"run_status\"}' '{\"cmd\":\"step\"}' '{\"cmd\":\"step\"}' '{\"cmd\":\"step_inst\"}'"
      " '{\"cmd\":\"resume\"}' '{\"cmd\":\"step_inst\"}' '{\"cmd\":\"pause\"}' '{\"cmd\":\"quit\"}'; wait "
      "$pid; "
      "echo rc=$?";
  const korvane::test::ToolRun run = korvane::test::run_command(script);
  const std::string& out = run.out;
  EXPECT_EQ(out.rfind("{\"ok\":true,\"run\":\"paused\",\"parked\":true,", 0), 0u) << out;
  EXPECT_NE(out.find("{\"ok\":true,\"frame\":0}\n{\"ok\":true,\"frame\":1}\n"), std::string::npos) << out;
  // Single steps: allowed while parked, refused while frames run.
  const std::size_t first = out.find("{\"ok\":true,\"pc\":");
  const std::size_t refused = out.find("{\"ok\":false,\"pc\":");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(refused, std::string::npos) << out;
  EXPECT_LT(first, refused);
  EXPECT_NE(out.find("\"run\":\"paused\",\"parked\":true", refused), std::string::npos) << out;
  EXPECT_NE(out.find("{\"ok\":true,\"bye\":true}\nrc=0"), std::string::npos) << out;
}

}  // namespace
