// touch_cmd: feeds each line of standard input to the touch debug commands
// and prints each reply, or "(not a touch command)". With --frames N it then
// drains the touch hub N times, as the frame loop would, and prints the
// gesture log, so scripted touches can be tried without a window.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "host/touch_input.h"
#include "number_arg.h"

int main(int argc, char** argv) {
  std::uint32_t frames = 0;
  bool drain = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      const auto n = parse_number_arg(argv[++i]);
      if (!n) {
        std::fprintf(stderr, "touch_cmd: bad frame count: %s\n", argv[i]);
        return 2;
      }
      frames = *n;
      drain = true;
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] < requests\n", argv[0]);
      return 2;
    }
  }
  std::string line;
  std::string reply;
  while (std::getline(std::cin, line)) {
    if (korvane::touch_tcp_command(line, reply)) {
      std::printf("%s\n", reply.c_str());
    } else {
      std::printf("(not a touch command)\n");
    }
    std::fflush(stdout);
  }
  if (drain) {
    korvane::TouchHub& hub = korvane::TouchHub::instance();
    for (std::uint32_t f = 0; f < frames; ++f) hub.drain(f, korvane::touch_clock_ms());
    std::printf("%s\n", hub.gestures_json(0, 0).c_str());
  }
  return 0;
}
