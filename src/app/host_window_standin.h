// The host window as a run without SDL sees it. The SDL window, its
// presentation, input and audio hand-off are not part of this build yet;
// until they are, a run asks this stand-in and learns that no window can be
// opened, so it stays headless (or refuses --window with its usual line).
#pragma once

namespace korvane {

class HostWindow {
 public:
  // Whether this build can open a window at all.
  static bool is_available() { return false; }
};

}  // namespace korvane
