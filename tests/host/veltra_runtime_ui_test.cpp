/*
 * Tests the menu's state and rules without drawing anything. A small harness supplies the item
 * table and the callbacks, backed by a value table and a call log; each test sends inputs or calls
 * the menu's functions, then checks pages, view rows, status text and the log. Fields of the menu
 * object are also read and set directly, to reach states such as a prompt that has run out. A
 * closed menu reacts only to a fresh menu press, so tests of a page first open its section.
 */
#include "host/veltra_runtime_ui.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/veltra_runtime_ui_internal.h"

namespace {

// The host side of a menu: a value table, switches that make callbacks fail,
// and a log of every call that changes something, so a test can check what
// was called, with which value, and what was not.
struct Host {
  // A key that was never set reads as 0, because the get callback looks it up with operator[],
  // which adds a zero entry.
  std::map<std::string, int> values;
  std::map<std::string, std::string> texts;
  std::set<std::string> disabled;
  bool get_ok = true;
  bool set_ok = true;
  bool action_ok = true;
  std::vector<std::string> calls;
};

Host& host_of(void* user) { return *static_cast<Host*>(user); }
std::string key(const VeltraRuntimeUiItem* item) { return item->key ? item->key : ""; }

int get_cb(void* user, const VeltraRuntimeUiItem* item, int* value) {
  Host& h = host_of(user);
  if (!h.get_ok) return 0;
  *value = h.values[key(item)];
  return 1;
}
// The call is logged before the refusal check, so a test can tell a refused set from one that was
// never made.
int set_cb(void* user, const VeltraRuntimeUiItem* item, int value) {
  Host& h = host_of(user);
  h.calls.push_back("set " + key(item) + " " + std::to_string(value));
  if (!h.set_ok) return 0;
  h.values[key(item)] = value;
  return 1;
}
int action_cb(void* user, const VeltraRuntimeUiItem* item) {
  Host& h = host_of(user);
  h.calls.push_back("action " + key(item));
  return h.action_ok ? 1 : 0;
}
int enabled_cb(void* user, const VeltraRuntimeUiItem* item) {
  return host_of(user).disabled.count(key(item)) ? 0 : 1;
}
void changed_cb(void* user) { host_of(user).calls.push_back("changed"); }
void visibility_cb(void* user, int open) {
  host_of(user).calls.push_back("visibility " + std::to_string(open));
}
// snprintf cuts the text to the menu's buffer and terminates it, so a stored text may be longer
// than the menu can hold. An unknown key returns 0 and leaves the buffer untouched.
int get_text_cb(void* user, const VeltraRuntimeUiItem* item, char* buffer, size_t size) {
  Host& h = host_of(user);
  auto it = h.texts.find(key(item));
  if (it == h.texts.end()) return 0;
  std::snprintf(buffer, size, "%s", it->second.c_str());
  return 1;
}
int set_text_cb(void* user, const VeltraRuntimeUiItem* item, const char* text) {
  Host& h = host_of(user);
  h.calls.push_back("set_text " + key(item) + " " + text);
  if (!h.set_ok) return 0;
  h.texts[key(item)] = text;
  return 1;
}

// The record keeps the caller's pointers and copies no text, so strings built at run time must
// outlive the menu that uses them. Fields not set here stay zero or null.
VeltraRuntimeUiItem item(const char* k, const char* section, uint32_t kind = VELTRA_RUNTIME_UI_TOGGLE,
                         int32_t min = 0, int32_t max = 1, int32_t step = 1) {
  VeltraRuntimeUiItem it{};
  it.key = k;
  it.section = section;
  it.label = k;
  it.kind = kind;
  it.min = min;
  it.max = max;
  it.step = step;
  return it;
}

// A menu over a test's item table with every callback installed.
struct Menu {
  Host host;
  std::vector<VeltraRuntimeUiItem> items;
  VeltraRuntimeUi* ui = nullptr;

  explicit Menu(std::vector<VeltraRuntimeUiItem> table, uint32_t flags = 0) : items(std::move(table)) {
    VeltraRuntimeUiConfig c{};
    c.items = items.data();
    c.item_count = items.size();
    c.user = &host;
    c.get = get_cb;
    c.set = set_cb;
    c.action = action_cb;
    c.enabled = enabled_cb;
    c.changed = changed_cb;
    c.visibility = visibility_cb;
    c.get_text = get_text_cb;
    c.set_text = set_text_cb;
    c.flags = flags;
    ui = veltra_runtime_ui_create(&c);
  }
  ~Menu() { veltra_runtime_ui_destroy(ui); }
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  int press(uint32_t code, int repeat = 0) { return veltra_runtime_ui_handle_input(ui, code, 1, repeat); }
  // Opens the menu inside the named section, with the call log cleared.
  void enter(const char* section) {
    ASSERT_EQ(veltra_runtime_ui_open_section(ui, section), 1);
    host.calls.clear();
  }
  std::vector<std::string> sections() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < ui->section_count; ++i) out.push_back(ui->section_names[i]);
    return out;
  }
  // The current page as "item-key" or "folder/" entries.
  std::vector<std::string> page() const {
    std::vector<std::string> out;
    size_t n = veltra_runtime_ui_page_entry_count(ui);
    for (size_t i = 0; i < n; ++i) {
      char name[64];
      // For a folder the call returns null and writes the folder's name to the buffer; for an item
      // it returns the record. That is how the two are told apart.
      const VeltraRuntimeUiItem* it = veltra_runtime_ui_page_entry(ui, i, name, sizeof name);
      out.push_back(it ? key(it) : std::string(name) + "/");
    }
    return out;
  }
  std::string title() const {
    char buf[256];
    veltra_runtime_ui_page_title(ui, buf, sizeof buf);
    return buf;
  }
  // The text can stay in its buffer after its time is up, so the frame count decides whether it
  // counts as showing.
  std::string status() const { return ui->status_frames > 0 ? ui->status : ""; }
};

