// How messages quote text that came from outside (a file, a request line, an
// option): at most kQuoteBytes of it, so that a damaged record of 16 MiB or
// an option of a megabyte never becomes a line of that size on standard
// error or in a reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::base {

// The most bytes of outside text a message quotes.
inline constexpr std::size_t kQuoteBytes = 200;

// `text` itself when it is at most kQuoteBytes long; otherwise its first
// kQuoteBytes bytes followed by "... (N bytes)", N being the full length.
std::string quoted_text(std::string_view text);

}  // namespace korvane::base
