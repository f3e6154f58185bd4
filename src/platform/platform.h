// The few operating-system services the rest of the program needs, behind
// one small interface. This is the POSIX implementation; a Windows one would
// sit beside it and be chosen in CMake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvane::platform {

// Remembers argv[0] as the fallback for executable_path() when the system
// cannot tell. Safe to call with null.
void set_argv0(const char* argv0);

// Absolute path of the running executable; from the system first, then from
// argv[0]; empty when neither is known.
std::string executable_path();
// Directory of the executable without a trailing separator; "." when only a
// bare program name is known.
std::string executable_dir();

int process_id();
// Whether a process with this id is running (one this process may not
// signal counts as running).
bool process_exists(int pid);

// Opens an existing file for binary reading only when it is a regular file
// (links followed). The open itself never waits, so a FIFO or a device where
// a file is expected is refused at once instead of blocking until something
// writes to it; only then is the type checked and the stream made. Null on
// failure: with `*not_regular` set for such an entry, otherwise with errno
// saying why the file could not be opened.
std::FILE* open_regular_file(const std::string& path, bool* not_regular);

// Bytes of the calling thread's stack still free below the caller's frame;
// SIZE_MAX when the system does not tell the stack's bounds.
std::size_t stack_bytes_left();

// Monotonic time in nanoseconds from an arbitrary origin.
uint64_t monotonic_ns();
// Sleeps until the monotonic clock reaches `deadline_ns`; returns at once when
// it already has.
void sleep_until_ns(uint64_t deadline_ns);
void sleep_ms(uint32_t ms);

// Opens an existing file again and waits until its contents are on the
// disk, so that a rename that puts it in place cannot outrun its data.
// False when the file cannot be opened or the flush fails.
bool flush_file_to_disk(const std::string& path);
// The same for a folder's entries, so that a file just renamed into it
// keeps its new name after a power loss.
bool flush_folder_to_disk(const std::string& path);

// The desktop compositor's count of display refreshes and its refresh rate,
// for present-timing statistics. False when the system keeps no such count
// (every POSIX desktop here); the values are then left alone.
bool compositor_refresh(uint64_t* refresh_count, double* refresh_hz);

}  // namespace korvane::platform