using Strings = std::vector<std::string>;

TEST(RuntimeUiModel, CreationCollectsSectionsInFirstOrderAndIgnoresInvalidPaths) {
  // The part before the first slash names the section, so "Audio/Deep" creates Audio and the later
  // plain "Audio" adds nothing. A leading, doubled or trailing slash makes the path invalid, and
  // "a//b" must not bring in a section called "a".
  Menu m({item("a", "Display"), item("b", nullptr), item("c", "/x"), item("d", "Audio/Deep"),
          item("e", "a//b"), item("f", "a/"), item("g", ""), item("h", "Display2"), item("i", "Audio")});
  ASSERT_NE(m.ui, nullptr);
  EXPECT_EQ(m.sections(), (Strings{"Display", "Settings", "Audio", "Display2"}));
  EXPECT_FLOAT_EQ(m.ui->backdrop_dim, 150.0f / 255.0f);
  EXPECT_FLOAT_EQ(m.ui->menu_opacity, 1.0f);
  EXPECT_EQ(veltra_runtime_ui_is_open(m.ui), 0);
  EXPECT_EQ(m.ui->section, 0u);
  EXPECT_EQ(m.ui->in_section, 0);

  // Null and empty paths share "Settings"; the invalid ones show nowhere.
  m.enter("Settings");
  EXPECT_EQ(m.page(), (Strings{"b", "g"}));
  m.enter("Audio");
  EXPECT_EQ(m.page(), (Strings{"Deep/", "i"}));
  EXPECT_EQ(veltra_runtime_ui_open_section(m.ui, "a"), 0);
}

