// The session recorder as a build without it sees it. Recording and
// playback of diagnostic sessions are not part of this build yet: the
// stand-in never records, and a request to play a session back fails with
// one line, so --replay-diagnostic ends the run with exit code 2 instead of
// running something else.
#pragma once

#include <cstdio>
#include <string>

namespace korvane {

// Whether recording is wanted for this configuration file; without the
// recorder's own settings the launch record's default decides.
inline bool diagnostic_replay_setting(const std::string& config_file, bool default_on) {
  (void)config_file;
  return default_on;
}

class DiagnosticReplay {
 public:
  bool start_playback(const std::string& file) {
    std::fprintf(stderr, "[korvane:diagnostics] cannot play back %s: the session recorder is not available in this build yet\n",
                 file.c_str());
    return false;
  }
  bool recording() const { return false; }
  bool playing() const { return false; }
  void shutdown() {}
};

}  // namespace korvane
