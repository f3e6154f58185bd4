#include "base/ini_rewrite.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace korvane {

namespace {

void set_error(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

// Writes the whole text and makes sure it left the C library's buffers;
// returns the error that stopped it. `created` tells whether the file was
// opened, so a failure removes only what this call made.
std::error_code write_whole(const std::string& path, const std::string& text, bool& created) {
  created = false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::error_code(errno, std::generic_category());
  created = true;
  std::error_code ec;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  if (std::fflush(f) != 0 && !ec) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  if (std::fclose(f) != 0 && !ec) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  return ec;
}

}  // namespace

bool rewrite_ini_file(const std::string& path, const IniEdit& edit, std::string* error) {
  return rewrite_ini_file(path, edit, error, base::default_file_ops());
}

bool rewrite_ini_file(const std::string& path, const IniEdit& edit, std::string* error, base::FileOps& ops) {
  // Whether the file exists is learnt from the read itself: only "no such
  // file" means there is nothing to keep. Any other failure (a transient
  // error, a file locked by another program) may hide lines we must not lose.
  std::string old_text;
  const std::error_code read_error = ops.read(path, old_text);
  if (read_error == std::errc::no_such_file_or_directory) {
    old_text.clear();
  } else if (read_error) {
    set_error(error, "cannot read " + path + " (" + read_error.message() + "); left unchanged");
    return false;
  }

  const std::string new_text = edit ? edit(old_text) : old_text;
  const std::string tmp = path + ".tmp";
  errno = 0;
  bool created = false;
  if (const std::error_code ec = write_whole(tmp, new_text, created)) {
    if (created) (void)ops.remove(tmp);
    set_error(error, "cannot write " + tmp + " (" + ec.message() + "); " + path + " left unchanged");
    return false;
  }
  return base::replace_file_preserving(tmp, path, error, ops);
}

}  // namespace korvane
