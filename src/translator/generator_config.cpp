/*
 * Turns the text of a generator configuration, a small subset of TOML, into a GeneratorConfig and
 * hands its finder settings, ranges and seeds to a FunctionFinder. Loading reads the file whole
 * and passes it to the parser, which works line by line: a header appends an entry to the matching
 * list, the key lines after it fill that last entry, and the next header or the end of the text
 * checks it. Value helpers throw a ValueError without a place, the parser adds file, line and key,
 * and the message leaves as a thrown string that becomes *error. Applying the configuration is a
 * separate, later step, and it needs a finder that can already read the program image, because
 * jump table entries are read through it.
 */
#include "translator/generator_config.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <set>

#include "base/file_replace.h"
#include "base/quoted_text.h"
#include "base/toml_tokens.h"

namespace korvane {
namespace {

// Messages quote values from outside through the one quoting helper.
std::string quoted(const std::string& text) { return base::quoted_text(text); }

// A value that does not have its key's type; the caller adds where.
struct ValueError {
  // Holds only the complaint about the value; Parser::line catches it and passes it to fail(),
  // which puts file, line and key in front.
  std::string what;
};

// TOML integers as this file uses them: decimal, 0x, 0o or 0b, with
// underscores between digits, no sign but an optional '+', at most 32 bits.
bool parse_u32(const std::string& text, uint32_t* out) {
  // Works on a view, so the sign and the base prefix are cut off without copying. *out is written
  // only on success.
  std::string_view v(text);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  unsigned base = 10;
  // The size test asks for at least one character after the prefix. A bare "0x" therefore stays in
  // base 10 and is refused at the 'x'. A leading zero alone means nothing: "010" is decimal 10.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) base = 8;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) base = 2;
  if (base != 10) v.remove_prefix(2);
  // Runs after the prefix is gone, so "0x_10" is refused as well as "_10" and "10_". An empty
  // text, or a lone '+', also ends here.
  if (v.empty() || v.front() == '_' || v.back() == '_') return false;
  uint64_t value = 0;
  char previous = 0;
  for (char c : v) {
    // An underscore counts only between digits: "1_000" gives 1000, while "1__0" fails because the
    // previous character was one too.
    if (c == '_') {
      if (previous == '_') return false;
      previous = c;
      continue;
    }
    previous = c;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Letters are decoded for every base and sorted out here: 'a' is 10, which passes in base 16
    // but fails in base 10, as '2' does in base 2.
    if (digit >= base) return false;
    value = value * base + digit;
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit sum cannot wrap, however many digits follow.
    if (value > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// A basic string: double quotes, the escapes \" \\ \n \t \r, nothing after.
bool parse_string(const std::string& text, std::string* out) {
  // The size test also refuses a lone quote, which would otherwise serve as both the opening and
  // the closing one.
  if (text.size() < 2 || text.front() != '"') return false;
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // The first unescaped quote must be the last character, so "a"b is refused and not cut to a.
      if (i + 1 != text.size()) return false;
      *out = std::move(value);
      return true;
    }
    // Refuses raw control characters, tabs included; a tab has to be written as \t. The cast keeps
    // bytes from 0x80 up, such as UTF-8 text, from comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      value += c;
      continue;
    }
    // Steps onto the escaped character. A backslash at the very end has none, and reading on would
    // run past the text.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '"':
        value += '"';
        break;
      case '\\':
        value += '\\';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      default:
        return false;
    }
  }
  return false;
}

// The *_value helpers return the converted value or throw ValueError, so the assignments in
// Parser::set need no error branches of their own.
uint32_t u32_value(const std::string& text) {
  uint32_t v = 0;
  if (!parse_u32(text, &v)) throw ValueError{"expected an unsigned 32-bit integer, got " + quoted(text)};
  return v;
}

std::string string_value(const std::string& text) {
  std::string v;
  if (!parse_string(text, &v)) throw ValueError{"expected a quoted string, got " + quoted(text)};
  return v;
}

bool bool_value(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  throw ValueError{"expected true or false, got " + quoted(text)};
}

CpuMode mode_value(const std::string& text) {
  // The mode is a string in the file, so an unquoted arm is refused here with the message for
  // strings, before the two words are compared.
  const std::string v = string_value(text);
  if (v == "arm") return CpuMode::Arm;
  if (v == "thumb") return CpuMode::Thumb;
  throw ValueError{"expected \"arm\" or \"thumb\", got " + quoted(text)};
}

// Names become C++ identifiers in the generated sources.
std::string name_value(const std::string& text) {
  std::string v = string_value(text);
  // Tests for emptiness first, so v[0] is read only when it exists. The casts are needed because
  // the <cctype> functions are undefined for negative char values.
  bool ok = !v.empty() && !std::isdigit(static_cast<unsigned char>(v[0]));
  for (char c : v) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) throw ValueError{"expected a C identifier, got " + quoted(text)};
  // A name can have the right letters and still not be usable in C++, such as "class" or "a__b".
  if (reserved_identifier(v)) throw ValueError{"reserved word"};
  return v;
}

