// The two modal services the asset resolver asks the user through: choosing a
// file and showing a message box. They sit behind one small interface so that
// a desktop build can plug in a native dialog, a machine without one (a
// headless run, a Linux terminal) never blocks, and tests can script the user.
//
// Main thread only; the installed service is process-wide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::platform {

enum class MessageIcon : std::uint8_t { warning, error };

// What a file chooser is told. `filter` is the chooser's filter list as one
// buffer: description and pattern strings, each ended by NUL, and one more
// NUL after the last pair. `name` and `cli_option` say what is being asked
// for, so that a system without a chooser can tell the user how else to name
// the file; `cli_option` may be empty.
struct FilePickRequest {
  std::string filter;
  std::string title;
  std::string name;
  std::string cli_option;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path exactly as the chooser returned it; nothing when the user
  // cancelled or no chooser exists.
  virtual std::optional<std::string> pick_file(const FilePickRequest& request) = 0;
  virtual void message_box(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
};

// The platform's own service. On POSIX there is no native chooser: a pick
// prints one line on standard error naming the command-line option and
// reports that nothing was chosen, and a box prints "<caption>: <text>".
Dialogs& system_dialogs();

// The service in use: the one most recently installed by a live
// `ScopedDialogs`, else the platform's own.
Dialogs& dialogs();

// Installs a service for the guard's lifetime and restores the previous one
// afterwards. Guards must end in the reverse order of their creation.
class ScopedDialogs {
 public:
  explicit ScopedDialogs(Dialogs& replacement);
  ~ScopedDialogs();
  ScopedDialogs(const ScopedDialogs&) = delete;
  ScopedDialogs& operator=(const ScopedDialogs&) = delete;

 private:
  Dialogs* previous_;
};

}  // namespace korvane::platform
