// The standard settings menu: one record selects the standard Display,
// Graphics, Audio and System items by bit, tunes a few of them, and appends
// the caller's own items behind them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/veltra_runtime_ui.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bits of VeltraRuntimeUiStandardConfig::standard_items. Items are generated
// in the order of the table in veltra_runtime_settings.cpp, not in bit order.
#define VELTRA_RUNTIME_UI_STD_FULLSCREEN (1ull << 0)
#define VELTRA_RUNTIME_UI_STD_WINDOW_SCALE (1ull << 1)
#define VELTRA_RUNTIME_UI_STD_VIEW_MODE (1ull << 2)
#define VELTRA_RUNTIME_UI_STD_WIDESCREEN_HUD (1ull << 3)
#define VELTRA_RUNTIME_UI_STD_INTEGER_SCALE (1ull << 4)
#define VELTRA_RUNTIME_UI_STD_LINEAR_FILTER (1ull << 5)
#define VELTRA_RUNTIME_UI_STD_TEXTURE_FILTER (1ull << 6)
#define VELTRA_RUNTIME_UI_STD_RESOLUTION_SCALE (1ull << 7)
#define VELTRA_RUNTIME_UI_STD_COLOR_CORRECTION (1ull << 8)
#define VELTRA_RUNTIME_UI_STD_LCD_GHOSTING (1ull << 9)
#define VELTRA_RUNTIME_UI_STD_AUDIO_ENABLED (1ull << 10)
#define VELTRA_RUNTIME_UI_STD_AUDIO_VOLUME (1ull << 11)
#define VELTRA_RUNTIME_UI_STD_RESUME (1ull << 12)
#define VELTRA_RUNTIME_UI_STD_SAVE_STATE (1ull << 13)
#define VELTRA_RUNTIME_UI_STD_LOAD_STATE (1ull << 14)
#define VELTRA_RUNTIME_UI_STD_RESET (1ull << 15)
#define VELTRA_RUNTIME_UI_STD_FMV_FILTER (1ull << 16)
#define VELTRA_RUNTIME_UI_STD_RETURN_TO_LAUNCHER (1ull << 17)
#define VELTRA_RUNTIME_UI_STD_QUIT (1ull << 18)
#define VELTRA_RUNTIME_UI_STD_MENU_BACKDROP (1ull << 19)  // two items: dimming and opacity
#define VELTRA_RUNTIME_UI_STD_PAUSE_IN_MENU (1ull << 20)
#define VELTRA_RUNTIME_UI_STD_STATE_SLOT (1ull << 21)
#define VELTRA_RUNTIME_UI_STD_ALL ((1ull << 22) - 1)

// Bits of VeltraRuntimeUiStandardConfig::view_modes; the native mode is
// always offered.
#define VELTRA_RUNTIME_UI_VIEW_FIXED (1u << 1)
#define VELTRA_RUNTIME_UI_VIEW_ADAPTIVE (1u << 2)

typedef struct VeltraRuntimeUiStandardConfig {
  VeltraRuntimeUiConfig base;  // its items and item_count are replaced by the generated table
  uint64_t standard_items;
  uint32_t view_modes;
  const char* view_label_native;           // null: "Native"
  const char* view_label_fixed;            // null: "16:9 fixed"
  const char* view_label_adaptive;         // null: "Adaptive"
  int32_t window_scale_max;                // 0 or less: 8
  int32_t resolution_scale_max;            // 0 or less: 8
  const VeltraRuntimeUiItem* extra_items;  // copied behind the standard items
  size_t extra_count;
  int32_t state_slot_max;  // 0 or less: 10
} VeltraRuntimeUiStandardConfig;

extern const char* const kFullscreenChoices[3];
extern const char* const kTextureFilterChoices[2];
extern const char* const kFmvFilterChoices[4];

// Null for a null record, no items at all, or a failed allocation; nothing
// allocated here outlives a failure. The menu owns the generated tables.
VeltraRuntimeUi* veltra_runtime_ui_create_standard(const VeltraRuntimeUiStandardConfig* config);

#ifdef __cplusplus
}
#endif
