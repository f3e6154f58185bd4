#include <cstdio>

#include "platform/dialogs.h"

namespace korvane::platform {

namespace {

class PosixDialogs final : public Dialogs {
 public:
  std::optional<std::string> pick_file(const FilePickRequest& request) override {
    // Waiting for an answer that cannot come would hang a run started from a
    // script, so the user is told how to name the file instead.
    if (request.cli_option.empty()) {
      std::fprintf(stderr, "%s: no file dialog on this system; name the file on the command line\n",
                   request.name.c_str());
    } else {
      std::fprintf(stderr, "%s: no file dialog on this system; name the file with %s <path>\n",
                   request.name.c_str(), request.cli_option.c_str());
    }
    std::fflush(stderr);
    return std::nullopt;
  }

  void message_box(const std::string& text, const std::string& caption, MessageIcon) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
  }
};

// The installed replacement, if any. Only the main thread installs and uses
// it, during start-up.
Dialogs* g_installed = nullptr;

}  // namespace

Dialogs& system_dialogs() {
  static PosixDialogs dialogs;
  return dialogs;
}

Dialogs& dialogs() { return g_installed != nullptr ? *g_installed : system_dialogs(); }

ScopedDialogs::ScopedDialogs(Dialogs& replacement) : previous_(g_installed) { g_installed = &replacement; }

ScopedDialogs::~ScopedDialogs() { g_installed = previous_; }

}  // namespace korvane::platform
