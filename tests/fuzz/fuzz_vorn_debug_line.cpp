// libFuzzer harness for the game's debug commands. Each input is one
// request line (up to its first NUL, as the command is handed it) given to
// the command recognition and field reading, with recording stand-ins of
// the game layer's calls (no file is written) and a real bus made active,
// into whose work RAM the harness writes after a watch command so that the
// log has hits to report. The command answers at most once, only when it
// says it answered, and every reply is one valid JSON object; the field
// reader agrees with strtoull on the same text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "debug/debug_watch.h"
#include "debug/vorn_debug_standins.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime_iface/runtime_iface.h"

namespace {

struct Bound {
  korvane::Console console;
  Bound() { korvane::runtime_bind(console); }
};

struct Sink {
  int calls = 0;
  std::string text;
  static void append(void* ctx, const char* text, std::size_t size) {
    Sink* sink = static_cast<Sink*>(ctx);
    ++sink->calls;
    sink->text.assign(text, size);
  }
};

// A strict reader of one JSON value; false at the first fault.
class Json {
 public:
  explicit Json(std::string_view text) : s_(text) {}
  bool whole_object() {
    space();
    if (at_ >= s_.size() || s_[at_] != '{') return false;
    if (!value(0)) return false;
    space();
    return at_ == s_.size();
  }

 private:
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  bool eat(char c) {
    space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ >= s_.size()) return false;
        const char e = s_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_)
            if (at_ >= s_.size() ||
                std::string_view("0123456789abcdefABCDEF").find(s_[at_]) == std::string_view::npos)
              return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool digits() {
    const std::size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool number() {
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }
  bool value(int depth) {
    if (depth > 64) return false;
    space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      if (eat('}')) return true;
      do {
        if (!string() || !eat(':') || !value(depth + 1)) return false;
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++at_;
      if (eat(']')) return true;
      do {
        if (!value(depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// The field reader's answer by strtoull over the same text.
std::uint64_t by_strtoull(const std::string& line, const char* key, std::uint64_t fallback) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return fallback;
  const std::size_t colon = line.find(':', at);
  if (colon == std::string::npos) return fallback;
  const char* start = line.c_str() + colon + 1;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(start, &end, 0);
  return end == start ? fallback : static_cast<std::uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bound bound;
  // The server hands the command a NUL-terminated copy: it sees the bytes
  // up to the first NUL.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string line = bytes.substr(0, bytes.find('\0'));

  for (const char* key : {"\"dx\"", "\"addr\"", "\"len\"", "\"w\"", "\"native\""})
    if (vorndebug::read_field(line, key, 77) != by_strtoull(line, key, 77)) std::abort();

  vorn_standin::reset();
  vorn_standin::game_layer().shot_result = (size & 1) != 0;
  Sink sink;
  const int answered = vorn_debug_tcp_command(bytes.c_str(), &Sink::append, &sink);
  if (answered == 0 && (sink.calls != 0 || !vorn_standin::game_layer().calls.empty())) std::abort();
  if (answered != 0 && (answered != 1 || sink.calls != 1)) std::abort();
  if (answered == 1) {
    if (sink.text.find('\n') != std::string::npos || !Json(sink.text).whole_object()) std::abort();
    if (sink.text.rfind("{\"ok\":", 0) != 0) std::abort();
  }
  // Writes for an armed watch to see, inside work RAM only.
  if (answered == 1 && line.find("\"vorn_watch\"") != std::string::npos) {
    const std::uint32_t addr = static_cast<std::uint32_t>(vorndebug::read_field(line, "\"addr\"", 0));
    g_cpu.R[15] = addr;
    bound.console.bus().write8(0x02000000u + (addr & 0x3FFFFu), static_cast<std::uint8_t>(size));
    bound.console.bus().write32(0x02000000u + (addr & 0x3FFFCu), addr);
  }
  return 0;
}
