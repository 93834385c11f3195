// HTML to plain text, wherever a plain body is needed: script and style blocks go with their
// content, line-break and block-end tags become line feeds, every other tag goes, six entities
// are decoded (&amp; last, so "&amp;lt;" becomes "&lt;"), runs of three or more line feeds
// shrink to two, and the ends are trimmed. No other entity is decoded.
#pragma once

#include <string>
#include <string_view>

namespace kw {

// Hand-written scanners, linear in the length of the text (no regular-expression engine whose
// backtracking or recursion grows with the input).
std::string plainFromHTML(std::string_view html);

}  // namespace kw
