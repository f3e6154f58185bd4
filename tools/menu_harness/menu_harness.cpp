// The PC menu without a machine: the game layer's input-frame hook runs at
// 60 Hz on one thread while the other reads "vorn_menu" request lines from
// standard input and prints each reply on its own line, as the debug server
// would hand them on. Ends with exit code 0 at the end of its input.
//
//   menu_harness [--exe PATH]
//
// --exe is the program path the menu is installed with (its argv[0]): the
// folder of "vorn_online.ini". Default: this tool's own path.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/run_options.h"
#include "game/pc_controls.h"
#include "game/pc_menu.h"
#include "game/vorn_game_layer.h"
#include "platform/platform.h"

namespace {

void print_reply(void* ctx, const char* text, std::size_t size) {
  static_cast<std::string*>(ctx)->assign(text, size);
}

}  // namespace

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc > 0 ? argv[0] : nullptr);
  std::string exe = korvane::platform::executable_path();
  if (exe.empty() && argc > 0 && argv[0] != nullptr) exe = argv[0];
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exe") == 0 && i + 1 < argc) {
      exe = argv[++i];
    } else {
      std::fprintf(stderr, "usage: menu_harness [--exe PATH]\n");
      return 2;
    }
  }

  korvane::RunOptions options;
  vorn_pc_controls_install(&options, exe.c_str());
  char* menu_argv[] = {exe.data(), nullptr};
  vorn_menu_install(&options, 1, menu_argv, "vornadv-menuharness00000");

  std::atomic<bool> stop{false};
  std::thread frames([&] {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1000000000 / 60);
    auto next = clock::now();
    korvane::TouchFrameInfo info;
    while (!stop.load()) {
      ++info.frame;
      if (options.input_frame != nullptr) options.input_frame(&info);
      next += period;
      std::this_thread::sleep_until(next);
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string reply;
    if (!vorn_menu_tcp_command(line.c_str(), print_reply, &reply))
      reply = "{\"ok\":false,\"error\":\"not a vorn_menu request\"}";
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }

  stop.store(true);
  frames.join();
  {
    std::lock_guard<std::mutex> lock(vornmenu::menu_mutex());
    vornmenu::drop_client();
  }
  return 0;
}
