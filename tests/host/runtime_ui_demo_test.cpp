// Runs build/tools/runtime_ui_demo in a window (on the private X server the
// window-test runner provides) and checks the pictures it writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using korvane::test::ProcessResult;
using korvane::test::read_bytes;
using korvane::test::run_process;
using korvane::test::TempDir;

ProcessResult run_demo(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "runtime_ui_demo");
  return run_process(dir.path(), RUNTIME_UI_DEMO, args);
}

// Width and height from the PNG header; 0x0 when it is not one.
std::pair<uint32_t, uint32_t> png_size(const std::vector<uint8_t>& png) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 24 || !std::equal(kSignature, kSignature + 8, png.begin())) return {0, 0};
  auto be32 = [&](size_t at) {
    return uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  return {be32(16), be32(20)};
}

TEST(RuntimeUiDemo, WritesAScreenshotOfTheRequestedSize) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    uint32_t w, h;
  } cases[] = {
      {{"--size", "1280x720", "--open", "--input", "3,6"}, 1280, 720},
      {{"--size", "1600x900", "--touch", "--open", "--input", "3,6"}, 1600, 900},
      {{"--size", "640x400"}, 640, 400},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> args = cases[i].args;
    std::string path = (dir.path() / ("shot" + std::to_string(i) + ".png")).string();
    args.insert(args.end(), {"--screenshot", path});
    ProcessResult r = run_demo(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(png_size(read_bytes(path)), std::make_pair(cases[i].w, cases[i].h));
  }
}

TEST(RuntimeUiDemo, TheOpenMenuChangesThePicture) {
  TempDir dir;
  std::string closed = (dir.path() / "closed.png").string();
  std::string open = (dir.path() / "open.png").string();
  ASSERT_EQ(run_demo(dir, {"--size", "320x240", "--screenshot", closed}).code, 0);
  ASSERT_EQ(run_demo(dir, {"--size", "320x240", "--open", "--screenshot", open}).code, 0);
  EXPECT_NE(read_bytes(closed), read_bytes(open));
}

TEST(RuntimeUiDemo, BadOptionsAreRefusedBeforeAWindowOpens) {
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--size", "12"},
                                                                                    {"--input", "3,9"},
                                                                                    {"--frames", "0"},
                                                                                    {"--mouse", "x"},
                                                                                    {"--what"},
                                                                                    {"--size"}}) {
    ProcessResult r = run_demo(dir, args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_NE(r.err.find("runtime_ui_demo: "), std::string::npos) << r.err;
  }
  // A screenshot into a folder that does not exist fails cleanly.
  ProcessResult r = run_demo(dir, {"--size", "64x64", "--screenshot", (dir.path() / "no/such.png").string()});
  EXPECT_EQ(r.code, 1);
}

}  // namespace
