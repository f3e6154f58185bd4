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
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
  // Copies the file `from` to `to`, which must not exist yet: an existing
  // `to` is never overwritten and gives std::errc::file_exists. The body
  // copies the real file, like read.
  virtual std::error_code copy(const std::string& from, const std::string& to);
  // Waits until the contents of the file `path`, or the entries of the
  // folder `path`, are on the storage device. The bodies flush the real
  // file system, like read.
  virtual std::error_code flush_file(const std::string& path);
  virtual std::error_code flush_folder(const std::string& path);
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

// The error FileOps::read gives for something that is not a regular file
// (a FIFO, a device, a folder); its message is "not a regular file".
std::error_code not_regular_file_error();

// Opens a file from outside for binary reading: the one check every reader
// of such a file goes through. The file is opened without waiting, its type
// checked, and only a regular file (links followed) is handed back, so a
// FIFO or a device named where a file belongs is refused at once instead of
// hanging the reader. Null on failure, with "<path>: not a regular file" or
// "<path>: <the system's reason>" in `error` when not null, and `missing`
// (when not null) set when nothing is there.
std::FILE* open_input_file(const std::string& path, std::string* error, bool* missing = nullptr);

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
// step is tried once and nothing is retried; write_file_replacing adds the
// flushes.
bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error);
bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error,
                             FileOps& ops);

// The temporary name of a replacement of `path`: "<path>.<pid>.<n>.tmp", n
// being the next value of one process-wide counter that starts at 0, so that
// two writers in one process, or two processes, never share a temporary
// file. remove_stale_temporaries recognises these names.
std::string temporary_name(const std::string& path);

// What write_file_replacing did, so that each caller can word its own
// messages.
struct ReplaceWrite {
  enum class Step {
    kDone,     // the target holds the new bytes
    kRefused,  // something other than a regular file is at the target
    kOpen,     // the temporary file could not be created
    kWrite,    // writing, closing or flushing it to the device failed; it was removed
    kReplace,  // it could not be put in place; the new bytes stay in it
  };
  Step step = Step::kDone;
  // The temporary file written; empty when the target was refused.
  std::string temporary;
  // kRefused: replace_target's message; kOpen and kWrite: the system's text
  // for the error; kReplace: replace_file_preserving's message.
  std::string error;

  bool ok() const { return step == Step::kDone; }
};

// Writes `bytes` to a temporary file beside the target and moves it over the
// target with replace_file_preserving, so that the target is never seen half
// written. The temporary file's contents reach the storage device before the
// move and the folder's new entry after it, so that a power loss leaves
// either the old or the new file, never an empty or half-written one. The target is `path`, or the file a
// symbolic link there ends at; anything else than a regular file is refused before anything is written. The
// temporary file is named by temporary_name; formats whose temporary name is fixed give `temporary_suffix`
// instead, and the temporary file is then the resolved target with that suffix appended. Creates no folders.
// The final move goes through `ops`, so a test can make it fail.
ReplaceWrite write_file_replacing(const std::string& path, std::string_view bytes,
                                  std::string_view temporary_suffix = {}, FileOps& ops = default_file_ops());
inline ReplaceWrite write_file_replacing(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                         std::string_view temporary_suffix = {},
                                         FileOps& ops = default_file_ops()) {
  return write_file_replacing(path,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                              temporary_suffix, ops);
}

// The contents of a whole file, or why it could not be read.
struct WholeFile {
  enum class Failure {
    kNone,
    kNotRegular,  // a folder, device or FIFO (links are followed)
    kTooLarge,    // more than the limit; nothing is read
    kOpen,        // missing or not readable
    kRead,        // a read failed part-way
  };
  Failure failure = Failure::kNone;
  std::vector<std::uint8_t> bytes;  // empty unless kNone
  // The file's size when it was too large; otherwise the bytes read.
  std::uint64_t size = 0;
  // kNotRegular and kTooLarge: check_input_file's message; kOpen and kRead:
  // the system's text for the error.
  std::string error;

  bool ok() const { return failure == Failure::kNone; }
};

// Reads the whole of `path`, which must be a regular file of at most `limit`
// bytes. A file that is not regular is never opened (a FIFO would block), and
// one over the limit is refused before any byte is read or any memory is
// reserved for it; a file that grows past the limit while it is read is
// refused too. Never throws.
WholeFile read_whole_file(const std::string& path, std::uint64_t limit);

}  // namespace korvane::base
