// The input and presentation settings files of the host window: the INI
// reading grammar shared by keybinds.ini, config.ini and the touch file, and
// the writers of the window's own keys, which keep every other line.
#pragma once

#include <functional>
#include <string>

#include "base/file_replace.h"

namespace korvane {

// Calls `apply` with the lower-cased key and the value of every key line of
// `section` (compared without case) in the file, in file order. A file that
// cannot be opened is skipped silently.
void read_ini_section(const std::string& path, const char* section,
                      const std::function<void(const std::string& key, const std::string& value)>& apply);

// The same grammar over every section: `apply` gets the lower-cased section
// name (empty before the first header), the lower-cased key, the value and
// the line's number, counted from 1.
void read_ini_lines(const std::string& path,
                    const std::function<void(const std::string& section, const std::string& key,
                                             const std::string& value, int line)>& apply);

// Rewrites the three presentation keys of [Launcher] in `config_file`;
// nothing when the path is empty.
void save_presentation_settings(const std::string& config_file, bool integer_scale, bool scanlines,
                                int scanline_strength);

// Tests only: the file operations the writers use; null restores the real
// file system.
void set_settings_file_ops(base::FileOps* ops);

}  // namespace korvane
