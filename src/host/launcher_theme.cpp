// The built-in themes. Both tables keep the metrics identical, so a theme
// only recolours the menu and never moves anything.
#include "host/launcher_theme.h"

#include <cctype>
#include <cstring>

namespace {

// Positions follow the metric indices in the header: the 6 at index 4 is the control rounding, the
// 44 at index 6 the row height. Some positions have no named index there, so an insertion in the
// middle would shift the named ones.
constexpr float kMetrics[LAUNCHER_THEME_METRIC_COUNT] = {4, 8, 16, 24, 6, 14, 44, 18, 34, 13, 2.5f};

// Being constexpr, it lets the theme tables be built at compile time, so a lookup made during
// another file's static initialisation already finds them filled.
constexpr LauncherTheme make_theme(const float (&colors)[LAUNCHER_THEME_COLOR_COUNT][4], uint32_t flag0,
                                   uint32_t flag1) {
  LauncherTheme t{};
  for (int i = 0; i < LAUNCHER_THEME_COLOR_COUNT; ++i) {
    for (int c = 0; c < 4; ++c) t.colors[i][c] = colors[i][c];
  }
  for (int i = 0; i < LAUNCHER_THEME_METRIC_COUNT; ++i) t.metrics[i] = kMetrics[i];
  t.flags[0] = flag0;
  t.flags[1] = flag1;
  return t;
}

// Rows stand in the order of the colour indices: row 0 is the window background, row 10 the
// accent, row 11 the text. A row left out at the end would silently become zeros, which is
// transparent black.
constexpr float kDefaultColors[LAUNCHER_THEME_COLOR_COUNT][4] = {
    {0.039f, 0.051f, 0.086f, 1},
    {0.071f, 0.09f, 0.145f, 1},
    {0.078f, 0.102f, 0.157f, 1},
    {0.125f, 0.165f, 0.243f, 1},
    {0.106f, 0.137f, 0.208f, 1},
    {0.145f, 0.188f, 0.278f, 1},
    {0.169f, 0.208f, 0.314f, 1},
    {0.604f, 0.361f, 1, 1},
    {0.431f, 0.247f, 0.812f, 1},
    {1, 1, 1, 1},
    {0.604f, 0.361f, 1, 1},
    {0.925f, 0.933f, 0.965f, 1},
    {0.529f, 0.565f, 0.659f, 1},
    {0.275f, 0.89f, 0.608f, 1},
    {0.961f, 0.698f, 0.235f, 1},
    {0.22f, 0.882f, 0.902f, 1},
    {0, 0, 0, 0.18f},
};

constexpr float kGbaColors[LAUNCHER_THEME_COLOR_COUNT][4] = {
    {0.047f, 0.043f, 0.09f, 1},
    {0.082f, 0.075f, 0.145f, 1},
    {0.094f, 0.086f, 0.165f, 1},
    {0.145f, 0.133f, 0.247f, 1},
    {0.118f, 0.11f, 0.2f, 1},
    {0.161f, 0.149f, 0.271f, 1},
    {0.204f, 0.188f, 0.325f, 1},
    {0.463f, 0.427f, 0.945f, 1},
    {0.325f, 0.29f, 0.741f, 1},
    {1, 1, 1, 1},
    {0.463f, 0.427f, 0.945f, 1},
    {0.922f, 0.918f, 0.957f, 1},
    {0.525f, 0.51f, 0.647f, 1},
    {0.275f, 0.89f, 0.608f, 1},
    {0.961f, 0.698f, 0.235f, 1},
    {0.22f, 0.882f, 0.902f, 1},
    {0, 0, 0, 0.18f},
};

constexpr LauncherTheme kDefaultTheme = make_theme(kDefaultColors, 0, 1);

struct NamedTheme {
  const char* key;
  LauncherTheme theme;
};

constexpr NamedTheme kThemes[] = {
    {"gba", make_theme(kGbaColors, 0, 0)},
};

// True when name begins with key, letters compared without their case.
bool begins_with_key(const char* name, const char* key) {
  // Only the name is lowered, so a key must be written in lower case. "GBA SP" matches "gba",
  // while "gb" fails at its terminating zero.
  for (size_t i = 0; key[i] != '\0'; ++i) {
    if (name[i] == '\0') return false;
    if (std::tolower(static_cast<unsigned char>(name[i])) != key[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" LauncherTheme* launcher_theme_by_name(LauncherTheme* out, const char* name) {
  if (out == nullptr) return nullptr;
  *out = kDefaultTheme;
  if (name == nullptr) return out;
  // The first match wins, so a key that is a prefix of another must stand after the longer one.
  for (const NamedTheme& t : kThemes) {
    if (begins_with_key(name, t.key)) {
      *out = t.theme;
      break;
    }
  }
  return out;
}
