// The settings-menu model: sections and folders derived from the item paths,
// navigation, value rules, press-twice actions, text entry and the status
// line. Pages are walked afresh over the item table on every query; menus
// hold a few dozen items, and a walk that is never cached can never go stale
// when the folder path or section changes.
#include "host/veltra_runtime_ui.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/veltra_runtime_ui_internal.h"

namespace {

constexpr char kDefaultSection[] = "Settings";

// A piece of a longer string; paths are compared in place, never copied.
struct Span {
  const char* p = nullptr;
  size_t n = 0;
  bool operator==(const Span& o) const { return n == o.n && (n == 0 || std::memcmp(p, o.p, n) == 0); }
};

Span span_of(const char* s) { return Span{s, s ? std::strlen(s) : 0}; }

// The item's section path, with null and empty meaning the default section.
Span item_path(const VeltraRuntimeUiItem& item) {
  if (item.section == nullptr || item.section[0] == '\0') return span_of(kDefaultSection);
  return span_of(item.section);
}

// A path is valid when it does not begin with "/", contains no "//" and does
// not end with "/": every component is then non-empty.
bool path_valid(Span path) {
  if (path.n == 0) return true;
  if (path.p[0] == '/' || path.p[path.n - 1] == '/') return false;
  for (size_t i = 1; i < path.n; ++i) {
    if (path.p[i] == '/' && path.p[i - 1] == '/') return false;
  }
  return true;
}

Span first_component(Span path) {
  size_t n = 0;
  while (n < path.n && path.p[n] != '/') ++n;
  return Span{path.p, n};
}

// Copies text into out (size bytes), cut to size - 1 characters and always
// terminated.
void copy_cut(char* out, size_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  size_t n = text ? std::strlen(text) : 0;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}

void copy_span_cut(char* out, size_t size, Span s) {
  if (out == nullptr || size == 0) return;
  size_t n = s.n > size - 1 ? size - 1 : s.n;
  if (n) std::memcpy(out, s.p, n);
  out[n] = '\0';
}

const char* key_of(const VeltraRuntimeUiItem* item) { return item && item->key ? item->key : ""; }

bool section_valid(const VeltraRuntimeUi& ui) { return ui.section < ui.section_count; }

// The page path: the section name, or section "/" folder path, cut to 255
// characters. Returns its length.
size_t page_path(const VeltraRuntimeUi& ui, char (&out)[VELTRA_RUNTIME_UI_PAGE_PATH_CHARS + 1]) {
  out[0] = '\0';
  if (!section_valid(ui)) return 0;
  const char* name = ui.section_names[ui.section];
  if (ui.folder_path[0] != '\0') {
    std::snprintf(out, sizeof out, "%s/%s", name, ui.folder_path);
  } else {
    std::snprintf(out, sizeof out, "%s", name);
  }
  return std::strlen(out);
}

// One entry of a page: an item, or a folder named by a path component.
struct PageEntry {
  const VeltraRuntimeUiItem* item = nullptr;
  Span folder;
};

// When path continues below page with "/", the next component: the folder
// it names on that page.
bool folder_below(Span path, Span page, Span* folder) {
  if (path.n <= page.n + 1 || std::memcmp(path.p, page.p, page.n) != 0 || path.p[page.n] != '/') return false;
  Span rest{path.p + page.n + 1, path.n - page.n - 1};
  *folder = first_component(rest);
  return true;
}

// Walks the current page in item-table order. Returns the number of entries
// when want is past the end; otherwise fills *entry with entry number want
// and returns want + 1.
size_t walk_page(const VeltraRuntimeUi& ui, size_t want, PageEntry* entry) {
  char buffer[VELTRA_RUNTIME_UI_PAGE_PATH_CHARS + 1];
  size_t page_len = page_path(ui, buffer);
  if (page_len == 0) return 0;
  Span page{buffer, page_len};
  const VeltraRuntimeUiItem* items = ui.config.items;
  size_t count = 0;
  for (size_t i = 0; i < ui.config.item_count; ++i) {
    Span path = item_path(items[i]);
    if (!path_valid(path) || path.n < page.n) continue;
    PageEntry found;
    Span folder;
    if (path == page) {
      found.item = &items[i];
    } else if (folder_below(path, page, &folder)) {
      // A folder is an entry only at the first item that names it.
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) {
        Span earlier = item_path(items[j]);
        Span other;
        seen = path_valid(earlier) && folder_below(earlier, page, &other) && other == folder;
      }
      if (seen) continue;
      found.folder = folder;
    } else {
      continue;
    }
    if (count == want) {
      if (entry) *entry = found;
      return count + 1;
    }
    ++count;
  }
  return count;
}

