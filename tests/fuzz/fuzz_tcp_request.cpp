// libFuzzer harness for the debug server's request line reader. The input
// is what a client sends: it is cut into lines as a connection cuts it (a
// carriage return before the line feed dropped) and every line is answered
// against a machine, with file commands confined to a folder of their own.
// Every answer is one line of JSON, and no file command is ever handed a
// path outside that folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "debug/tcp_debug_server.h"
#include "gba/machine.h"
#include "platform/platform.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/runtime_iface.h"

namespace {

namespace fs = std::filesystem;
using korvane::debug::TcpDebugServer;

struct Served {
  korvane::Console console;
  gba::Machine& machine = console.machine();
  TcpDebugServer::Context context;
  std::string root;

  Served() {
    korvane::runtime_bind(console);
    runtime_init(&machine.bus);
    const fs::path dir =
        fs::temp_directory_path() / ("korvane-fuzz-tcp-" + std::to_string(korvane::platform::process_id()));
    fs::create_directories(dir / "sub");
    root = fs::weakly_canonical(dir).string();
    context.arm_cpu = &g_cpu;
    context.bus = &machine.bus;
    context.ppu = &machine.ppu;
    context.path_root = root;
    context.step = [] { return false; };
    const auto inside = [this](const std::string& path) {
      if (path.compare(0, root.size() + 1, root + "/") != 0) std::abort();
    };
    context.savestate_save = [inside](const std::string& path, std::string&) {
      inside(path);
      return true;
    };
    context.savestate_load = [inside](const std::string& path, std::string& error) {
      inside(path);
      error = "not loaded";
      return false;
    };
    context.fp_save = [inside](const std::string& path) {
      inside(path);
      return 0u;
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Served served;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = bytes.find('\n', start);
    if (feed == std::string::npos) break;
    std::size_t end = feed;
    if (end > start && bytes[end - 1] == '\r') --end;
    const std::string line = bytes.substr(start, end - start);
    start = feed + 1;
    std::string reply;
    bool quit = false;
    const bool request = TcpDebugServer::answer_line(served.context, line, reply, quit);
    if (reply.empty() || reply.front() != '{' || reply.back() != '}' || reply.find('\n') != std::string::npos)
      std::abort();
    if (!request || quit) break;
  }
  g_runtime_break_pc = 0;
  return 0;
}
