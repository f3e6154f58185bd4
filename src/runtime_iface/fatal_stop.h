// What every fatal stop does for the player before the process ends. A stop
// aborts the program, so nothing of the run's own shutdown follows it; the
// run therefore installs here the exit steps that keep the player's data
// (the battery save), and each stop runs them, on its own thread, before it
// aborts.
#pragma once

namespace korvane {

using FatalStopSteps = void (*)(void* context);

// Installs the steps with the context they are called with; null removes
// them. The run installs them once its save memory exists and removes them
// before that memory goes.
void set_fatal_stop_exit_steps(FatalStopSteps steps, void* context);

// Runs the installed steps at most once per process: a second stop, or one
// that happens inside the steps themselves, goes on without them.
void run_fatal_stop_exit_steps();

}  // namespace korvane
