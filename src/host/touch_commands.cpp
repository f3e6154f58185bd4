// The touch commands of the local debug protocol and the small JSON reader
// they parse requests with. Requests come from a socket, so every number is
// brought into range before it is converted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "host/touch_input.h"

namespace korvane {

namespace json {

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit, so callers have to test the sign before they
// shift the result into a code unit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decimal form: optional sign, digits with at most one point (digits may
// be missing on one side of it), then optionally e or E, a sign and digits.
bool decimal_form(const char* s, std::size_t n) {
  std::size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t before = 0;
  while (i < n && is_digit(s[i])) ++i, ++before;
  std::size_t after = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++after;
  }
  // One digit on either side of the point is enough: "5.", ".5" and "+5" pass, while "." and "-"
  // alone do not.
  if (before == 0 && after == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < n && is_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over rejects the token. In "1-2" the scan stops at the second sign with i at 1
  // and n at 3, where strtod alone would have quietly returned 1.
  return i == n;
}

// Picks the shortest encoding by range, then spreads the bits six at a time over the continuation
// bytes. For 0x20AC the three-byte branch gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, that is E2 82
// AC. Surrogate values are not filtered here; they take the three-byte branch like their
// neighbours.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

namespace detail {

// Keeps the first message only, because the innermost failure happens first and has the most exact
// offset; outer levels just pass the false on. Returning false lets callers write "return
// fail(...)" in one step.
bool Parser::fail(const char* message) {
  if (error.empty()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s at offset %zu", message, pos);
    error = buf;
  }
  return false;
}

void Parser::skip_whitespace() {
  while (pos < length && is_whitespace(text[pos])) ++pos;
}

bool Parser::literal(const char* word) {
  const std::size_t n = std::strlen(word);
  // The remaining length is compared before memcmp, since the text is bounded by length and need
  // not end in a zero. The subtraction is unsigned and relies on pos never passing length. What
  // follows the word is not looked at here: "truex" fails later, when the caller finds neither a
  // separator nor the end.
  if (length - pos < n || std::memcmp(text + pos, word, n) != 0) return fail("bad literal");
  pos += n;
  return true;
}

// Reads one value of any kind at pos and leaves pos just behind it. Arrays and objects call back
// into this with depth + 1, so the depth test is what bounds the recursion, and with it the stack,
// for input made of thousands of opening brackets. Leading whitespace is skipped here, trailing
// whitespace is left to the caller.
bool Parser::value(Value& out, int depth) {
  if (depth > 64) return fail("nesting too deep");
  skip_whitespace();
  if (pos >= length) return fail("unexpected end");
  out = Value{};
  switch (text[pos]) {
    case '"':
      out.kind = Value::string;
      return string(out.string_value);
    case '[':
      return array(out, depth);
    case '{':
      return object(out, depth);
    case 't':
      out.kind = Value::boolean;
      out.boolean_value = true;
      return literal("true");
    case 'f':
      out.kind = Value::boolean;
      return literal("false");
    case 'n':
      out.kind = Value::null;
      return literal("null");
    default:
      break;
  }
  const std::size_t start = pos;
  if (text[pos] == '+' || text[pos] == '-') ++pos;
  // Collects greedily every character that can occur in a number, in any order, and leaves judging
  // the order to decimal_form. If nothing was collected, the character starts no value at all,
  // which is also how the trailing comma in "[1,]" is refused.
  while (pos < length) {
    const char c = text[pos];
    if (!(is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) break;
    ++pos;
  }
  if (pos == start) return fail("expected value");
  if (!decimal_form(text + start, pos - start)) return fail("bad number");
  // strtod wants a terminated text; out-of-range numbers become infinity or
  // zero as the conversion gives them.
  const std::string token(text + start, pos - start);
  out.kind = Value::number;
  out.number_value = std::strtod(token.c_str(), nullptr);
  return true;
}

// Expects pos on the opening quote, and leaves it behind the closing one. Used for keys as well as
// values. Bytes other than quote and backslash are copied unchanged, so UTF-8 in the input passes
// through and raw control characters are accepted.
bool Parser::string(std::string& out) {
  out.clear();
  ++pos;  // the opening quote
  while (true) {
    if (pos >= length) return fail("unterminated string");
    const char c = text[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= length) return fail("unterminated string");
    const char e = text[pos++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '/':
        out += '/';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Guarantees that the four reads below stay inside the text.
        if (length - pos < 4) return fail("short unicode escape");
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(text[pos + i]);
          if (h < 0) return fail("bad unicode escape");
          unit = unit << 4 | static_cast<std::uint32_t>(h);
        }
        pos += 4;
        std::uint32_t cp = unit;
        // A high surrogate joins the escape right behind it, whatever its
        // value; a lone one is written as its own three bytes.
        if (unit >= 0xD800 && unit <= 0xDBFF && length - pos >= 6 && text[pos] == '\\' &&
            text[pos + 1] == 'u') {
          std::uint32_t low = 0;
          bool hex = true;
          // Reads the second escape without moving pos. If a digit is bad, the pair is given up,
          // the first unit is written alone, and the main loop meets the second escape again and
          // reports it as a bad unicode escape.
          for (int i = 0; i < 4 && hex; ++i) {
            const int h = hex_value(text[pos + 2 + i]);
            hex = h >= 0;
            low = low << 4 | static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          if (hex) {
            // Joins the two halves: for D83D followed by DE00 this is 0x10000 + 0x3D * 0x400 +
            // 0xDE00 - 0xDC00 = 0x1F600. The arithmetic is unsigned, so the order of adding and
            // subtracting does not matter.
            cp = 0x10000u + (unit - 0xD800u) * 0x400u + low - 0xDC00u;
            pos += 6;
          }
        }
        put_utf8(out, cp);
        break;
      }
      default:
        return fail("bad escape");
    }
  }
}

bool Parser::array(Value& out, int depth) {
  out.kind = Value::array;
  ++pos;  // '['
  skip_whitespace();
  if (pos < length && text[pos] == ']') {
    ++pos;
    return true;
  }
  while (true) {
    // The element is created first and parsed in place, which avoids moving a finished subtree. On
    // failure a half-filled element stays behind, which is harmless because parse drops the whole
    // tree.
    out.array_value.emplace_back();
    if (!value(out.array_value.back(), depth + 1)) return false;
    skip_whitespace();
    if (pos < length && text[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < length && text[pos] == ']') {
      ++pos;
      return true;
    }
    return fail("expected , or ]");
  }
}

bool Parser::object(Value& out, int depth) {
  out.kind = Value::object;
  ++pos;  // '{'
  skip_whitespace();
  if (pos < length && text[pos] == '}') {
    ++pos;
    return true;
  }
  while (true) {
    skip_whitespace();
    if (pos >= length || text[pos] != '"') return fail("expected key");
    std::string key;
    if (!string(key)) return false;
    skip_whitespace();
    if (pos >= length || text[pos] != ':') return fail("expected :");
    ++pos;
    Value member;
    if (!value(member, depth + 1)) return false;
    // With a repeated key the last value wins: {"a":1,"a":2} yields 2.
    out.object_value[key] = std::move(member);
    skip_whitespace();
    if (pos < length && text[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < length && text[pos] == '}') {
      ++pos;
      return true;
    }
    return fail("expected , or }");
  }
}

}  // namespace detail

// Accepts exactly one value with optional whitespace around it. The tree is built in a local and
// moved out only on success, so out keeps its old content on failure. The error text is written
// only on failure, and the pointer may be null.
bool parse(std::string_view text, Value& out, std::string* error) {
  detail::Parser parser(text.data(), text.size());
  parser.skip_whitespace();
  Value v;
  bool ok = parser.value(v, 0);
  if (ok) {
    parser.skip_whitespace();
    if (parser.pos != parser.length) ok = parser.fail("trailing text");
  }
  if (!ok) {
    if (error) *error = parser.error;
    return false;
  }
  out = std::move(v);
  return true;
}

// Null means either that this is not an object or that the key is missing; a member holding JSON
// null still gives a pointer. The pointer refers into this object, so it must not outlive it or a
// change to that member.
const Value* Value::get(const char* key) const {
  if (kind != object) return nullptr;
  const auto it = object_value.find(key);
  return it == object_value.end() ? nullptr : &it->second;
}

// Does not convert: a number or boolean under the key gives the fallback, just like a missing key.
std::string Value::str(const char* key, const std::string& fallback) const {
  const Value* v = get(key);
  return v && v->kind == string ? v->string_value : fallback;
}

// Accepts numbers and numeric strings; other kinds give the fallback. Fractions are cut towards
// zero, so 1.9 becomes 1 and -1.9 becomes -1.
std::int64_t Value::integer(const char* key, std::int64_t fallback) const {
  const Value* v = get(key);
  if (!v) return fallback;
  if (v->kind == number) {
    // Converting a double outside the 64-bit range is undefined, and these
    // numbers come from a socket (1e999 reads as infinity): limit first.
    const double n = v->number_value;
    // The bound is 2^63 itself with >=, because the largest 64-bit integer, 2^63 - 1, has no exact
    // double and would round up to this value.
    if (n >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (n <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // NaN compares false with both limits and so gets this far; only it differs from itself.
    if (n != n) return fallback;
    return static_cast<std::int64_t>(n);
  }
  if (v->kind == string) {
    const char* s = v->string_value.c_str();
    char* end = nullptr;
    // Base 0 lets the prefix decide: "0x10" is 16, "010" is 8 and "10" is 10. strtoll stops at the
    // first unusable character, so "12ab" gives 12, and it saturates on overflow. Only a string
    // without any leading number leaves end at s and gives the fallback.
    const long long n = std::strtoll(s, &end, 0);
    return end == s ? fallback : static_cast<std::int64_t>(n);
  }
  return fallback;
}

// Builds the reply text directly and escapes what would break a JSON string. Bytes from 0x80 up
// are copied as they are.
std::string error_reply(std::string_view message) {
  std::string out = "{\"ok\":false,\"error\":\"";
  for (const char c : message) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", b);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += "\"}";
  return out;
}

}  // namespace json

namespace {

using json::Value;

constexpr const char* kOk = "{\"ok\":true}";

// Coordinates beyond this are far outside any drawable; limiting them keeps
// the float conversion defined and the hub's documents free of inf and nan.
constexpr double kCoordinateLimit = 1000000.0;

// Infinity is caught as well: 1e999 ends up as 1000000.
float coordinate(double v) {
  if (v > kCoordinateLimit) v = kCoordinateLimit;
  if (v < -kCoordinateLimit) v = -kCoordinateLimit;
  return static_cast<float>(v);
}

// A member taken only when it is a JSON number; 0 otherwise.
float number_member(const Value& v, const char* key) {
  const Value* m = v.get(key);
  return m && m->kind == Value::number ? coordinate(m->number_value) : 0.0f;
}

// Frame counts are the low 32 bits of the integer.
std::uint32_t frames(const Value& v, const char* key, std::int64_t fallback) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.integer(key, fallback)));
}

// Zero is raised to one so that a release lands on a later frame than the press, and drag points
// do not share a frame. This runs after the cut to 32 bits, so 4294967296, whose low half is 0,
// also becomes 1.
std::uint32_t frames_at_least_one(const Value& v, const char* key, std::int64_t fallback) {
  const std::uint32_t n = frames(v, key, fallback);
  return n == 0 ? 1 : n;
}

std::string queued(std::vector<TouchScriptStep> steps) {
  // Read before the move below, which may leave the vector empty.
  const std::size_t n = steps.size();
  TouchHub::instance().queue_script(std::move(steps));
  char buf[64];
  std::snprintf(buf, sizeof buf, "{\"ok\":true,\"queued_steps\":%zu}", n);
  return buf;
}

// A cheap text search that spares other lines the JSON parse. It looks at the raw text and may hit
// any key or value, so the caller still checks the parsed "cmd". The sizes are the lengths of the
// two search texts.
bool admitted(const std::string& line) {
  return (line.size() >= 7 && line.find("\"touch_") != std::string::npos) ||
         (line.size() >= 11 && line.find("\"key_synth\"") != std::string::npos);
}

// Submits a single event at once instead of queueing a script. The event carries the position in
// both spaces: the given pair is stored as it is and the other is derived from it. An event
// outside the view is still submitted, only with in_view false.
void immediate_event(TouchPhase phase, std::int32_t pointer, float x, float y, bool drawable) {
  TouchHub& hub = TouchHub::instance();
  TouchEvent e;
  e.t_ms = touch_clock_ms();
  e.pointer = pointer;
  e.phase = phase;
  e.source = TouchSource::tcp;
  if (drawable) {
    e.dx = x;
    e.dy = y;
    e.in_view = hub.drawable_to_view(x, y, &e.vx, &e.vy);
  } else {
    e.vx = x;
    e.vy = y;
    const TouchPresentation p = hub.presentation();
    touch_view_to_drawable(p, x, y, &e.dx, &e.dy);
    // The far edges are exclusive: with a view width of 800, x = 799.5 is inside and x = 800 is
    // not.
    e.in_view = x >= 0.0f && y >= 0.0f && x < static_cast<float>(p.view_width) &&
                y < static_cast<float>(p.view_height);
  }
  // Taken only now, after the hub has been asked for the conversion, because a std::mutex must not
  // be locked twice by one thread. The submit needs it held.
  std::lock_guard<std::mutex> lock(hub.mutex());
  hub.submit_locked(e);
}

// Puts all fingers down on frame 0 and lifts them on frame 4. They get pointers from 100 up,
// whatever pointer the request names, and stand 12 units apart: three fingers at x = 100 land on
// 100, 112 and 124.
std::string multi_finger_tap(int fingers, float x, float y, bool drawable) {
  std::vector<TouchScriptStep> steps;
  for (int j = 0; j < fingers; ++j)
    steps.push_back({0, TouchPhase::down, 100 + j, x + 12.0f * j, y, drawable});
  for (int j = 0; j < fingers; ++j) steps.push_back({4, TouchPhase::up, 100 + j, x + 12.0f * j, y, drawable});
  return queued(std::move(steps));
}

// Turns the points into one press, moves and a release. With three points, 2 frames per point and
// an end hold of 1, the steps fall on frames 0, 2, 4 and 5. A bad point returns before anything is
// queued, so a drag is never half played.
std::string drag(const Value& req, std::int32_t pointer, bool drawable) {
  const Value* points = req.get("points");
  if (!points || points->kind != Value::array || points->array_value.size() < 2) {
    return json::error_reply("touch_drag needs points:[[x,y],...] (>=2)");
  }
  const std::uint32_t per_point = frames_at_least_one(req, "frames_per_point", 2);
  const std::uint32_t hold_end = frames_at_least_one(req, "hold_end_frames", 1);
  std::vector<TouchScriptStep> steps;
  std::uint32_t frame = 0;
  for (std::size_t i = 0; i < points->array_value.size(); ++i) {
    const Value& p = points->array_value[i];
    if (p.kind != Value::array || p.array_value.size() < 2 || p.array_value[0].kind != Value::number ||
        p.array_value[1].kind != Value::number) {
      return json::error_reply("touch_drag point must be [x,y]");
    }
    frame = static_cast<std::uint32_t>(i) * per_point;
    steps.push_back({frame, i == 0 ? TouchPhase::down : TouchPhase::move, pointer,
                     coordinate(p.array_value[0].number_value), coordinate(p.array_value[1].number_value),
                     drawable});
  }
  // Copying the last step makes the finger lift exactly where it stopped. There is always one,
  // since fewer than two points were refused above.
  TouchScriptStep up = steps.back();
  up.frame = frame + hold_end;
  up.phase = TouchPhase::up;
  steps.push_back(up);
  return queued(std::move(steps));
}

// Passes the steps on in list order with the frames they name; nothing is sorted or paired here.
// One bad step rejects the whole script, and a step that is not an object fails the same way,
// because its phase reads as empty. An empty list is valid and reports zero queued steps.
std::string script(const Value& req, bool drawable) {
  const Value* list = req.get("steps");
  if (!list || list->kind != Value::array)
    return json::error_reply("touch_script needs steps:[{f,phase,pointer,x,y}]");
  std::vector<TouchScriptStep> steps;
  for (const Value& s : list->array_value) {
    const std::string phase = s.str("phase", "");
    TouchScriptStep step;
    if (phase == "down") {
      step.phase = TouchPhase::down;
    } else if (phase == "move") {
      step.phase = TouchPhase::move;
    } else if (phase == "up") {
      step.phase = TouchPhase::up;
    } else if (phase == "cancel") {
      step.phase = TouchPhase::cancel;
    } else {
      return json::error_reply("touch_script step needs phase down|move|up|cancel");
    }
    step.frame = frames(s, "f", 0);
    step.pointer = static_cast<std::int32_t>(s.integer("pointer", 0));
    step.x = number_member(s, "x");
    step.y = number_member(s, "y");
    step.drawable = drawable;
    steps.push_back(step);
  }
  return queued(std::move(steps));
}

}  // namespace

// False means the line is not a touch command, and reply is then untouched; that includes text
// that does not parse. Once the command name has matched, the result is true even for failures,
// which are reported in reply.
bool touch_tcp_command(const std::string& line, std::string& reply) {
  if (!admitted(line)) return false;
  Value req;
  if (!json::parse(line, req) || req.kind != Value::object) return false;
  const std::string cmd = req.str("cmd", "");
  if (cmd.rfind("touch_", 0) != 0 && cmd != "key_synth") return false;

  TouchHub& hub = TouchHub::instance();
  // Any other value, or none, means view coordinates. The choice holds for the whole request,
  // including every step of a script or drag.
  const bool drawable = req.str("space", "") == "drawable";
  const auto pointer = static_cast<std::int32_t>(req.integer("pointer", 0));
  const float x = number_member(req, "x");
  const float y = number_member(req, "y");
  const auto unsigned_arg = [&](const char* key, std::int64_t fallback) {
    // Negative numbers wrap around, so a limit of -1 arrives as the largest 64-bit value.
    return static_cast<std::uint64_t>(req.integer(key, fallback));
  };

  if (cmd == "touch_status") {
    reply = hub.status_json();
  } else if (cmd == "touch_events") {
    reply = hub.events_json(unsigned_arg("since", 0), unsigned_arg("limit", 512));
  } else if (cmd == "touch_gestures") {
    reply = hub.gestures_json(unsigned_arg("since", 0), unsigned_arg("limit", 512));
  } else if (cmd == "key_synth") {
    reply = hub.key_synth_json(unsigned_arg("since_frame", 0), unsigned_arg("limit", 1024));
  } else if (cmd == "touch_back") {
    // Hands over a finished gesture directly, without any pointer events, so position and pointer
    // of the request play no part.
    Gesture g;
    g.kind = GestureKind::back;
    g.fingers = 1;
    g.source = TouchSource::tcp;
    g.t_ms = touch_clock_ms();
    hub.submit_gesture(g);
    reply = kOk;
  } else if (cmd == "touch_down" || cmd == "touch_move" || cmd == "touch_up" || cmd == "touch_cancel") {
    const TouchPhase phase = cmd == "touch_down"   ? TouchPhase::down
                             : cmd == "touch_move" ? TouchPhase::move
                             : cmd == "touch_up"   ? TouchPhase::up
                                                   : TouchPhase::cancel;
    immediate_event(phase, pointer, x, y, drawable);
    reply = kOk;
  } else if (cmd == "touch_tap" || cmd == "touch_long_press") {
    // Tap and long press differ only in this default; an explicit hold_frames overrides it for
    // both.
    const std::uint32_t hold = frames_at_least_one(req, "hold_frames", cmd == "touch_tap" ? 4 : 40);
    reply = queued(
        {{0, TouchPhase::down, pointer, x, y, drawable}, {hold, TouchPhase::up, pointer, x, y, drawable}});
  } else if (cmd == "touch_two_finger_tap") {
    reply = multi_finger_tap(2, x, y, drawable);
  } else if (cmd == "touch_three_finger_tap") {
    reply = multi_finger_tap(3, x, y, drawable);
  } else if (cmd == "touch_drag") {
    reply = drag(req, pointer, drawable);
  } else if (cmd == "touch_script") {
    reply = script(req, drawable);
  } else {
    reply = json::error_reply("unknown touch command");
  }
  return true;
}

}  // namespace korvane