TEST(RuntimeUiModel, CreationRefusesMissingRecordItemsOrCount) {
  VeltraRuntimeUiItem one = item("a", "A");
  VeltraRuntimeUiConfig c{};
  // The record is filled in one field at a time: null, all zero, items without a count, then both.
  // Only the last is accepted.
  EXPECT_EQ(veltra_runtime_ui_create(nullptr), nullptr);
  EXPECT_EQ(veltra_runtime_ui_create(&c), nullptr);
  c.items = &one;
  EXPECT_EQ(veltra_runtime_ui_create(&c), nullptr);
  c.item_count = 1;
  VeltraRuntimeUi* ui = veltra_runtime_ui_create(&c);
  ASSERT_NE(ui, nullptr);
  // A menu without callbacks still navigates and shows "?" for values.
  veltra_runtime_ui_open_section(ui, "A");
  // With neither get nor set, accepting a toggle must do no harm. A missing enabled callback
  // counts as enabled.
  veltra_runtime_ui_handle_input(ui, VELTRA_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
  VeltraRuntimeUiViewRow row;
  ASSERT_EQ(veltra_runtime_ui_view_row(ui, 0, &row), 1);
  EXPECT_STREQ(row.value, "?");
  EXPECT_EQ(row.enabled, 1);
  veltra_runtime_ui_destroy(ui);
}

TEST(RuntimeUiModel, PagesPlaceFoldersAtTheirFirstItemAndDoNotMatchSharedPrefixes) {
  // A page lists its direct items in table order and each direct subfolder once. So adv2 adds no
  // second "Advanced/", and "Other/" shows although its only item lies one level further down.
  // "Display2" begins with the same letters but is a section of its own.
  Menu m({item("top", "Display"), item("adv1", "Display/Advanced"), item("d2", "Display2"),
          item("more1", "Display/Advanced/More"), item("mid", "Display"), item("adv2", "Display/Advanced"),
          item("other", "Display/Other/Deep")});
  m.enter("Display");
  EXPECT_EQ(m.page(), (Strings{"top", "Advanced/", "mid", "Other/"}));
  EXPECT_EQ(m.title(), "Display");

  // The argument is a row on the current page, not an index into the item table.
  ASSERT_EQ(veltra_runtime_ui_enter_folder(m.ui, 1), 1);
  EXPECT_EQ(m.page(), (Strings{"adv1", "More/", "adv2"}));
  EXPECT_EQ(m.title(), "Display > Advanced");
  ASSERT_EQ(veltra_runtime_ui_enter_folder(m.ui, 1), 1);
  EXPECT_EQ(m.page(), (Strings{"more1"}));
  EXPECT_EQ(m.title(), "Display > Advanced > More");

  // An item row, an out-of-range row and a leaf page cannot be entered.
  EXPECT_EQ(veltra_runtime_ui_enter_folder(m.ui, 0), 0);
  EXPECT_EQ(veltra_runtime_ui_enter_folder(m.ui, 5), 0);
  EXPECT_EQ(m.title(), "Display > Advanced > More");

  char name[8] = "junk";
  EXPECT_EQ(veltra_runtime_ui_page_entry(m.ui, 9, name, sizeof name), nullptr);
  EXPECT_STREQ(name, "");

  m.enter("Display2");
  EXPECT_EQ(m.page(), (Strings{"d2"}));
}

// Each case starts inside section "S" on row `start` of a five-row page.
struct NavCase {
  const char* name;
  uint32_t flags;
  std::set<std::string> disabled;
  size_t start;
  std::vector<std::pair<uint32_t, int>> inputs;  // code, repeat
  size_t row;
};

TEST(RuntimeUiModel, UpAndDownFollowTheNavigationRules) {
  constexpr uint32_t kUp = VELTRA_RUNTIME_UI_INPUT_UP, kDown = VELTRA_RUNTIME_UI_INPUT_DOWN;
  constexpr uint32_t kSkip = VELTRA_RUNTIME_UI_FLAG_SKIP_DISABLED;
  // With r0 and r4 disabled, up from row 1 passes 0, wraps past 4 and lands on 3; the second up
  // gives 2. With rows 1 to 4 disabled, down from 0 tries each of them, comes back to 0 and stays.
  // In the last case, codes 7 and 99 are consumed but move nothing.
  const NavCase cases[] = {
      {"up from the first row wraps to the last", 0, {}, 0, {{kUp, 0}}, 4},
      {"down from the last row wraps to the first", 0, {}, 4, {{kDown, 0}}, 0},
      {"repeats move too", 0, {}, 0, {{kDown, 1}, {kDown, 1}}, 2},
      {"disabled rows are not skipped without the flag", 0, {"r1"}, 0, {{kDown, 0}}, 1},
      {"skip-disabled jumps over disabled rows", kSkip, {"r1", "r2"}, 0, {{kDown, 0}}, 3},
      {"skip-disabled wraps while it searches", kSkip, {"r0", "r4"}, 1, {{kUp, 0}, {kUp, 0}}, 2},
      {"skip-disabled gives up after one pass", kSkip, {"r1", "r2", "r3", "r4"}, 0, {{kDown, 0}}, 0},
      {"skip-disabled keeps the row when all are disabled",
       kSkip,
       {"r0", "r1", "r2", "r3", "r4"},
       2,
       {{kUp, 0}},
       2},
      {"releases and unknown codes change nothing", 0, {}, 1, {{7, 0}, {99, 0}}, 1},
  };
  for (const NavCase& c : cases) {
    SCOPED_TRACE(c.name);
    Menu m({item("r0", "S"), item("r1", "S"), item("r2", "S"), item("r3", "S"), item("r4", "S")}, c.flags);
    m.host.disabled = c.disabled;
    m.enter("S");
    // The row is set directly because entering with the skip flag may already have moved off a
    // disabled first row.
    m.ui->row = c.start;
    for (auto [code, repeat] : c.inputs) EXPECT_EQ(m.press(code, repeat), 1);
    EXPECT_EQ(veltra_runtime_ui_handle_input(m.ui, kDown, 0, 0), 1);  // a release is consumed, nothing more
    EXPECT_EQ(m.ui->row, c.row);
    // Moving around must not write a value or run an action. Enabled queries are not logged, so
    // they do not count here.
    EXPECT_TRUE(m.host.calls.empty());
  }
}

TEST(RuntimeUiModel, SkipDisabledPicksTheFirstSelectableRowOnEntry) {
  Menu m({item("r0", "S"), item("r1", "S/F"), item("r2", "S"), item("t0", "T"), item("t1", "T"),
          item("u0", "U"), item("u1", "U")},
         VELTRA_RUNTIME_UI_FLAG_SKIP_DISABLED);
  // In S the disabled r0 is passed over for row 1, the folder F. In U the first enabled item is
  // also row 1.
  m.host.disabled = {"r0", "t0", "t1", "u0"};
  m.enter("S");
  EXPECT_EQ(m.ui->row, 1u);  // the folder counts as selectable
  m.enter("T");
  EXPECT_EQ(m.ui->row, 0u);  // every row disabled: the first
  m.enter("U");
  EXPECT_EQ(m.ui->row, 1u);
}

TEST(RuntimeUiModel, SectionListWrapsAndAcceptEntersTheHighlightedSection) {
  Menu m({item("a", "A"), item("b", "B"), item("c", "C")});
  EXPECT_EQ(m.press(VELTRA_RUNTIME_UI_INPUT_MENU), 1);
  EXPECT_EQ(m.host.calls, (Strings{"visibility 1"}));
  // With three sections, up from 0 wraps to 2 and the repeated down wraps back to 0. Left has no
  // effect in this list.
  m.press(VELTRA_RUNTIME_UI_INPUT_UP);
  EXPECT_EQ(veltra_runtime_ui_view_selected_row(m.ui), 2u);
  m.press(VELTRA_RUNTIME_UI_INPUT_DOWN, 1);
  EXPECT_EQ(m.ui->section, 0u);
  m.press(VELTRA_RUNTIME_UI_INPUT_LEFT);
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT, 1);  // a repeated accept does not enter
  EXPECT_EQ(m.ui->in_section, 0);
  m.press(VELTRA_RUNTIME_UI_INPUT_DOWN);
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_EQ(m.ui->in_section, 1);
  EXPECT_EQ(m.title(), "B");
  // Back leaves the section, a second back closes the menu.
  m.press(VELTRA_RUNTIME_UI_INPUT_BACK);
  EXPECT_EQ(m.ui->in_section, 0);
  EXPECT_EQ(veltra_runtime_ui_is_open(m.ui), 1);
  m.press(VELTRA_RUNTIME_UI_INPUT_BACK);
  EXPECT_EQ(veltra_runtime_ui_is_open(m.ui), 0);
  EXPECT_EQ(m.host.calls, (Strings{"visibility 1", "visibility 0"}));
  // Reopening starts at the section list with the highlighted section kept.
  m.press(VELTRA_RUNTIME_UI_INPUT_MENU);
  EXPECT_EQ(m.ui->section, 1u);
  EXPECT_EQ(m.ui->in_section, 0);
}

