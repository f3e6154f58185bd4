// translated_fps: the demo cartridge through its translated program against
// the forced reference interpreter (engine_compare.h says how it runs and
// what it prints).
//
//   translated_fps [--frames N] [--runs R]
#include "engine_compare.h"

int main(int argc, char** argv) {
  return korvane::bench::compare_engines("translated_fps", "demo", "demo.toml", argc, argv);
}
