/*
 * Keeps controller bindings, names and deadzones in memory, one store for each spec, and mirrors
 * them to an INI file. The public calls reach their store through `ready`, which parses the file
 * on first use or when the path changes; they then look up or create the map for a controller's
 * GUID. A call that edits a map ends by rewriting the file: sections of other owners are copied
 * from the old text and the store's own are generated afresh. The stores are process-wide and
 * carry no lock, so calls must not overlap between threads.
 */
#include "host/pad_binds.h"

#include <SDL_gamecontroller.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "base/ini_rewrite.h"
#include "host/pad_binds_seam.h"

// The ten GBA keys, directions first, then a second ("_alt") binding for
// each that starts unbound.
// clang-format off
const char* const kVmuGbaPadKeys[20] = {
    "up",     "down",     "left",     "right",     "a",     "b",     "l",     "r",     "start",     "select",
    "up_alt", "down_alt", "left_alt", "right_alt", "a_alt", "b_alt", "l_alt", "r_alt", "start_alt", "select_alt",
};

// Entry i belongs to the action at the same place in kVmuGbaPadKeys. The texts are SDL's own names
// for controller buttons, and an empty text means unbound.
const char* const kVmuGbaPadDefaults[20] = {
    "dpup", "dpdown", "dpleft", "dpright", "a", "b", "leftshoulder", "rightshoulder", "start", "back",
    "",     "",       "",       "",        "",  "",  "",             "",              "",      "",
};
// clang-format on

const VmuPadSpec kVmuGbaPadSpec = {
    kVmuGbaPadKeys,      // action_names
    kVmuGbaPadDefaults,  // default_bindings
    20,                  // action_count
    4,                   // cardinal_count
    20,                  // default_deadzone
    0,                   // key_width
    nullptr,             // header
    nullptr,             // marker_keys
    0,                   // cardinal_first
};