size_t page_count(const VeltraRuntimeUi& ui) { return walk_page(ui, SIZE_MAX, nullptr); }

bool page_entry_at(const VeltraRuntimeUi& ui, size_t index, PageEntry* entry) {
  return walk_page(ui, index, entry) == index + 1;
}

bool item_enabled(const VeltraRuntimeUi& ui, const VeltraRuntimeUiItem* item) {
  if (ui.config.enabled == nullptr) return true;
  return ui.config.enabled(ui.config.user, item) != 0;
}

// Whether up and down may stop on the entry: folders always, items when
// enabled.
bool entry_selectable(const VeltraRuntimeUi& ui, const PageEntry& e) {
  return e.item == nullptr || item_enabled(ui, e.item);
}

void select_first_row(VeltraRuntimeUi& ui) {
  ui.row = 0;
  if (!(ui.config.flags & VELTRA_RUNTIME_UI_FLAG_SKIP_DISABLED)) return;
  size_t n = page_count(ui);
  for (size_t r = 0; r < n; ++r) {
    PageEntry e;
    if (page_entry_at(ui, r, &e) && entry_selectable(ui, e)) {
      ui.row = r;
      return;
    }
  }
}

void clear_folders(VeltraRuntimeUi& ui) {
  ui.folder_path[0] = '\0';
  ui.folder_depth = 0;
}

void set_status(VeltraRuntimeUi& ui, const char* text, uint32_t frames) {
  copy_cut(ui.status, sizeof ui.status, text);
  ui.status_frames = ui.status[0] != '\0' ? frames : 0;
  ui.status_carry = 0.0f;
  ui.pending_confirm = nullptr;
}

void reset_to_section_list(VeltraRuntimeUi& ui) {
  ui.in_section = 0;
  ui.row = 0;
  clear_folders(ui);
}

void open_menu(VeltraRuntimeUi& ui) {
  reset_to_section_list(ui);
  ui.keys_hold_selection = 1;
  ui.pointer_seen = 0;
  if (!ui.open) {
    ui.open = 1;
    if (ui.config.visibility) ui.config.visibility(ui.config.user, 1);
  }
}

void close_menu(VeltraRuntimeUi& ui) {
  ui.text_entry = 0;
  if (ui.pending_confirm != nullptr) set_status(ui, "", 0);
  if (!ui.open) return;
  ui.open = 0;
  reset_to_section_list(ui);
  if (ui.config.visibility) ui.config.visibility(ui.config.user, 0);
}

void enter_section(VeltraRuntimeUi& ui, size_t index) {
  if (index >= ui.section_count) return;
  ui.section = index;
  ui.in_section = 1;
  clear_folders(ui);
  select_first_row(ui);
}

bool enter_folder(VeltraRuntimeUi& ui, size_t row) {
  if (ui.folder_depth >= VELTRA_RUNTIME_UI_FOLDER_DEPTH || !section_valid(ui)) return false;
  PageEntry e;
  if (!page_entry_at(ui, row, &e) || e.item != nullptr || e.folder.n == 0) return false;
  size_t len = std::strlen(ui.folder_path);
  size_t grown = len + (len ? 1 : 0) + e.folder.n;
  if (grown > VELTRA_RUNTIME_UI_FOLDER_CHARS) return false;
  ui.folder_rows[ui.folder_depth++] = row;
  if (len) ui.folder_path[len++] = '/';
  std::memcpy(ui.folder_path + len, e.folder.p, e.folder.n);
  ui.folder_path[grown] = '\0';
  select_first_row(ui);
  return true;
}