TEST(RuntimeUiModel, AClosedMenuOpensOnlyOnAFreshMenuPress) {
  Menu m({item("a", "A")});
  // While closed, the menu returns 0 for input it does not take, even for the menu code when that
  // is a repeat or a release. A key still held after closing the menu therefore cannot open it
  // again.
  EXPECT_EQ(m.press(VELTRA_RUNTIME_UI_INPUT_MENU, 1), 0);
  EXPECT_EQ(veltra_runtime_ui_handle_input(m.ui, VELTRA_RUNTIME_UI_INPUT_MENU, 0, 0), 0);
  for (uint32_t code = 1; code <= 7; ++code) EXPECT_EQ(m.press(code), 0);
  EXPECT_EQ(veltra_runtime_ui_is_open(m.ui), 0);
  EXPECT_TRUE(m.host.calls.empty());

  EXPECT_EQ(m.press(VELTRA_RUNTIME_UI_INPUT_MENU), 1);
  EXPECT_EQ(veltra_runtime_ui_is_open(m.ui), 1);
  EXPECT_EQ(m.press(VELTRA_RUNTIME_UI_INPUT_MENU, 1), 1);  // consumed, but a repeat does not close
  EXPECT_EQ(veltra_runtime_ui_is_open(m.ui), 1);
  // Opening an open menu does not announce it again.
  veltra_runtime_ui_open(m.ui);
  EXPECT_EQ(m.host.calls, (Strings{"visibility 1"}));
  // Destroying an open menu announces the close.
  VeltraRuntimeUi* ui = m.ui;
  // Clearing the pointer keeps the Menu destructor from destroying the same object twice. It
  // passes null instead, which destroy accepts.
  m.ui = nullptr;
  veltra_runtime_ui_destroy(ui);
  EXPECT_EQ(m.host.calls, (Strings{"visibility 1", "visibility 0"}));
}

const char* const kThree[] = {"One", "Two", "Three"};
const int32_t kSparse[] = {0, 2, 5};

// With a value list, min and max play no part: several cases pass 0 for both. With labels alone
// the entries run from min to min + count - 1, so max may even be lower than min. With neither,
// they run from min to max.
VeltraRuntimeUiItem choice(int32_t min, int32_t max, const char* const* labels, size_t count,
                           const int32_t* values) {
  VeltraRuntimeUiItem it = item("v", "S", VELTRA_RUNTIME_UI_CHOICE, min, max);
  it.choice_labels = labels;
  it.choice_count = count;
  it.choice_values = values;
  return it;
}

struct ValueCase {
  const char* name;
  VeltraRuntimeUiItem item;
  int start;
  uint32_t code;
  int repeat;
  std::optional<int> set;  // the value handed to set, or none when set is not called
};

TEST(RuntimeUiModel, InputsChangeValuesByTheItemsRules) {
  constexpr uint32_t kL = VELTRA_RUNTIME_UI_INPUT_LEFT, kR = VELTRA_RUNTIME_UI_INPUT_RIGHT,
                     kA = VELTRA_RUNTIME_UI_INPUT_ACCEPT;
  // A range stays within min and max: 95 + 10 is cut to 100. At 100 a step right would give the
  // same value, so set is not called at all. INT_MAX - 3 + 10 does not fit in an int, so the clamp
  // must not form that sum in an int.
  const VeltraRuntimeUiItem range10 = item("v", "S", VELTRA_RUNTIME_UI_RANGE, 0, 100, 10);
  const VeltraRuntimeUiItem toggle = item("v", "S", VELTRA_RUNTIME_UI_TOGGLE);
  // Choices step by index and wrap. With min 10, three labels and value 2, the index is -8. Right
  // gives -7, which wraps to 2 and so to 12; left gives -9, which wraps to 0 and so to 10. C++
  // remainders of negative numbers can be negative, so they need correcting. The full int range
  // has 2^32 entries, one more than 32 bits can count. In the sparse list 7 matches nothing, so
  // right goes from index 0 to index 1, whose value is 2.
  const ValueCase cases[] = {
      {"range at its maximum stays and calls nothing", range10, 100, kR, 0, std::nullopt},
      {"range at its minimum stays and calls nothing", range10, 0, kL, 0, std::nullopt},
      {"range steps down", range10, 50, kL, 0, 40},
      {"range clamps at its maximum", range10, 95, kR, 0, 100},
      {"range repeats keep stepping", range10, 50, kR, 1, 60},
      {"accept steps a range up", range10, 50, kA, 0, 60},
      {"range step 0 moves by 1", item("v", "S", VELTRA_RUNTIME_UI_RANGE, 0, 10, 0), 3, kR, 0, 4},
      {"range step -5 moves by 1", item("v", "S", VELTRA_RUNTIME_UI_RANGE, 0, 10, -5), 3, kL, 0, 2},
      {"range near INT_MAX clamps without overflow", item("v", "S", VELTRA_RUNTIME_UI_RANGE, 0, INT_MAX, 10),
       INT_MAX - 3, kR, 0, INT_MAX},
      {"range near INT_MIN clamps without overflow", item("v", "S", VELTRA_RUNTIME_UI_RANGE, INT_MIN, 0, 10),
       INT_MIN + 3, kL, 0, INT_MIN},
      {"toggle flips on left", toggle, 0, kL, 0, 1},
      {"toggle flips on right", toggle, 1, kR, 0, 0},
      {"toggle flips on accept", toggle, 0, kA, 0, 1},
      {"toggle treats any nonzero value as on", toggle, 7, kR, 0, 0},
      {"toggle ignores repeats", toggle, 0, kR, 1, std::nullopt},
      {"choice wraps from the last label to the first", choice(0, 2, kThree, 3, nullptr), 2, kR, 0, 0},
      {"choice wraps from the first label to the last", choice(0, 2, kThree, 3, nullptr), 0, kL, 0, 2},
      {"choice repeats keep stepping", choice(0, 2, kThree, 3, nullptr), 0, kR, 1, 1},
      {"choice without labels counts max - min + 1", choice(3, 5, nullptr, 0, nullptr), 5, kR, 0, 3},
      {"choice with values steps from an unmatched value as from index 0", choice(0, 0, kThree, 3, kSparse),
       7, kR, 0, 2},
      {"choice with values wraps backwards", choice(0, 0, kThree, 3, kSparse), 0, kL, 0, 5},
      {"choice far below min still lands in min..min+n-1 (right)", choice(10, 0, kThree, 3, nullptr), 2, kR,
       0, 12},
      {"choice far below min still lands in min..min+n-1 (left)", choice(10, 0, kThree, 3, nullptr), 2, kL, 0,
       10},
      {"choice over the whole int range wraps without overflow",
       choice(INT_MIN, INT_MAX, nullptr, 0, nullptr), INT_MAX, kR, 0, INT_MIN},
      {"choice with values and a count of 0 changes nothing", choice(0, 5, kThree, 0, kSparse), 2, kR, 0,
       std::nullopt},
      {"choice with max below min changes nothing", choice(5, 3, nullptr, 0, nullptr), 5, kR, 0,
       std::nullopt},
      {"choice of one entry changes nothing", choice(4, 4, nullptr, 0, nullptr), 4, kR, 0, std::nullopt},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own menu, so no value or status carries over. Every item uses key "v" in
    // section "S", which lets one loop serve them all.
    Menu m({c.item});
    m.enter("S");
    m.host.values["v"] = c.start;
    m.press(c.code, c.repeat);
    if (c.set) {
      // The order is part of the rule: the write comes first, then the notice that something
      // changed.
      EXPECT_EQ(m.host.calls, (Strings{"set v " + std::to_string(*c.set), "changed"}));
      EXPECT_EQ(m.status(), "Saved");
      EXPECT_EQ(m.ui->status_frames, 90u);
    } else {
      EXPECT_TRUE(m.host.calls.empty());
      EXPECT_EQ(m.status(), "");
    }
  }
}

