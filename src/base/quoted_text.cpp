#include "base/quoted_text.h"

namespace korvane::base {

std::string quoted_text(std::string_view text) {
  if (text.size() <= kQuoteBytes) return std::string(text);
  std::string out(text.substr(0, kQuoteBytes));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

}  // namespace korvane::base