bool leave_folder(VeltraRuntimeUi& ui) {
  if (ui.folder_path[0] == '\0') return false;
  char* slash = std::strrchr(ui.folder_path, '/');
  if (slash) {
    *slash = '\0';
  } else {
    ui.folder_path[0] = '\0';
  }
  ui.row = ui.folder_depth ? ui.folder_rows[--ui.folder_depth] : 0;
  return true;
}

// Up and down inside a section: one wrapping step, or with skip-disabled as
// many as it takes to reach a folder or an enabled item, giving up after one
// pass over the page.
void move_row(VeltraRuntimeUi& ui, bool down) {
  if (!section_valid(ui)) return;
  size_t n = page_count(ui);
  if (n == 0) return;
  auto step = [&](size_t r) -> size_t {
    if (down) return r + 1 >= n ? 0 : r + 1;
    return (r == 0 || r > n) ? n - 1 : r - 1;
  };
  if (!(ui.config.flags & VELTRA_RUNTIME_UI_FLAG_SKIP_DISABLED)) {
    ui.row = step(ui.row);
    return;
  }
  size_t r = ui.row;
  for (size_t i = 0; i < n; ++i) {
    r = step(r);
    PageEntry e;
    if (page_entry_at(ui, r, &e) && entry_selectable(ui, e)) {
      ui.row = r;
      return;
    }
  }
}

void move_section(VeltraRuntimeUi& ui, bool down) {
  size_t n = ui.section_count;
  if (n == 0) return;
  if (down) {
    ui.section = ui.section + 1 >= n ? 0 : ui.section + 1;
  } else {
    ui.section = (ui.section == 0 || ui.section > n) ? n - 1 : ui.section - 1;
  }
}

// The new value of a toggle, range or choice moved in direction dir (+1 or
// -1). Sums run in 64 bits, so no value a get callback can answer overflows.
// False when the item cannot move.
bool next_value(const VeltraRuntimeUiItem& item, int32_t value, int dir, int repeat, int32_t* out) {
  switch (item.kind) {
    case VELTRA_RUNTIME_UI_TOGGLE:
      if (repeat) return false;
      *out = value == 0 ? 1 : 0;
      return true;
    case VELTRA_RUNTIME_UI_RANGE: {
      int64_t step = item.step < 1 ? 1 : item.step;
      int64_t v = static_cast<int64_t>(value) + dir * step;
      if (v < item.min) v = item.min;
      if (v > item.max) v = item.max;
      *out = static_cast<int32_t>(v);
      return true;
    }
    case VELTRA_RUNTIME_UI_CHOICE: {
      if (item.choice_values != nullptr) {
        // The values table has exactly choice_count entries; nothing else
        // may be read from it.
        size_t n = item.choice_count;
        if (n == 0) return false;
        size_t i = 0;
        while (i < n && item.choice_values[i] != value) ++i;
        if (i == n) i = 0;
        *out = item.choice_values[dir > 0 ? (i + 1) % n : (i + n - 1) % n];
        return true;
      }
      int64_t n = item.choice_count != 0 ? static_cast<int64_t>(item.choice_count)
                                         : static_cast<int64_t>(item.max) - item.min + 1;
      if (n <= 0) return false;
      // The non-negative remainder keeps the result in min .. min + n - 1
      // even when get answers a value far below min.
      int64_t r = (static_cast<int64_t>(value) - item.min + dir) % n;
      if (r < 0) r += n;
      int64_t v = item.min + r;
      if (v > INT32_MAX) return false;
      *out = static_cast<int32_t>(v);
      return true;
    }
    default:
      return false;
  }
}

void run_action(VeltraRuntimeUi& ui, const VeltraRuntimeUiItem* item) {
  if (ui.config.action(ui.config.user, item) != 0) set_status(ui, "Done", VELTRA_RUNTIME_UI_SAVED_FRAMES);
}

// The two-press rule: true on the second press of the same key while the
// prompt of the first is still shown; otherwise shows the prompt and arms it.
bool confirm_press(VeltraRuntimeUi& ui, const VeltraRuntimeUiItem* item, const char* prompt) {
  if (ui.pending_confirm != nullptr && ui.status_frames > 0 &&
      std::strcmp(key_of(ui.pending_confirm), key_of(item)) == 0) {
    ui.pending_confirm = nullptr;
    return true;
  }
  set_status(ui, prompt, VELTRA_RUNTIME_UI_PROMPT_FRAMES);
  ui.pending_confirm = item;
  return false;
}

