// Writing the cartridge's battery save back to its file: once the game's
// changes settle (the autosave tick), when the host sends the program to the
// background or ends it, and at the end of a run.
//
// The file is replaced atomically (a temporary beside it, then the replacing
// move), so a crash mid-write never leaves half a save. A new image shorter
// than the file on disk (an EEPROM whose size the game only revealed at run
// time, say) would silently throw away the rest of the old save, so the old
// file is first copied to "<save>.prev-size.bak"; that backup is made once
// and never replaced, so it keeps the image from before the first shrink.
#pragma once

#include <string>

namespace gba {
class GbaSave;
}

namespace korvane::base {
class FileOps;
}

namespace korvane {

inline constexpr int kFlushNothing = 0;
inline constexpr int kFlushWritten = 1;
inline constexpr int kFlushFailed = 2;

// Writes the enabled backend's bytes (SRAM, then Flash, then EEPROM) to
// `save_path` when the save memory is dirty and the path is non-empty.
// Returns kFlushNothing, kFlushWritten (dirty flag cleared; "save_flushed"
// printed unless quiet) or kFlushFailed (one line on standard error, the
// same text in `error` when given, the file on disk as it was). The
// shrink backup's copy and rename and the final replacement go through
// `ops`, so each can be made to fail.
int flush_battery_save(gba::GbaSave& save, const std::string& save_path, bool quiet, std::string* error);
int flush_battery_save(gba::GbaSave& save, const std::string& save_path, bool quiet, std::string* error,
                       base::FileOps& ops);

}  // namespace korvane
