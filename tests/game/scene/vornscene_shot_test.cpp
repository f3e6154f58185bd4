// build/tools/vornscene_shot as a child process: a builder scene, the same
// memory through a save state, the game's own picture beside it, and the
// states it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "gba/machine.h"
#include "persist/snapshot.h"
#include "runtime/console.h"
#include "scene_fixture.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::run_process;
using korvane::test::TempDir;

// The tests run the tool as a child process in a fresh temporary directory and judge it by its
// exit code, its error text and the files it leaves there. A test that names room.state or
// room.gba calls write_room_state first, since that puts both into the directory. Pictures are
// then read back whole and compared byte by byte, either with each other or with colours worked
// out from the builder's palette. The last test gets its state from a real run of a second program
// instead of building one.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which the size checks on the pictures then
  // catch.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The program's path goes in twice: as the file to run and as argv[0], which comes before the real
// arguments. Names such as "scene.ppm" are relative to dir, and the tests look for them there.
korvane::test::ProcessResult shot(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{VORNSCENE_SHOT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(dir.path(), VORNSCENE_SHOT_BINARY, argv, {}, 120);
}

// The room scene's memory in a machine, saved with the save-state writer,
// and its cartridge image beside it. The machine shows mode-4 page 1 with a
// pattern: index (x + y) & 0xFF at pixel (x, y).
void write_room_state(const TempDir& dir) {
  vornsynth::Image image;
  image.place_level(vornsynth::room_scene());
  auto console = std::make_unique<korvane::Console>();
  gba::Machine* machine = &console->machine();
  // One image fills the machine here and becomes room.gba below, so the state and the cartridge
  // describe the same room.
  image.load_into(*machine);
  // A CPU as a run leaves it, so that the loader takes the state.
  console->execution().arm.cpu.cpsr = 0x1F;
  // R15 is the program counter, and 0x08000000 is where the GBA maps cartridge ROM.
  console->execution().arm.cpu.R[15] = 0x08000000;
  machine->bus.io.store16(0, 0x0414);  // mode 4, page 1, BG2 on
  // Page 1 starts at 0xA000 in video memory, with 240 bytes to a row. The cast wraps the sum:
  // pixel (239, 159) holds 398 - 256 = 142.
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 240; ++x)
      machine->bus.vram[static_cast<std::size_t>(0xA000 + y * 240 + x)] = static_cast<std::uint8_t>(x + y);
  // The context only points into console, which therefore has to live until save_state returns.
  korvane::debug::SnapshotContext ctx;
  ctx.bus = &machine->bus;
  ctx.ppu = &machine->ppu;
  ctx.console = console.get();
  std::string error;
  ASSERT_TRUE(korvane::debug::save_state((dir / "room.state").string(), ctx, &error)) << error;
  write_bytes(dir / "room.gba", image.rom);
}

TEST(VornSceneShot, StateOfTheRoomRendersTheSameBytesAsTheScene) {
  TempDir dir;
  write_room_state(dir);
  const auto scene = shot(dir, {"--scene", "room", "--width", "96", "--height", "64", "--out", "scene.ppm"});
  ASSERT_EQ(scene.code, 0) << scene.err;
  const auto state = shot(dir, {"--state", "room.state", "--rom", "room.gba", "--width", "96", "--height",
                                "64", "--out", "state.ppm"});
  ASSERT_EQ(state.code, 0) << state.err;
  const auto scene_bytes = bytes_of(dir / "scene.ppm");
  const std::string header = "P6\n96 64\n255\n";
  // The header is 13 bytes and the pixels are 96 * 64 * 3 = 18432, so the file is 18445 bytes
  // long.
  ASSERT_EQ(scene_bytes.size(), header.size() + 96 * 64 * 3);
  EXPECT_EQ(std::string(scene_bytes.begin(), scene_bytes.begin() + static_cast<long>(header.size())), header);
  EXPECT_TRUE(bytes_of(dir / "state.ppm") == scene_bytes);

  // The game's own page, scaled from 240 x 160 to 96 x 64 and mapped
  // through the palette.
  const auto game = bytes_of(dir / "state_game.ppm");
  // The run with --out state.ppm also leaves state_game.ppm. Its size must match before the loop
  // below indexes into it.
  ASSERT_EQ(game.size(), scene_bytes.size());
  vornsynth::Image image;
  // Integer division picks the source pixel: (40, 17) reads (100, 42), index 142, and (95, 63)
  // reads (237, 157), where 394 wraps to index 138.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{95, 63}, std::pair{40, 17}, std::pair{7, 50}}) {
    const std::uint32_t c =
        vornscene_test::colour(image, static_cast<std::uint8_t>(x * 240 / 96 + y * 160 / 64));
    // Pixel (40, 17) starts at 13 + 3 * (17 * 96 + 40) = 5029.
    const std::size_t at = header.size() + 3 * static_cast<std::size_t>(y * 96 + x);
    EXPECT_EQ(game[at], static_cast<std::uint8_t>(c >> 16)) << x << "," << y;
    EXPECT_EQ(game[at + 1], static_cast<std::uint8_t>(c >> 8)) << x << "," << y;
    EXPECT_EQ(game[at + 2], static_cast<std::uint8_t>(c)) << x << "," << y;
  }
}