TEST(RuntimeUiModel, ValuesDoNotChangeWhenCallbacksRefuseOrTheRowIsDisabled) {
  Menu m({item("v", "S", VELTRA_RUNTIME_UI_RANGE, 0, 10, 1)});
  m.enter("S");
  m.host.set_ok = false;
  m.press(VELTRA_RUNTIME_UI_INPUT_RIGHT);
  EXPECT_EQ(m.host.calls, (Strings{"set v 1"}));  // refused: no "changed", no status
  EXPECT_EQ(m.status(), "");

  m.host.calls.clear();
  m.host.set_ok = true;
  // A step starts from the current value, so a failed get must stop the change before set is
  // called.
  m.host.get_ok = false;
  m.press(VELTRA_RUNTIME_UI_INPUT_RIGHT);
  m.host.get_ok = true;
  m.host.disabled = {"v"};
  m.press(VELTRA_RUNTIME_UI_INPUT_RIGHT);
  EXPECT_TRUE(m.host.calls.empty());

  // Without a set callback nothing can change either.
  m.ui->config.set = nullptr;
  m.host.disabled.clear();
  m.press(VELTRA_RUNTIME_UI_INPUT_RIGHT);
  EXPECT_TRUE(m.host.calls.empty());
}

TEST(RuntimeUiModel, ConfirmedActionsNeedASecondPressWhileThePromptShows) {
  Menu m({item("quit", "S", VELTRA_RUNTIME_UI_ACTION), item("other", "S", VELTRA_RUNTIME_UI_ACTION)});
  const std::string long_prompt(60, 'q');
  // The text goes to item 0 by its place in the table, which makes quit a two-press action and
  // leaves other as it was. Status text is cut to 47 characters, so only 47 of the 60 letters
  // show.
  ASSERT_EQ(veltra_runtime_ui_internal_set_confirm_text(m.ui, 0, long_prompt.c_str()), 1);
  m.enter("S");

  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_TRUE(m.host.calls.empty());
  EXPECT_EQ(m.status(), std::string(47, 'q'));
  EXPECT_EQ(m.ui->status_frames, 180u);
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT, 1);  // a repeat neither confirms nor re-arms
  EXPECT_TRUE(m.host.calls.empty());
  // The second fresh press runs the action, and "Done" replaces the prompt with a shorter life, 90
  // frames against 180.
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_EQ(m.host.calls, (Strings{"action quit"}));
  EXPECT_EQ(m.status(), "Done");
  EXPECT_EQ(m.ui->status_frames, 90u);

  // Once the prompt has run out, the next press only arms it again.
  m.host.calls.clear();
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  // Setting the count to 0 has the effect of the prompt running out. The armed state alone must
  // not confirm, or an action could run with no prompt on screen.
  m.ui->status_frames = 0;
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_TRUE(m.host.calls.empty());
  EXPECT_EQ(m.ui->status_frames, 180u);

  // Closing the menu cancels it along with its prompt.
  veltra_runtime_ui_close(m.ui);
  EXPECT_EQ(m.status(), "");
  EXPECT_EQ(m.ui->pending_confirm, nullptr);
  m.enter("S");
  // This arms quit again, and its prompt is still showing when the failed action below leaves the
  // status untouched.
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_TRUE(m.host.calls.empty());

  // An action without a confirmation text runs at once; a failed one shows nothing.
  m.press(VELTRA_RUNTIME_UI_INPUT_DOWN);
  m.host.action_ok = false;
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_EQ(m.host.calls, (Strings{"action other"}));
  EXPECT_EQ(m.status(), std::string(47, 'q'));
  // Left and right never run an action.
  m.press(VELTRA_RUNTIME_UI_INPUT_RIGHT);
  EXPECT_EQ(m.host.calls.size(), 1u);
}

