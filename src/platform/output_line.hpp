// The gateway's event lines on standard output. Requests run on several threads at once: a line
// put together from several writes could be cut apart by another request's line, so each line
// goes out in one write (stdio locks the stream for the whole call). Lines often carry text from
// outside (user names, GroupWise's descriptions): its control characters are escaped, so no
// such text can end a line early or forge another.
#pragma once

#include "platform/text.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace kw {

inline void printOutputLine(std::string_view line) {
  std::string text = printableLine(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kw
