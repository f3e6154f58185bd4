// raycast_fps: the first-person-view cartridge (tests/fixtures/raycast/),
// whose frames are bound by the CPU, through its translated program against
// the forced reference interpreter; the speed-up is their ratio
// (engine_compare.h says how it runs and what it prints).
//
//   raycast_fps [--frames N] [--runs R]
#include "engine_compare.h"

int main(int argc, char** argv) {
  return korvane::bench::compare_engines("raycast_fps", "raycast", "raycast.toml", argc, argv);
}