// The kind of table the parser is in; Top stands for the keys before the first [[...]] header. A
// new kind needs a row in table_specs() and a case in both Parser::header and Parser::set.
enum class Table {
  Top,
  ExtraFunc,
  CodeCopy,
  RamTemplate,
  Data,
  ThumbRelTable,
  JumpTable,
  Exclude,
  EntryHook
};

// Links the name in a [[...]] header to its Table value and to the keys each such entry must set;
// close_table() reports the ones left out.
struct TableSpec {
  const char* name;
  Table table;
  std::vector<const char*> required;
};

// Built once on first use. Keys that set() accepts but that are not listed here, such as note, are
// optional and leave the field at its default.
const std::vector<TableSpec>& table_specs() {
  static const std::vector<TableSpec> specs = {
      {"extra_func", Table::ExtraFunc, {"addr", "mode"}},
      {"code_copy", Table::CodeCopy, {"dest", "source", "size"}},
      {"ram_template", Table::RamTemplate, {"source", "size", "mode"}},
      {"data", Table::Data, {"start", "end"}},
      {"thumb_rel_table", Table::ThumbRelTable, {"table", "entry_size", "count", "base"}},
      {"jump_table", Table::JumpTable, {"addr", "count"}},
      {"exclude", Table::Exclude, {"addr"}},
      {"entry_hook", Table::EntryHook, {"addr", "mode"}},
  };
  return specs;
}

// Serves for one parse: run() moves config_ out at the end, and the line and key records are not
// reset.
class Parser {
 public:
  explicit Parser(const std::string& file) : file_(file) {}

