#include "mail/plain_from_html.hpp"

#include "platform/text.hpp"

#include <array>

namespace kw {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Script and style blocks with their content: "<script ...>" (any case) up to the first
// "</script>" (any case) after it. Searches run in an ASCII-lowered copy, whose byte positions
// are those of the text; once a search finds nothing, no later one can, so it is not repeated.
std::string withoutScriptsAndStyles(std::string_view text) {
  const std::string lowered = asciiLower(text);
  const std::string_view low = lowered;
  std::string out;
  out.reserve(text.size());
  std::array<bool, 2> noClosingLeft{false, false};
  bool noTagEndLeft = false;
  std::size_t copied = 0;
  for (std::size_t at = low.find('<'); at != std::string_view::npos; at = low.find('<', at + 1)) {
    if (at < copied) continue;
    for (int which = 0; which < 2; ++which) {
      std::string_view name = which == 0 ? "script" : "style";
      if (noClosingLeft[which] || noTagEndLeft || low.substr(at + 1, name.size()) != name) continue;
      std::size_t tagEnd = low.find('>', at + 1 + name.size());
      if (tagEnd == std::string_view::npos) {
        noTagEndLeft = true;
        break;
      }
      std::string closing = "</" + std::string(name) + ">";
      std::size_t close = low.find(closing, tagEnd + 1);
      if (close == std::string_view::npos) {
        noClosingLeft[which] = true;
        continue;
      }
      out.append(text.substr(copied, at - copied));
      copied = close + closing.size();
      at = copied - 1;
      break;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// The length of a line-break or block-end tag at `at` ("<br>", "<br />", "</p>", "</div>",
// "</li>", any case), or 0.
std::size_t lineBreakTag(std::string_view text, std::size_t at) {
  auto lowerAt = [&](std::size_t i) {
    char c = i < text.size() ? text[i] : '\0';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  auto matches = [&](std::size_t from, std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i)
      if (lowerAt(from + i) != word[i]) return false;
    return true;
  };
  if (matches(at, "<br")) {
    std::size_t i = at + 3;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '/') ++i;
    if (i < text.size() && text[i] == '>') return i + 1 - at;
    return 0;
  }
  for (std::string_view tag : {"</p>", "</div>", "</li>"})
    if (matches(at, tag)) return tag.size();
  return 0;
}

std::string lineBreaksForTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t length = lineBreakTag(text, at);
    if (length == 0) continue;
    out.append(text.substr(copied, at - copied));
    out += '\n';
    copied = at + length;
    at = copied - 1;
  }
  out.append(text.substr(copied));
  return out;
}

// Every "<" followed by at least one character other than ">" and then ">".
std::string withoutTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t end = text.find('>', at + 1);
    if (end == std::string_view::npos) break;
    if (end == at + 1) continue;
    out.append(text.substr(copied, at - copied));
    copied = end + 1;
    at = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, copied)) {
    out.append(text.substr(copied, at - copied));
    out.append(to);
    copied = at + from.size();
  }
  out.append(text.substr(copied));
  return out;
}

std::string atMostTwoLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (char c : text) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out += c;
  }
  return out;
}

}  // namespace

std::string plainFromHTML(std::string_view html) {
  std::string text = withoutTags(lineBreaksForTags(withoutScriptsAndStyles(html)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> entities{{
      {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}};
  for (const auto& [entity, character] : entities) text = replaceAll(text, entity, character);
  return std::string(trimWhitespaceAndNewlines(atMostTwoLineFeeds(text)));
}

}  // namespace kw