void adjust_item(VeltraRuntimeUi& ui, const VeltraRuntimeUiItem* item, int dir, int activate, int repeat) {
  if (!item_enabled(ui, item)) return;
  const VeltraRuntimeUiConfig& c = ui.config;
  switch (item->kind) {
    case VELTRA_RUNTIME_UI_ACTION: {
      if (!activate || repeat || c.action == nullptr) return;
      const char* confirm = veltra_runtime_ui_internal_confirm_text(&ui, item);
      if (confirm != nullptr && !confirm_press(ui, item, confirm)) return;
      run_action(ui, item);
      return;
    }
    case VELTRA_RUNTIME_UI_TEXT:
      if (!activate || repeat) return;
      ui.edit[0] = '\0';
      if (c.get_text && c.get_text(c.user, item, ui.edit, sizeof ui.edit) == 0) ui.edit[0] = '\0';
      ui.edit[sizeof ui.edit - 1] = '\0';
      ui.text_entry = 1;
      return;
    case VELTRA_RUNTIME_UI_TOGGLE:
    case VELTRA_RUNTIME_UI_RANGE:
    case VELTRA_RUNTIME_UI_CHOICE: {
      if (c.get == nullptr || c.set == nullptr) return;
      int value = 0;
      if (c.get(c.user, item, &value) == 0) return;
      int32_t next = 0;
      if (!next_value(*item, value, dir, repeat, &next) || next == value) return;
      if (c.set(c.user, item, next) == 0) return;
      set_status(ui, "Saved", VELTRA_RUNTIME_UI_SAVED_FRAMES);
      if (c.changed) c.changed(c.user);
      return;
    }
    default:
      return;
  }
}

// The value column of an item row.
void item_value_text(VeltraRuntimeUi& ui, const VeltraRuntimeUiItem& item, char* out, size_t size) {
  const VeltraRuntimeUiConfig& c = ui.config;
  out[0] = '\0';
  if (item.kind == VELTRA_RUNTIME_UI_TEXT) {
    if (c.get_text && c.get_text(c.user, &item, out, size) == 0) out[0] = '\0';
    out[size - 1] = '\0';
    return;
  }
  if (item.kind == VELTRA_RUNTIME_UI_ACTION) {
    copy_cut(out, size, ">");
    return;
  }
  int value = 0;
  if (c.get == nullptr || c.get(c.user, &item, &value) == 0) {
    copy_cut(out, size, "?");
    return;
  }
  if (item.kind == VELTRA_RUNTIME_UI_TOGGLE) {
    copy_cut(out, size, value != 0 ? "On" : "Off");
    return;
  }
  if (item.kind == VELTRA_RUNTIME_UI_CHOICE && item.choice_labels != nullptr) {
    // Lookups never read past the choice_count entries of either table.
    size_t index = item.choice_count;
    if (item.choice_values != nullptr) {
      for (size_t i = 0; i < item.choice_count; ++i) {
        if (item.choice_values[i] == value) {
          index = i;
          break;
        }
      }
    } else {
      int64_t i = static_cast<int64_t>(value) - item.min;
      if (i >= 0 && static_cast<uint64_t>(i) < item.choice_count) index = static_cast<size_t>(i);
    }
    const char* label = index < item.choice_count ? item.choice_labels[index] : nullptr;
    copy_cut(out, size, label ? label : "?");
    return;
  }
  std::snprintf(out, size, "%d", value);
}

}  // namespace

