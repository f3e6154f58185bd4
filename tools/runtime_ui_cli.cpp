// runtime_ui_cli: drives a settings menu over a small built-in item table
// from standard input, one input word per line ("menu", "back", "up", "down",
// "left", "right", "accept", each optionally followed by "!" for a repeat),
// and prints after each the page title, the status line and the rows, the
// selected one marked with ">". Values live in an in-memory table that starts
// at 0, so a session shows exactly what the menu's rules did to them.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "host/veltra_runtime_ui.h"
#include "host/veltra_runtime_ui_internal.h"

namespace {

// Three labels for the three values 0 to 2 of "audio.quality"; its maximum and its label count of
// 3 in the table below have to change together with this list.
const char* const kQualityLabels[] = {"Low", "Medium", "High"};

const VeltraRuntimeUiItem kItems[] = {
    {"display.brightness", "Display", "Brightness", nullptr, VELTRA_RUNTIME_UI_RANGE, 0, 10, 1, nullptr, 0,
     nullptr},
    {"display.sharpen", "Display/Advanced", "Sharpen", nullptr, VELTRA_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0,
     nullptr},
    {"display.grid", "Display/Advanced/More", "Pixel grid", nullptr, VELTRA_RUNTIME_UI_TOGGLE, 0, 1, 1,
     nullptr, 0, nullptr},
    {"audio.volume", "Audio", "Volume", nullptr, VELTRA_RUNTIME_UI_RANGE, 0, 100, 5, nullptr, 0, nullptr},
    {"audio.quality", "Audio", "Quality", nullptr, VELTRA_RUNTIME_UI_CHOICE, 0, 2, 1, kQualityLabels, 3,
     nullptr},
    {"system.name", "System", "Player name", nullptr, VELTRA_RUNTIME_UI_TEXT, 0, 0, 0, nullptr, 0, nullptr},
};

// Both maps are keyed by the item's key, so two items sharing a key would share a value. The
// menu's callbacks reach this object through the config's user pointer, so it has to outlive the
// menu.
struct Values {
  std::map<std::string, int> numbers;
  std::map<std::string, std::string> texts;
};

// Indexing the map inserts 0 for a key not seen before, which is what makes each number start at 0
// without any set-up.
int get_value(void* user, const VeltraRuntimeUiItem* item, int* value) {
  *value = static_cast<Values*>(user)->numbers[item->key];
  return 1;
}

// Stores the number as it comes, with no check against the item's range, so the printed value is
// the one the menu passed.
int set_value(void* user, const VeltraRuntimeUiItem* item, int value) {
  static_cast<Values*>(user)->numbers[item->key] = value;
  return 1;
}

// Text longer than the buffer is cut to size - 1 characters and still terminated, and the call
// reports success all the same.
int get_text(void* user, const VeltraRuntimeUiItem* item, char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", static_cast<Values*>(user)->texts[item->key].c_str());
  return 1;
}

int set_text(void* user, const VeltraRuntimeUiItem* item, const char* text) {
  static_cast<Values*>(user)->texts[item->key] = text;
  return 1;
}

// Takes the word by value because it strips the "!" from its own copy: "left!" gives code 4 with
// repeat 1. On failure the code is left untouched, though the repeat flag may already be set.
bool parse_input(std::string word, uint32_t* code, int* repeat) {
  // The position in this list is the input code handed to the menu, so the order is fixed: "menu"
  // is 0 and "accept" is 6.
  static const char* const kWords[] = {"menu", "back", "up", "down", "left", "right", "accept"};
  *repeat = 0;
  // The empty test must come first, since back() on an empty string is undefined. A lone "!"
  // becomes empty here and then matches no word.
  if (!word.empty() && word.back() == '!') {
    *repeat = 1;
    word.pop_back();
  }
  for (uint32_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i) {
    if (word == kWords[i]) {
      *code = i;
      return true;
    }
  }
  return false;
}

void print_menu(VeltraRuntimeUi* ui) {
  if (!veltra_runtime_ui_is_open(ui)) {
    std::printf("closed\n");
    return;
  }
  char title[256];
  veltra_runtime_ui_page_title(ui, title, sizeof title);
  // Read straight from the menu's internal struct, as are the status and edit text below, so
  // changes to that struct affect this tool.
  bool in_section = ui->in_section != 0;
  std::printf("page: %s\n", in_section ? title : "sections");
  std::printf("status: %s\n", ui->status_frames > 0 ? ui->status : "");
  size_t rows = veltra_runtime_ui_view_row_count(ui);
  size_t selected = veltra_runtime_ui_view_selected_row(ui);
  for (size_t i = 0; i < rows; ++i) {
    VeltraRuntimeUiViewRow row;
    if (!veltra_runtime_ui_view_row(ui, i, &row)) continue;
    std::printf("%c %s", i == selected ? '>' : ' ', row.label);
    // Inside a section, a row with no item behind it is marked with a slash and has no value to
    // print; in the section list the slash is left out.
    if (in_section && row.item == nullptr) std::printf(" /");
    if (row.item != nullptr) std::printf(" = %s", row.value);
    if (!row.enabled) std::printf(" (disabled)");
    std::printf("\n");
  }
  if (veltra_runtime_ui_wants_text_input(ui)) std::printf("editing: %s\n", ui->edit);
}

}  // namespace

int main() {
  Values values;
  // The braces zero every field, so callbacks and options not set below stay null or 0.
  VeltraRuntimeUiConfig config{};
  config.title = "Settings";
  config.items = kItems;
  config.item_count = sizeof kItems / sizeof kItems[0];
  config.user = &values;
  config.get = get_value;
  config.set = set_value;
  config.get_text = get_text;
  config.set_text = set_text;
  VeltraRuntimeUi* ui = veltra_runtime_ui_create(&config);
  if (ui == nullptr) {
    std::fprintf(stderr, "runtime_ui_cli: could not create the menu\n");
    return 1;
  }
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    uint32_t code = 0;
    int repeat = 0;
    if (!parse_input(line, &code, &repeat)) {
      std::fprintf(stderr,
                   "runtime_ui_cli: unknown input \"%s\" (menu, back, up, down, left, right, accept)\n",
                   line.c_str());
      // A bad word doesn't stop the session: later lines still run, and the exit code stays 2.
      status = 2;
      continue;
    }
    int consumed = veltra_runtime_ui_handle_input(ui, code, 1, repeat);
    std::printf("-- %s%s\n", line.c_str(), consumed ? "" : " (not consumed)");
    print_menu(ui);
  }
  veltra_runtime_ui_destroy(ui);
  return status;
}
