// A windowed run of the game layer inside a test: build/vornkessa's
// arguments for one run configuration, in a folder of the test's own (the
// layer keeps its settings files beside the program), with the game layer
// installed into the run options as the program's entry installs it for a
// single player. The options may still be changed before `run`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "game/pc_menu.h"
#include "game/program_entry.h"
#include "game/vorn_game_layer.h"

namespace vorn_test {

class GameLayerRun {
 public:
  GameLayerRun(const std::filesystem::path& work, const std::filesystem::path& config,
               const std::string& save, int frames)
      : base_(work.string()) {
    options = korvane::engine_run_options();
    options.fps_readout = 0;
    options.base_dir = base_.c_str();
    args_ = {(work / "vornkessa").string(),
             config.string(),
             "--window",
             "--screen",
             "raw",
             "--save",
             (work / save).string(),
             "--uncapped",
             "--frames",
             std::to_string(frames)};
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    vorn_scene_install(&options);
    vorn_pc_controls_install(&options, argv_[0]);
    vorn_menu_install(&options, argc(), argv_.data(), vorn::build_id().c_str());
  }
  GameLayerRun(const GameLayerRun&) = delete;
  GameLayerRun& operator=(const GameLayerRun&) = delete;

  int run() { return korvane::run_game(argc(), argv_.data(), options); }

  korvane::RunOptions options;

 private:
  int argc() const { return static_cast<int>(args_.size()); }

  std::string base_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

}  // namespace vorn_test
