// A small program that installs the crash reporter and then faults the way
// its argument names, for the crash report tests: "write" and "read" through
// a null pointer, "divide" by zero, "illegal" instruction, or "threads": two
// threads that fault at the same moment.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/crash_report.h"
#include "platform/platform.h"

namespace {

// The faults are the point of this program, so the sanitizers must not stop
// them before the hardware does.
__attribute__((no_sanitize("address", "undefined"), noinline)) void write_null() {
  *static_cast<volatile int*>(nullptr) = 1;
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int read_null() {
  return *static_cast<volatile int*>(nullptr);
}

__attribute__((no_sanitize("undefined"), noinline)) int divide(int denominator) {
  volatile int d = denominator;
  return 100 / d;
}

__attribute__((noinline)) void illegal() { __builtin_trap(); }

std::atomic<int> g_ready{0};

void fault_together() {
  g_ready.fetch_add(1);
  while (g_ready.load() < 2) {
  }
  write_null();
}

}  // namespace

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc > 0 ? argv[0] : nullptr);
  korvane::platform::install_crash_reporter(korvane::platform::executable_dir() + "/crash.log");
  const char* what = argc > 1 ? argv[1] : "";
  if (std::strcmp(what, "write") == 0) write_null();
  if (std::strcmp(what, "read") == 0) return read_null();
  if (std::strcmp(what, "divide") == 0) return divide(0);
  if (std::strcmp(what, "illegal") == 0) illegal();
  if (std::strcmp(what, "threads") == 0) {
    std::thread a(fault_together);
    std::thread b(fault_together);
    a.join();
    b.join();
  }
  std::fprintf(stderr, "crash_child: no fault for \"%s\"\n", what);
  return 2;
}
