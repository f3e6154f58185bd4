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

#include <string>
#include <system_error>

namespace korvane::debug {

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

// Moves `tmp` over `target`. True: `target` holds the new contents and `tmp`
// is gone; `error` is left as it was. False: the new contents are still in
// `tmp`, and `error` (when not null) says where the old contents are. Each
// step is tried once; nothing is flushed or retried.
bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error);
bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error,
                             FileOps& ops);

}  // namespace korvane::debug
