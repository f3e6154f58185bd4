#include "base/toml_tokens.h"

#include <cctype>

namespace korvane::base {

std::string trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

Line tokenize_line(std::string_view line) {
  // A '#' inside a quoted value is part of the value.
  bool quoted = false;
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == '#' && !quoted) {
      end = i;
      break;
    }
  }
  Line out;
  out.text = trim(line.substr(0, end));
  const std::string& text = out.text;
  if (text.empty()) return out;
  if (text.front() == '[' && text.back() == ']') {
    out.kind = Line::Kind::Header;
    out.header = trim(std::string_view(text).substr(1, text.size() - 2));
    return out;
  }
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) {
    out.kind = Line::Kind::Other;
    return out;
  }
  out.kind = Line::Kind::KeyValue;
  out.key = trim(std::string_view(text).substr(0, eq));
  out.value = trim(std::string_view(text).substr(eq + 1));
  return out;
}

}  // namespace korvane::base
