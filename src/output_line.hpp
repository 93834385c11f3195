// The gateway's event lines on standard output. Requests run on several threads at once: a line
// put together from several writes could be cut apart by another request's line, so each line
// goes out in one write (stdio locks the stream for the whole call).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kw {

inline void printOutputLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kw
