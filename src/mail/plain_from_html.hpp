// HTML to plain text, wherever a plain body is needed: head, title, script and style go with
// their content, and comments go; "<br>" becomes a line feed, and so do the start (unless a line
// starts there anyway) and the end of a block element such as p, div, li, h1 or tr; every other
// tag goes; character references become their characters; runs of three or more line feeds
// shrink to two, and the ends are trimmed. Other white space stays as written.
#pragma once

#include <string>
#include <string_view>

namespace kw {

// A hand-written scanner, linear in the length of the text (no regular-expression engine whose
// backtracking or recursion grows with the input).
std::string plainFromHTML(std::string_view html);

}  // namespace kw
