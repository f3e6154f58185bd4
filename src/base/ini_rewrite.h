// The one way an INI file of ours is rewritten.
//
// Each settings file has its own owner rules (which sections and keys belong
// to the writer, how lines split), so the caller supplies an edit that turns
// the old text into the new one. This function supplies the rest, which every
// writer needs and none should get wrong: the old text is read whole first,
// a file that exists but cannot be read is never replaced (that would lose
// every line the writer does not own), and the new text reaches the file
// through a temporary file and the atomic replacement, so a crash or a full
// disk never leaves half a file.
#pragma once

#include <functional>
#include <string>

#include "base/file_replace.h"

namespace korvane {

// Turns the previous contents (empty for a missing file) into the new ones.
using IniEdit = std::function<std::string(const std::string& old_text)>;

// True when `path` now holds edit(old text). False, with `error` (when not
// null) saying why, when the existing file could not be read (the file and
// any temporary stay untouched), when the temporary file could not be written
// (it is removed again), or when the replacement failed (the new text then
// stays in path + ".tmp", as the replacement's message says).
bool rewrite_ini_file(const std::string& path, const IniEdit& edit, std::string* error);
bool rewrite_ini_file(const std::string& path, const IniEdit& edit, std::string* error, base::FileOps& ops);

}  // namespace korvane
