// Folders and files that only this user may change, for data the program
// runs or trusts: the self-heal cache of compiled overlays and the secret
// key that seals them. Such a place is trusted only when it is owned by the
// user the program runs as and writable by neither group nor others, and
// nothing inside it is reached through a symbolic link; a FIFO or device
// where a file belongs is refused without waiting on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::platform {

// Checks the folder `root` (a link there is followed: the user named it)
// and then each folder of the relative path `below` inside it, none of
// which may be a link. With `create`, missing folders are made, readable
// and writable by this user alone. Empty when every folder is trusted;
// otherwise the first folder's path and why it is not ("not owned by this
// user", "writable by group or others", "a symbolic link", "not a folder"
// or the system's text), with `missing` (when not null) set when that
// folder does not exist.
std::string private_folder_problem(const std::string& root, const std::string& below, bool create,
                                   bool* missing = nullptr);

// Opens the file `path` of a trusted folder for reading, without following
// a link at its name and without blocking. The descriptor, or -1 with the
// reason in `problem` ("a symbolic link", "not a regular file", "not owned
// by this user", "writable by group or others" or the system's text) and
// `missing` (when not null) set when there is no such file.
int open_private_file(const std::string& path, std::string* problem, bool* missing = nullptr);

// Whether the entry `path` itself (a link is not followed) belongs to this
// user, so that this program may delete it.
bool owned_by_this_user(const std::string& path);

// Takes write permission away from group and others on an open file.
bool make_writable_by_owner_only(int fd);

// Writes `contents` to a new file in the folder `folder` named `prefix`, six
// random letters or digits and `suffix`. The file is created exclusively
// (never an existing file, never through a link at its name), readable and
// writable by this user alone, so nobody else can plant or read it. Its
// path in `path`; false with the system's error number in `error_number`
// when it cannot be created, written or closed (a file already made is then
// removed again).
bool write_new_private_file(const std::string& folder, const std::string& prefix, const std::string& suffix,
                            const std::string& contents, std::string* path, int* error_number);

// The per-user folder for settings of this user's own ("$XDG_CONFIG_HOME",
// else "~/.config"); empty when neither the environment nor the system
// names a home.
std::string user_config_folder();

// The secret of exactly `size` bytes kept in the file `path`. On first use
// the file is made with fresh bytes from the system's random source,
// readable by this user alone, in a folder made likewise; two processes
// starting at once agree on one secret. An existing file is used only when
// it is a regular file of this user that nobody else can read or write, of
// the right size. False with the reason in `problem`.
bool load_or_create_secret(const std::string& path, std::size_t size, std::vector<std::uint8_t>* secret,
                           std::string* problem);

}  // namespace korvane::platform
