// Puts a finished temporary file in place of its target so that the target
// is never seen half written and, at every moment, either the old or the new
// contents exist under a known name.
//
// The plain replacing rename is tried first. When it fails, the old target is
// moved aside to the target name with ".bak" appended, the new file is put in
// place, and only then is the backup deleted. On failure the new data is never
// deleted: the temporary file stays, and the message says where the new and
// the old contents are.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace korvane::base {

// The few file operations the replacement needs, behind a seam so that each
// step can be made to fail (on Linux the first rename almost never does).
// Every operation reports failure through an error code and never throws.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Replaces an existing destination in one step where the platform can.
  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
  virtual std::error_code remove(const std::string& path) = 0;
  // A path whose status cannot be determined counts as not existing.
  virtual bool exists(const std::string& path) = 0;
  // Reads the whole file into `out`. A missing file gives
  // std::errc::no_such_file_or_directory. The body reads the real file, so
  // fakes that only fault the other steps need not provide one.
  virtual std::error_code read(const std::string& path, std::string& out);
};

// The real file system, through std::filesystem.
FileOps& default_file_ops();

// Where a replacement of `path` puts the new file: `path` itself, or, when
// `path` is a symbolic link, the file the chain of links ends at (the links
// stay). False, with "<path>: not a regular file" in `error` when not null,
// when something other than a regular file (a folder, a device, a FIFO) is
// there: replacing it would destroy it or hide it under a new name. Callers
// ask before they write their temporary file, which goes beside `resolved`.
bool replace_target(const std::string& path, std::string* resolved, std::string* error);

// Checks a file a reader is about to open: it must be a regular file (links
// followed) of at most `max_bytes`. A FIFO or device would block or never
// end, a folder is no file, and a huge file would be read into memory only
// to be refused. False with "<path>: not a regular file" or "<path>: too
// large (N bytes, at most M)" in `error` when not null. A path that does
// not exist passes: the reader's own open reports it.
bool check_input_file(const std::string& path, std::uint64_t max_bytes, std::string* error);

// Removes the temporary files "<name>.<pid>.tmp" and "<name>.<pid>.<n>.tmp"
// beside `path` (name being its file name) that runs killed while writing
// left behind, once the process that wrote each is gone.
void remove_stale_temporaries(const std::string& path);

// Moves `tmp` over `target`. The three-argument form first resolves
// `target` as replace_target does and refuses what is not a regular file,
// leaving the target alone and removing `tmp`. True: `target` holds the new contents and `tmp`
// is gone; `error` is left as it was. False: the new contents are still in
// `tmp`, and `error` (when not null) says where the old contents are. Each
// step is tried once; nothing is flushed or retried.
bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error);
bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error,
                             FileOps& ops);

}  // namespace korvane::base