extern "C" {

void veltra_runtime_ui_internal_set_status(VeltraRuntimeUi* ui, const char* text, uint32_t frames) {
  if (ui) set_status(*ui, text, frames);
}

int veltra_runtime_ui_internal_set_confirm_text(VeltraRuntimeUi* ui, size_t index, const char* text) {
  if (ui == nullptr || index >= ui->config.item_count) return 0;
  if (ui->confirm_texts == nullptr) {
    ui->confirm_texts = static_cast<const char**>(std::calloc(ui->config.item_count, sizeof(const char*)));
    if (ui->confirm_texts == nullptr) return 0;
  }
  ui->confirm_texts[index] = text;
  return 1;
}

const char* veltra_runtime_ui_internal_confirm_text(const VeltraRuntimeUi* ui,
                                                    const VeltraRuntimeUiItem* item) {
  if (ui == nullptr || item == nullptr || ui->confirm_texts == nullptr) return nullptr;
  const VeltraRuntimeUiItem* items = ui->config.items;
  if (item < items || item >= items + ui->config.item_count) return nullptr;
  return ui->confirm_texts[item - items];
}

VeltraRuntimeUi* veltra_runtime_ui_create(const VeltraRuntimeUiConfig* config) {
  if (config == nullptr || config->items == nullptr || config->item_count == 0) return nullptr;
  auto* ui = static_cast<VeltraRuntimeUi*>(std::calloc(1, sizeof(VeltraRuntimeUi)));
  if (ui == nullptr) return nullptr;
  ui->config = *config;
  ui->backdrop_dim = 150.0f / 255.0f;
  ui->menu_opacity = 1.0f;
  ui->section_names = static_cast<char**>(std::calloc(config->item_count, sizeof(char*)));
  if (ui->section_names == nullptr) {
    std::free(ui);
    return nullptr;
  }
  for (size_t i = 0; i < config->item_count; ++i) {
    Span path = item_path(config->items[i]);
    if (!path_valid(path)) continue;
    Span name = first_component(path);
    bool known = false;
    for (size_t s = 0; s < ui->section_count && !known; ++s) known = span_of(ui->section_names[s]) == name;
    if (known) continue;
    auto* copy = static_cast<char*>(std::malloc(name.n + 1));
    if (copy == nullptr) continue;  // a name that cannot be copied is left out
    std::memcpy(copy, name.p, name.n);
    copy[name.n] = '\0';
    ui->section_names[ui->section_count++] = copy;
  }
  return ui;
}

void veltra_runtime_ui_destroy(VeltraRuntimeUi* ui) {
  if (ui == nullptr) return;
  if (ui->open && ui->config.visibility) ui->config.visibility(ui->config.user, 0);
  for (size_t s = 0; s < ui->section_count; ++s) std::free(ui->section_names[s]);
  std::free(ui->section_names);
  std::free(ui->confirm_texts);
  std::free(ui->owned_items);
  std::free(ui->owned_view_labels);
  std::free(ui->owned_view_values);
  std::free(ui);
}

int veltra_runtime_ui_is_open(const VeltraRuntimeUi* ui) { return ui && ui->open ? 1 : 0; }

void veltra_runtime_ui_open(VeltraRuntimeUi* ui) {
  if (ui) open_menu(*ui);
}

void veltra_runtime_ui_close(VeltraRuntimeUi* ui) {
  if (ui) close_menu(*ui);
}

int veltra_runtime_ui_handle_input(VeltraRuntimeUi* ui, uint32_t code, int pressed, int repeat) {
  if (ui == nullptr) return 0;
  if (!ui->open) {
    if (code != VELTRA_RUNTIME_UI_INPUT_MENU || !pressed || repeat) return 0;
    open_menu(*ui);
    return 1;
  }
  if (!pressed || code > VELTRA_RUNTIME_UI_INPUT_ACCEPT) return 1;
  ui->keys_hold_selection = 1;
  bool inside = ui->in_section != 0;
  switch (code) {
    case VELTRA_RUNTIME_UI_INPUT_MENU:
      if (!repeat) close_menu(*ui);
      break;
    case VELTRA_RUNTIME_UI_INPUT_BACK:
      if (repeat) break;
      if (!inside) {
        close_menu(*ui);
      } else if (!leave_folder(*ui)) {
        reset_to_section_list(*ui);
      }
      break;
    case VELTRA_RUNTIME_UI_INPUT_UP:
    case VELTRA_RUNTIME_UI_INPUT_DOWN: {
      bool down = code == VELTRA_RUNTIME_UI_INPUT_DOWN;
      if (inside) {
        move_row(*ui, down);
      } else {
        move_section(*ui, down);
      }
      break;
    }
    case VELTRA_RUNTIME_UI_INPUT_LEFT:
    case VELTRA_RUNTIME_UI_INPUT_RIGHT:
      if (inside)
        veltra_runtime_ui_adjust_current(ui, code == VELTRA_RUNTIME_UI_INPUT_LEFT ? -1 : 1, 0, repeat);
      break;
    case VELTRA_RUNTIME_UI_INPUT_ACCEPT:
      if (inside) {
        veltra_runtime_ui_adjust_current(ui, 1, 1, repeat);
      } else if (!repeat) {
        enter_section(*ui, ui->section);
      }
      break;
  }
  return 1;
}

int veltra_runtime_ui_wants_text_input(const VeltraRuntimeUi* ui) {
  return ui && ui->open && ui->text_entry ? 1 : 0;
}

void veltra_runtime_ui_adjust_current(VeltraRuntimeUi* ui, int direction, int activate, int repeat) {
  if (ui == nullptr || !section_valid(*ui)) return;
  PageEntry e;
  if (!page_entry_at(*ui, ui->row, &e)) return;
  int dir = direction < 0 ? -1 : 1;
  if (e.item == nullptr) {
    if (activate && !repeat && e.folder.n != 0) enter_folder(*ui, ui->row);
    return;
  }
  adjust_item(*ui, e.item, dir, activate, repeat);
}

int veltra_runtime_ui_current_value(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, int* value) {
  if (ui == nullptr || item == nullptr || value == nullptr || ui->config.get == nullptr) return 0;
  return ui->config.get(ui->config.user, item, value) != 0 ? 1 : 0;
}

void veltra_runtime_ui_current_text(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, char* buffer,
                                    size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  if (ui == nullptr || item == nullptr || ui->config.get_text == nullptr) return;
  if (ui->config.get_text(ui->config.user, item, buffer, size) == 0) buffer[0] = '\0';
  buffer[size - 1] = '\0';
}

int veltra_runtime_ui_commit_text(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, const char* text) {
  if (ui == nullptr || item == nullptr || text == nullptr || ui->config.set_text == nullptr) return 0;
  if (ui->config.set_text(ui->config.user, item, text) == 0) return 0;
  set_status(*ui, "Saved", VELTRA_RUNTIME_UI_SAVED_FRAMES);
  if (ui->config.changed) ui->config.changed(ui->config.user);
  return 1;
}

int veltra_runtime_ui_item_enabled(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item) {
  if (ui == nullptr || item == nullptr) return 0;
  return item_enabled(*ui, item) ? 1 : 0;
}

size_t veltra_runtime_ui_page_entry_count(const VeltraRuntimeUi* ui) { return ui ? page_count(*ui) : 0; }

const VeltraRuntimeUiItem* veltra_runtime_ui_page_entry(const VeltraRuntimeUi* ui, size_t index, char* name,
                                                        size_t size) {
  copy_cut(name, size, "");
  if (ui == nullptr) return nullptr;
  PageEntry e;
  if (!page_entry_at(*ui, index, &e)) return nullptr;
  if (e.item == nullptr) copy_span_cut(name, size, e.folder);
  return e.item;
}

void veltra_runtime_ui_page_title(const VeltraRuntimeUi* ui, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (ui == nullptr || size <= 4) return;
  char path[VELTRA_RUNTIME_UI_PAGE_PATH_CHARS + 1];
  size_t len = page_path(*ui, path);
  size_t w = 0;
  // Each step may write three characters (" > "); stopping while four more
  // bytes still fit leaves room for them and the terminator.
  for (size_t i = 0; i < len && w + 4 < size; ++i) {
    if (path[i] == '/') {
      std::memcpy(out + w, " > ", 3);
      w += 3;
    } else {
      out[w++] = path[i];
    }
  }
  out[w] = '\0';
}

void veltra_runtime_ui_enter_section(VeltraRuntimeUi* ui, size_t index) {
  if (ui) enter_section(*ui, index);
}

void veltra_runtime_ui_leave_section(VeltraRuntimeUi* ui) {
  if (ui) reset_to_section_list(*ui);
}

int veltra_runtime_ui_enter_folder(VeltraRuntimeUi* ui, size_t row) {
  return ui && enter_folder(*ui, row) ? 1 : 0;
}

int veltra_runtime_ui_leave_folder(VeltraRuntimeUi* ui) { return ui && leave_folder(*ui) ? 1 : 0; }

int veltra_runtime_ui_open_section(VeltraRuntimeUi* ui, const char* name) {
  if (ui == nullptr || name == nullptr) return 0;
  Span wanted = span_of(name);
  for (size_t s = 0; s < ui->section_count; ++s) {
    if (span_of(ui->section_names[s]) == wanted) {
      open_menu(*ui);
      enter_section(*ui, s);
      return 1;
    }
  }
  return 0;
}

void veltra_runtime_ui_set_status(VeltraRuntimeUi* ui, const char* text) {
  if (ui) set_status(*ui, text, VELTRA_RUNTIME_UI_PROMPT_FRAMES);
}

int veltra_runtime_ui_confirm(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, const char* prompt) {
  if (ui == nullptr || item == nullptr) return 0;
  return confirm_press(*ui, item, prompt ? prompt : "Press again to confirm") ? 1 : 0;
}

void veltra_runtime_ui_set_toast(VeltraRuntimeUi* ui, const char* title, const char* body) {
  if (ui == nullptr) return;
  copy_cut(ui->toast_title, sizeof ui->toast_title, title);
  copy_cut(ui->toast_body, sizeof ui->toast_body, body);
}

int veltra_runtime_ui_toast_visible(const VeltraRuntimeUi* ui) {
  return ui && (ui->toast_title[0] != '\0' || ui->toast_body[0] != '\0') ? 1 : 0;
}

void veltra_runtime_ui_set_backdrop(VeltraRuntimeUi* ui, float dim, float opacity) {
  if (ui == nullptr) return;
  // Written so that a NaN lands on 0 rather than passing through.
  auto unit = [](float x) { return !(x > 0.0f) ? 0.0f : (x > 1.0f ? 1.0f : x); };
  ui->backdrop_dim = unit(dim);
  ui->menu_opacity = unit(opacity);
}

size_t veltra_runtime_ui_section_item_count(const VeltraRuntimeUi* ui, size_t section) {
  if (ui == nullptr || section >= ui->section_count) return 0;
  Span name = span_of(ui->section_names[section]);
  size_t n = 0;
  for (size_t i = 0; i < ui->config.item_count; ++i) n += span_of(ui->config.items[i].section) == name;
  return n;
}

const VeltraRuntimeUiItem* veltra_runtime_ui_section_item(const VeltraRuntimeUi* ui, size_t section,
                                                          size_t n) {
  if (ui == nullptr || section >= ui->section_count) return nullptr;
  Span name = span_of(ui->section_names[section]);
  for (size_t i = 0; i < ui->config.item_count; ++i) {
    if (span_of(ui->config.items[i].section) == name && n-- == 0) return &ui->config.items[i];
  }
  return nullptr;
}

size_t veltra_runtime_ui_view_row_count(const VeltraRuntimeUi* ui) {
  if (ui == nullptr) return 0;
  return ui->in_section ? page_count(*ui) : ui->section_count;
}

size_t veltra_runtime_ui_view_selected_row(const VeltraRuntimeUi* ui) {
  if (ui == nullptr) return 0;
  return ui->in_section ? ui->row : ui->section;
}

int veltra_runtime_ui_view_row(VeltraRuntimeUi* ui, size_t index, VeltraRuntimeUiViewRow* out) {
  if (ui == nullptr || out == nullptr) return 0;
  if (!ui->in_section) {
    if (index >= ui->section_count) return 0;
    out->item = nullptr;
    copy_cut(out->label, sizeof out->label, ui->section_names[index]);
    out->value[0] = '\0';
    out->enabled = 1;
    return 1;
  }
  PageEntry e;
  if (!page_entry_at(*ui, index, &e)) return 0;
  out->item = e.item;
  out->value[0] = '\0';
  if (e.item == nullptr) {
    copy_span_cut(out->label, sizeof out->label, e.folder);
    out->enabled = 1;
    return 1;
  }
  copy_cut(out->label, sizeof out->label, e.item->label);
  out->enabled = item_enabled(*ui, e.item) ? 1 : 0;
  item_value_text(*ui, *e.item, out->value, sizeof out->value);
  return 1;
}

}  // extern "C"
