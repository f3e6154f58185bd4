// Child processes, shared libraries and file removal: what the self-heal
// overlays need of the system to run an external compiler and load what it
// produced, and the start of a new copy of the program that takes over from
// this one.
//
// A child is started from an argument vector, never through a shell. A
// compiler runs in a process group of its own, so that one that hangs can be
// ended together with everything it started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::platform {

struct ChildProcess {
  int pid = -1;
};

// Starts argv[0] (searched in PATH when it has no '/') with the arguments
// argv[1..]. Standard input is the null device; standard output and standard
// error go to `log_path`, created or emptied. When argv[0] has a directory,
// the child's PATH is that directory, ':' and the current PATH, so a
// compiler finds its own helper programs first; otherwise the environment is
// inherited unchanged. False with the system's error number in
// `error_number` when the child cannot be started.
bool spawn_process(const std::vector<std::string>& argv, const std::string& log_path, ChildProcess* child,
                   int* error_number);

// Waits for the child at most `timeout_ms` milliseconds. Returns its exit
// code (death by signal n counts as 128 + n). On time-out the whole process
// group is killed and the child reaped; then `timed_out` is set and -1 is
// returned.
int wait_process(ChildProcess* child, uint64_t timeout_ms, bool* timed_out);

// This process's environment as "NAME=value" texts, in their order.
std::vector<std::string> current_environment();

// What a program that takes over from this one starts with.
struct ProgramStart {
  // The program's path (PATH is not searched; a relative path is taken in
  // `working_folder`) and its arguments, each element passed unchanged.
  std::vector<std::string> argv;
  // Exactly the environment it gets, as "NAME=value" texts.
  std::vector<std::string> environment;
  // The folder it starts in; empty keeps this process's.
  std::string working_folder;
};

// Starts `start.argv[0]` with standard input from the null device, this
// process's standard output and standard error, no other open descriptor
// and no blocked signal, and does not wait for it: it is meant to outlive
// this process. False with the system's error number in `error_number` when
// the folder cannot be entered or the program cannot be run; the pid of the
// new process in `pid` otherwise.
bool start_program(const ProgramStart& start, int* pid, int* error_number);

// A loaded shared library. Opaque; keeps the file it was loaded from open
// while it is loaded.
struct Library;

// Loads the library held by the open file descriptor `fd` (taking it over:
// it is closed when the library is unloaded, or at once on failure), so that
// exactly the bytes the caller read from that file are what gets loaded.
// Null with the loader's text in `error` on failure.
Library* library_load_fd(int fd, std::string* error);
// Address of an exported symbol, or null.
void* library_symbol(Library* library, const char* name);
// Unloads; accepts null.
void library_unload(Library* library);

// Opens a file for reading; -1 with errno set on failure.
int file_open_read(const std::string& path);
// All bytes of an open file from its start, read without moving its offset.
bool file_read_all(int fd, std::vector<uint8_t>* out);
void file_close(int fd);
// Takes an exclusive advisory lock on the existing file or folder `path`,
// waiting for other holders in this or any other process; the descriptor to
// give to file_close to release it, or -1 when the lock cannot be had.
int file_lock_exclusive(const std::string& path);
// Removes a file; false when it could not be removed (or did not exist).
bool remove_file(const std::string& path);

}  // namespace korvane::platform
