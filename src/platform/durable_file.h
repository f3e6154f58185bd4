// Writing a file so that it either appears whole under its name or not at
// all: a new file that must not exist yet, plain writes, a flush of its data
// to the storage device, a close that reports failure, and the rename that
// replaces an existing file in one step. Together with flush_folder_to_disk
// (platform.h) a caller builds the write-flush-rename-flush sequence itself
// and words its own messages; every function leaves errno saying why it
// failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::platform {

// Creates `path` as a new regular file (permissions 0644 less the umask),
// open for writing only and not inherited by child processes. -1 on failure;
// errno is EEXIST when something of that name already exists, links
// included, so a caller can tell a taken name from a real error.
int file_create_new(const std::string& path);

// Writes at most `size` bytes from `data` at the file's offset, retrying when
// a signal interrupts the call before anything was written. The count
// written, which may be less than `size`; -1 on failure.
std::int64_t file_write(int fd, const void* data, std::size_t size);

// Waits until the file's data and size are on the storage device.
bool file_sync(int fd);

// Closes the descriptor, which is gone afterwards whatever the result; false
// when the system reports a failure (on some file systems the last write
// error shows only here).
bool file_close_checked(int fd);

// Renames `from` to `to` in one step, replacing a file already at `to`.
bool file_rename_replacing(const std::string& from, const std::string& to);

}  // namespace korvane::platform
