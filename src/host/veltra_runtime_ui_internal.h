// The settings menu's state, for the code that lives beside the model: the
// renderers change the selection, the in-section flag, the status timer and
// its carry, the edit buffer and the text-entry flag; the standard menu hands
// the menu the tables it generated and the per-item confirmation texts. Hosts
// use the flat interface of veltra_runtime_ui.h only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/veltra_runtime_ui.h"

// Limits of the menu's fixed buffers, as character counts without the
// terminating zero.
#define VELTRA_RUNTIME_UI_FOLDER_DEPTH 8
#define VELTRA_RUNTIME_UI_FOLDER_CHARS 191
#define VELTRA_RUNTIME_UI_STATUS_CHARS 47
#define VELTRA_RUNTIME_UI_EDIT_BYTES 128
#define VELTRA_RUNTIME_UI_TOAST_TITLE_CHARS 95
#define VELTRA_RUNTIME_UI_TOAST_BODY_CHARS 319
#define VELTRA_RUNTIME_UI_PAGE_PATH_CHARS 255

// Lifetimes of the status line, in frames of a 60-per-second display.
#define VELTRA_RUNTIME_UI_SAVED_FRAMES 90u
#define VELTRA_RUNTIME_UI_PROMPT_FRAMES 180u

struct VeltraRuntimeUi {
  VeltraRuntimeUiConfig config;

  // Owned copies of the distinct first path components, in order of first
  // appearance in the item table.
  char** section_names;
  size_t section_count;

  int open;
  int in_section;  // navigation is inside a section rather than on the section list
  size_t section;
  size_t row;

  // Folder names below the section joined by "/", and the row each folder
  // was entered from.
  char folder_path[VELTRA_RUNTIME_UI_FOLDER_CHARS + 1];
  size_t folder_rows[VELTRA_RUNTIME_UI_FOLDER_DEPTH];
  size_t folder_depth;

  char status[VELTRA_RUNTIME_UI_STATUS_CHARS + 1];
  uint32_t status_frames;
  float status_carry;
  const VeltraRuntimeUiItem* pending_confirm;

  int text_entry;
  char edit[VELTRA_RUNTIME_UI_EDIT_BYTES];

  // Nonzero from the opening of the menu and from every navigation input
  // until the pointer moves, scrolls or clicks: while the keys hold the
  // selection, a pointer resting over a row does not take it back, and the
  // renderer keeps the selected row in view. The renderer keeps the pointer
  // position of its last frame to see whether the pointer moved; pointer_seen
  // is 0 until it has seen one since the menu opened.
  int keys_hold_selection;
  int pointer_seen;
  float pointer_x, pointer_y;

  float backdrop_dim;
  float menu_opacity;

  char toast_title[VELTRA_RUNTIME_UI_TOAST_TITLE_CHARS + 1];
  char toast_body[VELTRA_RUNTIME_UI_TOAST_BODY_CHARS + 1];

  // Per-item confirmation texts, indexed like config.items (null: the action
  // runs on the first press). The array is owned by the menu; the texts are
  // not.
  const char** confirm_texts;

  // Tables a standard menu generated for itself; freed with the menu.
  VeltraRuntimeUiItem* owned_items;
  const char** owned_view_labels;
  int32_t* owned_view_values;
};

#ifdef __cplusplus
extern "C" {
#endif

// Sets the status line: the text cut to its limit, the timer at frames (0 for
// an empty text), the carry at 0, and any pending confirmation dropped.
void veltra_runtime_ui_internal_set_status(VeltraRuntimeUi* ui, const char* text, uint32_t frames);

// Gives the item at index the confirmation text that makes its action need a
// second press. Returns 0 when the index is out of range or memory runs out.
int veltra_runtime_ui_internal_set_confirm_text(VeltraRuntimeUi* ui, size_t index, const char* text);

// The confirmation text of an item of the menu's table, or null.
const char* veltra_runtime_ui_internal_confirm_text(const VeltraRuntimeUi* ui,
                                                    const VeltraRuntimeUiItem* item);

#ifdef __cplusplus
}
#endif
