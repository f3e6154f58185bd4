// build/tests/netplay_run: one peer of a netplay match of up to four test
// consoles, with the program entry's steps for the test launch and then the
// engine's run. The link-cable cartridge's run configuration names the
// cartridge and the BIOS.
#include <string>
#include <vector>

#include "app/runtime.h"
#include "netplay_run_entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc >= 1 ? argv[0] : nullptr);
  std::vector<std::string> args(argv, argv + argc);
  korvane::RunOptions options;
  if (!korvane::test::netplay_run_options(args, options)) return 1;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return korvane::run_game(static_cast<int>(args.size()), pointers.data(), options);
}