TEST(RuntimeUiModel, ConfirmOffersTheTwoPressRuleToCallers) {
  Menu m({item("a", "S", VELTRA_RUNTIME_UI_ACTION), item(nullptr, "S", VELTRA_RUNTIME_UI_ACTION),
          item("", "S", VELTRA_RUNTIME_UI_ACTION)});
  const VeltraRuntimeUiItem* items = m.items.data();
  // A result of 0 means armed but not confirmed, so a caller acts only on 1. A null prompt falls
  // back to a stock text.
  EXPECT_EQ(veltra_runtime_ui_confirm(m.ui, &items[0], nullptr), 0);
  EXPECT_EQ(m.status(), "Press again to confirm");
  // Another key arms its own prompt instead of confirming the first.
  EXPECT_EQ(veltra_runtime_ui_confirm(m.ui, &items[1], "Sure?"), 0);
  EXPECT_EQ(m.status(), "Sure?");
  // A null key and an empty key are the same key.
  EXPECT_EQ(veltra_runtime_ui_confirm(m.ui, &items[2], "Sure?"), 1);
  EXPECT_EQ(m.ui->pending_confirm, nullptr);
  // Any other status drops the pending confirmation.
  EXPECT_EQ(veltra_runtime_ui_confirm(m.ui, &items[0], nullptr), 0);
  // Were the earlier arming still in place, the confirm after this would be the second press and
  // return 1. A null status drops it in the same way and also hides the text.
  veltra_runtime_ui_set_status(m.ui, "Hello");
  EXPECT_EQ(m.ui->status_frames, 180u);
  EXPECT_EQ(veltra_runtime_ui_confirm(m.ui, &items[0], nullptr), 0);
  veltra_runtime_ui_set_status(m.ui, nullptr);
  EXPECT_EQ(m.ui->status_frames, 0u);
  EXPECT_EQ(veltra_runtime_ui_confirm(m.ui, &items[0], nullptr), 0);
}

TEST(RuntimeUiModel, FoldersStopAtEightLevelsAndBackRestoresTheRow) {
  // The path asks for nine folders below S, one more than allowed, so level 8 shows "9/" but
  // cannot open it.
  Menu m({item("x", "S"), item("y", "S"), item("deep", "S/1/2/3/4/5/6/7/8/9")});
  m.enter("S");
  m.press(VELTRA_RUNTIME_UI_INPUT_DOWN);
  m.press(VELTRA_RUNTIME_UI_INPUT_DOWN);
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);  // folder "1" at row 2
  for (int level = 2; level <= 8; ++level) m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_EQ(m.title(), "S > 1 > 2 > 3 > 4 > 5 > 6 > 7 > 8");
  EXPECT_EQ(m.page(), (Strings{"9/"}));
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);  // a ninth level is refused
  EXPECT_EQ(m.title(), "S > 1 > 2 > 3 > 4 > 5 > 6 > 7 > 8");
  EXPECT_EQ(m.ui->row, 0u);

  // Each level keeps the row it was entered from, so after eight steps back the cursor is on row 2
  // again, at folder "1".
  for (int level = 8; level >= 1; --level) m.press(VELTRA_RUNTIME_UI_INPUT_BACK);
  EXPECT_EQ(m.title(), "S");
  EXPECT_EQ(m.ui->row, 2u);
  EXPECT_EQ(veltra_runtime_ui_leave_folder(m.ui), 0);
  m.press(VELTRA_RUNTIME_UI_INPUT_BACK, 1);  // repeats do not go back
  EXPECT_EQ(m.ui->in_section, 1);
  m.press(VELTRA_RUNTIME_UI_INPUT_BACK);
  EXPECT_EQ(m.ui->in_section, 0);
  EXPECT_EQ(m.ui->row, 0u);
}

TEST(RuntimeUiModel, AFolderPathOver191CharactersIsRefused) {
  // The strings are declared before the menu because the items only point to their text, so they
  // must be destroyed after it. The section name does not count toward the limit: "S/" plus 191
  // characters still fits.
  const std::string fits(191, 'f');
  const std::string path_fits = "S/" + fits;
  const std::string too_long = "S/a/" + std::string(190, 'g');  // "a" + "/" + 190 = 192
  Menu m({item("fits", path_fits.c_str()), item("long", too_long.c_str())});
  m.enter("S");
  EXPECT_EQ(veltra_runtime_ui_enter_folder(m.ui, 0), 1);
  EXPECT_EQ(veltra_runtime_ui_leave_folder(m.ui), 1);
  ASSERT_EQ(veltra_runtime_ui_enter_folder(m.ui, 1), 1);
  m.ui->row = 0;
  // The refusal must leave the menu in "a" rather than in a path cut off at the limit.
  EXPECT_EQ(veltra_runtime_ui_enter_folder(m.ui, 0), 0);
  EXPECT_STREQ(m.ui->folder_path, "a");
}

