// Test seam of the gamepad-binding store: its file reads and replacements go
// through a FileOps object, so tests can count reads and make them fail.
#pragma once

#include "base/file_replace.h"

namespace korvane::pad_binds {

// Routes the store's file access through `ops`; null restores the real file
// system. The object must outlive its use.
void set_file_ops(base::FileOps* ops);

}  // namespace korvane::pad_binds
