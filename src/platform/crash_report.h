// The crash reporter: when the program dies of a hardware fault (a bad memory
// access, an invalid instruction, an arithmetic trap) it appends one line
// naming the fault to "crash.log" beside the executable, so a player can send
// it along with a bug report. Aborts are not its business: they go through
// the fatal-stop path, which writes its own line.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace korvane::platform {

// Installs the reporter for SIGSEGV, SIGBUS, SIGILL and SIGFPE, on an
// alternate signal stack so that a stack overflow of the calling thread is
// reported too. `crash_log_path` is the file the report is appended to; when
// it is empty the reporter still runs but writes nothing. Everything the
// report needs (the path, the UTC offset, the executable's load address) is
// taken here, because the handler may use only async-signal-safe calls.
// Calling it again replaces the path.
void install_crash_reporter(const std::string& crash_log_path);

// The signal handler itself. Only the first fault of the process is
// reported, also when several threads fault at once; afterwards the signal's
// default action is restored and the signal raised again, so the process
// ends as it would have without the reporter.
void write_crash_report(int signal_number, siginfo_t* info, void* context);

// The text the reporter appends for one fault, without the trailing empty
// line: local time, the signal number as the code, the instruction address,
// its offset from the executable's load address and, when known, the access
// kind with the faulting address. Formats into `out` (at least 160 bytes)
// without allocating; returns the length. Exposed for the handler and for
// tests of the format.
struct CrashFacts {
  long long local_seconds = 0;  // seconds since 1970 in local time
  unsigned long code = 0;
  unsigned long long address = 0;
  unsigned long long load_address = 0;
  int access = -1;  // -1 unknown, 0 reading, 1 writing
  unsigned long long fault_address = 0;
};
std::size_t format_crash_line(const CrashFacts& facts, char* out);

// Opens the crash log at `path` for appending, creating it when missing.
// A dying process must neither write through a link someone put there nor
// wait: the last component is never followed, the open never blocks (a
// FIFO without a reader fails at once), and anything that is not a regular
// file is closed again. Only async-signal-safe calls, so the fault handler
// and the fatal stop share it. The descriptor, or -1.
int open_crash_log(const char* path);
// Appends `size` bytes to the crash log opened so; nothing when it cannot
// be opened. Async-signal-safe.
void append_to_crash_log(const char* path, const char* text, std::size_t size);

}  // namespace korvane::platform