namespace {

// Text limits, each the capacity of a buffer minus its terminating zero.
constexpr int kMaxMaps = 16;
// Size of the binding arrays. `action_limit` clamps a spec's action count to it, so actions past
// the 24th are neither read nor written.
constexpr int kMaxActions = 24;
constexpr size_t kBindingMax = 47;
constexpr size_t kGuidMax = 39;
constexpr size_t kNameMax = 63;
// Counts the characters taken from the file at a time, the line feed included.
constexpr size_t kLinePieceMax = 255;
constexpr size_t kSectionMax = 95;
constexpr size_t kKeyMax = 31;

// What is known of one controller. A slot with `in_use` zero is free, so assigning an empty
// ControllerMap both erases the controller and gives the slot back.
struct ControllerMap {
  char guid[kGuidMax + 1];
  char name[kNameMax + 1];
  // Nonzero once the user has chosen the name; `vmu_pad_binds_remember` then leaves a non-empty
  // name alone.
  int name_custom;
  int deadzone;
  // Indexed by action like the spec's tables; an empty text is an unbound action.
  char bindings[kMaxActions][kBindingMax + 1];
  int in_use;
};

// The state behind one spec. A null `spec` marks a free store, and `path` is the file last loaded,
// which `ready` compares to decide whether to load again.
struct Store {
  const VmuPadSpec* spec;
  // Bindings of the [mapping] section, shared by controllers: they seed new maps and stand in for
  // a map's empty entries when a label is asked for.
  char profile[kMaxActions][kBindingMax + 1];
  ControllerMap maps[kMaxMaps];
  bool loaded;
  std::string path;
};

// The process-wide stores; a spec claims the first free one for good.
Store g_stores[VMU_PAD_MAX_STORES];
// Borrowed, not owned; null selects the default file operations.
korvane::base::FileOps* g_file_ops = nullptr;

korvane::base::FileOps& file_ops() {
  return g_file_ops != nullptr ? *g_file_ops : korvane::base::default_file_ops();
}

// Copies at most `max` characters and terminates.
void copy_cut(char* dst, size_t max, std::string_view src) {
  // `dst` must hold max + 1 bytes, since the terminating zero may land at dst[max].
  const size_t n = std::min(max, src.size());
  // A null C string arrives here as an empty view with null data, which memcpy must not be given
  // even for zero bytes.
  if (n > 0) std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Copies into a caller's buffer of `size` bytes, cut to size - 1 characters.
void copy_out(char* out, int size, std::string_view src) {
  if (out == nullptr || size <= 0) return;
  copy_cut(out, static_cast<size_t>(size) - 1, src);
}

std::string_view text_of(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_leading_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// Carriage returns go too, so files with Windows line ends read the same.
std::string_view strip_trailing(std::string_view s) {
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Lowers ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view cut(std::string_view s, size_t max) { return s.substr(0, std::min(max, s.size())); }

int clamp_deadzone(int v) { return std::clamp(v, 0, 100); }

int action_limit(const VmuPadSpec* spec) { return std::clamp(spec->action_count, 0, kMaxActions); }

std::string_view action_name(const VmuPadSpec* spec, int i) {
  return spec->action_names != nullptr ? text_of(spec->action_names[i]) : std::string_view();
}

std::string_view spec_default(const VmuPadSpec* spec, int i) {
  return spec->default_bindings != nullptr ? text_of(spec->default_bindings[i]) : std::string_view();
}

// The section name of a header line (starting at "["): up to "]", lower case.
std::string section_name(std::string_view header) {
  // The caller has checked that the first character is "[". Without a closing bracket the rest of
  // the line is the name.
  header.remove_prefix(1);
  const size_t close = header.find(']');
  if (close != std::string_view::npos) header = header.substr(0, close);
  return lower(strip_trailing(header));
}

// Sections that `build_file` generates from the store, and therefore must not copy from the old
// file. The rfind from position 0 is a prefix test.
bool is_own_section(const std::string& name) {
  return name == "gamepads" || name == "mapping" || name.rfind("mapping.", 0) == 0;
}

// ---- Controller maps --------------------------------------------------------

// GUIDs are compared exactly, in the cut form they are stored in, so a GUID
// longer than the limit still finds the map it created.
ControllerMap* find_map(Store& s, std::string_view guid) {
  guid = cut(guid, kGuidMax);
  for (ControllerMap& m : s.maps) {
    if (m.in_use && guid == m.guid) return &m;
  }
  return nullptr;
}

// Returns null when all 16 slots are taken by other controllers. A new map exists in memory alone
// until the caller writes the store.
ControllerMap* find_or_create_map(Store& s, std::string_view guid) {
  if (ControllerMap* m = find_map(s, guid)) return m;
  for (ControllerMap& m : s.maps) {
    if (m.in_use) continue;
    m = ControllerMap{};
    m.in_use = 1;
    m.deadzone = s.spec->default_deadzone;
    copy_cut(m.guid, kGuidMax, guid);
    const int n = action_limit(s.spec);
    for (int i = 0; i < n; ++i) {
      copy_cut(m.bindings[i], kBindingMax, spec_default(s.spec, i));
      // The profile wins over the spec's default, but an empty profile entry leaves the default in
      // place. During parsing the profile holds only what was read so far, so a map is seeded from
      // the [mapping] lines above its first mention.
      if (s.profile[i][0] != '\0') copy_cut(m.bindings[i], kBindingMax, s.profile[i]);
    }
    return &m;
  }
  return nullptr;
}

// ---- Reading ----------------------------------------------------------------

// One "action = binding" line; lines for unknown actions are ignored.
void apply_binding(const VmuPadSpec* spec, char (*bindings)[kBindingMax + 1], std::string_view key,
                   std::string_view value) {
  // Only the key is lowered, so a spec's action names must be in lower case to be found.
  const std::string k = lower(cut(key, kKeyMax));
  const int n = action_limit(spec);
  for (int i = 0; i < n; ++i) {
    if (k != action_name(spec, i)) continue;
    std::string_view v = cut(value, kBindingMax);
    // Only the part before the first comma counts: "DPUP, x" gives "dpup". An empty value unbinds
    // the action, as "none" and "disabled" do, and a repeated line overrides the earlier one.
    v = v.substr(0, v.find(','));
    v = strip_trailing(skip_leading_blanks(v));
    std::string b = lower(v);
    if (b == "none" || b == "disabled") b.clear();
    copy_cut(bindings[i], kBindingMax, b);
    return;
  }
}

// kNone holds until the first header. Lines under kNone and kOther belong to someone else: parsing
// ignores them and `build_file` keeps them.
enum class Section { kNone, kProfile, kGamepads, kController, kOther };

// Fills the store from the file's text; returns whether some line begins
// with one of the spec's marker keys.
bool parse(Store& s, std::string_view text) {
  const VmuPadSpec* spec = s.spec;
  const int n = action_limit(spec);
  // Starting from the defaults and empty slots means that empty text, as after a failed read,
  // yields a complete default store, and that nothing of an earlier file survives a reload.
  for (int i = 0; i < n; ++i) copy_cut(s.profile[i], kBindingMax, spec_default(spec, i));
  for (ControllerMap& m : s.maps) m = ControllerMap{};

  bool marker_seen = false;
  Section section = Section::kNone;
  ControllerMap* current = nullptr;
  size_t at = 0;
  while (at < text.size()) {
    // The file is read in pieces of at most 255 characters, the line feed
    // counting as one of them, so an over-long line reads as several.
    size_t len = 0;
    // A line of 300 characters and its line feed comes out as pieces of 255 and 46. Each pass
    // takes at least one character, so the outer loop ends.
    while (at + len < text.size() && len < kLinePieceMax) {
      ++len;
      if (text[at + len - 1] == '\n') break;
    }
    std::string_view line = skip_leading_blanks(strip_trailing(text.substr(at, len)));
    at += len;

    // Tested before comment lines are skipped, so a marker may itself begin with "#" or ";".
    if (spec->marker_keys != nullptr && !marker_seen) {
      for (const char* const* key = spec->marker_keys; *key != nullptr; ++key) {
        if (line.substr(0, std::strlen(*key)) == *key) marker_seen = true;
      }
    }
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      std::string_view rest = line.substr(1);
      rest = rest.substr(0, rest.find(']'));
      const std::string name = lower(cut(rest, kSectionMax));
      current = nullptr;
      if (name == "mapping") {
        section = Section::kProfile;
      } else if (name == "gamepads") {
        section = Section::kGamepads;
      } else if (name.size() > 8 && name.rfind("mapping.", 0) == 0) {
        section = Section::kController;
        // The name is already in lower case, and so is the GUID taken from it. The result is null
        // when the slots are full; the lines of that section are then ignored.
        current = find_or_create_map(s, std::string_view(name).substr(8));
      } else {
        section = Section::kOther;
      }
      continue;
    }

    // Splits at the first "=", so a value may contain further ones.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = strip_trailing(line.substr(0, eq));
    const std::string_view value = skip_leading_blanks(line.substr(eq + 1));

    switch (section) {
      case Section::kProfile:
        apply_binding(spec, s.profile, key, value);
        break;
      case Section::kGamepads: {
        const std::string guid = lower(cut(key, kGuidMax));
        if (guid.empty()) break;
        // This name replaces one already read, whereas a "name" line in a controller's section
        // fills an empty name only. The [gamepads] name therefore wins in either order of the
        // sections.
        if (ControllerMap* m = find_or_create_map(s, guid)) copy_cut(m->name, kNameMax, value);
        break;
      }
      case Section::kController: {
        if (current == nullptr) break;
        const std::string k = lower(cut(key, kKeyMax));
        // strtol needs a terminated text, which a view into the file does not give.
        const std::string v(value);
        if (k == "deadzone") {
          // "150" becomes 100, "-5" becomes 0, and a text without a number reads as 0.
          current->deadzone = static_cast<int>(std::clamp(std::strtol(v.c_str(), nullptr, 10), 0L, 100L));
        } else if (k == "name_custom") {
          current->name_custom = std::strtol(v.c_str(), nullptr, 10) != 0 ? 1 : 0;
        } else if (k == "name") {
          if (current->name[0] == '\0') copy_cut(current->name, kNameMax, value);
        } else {
          apply_binding(spec, current->bindings, key, value);
        }
        break;
      }
      case Section::kNone:
      case Section::kOther:
        break;
    }
  }
  return marker_seen;
}

// When a direction moved onto another direction's default while that one
// still sits there, the one that moved is put back: two directions on one
// pad direction would make the stick unusable. Returns whether it changed.
bool repair_directions(const VmuPadSpec* spec, char (*bindings)[kBindingMax + 1]) {
  // Works on actions `first` up to but not including `end`. With kVmuGbaPadSpec that is 0 to 4,
  // the four directions; a range reaching past the action limit is cut.
  const int limit = action_limit(spec);
  const int first = std::max(spec->cardinal_first, 0);
  const long last = static_cast<long>(spec->cardinal_first) + spec->cardinal_count;  // exclusive
  const int end = static_cast<int>(std::min<long>(last, limit));
  bool changed = false;
  for (int i = first; i < end; ++i) {
    const std::string_view own = spec_default(spec, i);
    if (bindings[i][0] == '\0' || own == bindings[i]) continue;
    for (int j = first; j < end; ++j) {
      if (j == i) continue;
      const std::string_view other = spec_default(spec, j);
      // With "up" set to "dpdown" while "down" still has "dpdown", "up" returns to "dpup". If the
      // two were swapped, "down" no longer sits on its default, so the swap is kept.
      if (other == bindings[i] && other == bindings[j]) {
        copy_cut(bindings[i], kBindingMax, own);
        changed = true;
        break;
      }
    }
  }
  return changed;
}

// ---- Writing ----------------------------------------------------------------

// One "key = value" line with the key padded to the key column's width.
void append_key_line(std::string& out, int width, std::string_view key, std::string_view value) {
  out.append(key);
  if (static_cast<int>(key.size()) < width) out.append(static_cast<size_t>(width) - key.size(), ' ');
  out.append(" = ");
  out.append(value);
  out.push_back('\n');
}

int key_width(const VmuPadSpec* spec) {
  if (spec->key_width > 0) return spec->key_width;
  size_t longest = 0;
  const int n = action_limit(spec);
  for (int i = 0; i < n; ++i) longest = std::max(longest, action_name(spec, i).size());
  // At least 11, the length of "name_custom", so that the equals signs line up. The longest GBA
  // action, "select_alt", has 10 characters, so its file uses 11.
  return static_cast<int>(std::max<size_t>(11, longest));
}

// The new file: every line outside the store's sections first, in order and
// without empty lines (or the spec's header when there is none), then the
// store's own sections.
std::string build_file(const Store& s, std::string_view old_text) {
  const VmuPadSpec* spec = s.spec;
  std::string out;
  bool kept_any = false;
  // Lines above the first header count as someone else's and are kept.
  bool own = false;
  size_t at = 0;
  // The pass with `at` equal to the size sees an empty piece and moves `at` past the end, which
  // finishes the loop for texts with or without a final line feed.
  while (at <= old_text.size()) {
    size_t end = old_text.find('\n', at);
    if (end == std::string_view::npos) end = old_text.size();
    const std::string_view piece = old_text.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    const std::string_view body = skip_leading_blanks(piece);
    // A header decides for itself and for the lines down to the next header. Comments inside the
    // store's own sections are therefore dropped with them.
    if (!body.empty() && body.front() == '[') own = is_own_section(section_name(body));
    if (own) continue;
    out.append(piece);
    out.push_back('\n');
    kept_any = true;
  }
  if (!kept_any && spec->header != nullptr) out.append(spec->header);

  const int width = key_width(spec);
  const int n = action_limit(spec);
  // An unbound action is written out as "none", which `apply_binding` turns back into an empty
  // text. Leaving the line out would bring the default back on the next load.
  auto binding_text = [](const char* b) {
    return b[0] != '\0' ? std::string_view(b) : std::string_view("none");
  };

  bool any_named = false;
  for (const ControllerMap& m : s.maps) any_named |= m.in_use && m.name[0] != '\0';
  if (any_named) {
    out.append("[gamepads]\n");
    for (const ControllerMap& m : s.maps) {
      if (!m.in_use || m.name[0] == '\0') continue;
      out.append(m.guid).append(" = ").append(m.name).push_back('\n');
    }
    out.push_back('\n');
  }

  out.append("[mapping]\n");
  for (int i = 0; i < n; ++i) append_key_line(out, width, action_name(spec, i), binding_text(s.profile[i]));
  out.push_back('\n');

  // Each section lists its full set of actions, so reading it back replaces whatever the map was
  // seeded with.
  for (const ControllerMap& m : s.maps) {
    if (!m.in_use) continue;
    out.append("[mapping.").append(m.guid).append("]\n");
    append_key_line(out, width, "deadzone", std::to_string(clamp_deadzone(m.deadzone)));
    append_key_line(out, width, "name_custom", m.name_custom ? "1" : "0");
    for (int i = 0; i < n; ++i)
      append_key_line(out, width, action_name(spec, i), binding_text(m.bindings[i]));
    out.push_back('\n');
  }
  return out;
}

// Rewrites the file from the store. A file that exists but cannot be read is
// not replaced, since that would lose the lines of every other owner; the
// store keeps the change in memory until the next load.
void write_store(const Store& s) {
  std::string error;
  // `build_file` takes the other owners' lines from the old text handed to it, because the store
  // does not hold them. A failure is logged and not passed on to the caller.
  if (!korvane::rewrite_ini_file(
          s.path, [&s](const std::string& old_text) { return build_file(s, old_text); }, &error,
          file_ops())) {
    std::fprintf(stderr, "[pad_binds] %s\n", error.c_str());
  }
}

// ---- Loading ----------------------------------------------------------------

void load(Store& s, std::string path) {
  s.path = std::move(path);
  std::string text;
  const std::error_code ec = file_ops().read(s.path, text);
  // A missing file is the normal first run and gets written below; any other read error must not
  // lead to a write.
  const bool missing = ec == std::errc::no_such_file_or_directory;
  if (ec) text.clear();

  const bool marker_seen = parse(s, text);
  bool repaired = repair_directions(s.spec, s.profile);
  for (ControllerMap& m : s.maps) {
    // The compound assignment evaluates its right side each time, so a repair in one map does not
    // keep the others from being checked.
    if (m.in_use) repaired |= repair_directions(s.spec, m.bindings);
  }
  // Set even after a failed read, so later calls with the same path work on the defaults in memory
  // instead of trying the file each time.
  s.loaded = true;

  if (ec && !missing) {
    // The file is there but unreadable for now: work from the defaults and
    // leave the file alone rather than overwrite the user's bindings.
    std::fprintf(stderr, "[pad_binds] cannot read %s (%s); left unchanged\n", s.path.c_str(),
                 ec.message().c_str());
    return;
  }
  // A file without any of the spec's marker keys is rewritten. A spec with null `marker_keys`,
  // such as the GBA one, has no such condition.
  const bool marker_missing = s.spec->marker_keys != nullptr && !marker_seen;
  if (missing || repaired || marker_missing) write_store(s);
}

// Stores are matched by the spec's address, not its contents. A spec must therefore stay alive and
// at one place for as long as the process uses these calls.
Store* store_for(const VmuPadSpec* spec) {
  if (spec == nullptr) return nullptr;
  for (Store& s : g_stores) {
    if (s.spec == spec) return &s;
  }
  for (Store& s : g_stores) {
    if (s.spec != nullptr) continue;
    s = Store{};
    // `loaded` is still false after the reset, so `ready` reads the file before the store is used.
    s.spec = spec;
    return &s;
  }
  std::fprintf(stderr, "[pad_binds] no free store for spec %p \xE2\x80\x94 raise VMU_PAD_MAX_STORES\n",
               static_cast<const void*>(spec));
  return nullptr;
}

// The spec's store, loaded: always without a path (the current folder's file
// may have changed), and when the path differs from the one loaded.
Store* ready(const VmuPadSpec* spec, const char* ini_path, bool force_reload = false) {
  Store* s = store_for(spec);
  if (s == nullptr) return nullptr;
  // A load clears the maps, so a ControllerMap pointer must not be kept across a call to this
  // function.
  if (force_reload || !s->loaded || ini_path == nullptr || s->path != ini_path) {
    load(*s, ini_path != nullptr ? ini_path : "input.ini");
  }
  return s;
}

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

// The store and the controller's map, found or created; null when either is
// missing.
ControllerMap* ready_map(const VmuPadSpec* spec, const char* ini_path, const char* guid, Store** store) {
  Store* s = ready(spec, ini_path);
  // `store` is left untouched on this path, so callers test the returned map before using it.
  if (s == nullptr || !has_text(guid)) return nullptr;
  *store = s;
  return find_or_create_map(*s, guid);
}

std::string display_name(const ControllerMap& m) {
  // "Gamepad" is treated as no name, since it would not tell two controllers apart.
  if (m.name[0] != '\0' && std::strcmp(m.name, "Gamepad") != 0) return m.name;
  const size_t len = std::strlen(m.guid);
  // Shows the last 8 characters of the GUID: for one of 32 characters, those from offset 24 on. A
  // shorter GUID than 8 gives the bare word.
  if (len >= 8) return std::string("Controller \xE2\x80\xA6") + (m.guid + len - 8);
  return "Controller";
}

}  // namespace

namespace korvane::pad_binds {

// `ops` must outlive its use here; null restores the default operations.
void set_file_ops(base::FileOps* ops) { g_file_ops = ops; }

}  // namespace korvane::pad_binds

extern "C" {

// Forces a reload even for the path already loaded, which picks up edits made to the file from
// outside.
void vmu_pad_binds_init(const VmuPadSpec* spec, const char* ini_path) { (void)ready(spec, ini_path, true); }

void vmu_pad_binds_label(const VmuPadSpec* spec, const char* ini_path, const char* guid, int action,
                         char* out, int out_size) {
  Store* s = ready(spec, ini_path);
  if (out == nullptr || out_size <= 0) return;
  if (s == nullptr || action < 0 || action >= action_limit(spec)) {
    copy_out(out, out_size, "(unbound)");
    return;
  }
  // Looks the controller up without creating a map, so asking for a label never changes the store.
  // The first non-empty text wins: the controller's binding, the profile's, then the spec's
  // default. An action such as "start_alt" that is empty in all three reads "(unbound)".
  const ControllerMap* m = has_text(guid) ? find_map(*s, guid) : nullptr;
  if (m != nullptr && m->bindings[action][0] != '\0') {
    copy_out(out, out_size, m->bindings[action]);
  } else if (s->profile[action][0] != '\0') {
    copy_out(out, out_size, s->profile[action]);
  } else if (!spec_default(spec, action).empty()) {
    copy_out(out, out_size, spec_default(spec, action));
  } else {
    copy_out(out, out_size, "(unbound)");
  }
}

int vmu_pad_binds_deadzone(const VmuPadSpec* spec, const char* ini_path, const char* guid) {
  if (spec == nullptr) return 0;
  Store* s = ready(spec, ini_path);
  // An unknown controller gets the spec's default, 20 for the GBA spec, and no map is made for it.
  if (s == nullptr || !has_text(guid)) return spec->default_deadzone;
  const ControllerMap* m = find_map(*s, guid);
  return m != nullptr ? clamp_deadzone(m->deadzone) : spec->default_deadzone;
}

int vmu_pad_binds_remember(const VmuPadSpec* spec, const char* ini_path, const char* guid, const char* name,
                           int deadzone) {
  Store* s = nullptr;
  ControllerMap* m = ready_map(spec, ini_path, guid, &s);
  if (m == nullptr) return 0;
  // A name the user chose wins over the one the controller reports.
  if (has_text(name) && std::strcmp(name, "Gamepad") != 0 && (!m->name_custom || m->name[0] == '\0')) {
    copy_cut(m->name, kNameMax, name);
  }
  // A negative value keeps the deadzone the map has, which for a new map is the spec's default.
  if (deadzone >= 0) m->deadzone = std::min(deadzone, 100);
  write_store(*s);
  return 1;
}

int vmu_pad_binds_save_profile(const VmuPadSpec* spec, const char* ini_path, const char* guid,
                               const char* name, int custom, int deadzone) {
  Store* s = nullptr;
  ControllerMap* m = ready_map(spec, ini_path, guid, &s);
  if (m == nullptr) return 0;
  if (has_text(name)) copy_cut(m->name, kNameMax, name);
  m->name_custom = custom != 0 ? 1 : 0;
  // Unlike `vmu_pad_binds_remember`, a negative value here puts the spec's default back.
  m->deadzone = deadzone >= 0 ? std::min(deadzone, 100) : clamp_deadzone(spec->default_deadzone);
  write_store(*s);
  return 1;
}

int vmu_pad_binds_rename(const VmuPadSpec* spec, const char* ini_path, const char* guid, const char* name) {
  // An empty name is refused, but the store is still loaded, as it is by the other calls.
  if (!has_text(name)) {
    (void)ready(spec, ini_path);
    return 0;
  }
  Store* s = nullptr;
  ControllerMap* m = ready_map(spec, ini_path, guid, &s);
  if (m == nullptr) return 0;
  copy_cut(m->name, kNameMax, name);
  // Marks the name as the user's, so the one the controller reports no longer replaces it.
  m->name_custom = 1;
  write_store(*s);
  return 1;
}

int vmu_pad_binds_delete(const VmuPadSpec* spec, const char* ini_path, const char* guid) {
  Store* s = ready(spec, ini_path);
  if (s == nullptr || !has_text(guid)) return 0;
  ControllerMap* m = find_map(*s, guid);
  if (m == nullptr) return 0;
  *m = ControllerMap{};
  // With the slot free, the rewrite leaves out both the controller's [gamepads] line and its own
  // section.
  write_store(*s);
  return 1;
}

int vmu_pad_binds_set(const VmuPadSpec* spec, const char* ini_path, const char* guid, int action, int type,
                      int index, int sign) {
  Store* s = ready(spec, ini_path);
  // Everything is checked before a map is created, so a bad action number adds no controller.
  if (s == nullptr || !has_text(guid) || action < 0 || action >= action_limit(spec)) return 0;
  ControllerMap* m = find_or_create_map(*s, guid);
  if (m == nullptr) return 0;
  char* binding = m->bindings[action];
  // Cleared first, so a type other than 1 or 2 unbinds the action.
  binding[0] = '\0';
  if (type == 1) {
    const char* button = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(index));
    // SDL returns null for a button it does not know, which also ends as unbound.
    copy_cut(binding, kBindingMax, text_of(button));
  } else if (type == 2) {
    const char* axis = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(index));
    std::string text = axis != nullptr ? axis : "axis";
    // The sign picks the half of the axis: "leftx" with -1 becomes "leftx-", and zero counts as
    // positive.
    text.push_back(sign < 0 ? '-' : '+');
    copy_cut(binding, kBindingMax, text);
  }
  write_store(*s);
  return 1;
}

int vmu_pad_binds_reset(const VmuPadSpec* spec, const char* ini_path, const char* guid) {
  Store* s = nullptr;
  ControllerMap* m = ready_map(spec, ini_path, guid, &s);
  if (m == nullptr) return 0;
  const int n = action_limit(spec);
  // Goes back to the spec's defaults, not to the profile, and leaves name and deadzone as they
  // are.
  for (int i = 0; i < n; ++i) copy_cut(m->bindings[i], kBindingMax, spec_default(spec, i));
  write_store(*s);
  return 1;
}

int vmu_pad_binds_known_count(const VmuPadSpec* spec, const char* ini_path) {
  Store* s = ready(spec, ini_path);
  if (s == nullptr) return 0;
  int count = 0;
  for (const ControllerMap& m : s->maps) count += m.in_use ? 1 : 0;
  return count;
}

int vmu_pad_binds_known_at(const VmuPadSpec* spec, const char* ini_path, int index, char* guid_out,
                           int guid_size, char* name_out, int name_size) {
  Store* s = ready(spec, ini_path);
  if (s == nullptr || index < 0) return 0;
  int seen = 0;
  for (const ControllerMap& m : s->maps) {
    if (!m.in_use) continue;
    // The index counts used slots, not array places: with slots 0 and 2 in use, index 1 is slot 2.
    // Deleting a controller moves the later ones down by one.
    if (seen++ != index) continue;
    copy_out(guid_out, guid_size, m.guid);
    copy_out(name_out, name_size, display_name(m));
    return 1;
  }
  return 0;
}

int vmu_pad_binds_name(const VmuPadSpec* spec, const char* ini_path, const char* guid, char* out,
                       int out_size) {
  Store* s = ready(spec, ini_path);
  const ControllerMap* m = s != nullptr && has_text(guid) ? find_map(*s, guid) : nullptr;
  copy_out(out, out_size, m != nullptr ? std::string_view(m->name) : std::string_view());
  return m != nullptr ? 1 : 0;
}

int vmu_pad_binds_name_is_custom(const VmuPadSpec* spec, const char* ini_path, const char* guid) {
  Store* s = ready(spec, ini_path);
  const ControllerMap* m = s != nullptr && has_text(guid) ? find_map(*s, guid) : nullptr;
  return m != nullptr && m->name_custom ? 1 : 0;
}

void vmu_pad_binds_sibling_path(const char* base_path, const char* file_name, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return;
  if (!has_text(file_name)) {
    copy_out(out, out_size, "");
    return;
  }
  std::string result;
  if (base_path != nullptr) {
    const std::string_view base(base_path);
    const size_t sep = base.find_last_of("/\\");
    // Keeps the separator: "saves/input.ini" with "touch.ini" gives "saves/touch.ini". A base
    // without a separator, or a null one, leaves the bare file name.
    if (sep != std::string_view::npos) result.assign(base.substr(0, sep + 1));
  }
  result.append(file_name);
  copy_out(out, out_size, result);
}

}  // extern "C"