TEST(RuntimeUiModel, TextEntryStartsFromTheStoredTextAndCommitsThroughSetText) {
  Menu m({item("name", "S", VELTRA_RUNTIME_UI_TEXT), item("bare", "S", VELTRA_RUNTIME_UI_TEXT)});
  // The edit text is limited to 127 characters, so these 200 letters are cut when editing starts.
  // Right does not start an edit, but accept does.
  m.host.texts["name"] = std::string(200, 'n');
  m.enter("S");
  m.press(VELTRA_RUNTIME_UI_INPUT_RIGHT);
  EXPECT_EQ(veltra_runtime_ui_wants_text_input(m.ui), 0);
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_EQ(veltra_runtime_ui_wants_text_input(m.ui), 1);
  EXPECT_EQ(std::string(m.ui->edit), std::string(127, 'n'));

  const VeltraRuntimeUiItem* name = &m.items[0];
  EXPECT_EQ(veltra_runtime_ui_commit_text(m.ui, name, "Ada"), 1);
  EXPECT_EQ(m.host.calls, (Strings{"set_text name Ada", "changed"}));
  EXPECT_EQ(m.status(), "Saved");
  EXPECT_EQ(veltra_runtime_ui_wants_text_input(m.ui), 1);  // committing does not end the edit

  // A text get_text cannot answer starts empty; closing ends the edit.
  m.press(VELTRA_RUNTIME_UI_INPUT_DOWN);
  // The get callback writes nothing for an unknown key, so the menu itself must clear the first
  // item's text from the edit buffer.
  m.press(VELTRA_RUNTIME_UI_INPUT_ACCEPT);
  EXPECT_STREQ(m.ui->edit, "");
  veltra_runtime_ui_close(m.ui);
  EXPECT_EQ(m.ui->text_entry, 0);

  m.host.calls.clear();
  m.host.set_ok = false;
  // With any earlier status hidden, the empty status checked below shows that a refused commit
  // reports nothing. The null text never reaches set_text, so the log has only Bob.
  m.ui->status_frames = 0;
  EXPECT_EQ(veltra_runtime_ui_commit_text(m.ui, name, "Bob"), 0);
  EXPECT_EQ(veltra_runtime_ui_commit_text(m.ui, name, nullptr), 0);
  EXPECT_EQ(m.host.calls, (Strings{"set_text name Bob"}));
  EXPECT_EQ(m.status(), "");

  // Three letters and the terminator fill this buffer exactly. "Ada" is still the stored text
  // because Bob was refused. Without a get_text callback the buffer must be emptied, not left as
  // it was.
  char small[4] = "xyz";
  veltra_runtime_ui_current_text(m.ui, name, small, sizeof small);
  EXPECT_STREQ(small, "Ada");
  m.ui->config.get_text = nullptr;
  veltra_runtime_ui_current_text(m.ui, name, small, sizeof small);
  EXPECT_STREQ(small, "");
}

TEST(RuntimeUiModel, PageTitleKeepsRoomForASeparatorAndTheTerminator) {
  Menu m({item("x", "Display/Advanced/More")});
  m.enter("Display");
  veltra_runtime_ui_enter_folder(m.ui, 0);
  // Four bytes are held back, three for " > " and one for the terminator. Size 5 leaves one
  // letter, "D", and 4 leaves none. Size 11 leaves 7, all used by "Display". Size 12 leaves one
  // more place, so the separator is written, but then no letter of "Advanced" fits.
  struct {
    size_t size;
    const char* title;
  } cases[] = {{256, "Display > Advanced"}, {12, "Display > "}, {11, "Display"}, {5, "D"}, {4, ""}};
  for (auto c : cases) {
    char buf[256];
    // With this fill, a missing terminator would show up as extra # characters.
    std::memset(buf, '#', sizeof buf);
    veltra_runtime_ui_page_title(m.ui, buf, c.size);
    EXPECT_STREQ(buf, c.title) << "size " << c.size;
  }
}

TEST(RuntimeUiModel, ViewRowsDescribeSectionsFoldersAndValues) {
  const std::string long_label(120, 'L');
  // choice() gives its items the key "v", so each one gets a key of its own here; otherwise they
  // would all share one value.
  VeltraRuntimeUiItem labelled = choice(0, 2, kThree, 3, nullptr);
  labelled.key = labelled.label = "labelled";
  VeltraRuntimeUiItem valued = choice(0, 0, kThree, 3, kSparse);
  valued.key = valued.label = "valued";
  VeltraRuntimeUiItem plain = choice(0, 9, nullptr, 0, nullptr);
  plain.key = plain.label = "plain";
  VeltraRuntimeUiItem nolabel = item("nolabel", "S", VELTRA_RUNTIME_UI_RANGE, 0, 9);
  nolabel.label = nullptr;
  VeltraRuntimeUiItem longer = item("long", "S", VELTRA_RUNTIME_UI_ACTION);
  longer.label = long_label.c_str();
  Menu m({item("tog", "S"), item("range", "S", VELTRA_RUNTIME_UI_RANGE, -5, 5), labelled, valued, plain,
          nolabel, longer, item("text", "S", VELTRA_RUNTIME_UI_TEXT), item("inner", "S/Folder"),
          item("z", "Z")});
  // labelled is 3, one past its last index 2, so it shows "?". valued is 5, which kSparse pairs
  // with "Three". plain has no labels and prints its number. nolabel has no entry and reads as 0.
  m.host.values = {{"tog", 1}, {"range", -3}, {"labelled", 3}, {"valued", 5}, {"plain", 7}};
  m.host.texts["text"] = "hello";
  m.host.disabled = {"range"};

  veltra_runtime_ui_open(m.ui);
  ASSERT_EQ(veltra_runtime_ui_view_row_count(m.ui), 2u);
  VeltraRuntimeUiViewRow row;
  ASSERT_EQ(veltra_runtime_ui_view_row(m.ui, 1, &row), 1);
  EXPECT_STREQ(row.label, "Z");
  // item is null for a section row, so a caller must check it before reading through it.
  EXPECT_EQ(row.item, nullptr);
  EXPECT_EQ(veltra_runtime_ui_view_row(m.ui, 2, &row), 0);
  EXPECT_EQ(veltra_runtime_ui_view_row(m.ui, 0, nullptr), 0);

  m.enter("S");
  struct Expected {
    const char* label;
    const char* value;
    int enabled;
  } expected[] = {{"tog", "On", 1},       {"range", "-3", 0},   {"labelled", "?", 1},
                  {"valued", "Three", 1}, {"plain", "7", 1},    {"", "0", 1},
                  {nullptr, ">", 1},      {"text", "hello", 1}, {"Folder", "", 1}};
  ASSERT_EQ(veltra_runtime_ui_view_row_count(m.ui), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(veltra_runtime_ui_view_row(m.ui, i, &row), 1);
    // Labels are cut to 95 characters, and a null label becomes an empty one. An action has ">" as
    // its value, while a folder's value is empty.
    EXPECT_STREQ(row.label, expected[i].label ? expected[i].label : std::string(95, 'L').c_str());
    EXPECT_STREQ(row.value, expected[i].value);
    EXPECT_EQ(row.enabled, expected[i].enabled);
  }
  // A failing get shows "?".
  m.host.get_ok = false;
  ASSERT_EQ(veltra_runtime_ui_view_row(m.ui, 0, &row), 1);
  EXPECT_STREQ(row.value, "?");
}

