// Runs a developer tool as a child process through the shell and keeps its
// exit status and what it printed on standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace armv4t_test {

struct ToolRun {
  int status;  // the exit code, or -1 when the tool did not exit normally
  std::string out;
};

// `command` is a whole shell command line (quoting and redirections are the
// caller's).
inline ToolRun run_command(const std::string& command) {
  ToolRun run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) run.out.append(buf, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace armv4t_test
