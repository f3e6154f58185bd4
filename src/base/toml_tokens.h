// The line tokeniser of our TOML files: the run configuration (game.toml)
// and the offline generator's configuration share it, each with its own
// rules on top.
//
// A line is cut at the first '#' outside double quotes and trimmed; what is
// left is blank, a table header "[...]" (an array-of-tables header "[[...]]"
// arrives with its inner brackets in `header`), a "key = value" pair (value
// as written, quotes kept), or anything else.
#pragma once

#include <string>
#include <string_view>

namespace korvane::base {

struct Line {
  enum class Kind { Blank, Header, KeyValue, Other };
  Kind kind = Kind::Blank;
  std::string header;  // Header: the trimmed text between the outer brackets
  std::string key;     // KeyValue: trimmed text before the first '='
  std::string value;   // KeyValue: trimmed text after it, quotes kept
  std::string text;    // the meaningful part of the line (comment cut, trimmed)
};

Line tokenize_line(std::string_view line);

// Whitespace as <cctype> sees it, from both ends.
std::string trim(std::string_view text);

}  // namespace korvane::base