  bool run(std::string_view text, GeneratorConfig* out, std::string* error) {
    try {
      size_t line_no = 0;
      size_t pos = 0;
      // The test is <= so that the text after the last newline is handled as a line too. "a\n"
      // gives the lines "a" and "", and an empty text gives one blank line. The loop ends because
      // pos moves past the size after the last line.
      while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        ++line_no;
        line(text.substr(pos, nl - pos), line_no);
        pos = nl + 1;
      }
      // The last table has no header after it to trigger its checks, so they run here.
      close_table();
      if (!seen_top_.count("entry")) fail(1, "entry", "missing (the program's entry address)");
      check_window();
      if (!config_.code_copies.empty() && !config_.ram_templates.empty())
        fail(copy_line_, "code_copy",
             "a config cannot have both [[code_copy]] and [[ram_template]]: with templates registered, "
             "RAM addresses skip the static rows, so the copies' rows would never run");
    } catch (const std::string& message) {
      // Everything fail() throws arrives here. The first error ends the parse, and *out is
      // untouched because it is assigned only after all checks have passed.
      if (error) *error = message;
      return false;
    }
    *out = std::move(config_);
    return true;
  }

 private:
  // Throws a std::string, which is the type run() catches. The [[noreturn]] matters to callers
  // such as the Other case in line(), which has no break after the call.
  [[noreturn]] void fail(size_t line, const std::string& key, const std::string& what) {
    throw file_ + ":" + std::to_string(line) + ": " + quoted(key) + ": " + what;
  }

  // Handles one line without its newline: a header switches tables, a key is checked for repeats
  // and then stored through set().
  void line(std::string_view raw, size_t line_no) {
    const base::Line tokens = base::tokenize_line(raw);
    switch (tokens.kind) {
      case base::Line::Kind::Blank:
        return;
      case base::Line::Kind::Other:
        fail(line_no, tokens.text, "not a key = value pair or a table header");
      case base::Line::Kind::Header:
        header(tokens.header, line_no);
        return;
      case base::Line::Kind::KeyValue:
        break;
    }
    // Top-level keys and table keys are tracked apart, and seen_ starts afresh with each header,
    // so two [[data]] entries may both have a start. Only a repeat within one entry is an error.
    const std::set<std::string>& seen = table_ == Table::Top ? seen_top_ : seen_;
    if (seen.count(tokens.key)) fail(line_no, tokens.key, "repeated key");
    try {
      // The fail() inside this try passes the catch below, since it throws a std::string and not a
      // ValueError; the message is not wrapped twice.
      if (!set(tokens.key, tokens.value)) {
        const std::string where = table_ == Table::Top ? "at the top level" : "in [[" + table_name_ + "]]";
        fail(line_no, tokens.key, "unknown key " + where);
      }
    } catch (const ValueError& e) {
      fail(line_no, tokens.key, e.what);
    }
    (table_ == Table::Top ? seen_top_ : seen_).insert(tokens.key);
    // Remembers where each end of the callback window was set. The two can only be judged together
    // once the whole text is read, in check_window().
    if (table_ == Table::Top && tokens.key.rfind("callback_window_", 0) == 0)
      window_lines_[tokens.key] = line_no;
  }

  void header(const std::string& inner, size_t line_no) {
    // Must run before a new entry is appended: the checks look at back() of the lists, which would
    // otherwise be the new, still empty entry.
    close_table();
    if (inner.size() < 2 || inner.front() != '[' || inner.back() != ']')
      fail(line_no, "[" + inner + "]", "unknown table (the generator only knows arrays of tables)");
    // inner still has the second pair of brackets, "[data]" for [[data]]. These are cut off here,
    // and trimming lets [[ data ]] pass as well.
    const std::string name = base::trim(std::string_view(inner).substr(1, inner.size() - 2));
    for (const TableSpec& spec : table_specs()) {
      if (name != spec.name) continue;
      // From here on table_ is not Top when a line is read, so top-level keys have to stand before
      // the first header. An entry key placed below [[data]] is reported as unknown in [[data]].
      table_ = spec.table;
      table_name_ = name;
      table_line_ = line_no;
      seen_.clear();
      // Appends an empty entry to the matching list. set() fills it and close_table() checks it,
      // both through back().
      switch (table_) {
        case Table::ExtraFunc:
          config_.extra_funcs.emplace_back();
          break;
        case Table::CodeCopy:
          config_.code_copies.emplace_back();
          // Keeps the first [[code_copy]] line for the message in run(). Lines count from 1, so 0
          // means none has been seen.
          if (!copy_line_) copy_line_ = line_no;
          break;
        case Table::RamTemplate:
          config_.ram_templates.emplace_back();
          break;
        case Table::Data:
          config_.data.emplace_back();
          break;
        case Table::ThumbRelTable:
          config_.thumb_rel_tables.emplace_back();
          break;
        case Table::JumpTable:
          config_.jump_tables.emplace_back();
          break;
        case Table::Exclude:
          config_.excludes.emplace_back();
          break;
        case Table::EntryHook:
          config_.entry_hooks.emplace_back();
          break;
        case Table::Top:
          break;
      }
      return;
    }
    fail(line_no, "[[" + name + "]]", "unknown table");
  }

  // Checks the table just finished: its required keys and the values that
  // only make sense together.
  void close_table() {
    // Nothing is open before the first header, or at the end of a text without tables.
    if (table_ == Table::Top) return;
    for (const TableSpec& spec : table_specs()) {
      if (spec.table != table_) continue;
      for (const char* key : spec.required)
        if (!seen_.count(key)) fail(table_line_, key, "missing in [[" + table_name_ + "]]");
    }
    // Comes after the check for required keys, so the values compared below were all set by the
    // text and are not defaults.
    switch (table_) {
      case Table::Data: {
        const GeneratorConfig::DataRange& d = config_.data.back();
        if (d.end <= d.start) fail(table_line_, "end", "must lie above start");
        break;
      }
      case Table::CodeCopy:
        if (config_.code_copies.back().size == 0) fail(table_line_, "size", "must not be 0");
        break;
      case Table::RamTemplate: {
        const GeneratorConfig::RamTemplate& t = config_.ram_templates.back();
        // Thumb instructions take 2 bytes and ARM ones 4. A size of 6 passes for thumb, as three
        // instructions, but fails for arm, since 6 % 4 is 2.
        const uint32_t step = t.mode == CpuMode::Thumb ? 2 : 4;
        if (t.size == 0 || t.size % step != 0)
          fail(table_line_, "size", "must be a nonzero multiple of the instruction size");
        if (t.source % step != 0) fail(table_line_, "source", "must be aligned to the instruction size");
        break;
      }
      case Table::JumpTable:
        if (config_.jump_tables.back().count == 0) fail(table_line_, "count", "must not be 0");
        break;
      default:
        break;
    }
    // Marks the table as closed; header() sets the next kind right after, or fails.
    table_ = Table::Top;
  }

  // Stores one value in the open entry. Returns false for a key the table does not know and throws
  // ValueError for a bad value. The comma in the returns below yields true after the assignment,
  // whatever value was stored, so a 0 or false is not taken for an unknown key.
  bool set(const std::string& key, const std::string& v) {
    switch (table_) {
      case Table::Top:
        if (key == "entry") return config_.entry = u32_value(v), true;
        if (key == "entry_mode") return config_.entry_mode = mode_value(v), true;
        if (key == "resume_every_instruction") return config_.resume_every_instruction = bool_value(v), true;
        if (key == "follow_ldr_pc_literals") return config_.follow_ldr_pc_literals = bool_value(v), true;
        if (key == "callback_window_start") return config_.callback_window_start = u32_value(v), true;
        if (key == "callback_window_end") return config_.callback_window_end = u32_value(v), true;
        return false;
      case Table::ExtraFunc: {
        GeneratorConfig::ExtraFunc& f = config_.extra_funcs.back();
        if (key == "addr") return f.addr = u32_value(v), true;
        if (key == "mode") return f.mode = mode_value(v), true;
        if (key == "name") return f.name = name_value(v), true;
        if (key == "note") return f.note = string_value(v), true;
        return false;
      }
      case Table::CodeCopy: {
        GeneratorConfig::CodeCopy& c = config_.code_copies.back();
        if (key == "dest") return c.dest = u32_value(v), true;
        if (key == "source") return c.source = u32_value(v), true;
        if (key == "size") return c.size = u32_value(v), true;
        if (key == "note") return c.note = string_value(v), true;
        return false;
      }
      case Table::RamTemplate: {
        GeneratorConfig::RamTemplate& t = config_.ram_templates.back();
        if (key == "source") return t.source = u32_value(v), true;
        if (key == "size") return t.size = u32_value(v), true;
        if (key == "mode") return t.mode = mode_value(v), true;
        return false;
      }
      case Table::Data: {
        GeneratorConfig::DataRange& d = config_.data.back();
        if (key == "start") return d.start = u32_value(v), true;
        if (key == "end") return d.end = u32_value(v), true;
        if (key == "note") return d.note = string_value(v), true;
        return false;
      }
      case Table::ThumbRelTable: {
        GeneratorConfig::ThumbRelTable& t = config_.thumb_rel_tables.back();
        if (key == "table") return t.table = u32_value(v), true;
        if (key == "entry_size") {
          t.entry_size = u32_value(v);
          // The caller turns this into a message for the key; nothing later uses the stored value,
          // since the parse ends.
          if (t.entry_size != 1 && t.entry_size != 2) throw ValueError{"expected 1 or 2, got " + quoted(v)};
          return true;
        }
        if (key == "count") return t.count = u32_value(v), true;
        if (key == "base") return t.base = u32_value(v), true;
        return false;
      }
      case Table::JumpTable: {
        GeneratorConfig::JumpTable& j = config_.jump_tables.back();
        if (key == "addr") return j.addr = u32_value(v), true;
        if (key == "count") return j.count = u32_value(v), true;
        if (key == "format") {
          // format is only checked, not stored: abs32 is the one layout that
          // apply_generator_config() reads.
          if (string_value(v) != "abs32") throw ValueError{"expected \"abs32\", got " + quoted(v)};
          return true;
        }
        if (key == "stride") {
          // Also only checked. The 4 is built into the address arithmetic in
          // apply_generator_config(), so another stride could not be honoured. Any spelling of the
          // number will do, 0x4 included.
          if (u32_value(v) != 4) throw ValueError{"expected 4 (abs32 entries), got " + quoted(v)};
          return true;
        }
        if (key == "entries_mode") {
          const std::string m = string_value(v);
          // "auto" leaves the choice to bit 0 of each table entry; the other two set one mode for
          // the whole table.
          if (m == "auto") {
            j.entries_mode = GeneratorConfig::EntriesMode::Auto;
          } else if (m == "arm") {
            j.entries_mode = GeneratorConfig::EntriesMode::Arm;
          } else if (m == "thumb") {
            j.entries_mode = GeneratorConfig::EntriesMode::Thumb;
          } else {
            throw ValueError{"expected \"auto\", \"arm\" or \"thumb\", got " + quoted(v)};
          }
          return true;
        }
        return false;
      }
      case Table::Exclude: {
        GeneratorConfig::Exclude& e = config_.excludes.back();
        if (key == "addr") return e.addr = u32_value(v), true;
        if (key == "reason") return e.reason = string_value(v), true;
        return false;
      }
      case Table::EntryHook: {
        GeneratorConfig::EntryHook& h = config_.entry_hooks.back();
        if (key == "addr") return h.addr = u32_value(v), true;
        if (key == "mode") return h.mode = mode_value(v), true;
        if (key == "note") return h.note = string_value(v), true;
        return false;
      }
    }
    // Each case above returns by itself; this line gives the function a result for compilers that
    // do not count the switch as complete.
    return false;
  }

  // Used only as the prefix of messages.
  std::string file_;
  GeneratorConfig config_;
  // Top only until the first header, and for a moment between closing one table and opening the
  // next.
  Table table_ = Table::Top;
  std::string table_name_;
  // Line of the open table's header, where missing keys and bad combinations are reported.
  size_t table_line_ = 0;
  // Line of the first [[code_copy]] header, 0 while there is none.
  size_t copy_line_ = 0;
  // Line of each callback_window_ key that was set. A key's presence here, not its value, tells
  // that it was given.
  std::map<std::string, size_t> window_lines_;

  // The callback window comes whole or not at all, and is never empty: an
  // empty window would silently switch callback discovery off.
  void check_window() {
    // Asks whether the key was written, not whether its value is nonzero, so a window starting at
    // 0 still counts as given.
    const bool start = window_lines_.count("callback_window_start") != 0;
    const bool end = window_lines_.count("callback_window_end") != 0;
    if (start && !end)
      fail(window_lines_["callback_window_start"], "callback_window_end",
           "missing (the window needs both ends)");
    if (end && !start)
      fail(window_lines_["callback_window_end"], "callback_window_start",
           "missing (the window needs both ends)");
    // Equal ends are refused too: 0x100 to 0x100 would hold no address. The start test suffices,
    // because at this point either both ends are set or neither.
    if (start && config_.callback_window_start >= config_.callback_window_end)
      fail(window_lines_["callback_window_end"], "callback_window_end",
           "must lie above callback_window_start");
  }
  // Keys set so far in the open entry, cleared at each header; used to find repeats and missing
  // required keys.
  std::set<std::string> seen_;
  // Keys set at the top level. Kept to the end of the parse, where run() looks for entry.
  std::set<std::string> seen_top_;
};

}  // namespace