TEST(RuntimeUiModel, SectionItemsAndOpenSection) {
  Menu m({item("a", "A"), item("b", "A/F"), item("c", "A"), item("d", "B")});
  // Only items directly in the section count, so A has a and c, and index 1 is the third table
  // record. The pointer returned is into the caller's own table, not to a copy.
  EXPECT_EQ(veltra_runtime_ui_section_item_count(m.ui, 0), 2u);
  EXPECT_EQ(veltra_runtime_ui_section_item(m.ui, 0, 1), &m.items[2]);
  EXPECT_EQ(veltra_runtime_ui_section_item(m.ui, 0, 2), nullptr);
  EXPECT_EQ(veltra_runtime_ui_section_item_count(m.ui, 2), 0u);

  EXPECT_EQ(veltra_runtime_ui_open_section(m.ui, "B"), 1);
  EXPECT_EQ(m.host.calls, (Strings{"visibility 1"}));
  EXPECT_EQ(m.ui->in_section, 1);
  EXPECT_EQ(veltra_runtime_ui_view_selected_row(m.ui), 0u);
  // An unknown name changes nothing, so B stays open.
  EXPECT_EQ(veltra_runtime_ui_open_section(m.ui, "Nope"), 0);
  EXPECT_EQ(m.title(), "B");
}

TEST(RuntimeUiModel, ToastAndBackdropKeepTheirLimits) {
  Menu m({item("a", "A")});
  EXPECT_EQ(veltra_runtime_ui_toast_visible(m.ui), 0);
  // A body alone is enough to show a toast, and it is cut to 319 characters. With an empty title
  // and a null body there is nothing to show, so the toast is gone.
  veltra_runtime_ui_set_toast(m.ui, nullptr, std::string(400, 'b').c_str());
  EXPECT_EQ(veltra_runtime_ui_toast_visible(m.ui), 1);
  EXPECT_EQ(std::strlen(m.ui->toast_body), 319u);
  veltra_runtime_ui_set_toast(m.ui, "", nullptr);
  EXPECT_EQ(veltra_runtime_ui_toast_visible(m.ui), 0);

  // Both values are clamped to the range 0 to 1, so -1 becomes 0 and 2 becomes 1.
  veltra_runtime_ui_set_backdrop(m.ui, -1.0f, 2.0f);
  EXPECT_EQ(m.ui->backdrop_dim, 0.0f);
  EXPECT_EQ(m.ui->menu_opacity, 1.0f);
  veltra_runtime_ui_set_backdrop(m.ui, 0.25f, 0.5f);
  EXPECT_EQ(m.ui->backdrop_dim, 0.25f);
  EXPECT_EQ(m.ui->menu_opacity, 0.5f);
}

TEST(RuntimeUiModel, ANullMenuDoesNothing) {
  VeltraRuntimeUiItem it = item("a", "A");
  int value = 42;
  char text[8] = "junk";
  VeltraRuntimeUiViewRow row{};
  // Outputs are treated differently on failure: the value lookup leaves the caller's 42 alone,
  // while text and title buffers are emptied so they can still be read as strings.
  EXPECT_EQ(veltra_runtime_ui_current_value(nullptr, &it, &value), 0);
  EXPECT_EQ(value, 42);
  veltra_runtime_ui_current_text(nullptr, &it, text, sizeof text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(veltra_runtime_ui_handle_input(nullptr, VELTRA_RUNTIME_UI_INPUT_MENU, 1, 0), 0);
  EXPECT_EQ(veltra_runtime_ui_is_open(nullptr), 0);
  EXPECT_EQ(veltra_runtime_ui_commit_text(nullptr, &it, "x"), 0);
  EXPECT_EQ(veltra_runtime_ui_item_enabled(nullptr, &it), 0);
  EXPECT_EQ(veltra_runtime_ui_page_entry_count(nullptr), 0u);
  EXPECT_EQ(veltra_runtime_ui_page_entry(nullptr, 0, text, sizeof text), nullptr);
  EXPECT_EQ(veltra_runtime_ui_enter_folder(nullptr, 0), 0);
  EXPECT_EQ(veltra_runtime_ui_leave_folder(nullptr), 0);
  EXPECT_EQ(veltra_runtime_ui_open_section(nullptr, "A"), 0);
  EXPECT_EQ(veltra_runtime_ui_confirm(nullptr, &it, nullptr), 0);
  EXPECT_EQ(veltra_runtime_ui_view_row(nullptr, 0, &row), 0);
  EXPECT_EQ(veltra_runtime_ui_view_row_count(nullptr), 0u);
  veltra_runtime_ui_open(nullptr);
  veltra_runtime_ui_close(nullptr);
  veltra_runtime_ui_adjust_current(nullptr, 1, 1, 0);
  veltra_runtime_ui_set_status(nullptr, "x");
  veltra_runtime_ui_set_toast(nullptr, "x", "y");
  veltra_runtime_ui_set_backdrop(nullptr, 0, 0);
  veltra_runtime_ui_page_title(nullptr, text, sizeof text);
  EXPECT_STREQ(text, "");
  veltra_runtime_ui_destroy(nullptr);

  // With a menu, current_value reports the get callback's answer.
  Menu m({it});
  m.host.values["a"] = 7;
  EXPECT_EQ(veltra_runtime_ui_current_value(m.ui, &m.items[0], &value), 1);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(veltra_runtime_ui_current_value(m.ui, &m.items[0], nullptr), 0);
}

}  // namespace