TEST(VornSceneShot, StatesThatCannotBeDrawnEndWithAMessage) {
  TempDir dir;
  write_room_state(dir);
  auto bytes = bytes_of(dir / "room.state");
  bytes.resize(bytes.size() / 2);
  write_bytes(dir / "short.state", bytes);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // Code 1 is for input files that cannot be used, code 2 for a command line that is wrong in
  // itself.
  const Case cases[] = {
      {"a truncated state", {"--state", "short.state", "--rom", "room.gba"}, 1, "snapshot: "},
      {"a missing state", {"--state", "none.state", "--rom", "room.gba"}, 1, "none.state"},
      {"a missing cartridge", {"--state", "room.state", "--rom", "none.gba"}, 1, "none.gba"},
      {"an unknown scene", {"--scene", "cellar"}, 2, "no scene named cellar"},
      {"a state without a cartridge", {"--state", "room.state"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // A valid size and output name are added to every case, so that the case's own arguments are
    // the only reason to refuse.
    for (const char* a : {"--width", "32", "--height", "20", "--out", "x.ppm"}) args.push_back(a);
    const auto r = shot(dir, args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "x.ppm")) << c.name;
  }
  // This run stands outside the loop because the loop adds a valid --width of its own.
  const auto bad_size = shot(dir, {"--scene", "room", "--width", "0", "--height", "20", "--out", "x.ppm"});
  EXPECT_EQ(bad_size.code, 2);
  EXPECT_NE(bad_size.err.find("--width"), std::string::npos);
}

TEST(VornSceneShot, ListNamesEveryScene) {
  TempDir dir;
  const auto r = shot(dir, {"--list"});
  ASSERT_EQ(r.code, 0);
  const auto lines = korvane::test::lines_of(r.out);
  // The counts must agree before the loop indexes both lists; the loop then checks the order as
  // well as the names.
  ASSERT_EQ(lines.size(), vornsynth::named_scenes().size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], vornsynth::named_scenes()[i].name);
}

TEST(VornSceneShot, DemoStateIsNotInALevel) {
  const fs::path fixtures = KORVANE_FIXTURES_DIR;
  if (!fs::exists(fixtures / "demo.toml")) GTEST_SKIP() << "the guest fixtures are not built";
  TempDir dir;
  const auto run =
      run_process(dir.path(), KORVANE_BINARY,
                  {KORVANE_BINARY, (fixtures / "demo.toml").string(), "--no-window", "--frames", "60",
                   "--save", (dir / "d.sav").string(), "--dump-state", (dir / "d.state").string()},
                  {}, 120);
  ASSERT_EQ(run.code, 0) << run.err;
  const auto r = shot(dir, {"--state", "d.state", "--rom", (fixtures / "demo.gba").string(), "--width", "32",
                            "--height", "20", "--out", "d.ppm"});
  // The state and cartridge come from a run that succeeded, so code 1 here is about what the state
  // holds, not about reading it.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not in a level"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "d.ppm"));
}

}  // namespace