// Makes a new Parser for each call. On false *out is unchanged; file_name appears only in messages
// and is not opened.
bool parse_generator_config(std::string_view text, const std::string& file_name, GeneratorConfig* out,
                            std::string* error) {
  return Parser(file_name).run(text, out, error);
}

// Tells whether a name is unfit for the generated sources. The set holds the C++ keywords, some
// that only C has, such as restrict and _Bool, and std, which is no keyword but belongs to the
// library.
bool reserved_identifier(const std::string& name) {
  static const std::set<std::string> kKeywords = {"alignas",
                                                  "alignof",
                                                  "and",
                                                  "and_eq",
                                                  "asm",
                                                  "auto",
                                                  "bitand",
                                                  "bitor",
                                                  "bool",
                                                  "break",
                                                  "case",
                                                  "catch",
                                                  "char",
                                                  "char8_t",
                                                  "char16_t",
                                                  "char32_t",
                                                  "class",
                                                  "compl",
                                                  "concept",
                                                  "const",
                                                  "consteval",
                                                  "constexpr",
                                                  "constinit",
                                                  "const_cast",
                                                  "continue",
                                                  "co_await",
                                                  "co_return",
                                                  "co_yield",
                                                  "decltype",
                                                  "default",
                                                  "delete",
                                                  "do",
                                                  "double",
                                                  "dynamic_cast",
                                                  "else",
                                                  "enum",
                                                  "explicit",
                                                  "export",
                                                  "extern",
                                                  "false",
                                                  "float",
                                                  "for",
                                                  "friend",
                                                  "goto",
                                                  "if",
                                                  "inline",
                                                  "int",
                                                  "long",
                                                  "mutable",
                                                  "namespace",
                                                  "new",
                                                  "noexcept",
                                                  "not",
                                                  "not_eq",
                                                  "nullptr",
                                                  "operator",
                                                  "or",
                                                  "or_eq",
                                                  "private",
                                                  "protected",
                                                  "public",
                                                  "register",
                                                  "reinterpret_cast",
                                                  "requires",
                                                  "restrict",
                                                  "return",
                                                  "short",
                                                  "signed",
                                                  "sizeof",
                                                  "static",
                                                  "static_assert",
                                                  "static_cast",
                                                  "struct",
                                                  "switch",
                                                  "template",
                                                  "this",
                                                  "thread_local",
                                                  "throw",
                                                  "true",
                                                  "try",
                                                  "typedef",
                                                  "typeid",
                                                  "typename",
                                                  "union",
                                                  "unsigned",
                                                  "using",
                                                  "virtual",
                                                  "void",
                                                  "volatile",
                                                  "wchar_t",
                                                  "while",
                                                  "xor",
                                                  "xor_eq",
                                                  "_Alignas",
                                                  "_Alignof",
                                                  "_Atomic",
                                                  "_Bool",
                                                  "_Complex",
                                                  "_Generic",
                                                  "_Imaginary",
                                                  "_Noreturn",
                                                  "_Static_assert",
                                                  "_Thread_local",
                                                  "std"};
  if (kKeywords.count(name) != 0) return true;
  // C++ reserves a double underscore anywhere in a name, so "a__b" is refused as well as "__a".
  if (name.find("__") != std::string::npos) return true;
  // An underscore followed by a capital is reserved too: "_Foo" is refused, while "_foo" and a
  // single "_" pass.
  return name.size() >= 2 && name[0] == '_' && std::isupper(static_cast<unsigned char>(name[1]));
}

