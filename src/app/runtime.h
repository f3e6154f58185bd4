// The run driver: one whole run of a cartridge, from the command line to the
// exit code. It settles the base directory, reads the settings, finds,
// checks and loads the BIOS and the cartridge, builds and wires one machine,
// loads its battery save, starts the runtime, runs the frame loop and shuts
// everything down in a fixed order, writing the battery save back last of
// all the machine's work.
//
// A run opens a window unless it is told not to (--no-window) or given a
// frame, step or TCP limit; in the window it is paced to the console's frame
// rate and plays its sound. Without a window it runs headless as fast as it
// can.
#pragma once

#include "app/run_options.h"

namespace korvane {

// Runs once on the main thread and returns the process exit code: 0 normal
// end; 1 a configuration, asset, start-up or output failure, a failed battery
// flush, a failed final state dump or an error that stopped the run; 2 a
// diagnostic replay that cannot start. Nothing it creates survives the call
// except the files it wrote.
int run_game(int argc, char** argv, const RunOptions& options);

}  // namespace korvane
