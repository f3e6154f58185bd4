// Colours and sizes of the settings menu's renderers, from a built-in table
// keyed by a short platform name.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Indices into LauncherTheme::colors that the renderers use.
enum {
  LAUNCHER_THEME_WINDOW_BG = 0,
  LAUNCHER_THEME_PANEL_BG = 2,
  LAUNCHER_THEME_HEADER_HOVERED = 3,
  LAUNCHER_THEME_BUTTON = 4,
  LAUNCHER_THEME_HEADER = 5,
  LAUNCHER_THEME_BORDER = 6,
  LAUNCHER_THEME_HEADER_ACTIVE = 8,
  LAUNCHER_THEME_ACCENT = 10,
  LAUNCHER_THEME_TEXT = 11,
  LAUNCHER_THEME_TEXT_DISABLED = 12,
  LAUNCHER_THEME_COLOR_COUNT = 17,
};

// Indices into LauncherTheme::metrics that the renderers use.
enum {
  LAUNCHER_THEME_SPACING = 1,
  LAUNCHER_THEME_ROW_PADDING = 2,
  LAUNCHER_THEME_WINDOW_PADDING = 3,
  LAUNCHER_THEME_CONTROL_ROUNDING = 4,
  LAUNCHER_THEME_WINDOW_ROUNDING = 5,
  LAUNCHER_THEME_ROW_HEIGHT = 6,
  LAUNCHER_THEME_METRIC_COUNT = 11,
};

typedef struct LauncherTheme {
  float colors[LAUNCHER_THEME_COLOR_COUNT][4];  // red, green, blue, alpha in 0..1
  float metrics[LAUNCHER_THEME_METRIC_COUNT];
  uint32_t flags[2];
} LauncherTheme;

// Fills out with the theme for name and returns it (null when out is null).
// A key matches any name that begins with it, whatever the letters' case; a
// null or unmatched name gives the default theme.
LauncherTheme* launcher_theme_by_name(LauncherTheme* out, const char* name);

#ifdef __cplusplus
}
#endif
