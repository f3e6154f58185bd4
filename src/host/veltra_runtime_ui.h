// The settings menu: a flat interface over one opaque menu object. The host
// describes the menu as a table of items and answers callbacks that read and
// write the values behind them; the menu owns the sections, navigation through
// sections and nested folders, the selected row, the rules by which an input
// changes a value, actions that must be pressed twice, text entry, the status
// line, the toast and the backdrop strength. It draws nothing: renderers read
// it through the functions below.
//
// Every function takes the menu first and does nothing (returning 0 or null)
// when it is null. Everything runs on one thread; callbacks are called from
// inside the function that triggers them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Input codes of veltra_runtime_ui_handle_input.
enum {
  VELTRA_RUNTIME_UI_INPUT_MENU = 0,
  VELTRA_RUNTIME_UI_INPUT_BACK = 1,
  VELTRA_RUNTIME_UI_INPUT_UP = 2,
  VELTRA_RUNTIME_UI_INPUT_DOWN = 3,
  VELTRA_RUNTIME_UI_INPUT_LEFT = 4,
  VELTRA_RUNTIME_UI_INPUT_RIGHT = 5,
  VELTRA_RUNTIME_UI_INPUT_ACCEPT = 6,
};

// Item kinds.
enum {
  VELTRA_RUNTIME_UI_TOGGLE = 0,
  VELTRA_RUNTIME_UI_RANGE = 1,
  VELTRA_RUNTIME_UI_CHOICE = 2,
  VELTRA_RUNTIME_UI_ACTION = 3,
  VELTRA_RUNTIME_UI_TEXT = 4,
};

// Bits of VeltraRuntimeUiConfig::flags: up and down skip disabled rows.
#define VELTRA_RUNTIME_UI_FLAG_SKIP_DISABLED 0x1u
// Bits of VeltraRuntimeUiConfig::style_flags: the touch layout of the renderer.
#define VELTRA_RUNTIME_UI_STYLE_TOUCH 0x1u

// One row of the caller's item table. The table and every string it points to
// stay owned by the caller and must outlive the menu.
typedef struct VeltraRuntimeUiItem {
  const char* key;      // identity the callbacks switch on; null counts as ""
  const char* section;  // "Section" or "Section/Folder/..."; null or empty: "Settings"
  const char* label;
  const char* help;
  uint32_t kind;  // VELTRA_RUNTIME_UI_TOGGLE ... VELTRA_RUNTIME_UI_TEXT
  int32_t min;
  int32_t max;
  int32_t step;  // ranges: values below 1 act as 1
  const char* const* choice_labels;
  size_t choice_count;           // entries of choice_labels and of choice_values
  const int32_t* choice_values;  // null: entry i has the value min + i
} VeltraRuntimeUiItem;

typedef struct VeltraRuntimeUiConfig {
  const char* title;     // null shows "Settings"
  const char* subtitle;  // right-aligned on the title line when non-empty
  const VeltraRuntimeUiItem* items;
  size_t item_count;
  void* user;  // first argument of every callback
  int (*get)(void* user, const VeltraRuntimeUiItem* item, int* value);
  int (*set)(void* user, const VeltraRuntimeUiItem* item, int value);
  int (*action)(void* user, const VeltraRuntimeUiItem* item);
  int (*enabled)(void* user, const VeltraRuntimeUiItem* item);
  void (*changed)(void* user);
  void (*visibility)(void* user, int open);
  int (*get_text)(void* user, const VeltraRuntimeUiItem* item, char* buffer, size_t size);
  int (*set_text)(void* user, const VeltraRuntimeUiItem* item, const char* text);
  const char* theme;
  const char* accept_label;  // the accept key's name in the footer; null: "Enter"
  const char* back_label;    // the back key's name in the footer; null: "Esc"
  uint32_t style_flags;
  uint32_t flags;
} VeltraRuntimeUiConfig;

// One row as a renderer shows it: item is null for a section or folder row.
typedef struct VeltraRuntimeUiViewRow {
  const VeltraRuntimeUiItem* item;
  char label[96];
  char value[96];
  int enabled;
} VeltraRuntimeUiViewRow;

typedef struct VeltraRuntimeUi VeltraRuntimeUi;

VeltraRuntimeUi* veltra_runtime_ui_create(const VeltraRuntimeUiConfig* config);
void veltra_runtime_ui_destroy(VeltraRuntimeUi* ui);

int veltra_runtime_ui_is_open(const VeltraRuntimeUi* ui);
void veltra_runtime_ui_open(VeltraRuntimeUi* ui);
void veltra_runtime_ui_close(VeltraRuntimeUi* ui);
int veltra_runtime_ui_handle_input(VeltraRuntimeUi* ui, uint32_t code, int pressed, int repeat);
int veltra_runtime_ui_wants_text_input(const VeltraRuntimeUi* ui);
void veltra_runtime_ui_adjust_current(VeltraRuntimeUi* ui, int direction, int activate, int repeat);

int veltra_runtime_ui_current_value(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, int* value);
void veltra_runtime_ui_current_text(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, char* buffer,
                                    size_t size);
int veltra_runtime_ui_commit_text(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, const char* text);
int veltra_runtime_ui_item_enabled(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item);

size_t veltra_runtime_ui_page_entry_count(const VeltraRuntimeUi* ui);
const VeltraRuntimeUiItem* veltra_runtime_ui_page_entry(const VeltraRuntimeUi* ui, size_t index, char* name,
                                                        size_t size);
void veltra_runtime_ui_page_title(const VeltraRuntimeUi* ui, char* out, size_t size);

void veltra_runtime_ui_enter_section(VeltraRuntimeUi* ui, size_t index);
void veltra_runtime_ui_leave_section(VeltraRuntimeUi* ui);
int veltra_runtime_ui_enter_folder(VeltraRuntimeUi* ui, size_t row);
int veltra_runtime_ui_leave_folder(VeltraRuntimeUi* ui);
int veltra_runtime_ui_open_section(VeltraRuntimeUi* ui, const char* name);

void veltra_runtime_ui_set_status(VeltraRuntimeUi* ui, const char* text);
int veltra_runtime_ui_confirm(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, const char* prompt);
void veltra_runtime_ui_set_toast(VeltraRuntimeUi* ui, const char* title, const char* body);
int veltra_runtime_ui_toast_visible(const VeltraRuntimeUi* ui);
void veltra_runtime_ui_set_backdrop(VeltraRuntimeUi* ui, float dim, float opacity);

size_t veltra_runtime_ui_section_item_count(const VeltraRuntimeUi* ui, size_t section);
const VeltraRuntimeUiItem* veltra_runtime_ui_section_item(const VeltraRuntimeUi* ui, size_t section,
                                                          size_t n);
size_t veltra_runtime_ui_view_row_count(const VeltraRuntimeUi* ui);
size_t veltra_runtime_ui_view_selected_row(const VeltraRuntimeUi* ui);
int veltra_runtime_ui_view_row(VeltraRuntimeUi* ui, size_t index, VeltraRuntimeUiViewRow* out);

#ifdef __cplusplus
}
#endif
