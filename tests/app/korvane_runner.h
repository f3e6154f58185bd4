// Runs build/korvane for a test in the test's own temporary folder. The
// program is started through a link in that folder, so its base directory
// (where the remembered-path files go) is the folder too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "base/checksums.h"
#include "support/child_process.h"

namespace korvane::test {

inline fs::path fixture(const std::string& name) { return fs::path(KORVANE_FIXTURES_DIR) / name; }

inline std::string sha1_of(const std::vector<std::uint8_t>& bytes) {
  return korvane::base::sha1(bytes.data(), bytes.size()).hex();
}

inline std::string sha1_of_file(const fs::path& path) { return sha1_of(read_bytes(path)); }

// The options that run the cartridge `rom` with the stand-in BIOS, the
// cartridge's digest expected and the battery save in `save`.
inline std::vector<std::string> cartridge_args(const fs::path& rom, const fs::path& save) {
  return {"--bios",     fixture("bios.bin").string(),
          "--rom",      rom.string(),
          "--rom-sha1", sha1_of_file(rom),
          "--save",     save.string()};
}

// Runs the demo cartridge through run_game in this process (a child of the
// test) with `options`, its save in `dir` and then the options `extra`, and
// exits with the run's code.
[[noreturn]] inline void exit_with_demo_run(const fs::path& dir, const korvane::RunOptions& options,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"korvane"};
  for (std::string& a : cartridge_args(fixture("demo.gba"), dir / "game.sav")) args.push_back(std::move(a));
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  const int code = korvane::run_game(static_cast<int>(argv.size()), argv.data(), options);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

class KorvaneRunner {
 public:
  KorvaneRunner() { fs::create_symlink(KORVANE_BINARY, dir_ / "korvane"); }

  const TempDir& dir() const { return dir_; }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

  ProcessResult run(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    const std::string exe = (dir_ / "korvane").string();
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // The user's own settings folder (the self-heal seal key) is the
    // folder's too, unless the test names another.
    std::vector<std::pair<std::string, std::string>> all = {{"XDG_CONFIG_HOME", (dir_ / ".config").string()}};
    all.insert(all.end(), env.begin(), env.end());
    return run_process(dir_.path(), exe, argv, all, timeout_seconds_);
  }

  // Later runs are killed after this many seconds (0: no limit).
  void set_timeout(int seconds) { timeout_seconds_ = seconds; }

  // A run of a cartridge with the stand-in BIOS, the cartridge's digest
  // expected and a save file in the folder.
  ProcessResult run_cartridge(const fs::path& rom, std::vector<std::string> args,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    std::vector<std::string> all = cartridge_args(rom, dir_ / "game.sav");
    all.insert(all.end(), args.begin(), args.end());
    return run(all, env);
  }

 private:
  TempDir dir_;
  int timeout_seconds_ = 0;
};

}  // namespace korvane::test