bool load_generator_config(const std::string& path, GeneratorConfig* out, std::string* error) {
  // A generator configuration is text of a few kilobytes; a FIFO, device or
  // folder is refused before it is opened, a huge file before it is read.
  constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;
  // The limit is 4 MiB. Each way to fail is told apart below, so that the message fits the cause.
  const base::WholeFile file = base::read_whole_file(path, kMaxConfigBytes);
  switch (file.failure) {
    case base::WholeFile::Failure::kNone:
      break;
    case base::WholeFile::Failure::kNotRegular:
    case base::WholeFile::Failure::kTooLarge:
      // The reader's own message is used for these two causes; the other two get a message made
      // here from the path.
      if (error) *error = file.error;
      return false;
    case base::WholeFile::Failure::kOpen:
      if (error) *error = path + ": cannot open the generator config";
      return false;
    case base::WholeFile::Failure::kRead:
      if (error) *error = path + ": cannot read the generator config";
      return false;
  }
  // The temporary string lives until the call returns, so the view the parser reads stays valid
  // throughout. The path serves as the file name in messages.
  return parse_generator_config(std::string(file.bytes.begin(), file.bytes.end()), path, out, error);
}

// Copies the settings, then registers copies, ranges, tables and excludes, then the seeds. The
// finder must have its image by then, since the jump table loop reads from it. RAM templates and
// entry hooks are not passed on here.
void apply_generator_config(const GeneratorConfig& config, FunctionFinder* finder) {
  finder->resume_every_instruction = config.resume_every_instruction;
  finder->follow_ldr_pc_literals = config.follow_ldr_pc_literals;
  finder->callback_window_start = config.callback_window_start;
  finder->callback_window_end = config.callback_window_end;
  for (const GeneratorConfig::CodeCopy& c : config.code_copies)
    finder->add_code_copy(c.dest, c.source, c.size, c.note);
  for (const GeneratorConfig::DataRange& d : config.data) finder->add_data_range(d.start, d.end, d.note);
  for (const GeneratorConfig::ThumbRelTable& t : config.thumb_rel_tables)
    finder->add_thumb_relative_table(t.table, t.entry_size, t.count, t.base);
  for (const GeneratorConfig::Exclude& e : config.excludes) finder->add_exclude(e.addr, e.reason);

  FunctionSeed entry;
  // Bit 0 is dropped because the mode comes from entry_mode, not from the address: 0x08000101
  // becomes 0x08000100 and does not by itself select Thumb.
  entry.address = config.entry & ~1u;
  entry.mode = config.entry_mode;
  finder->add_seed(entry);
  for (const GeneratorConfig::ExtraFunc& f : config.extra_funcs) {
    FunctionSeed seed;
    seed.address = f.addr & ~1u;
    seed.mode = f.mode;
    // Empty when the configuration gives no name. The note of the entry is not passed on.
    seed.name = f.name;
    finder->add_seed(seed);
  }
  for (const GeneratorConfig::JumpTable& j : config.jump_tables) {
    // Computed in 64 bits because address and count come straight from the configuration. For addr
    // 0xFFFFFFF0 and count 8 the end is 0x100000010, which is cut to 0xFFFFFFFF; in 32 bits it
    // would wrap to 0x10 and lie below the start.
    const uint64_t end = static_cast<uint64_t>(j.addr) + 4ull * j.count;
    finder->add_data_range(j.addr, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(end),
                           "jump table");
    for (uint32_t i = 0; i < j.count; ++i) {
      const uint32_t at = j.addr + 4 * i;
      // A count larger than the readable image ends the table at the first entry that cannot be
      // read in full; the seeds added before it stay.
      if (!finder->can_read_at(at, 4)) break;
      const uint32_t target = finder->read_u32(at);
      // A zero entry is taken as an unused slot. The entries after it are still read.
      if (target == 0) continue;
      FunctionSeed seed;
      // With Auto the low bit of the entry decides, as it does for the ARM BX instruction: odd is
      // Thumb, even is ARM. A fixed mode ignores that bit.
      seed.mode = j.entries_mode == GeneratorConfig::EntriesMode::Thumb ? CpuMode::Thumb
                  : j.entries_mode == GeneratorConfig::EntriesMode::Arm ? CpuMode::Arm
                  : (target & 1)                                        ? CpuMode::Thumb
                                                                        : CpuMode::Arm;
      // Clears the bits that are no part of an instruction address in the chosen mode. In Auto,
      // 0x08001235 becomes a Thumb seed at 0x08001234; with mode arm, 0x08001236 is also rounded
      // down to 0x08001234.
      seed.address = target & (seed.mode == CpuMode::Thumb ? ~1u : ~3u);
      finder->add_seed(seed);
    }
  }
}

}  // namespace korvane
