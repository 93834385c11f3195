#include "mail/mime_address.hpp"

#include "mail/mime_header.hpp"
#include "platform/text.hpp"

#include <optional>
#include <utility>

namespace kw::MIMEAddress {

namespace {

// One member of a list while it is read. The same characters go two ways: `phrase` is the
// display name (quotes and quoted pairs resolved), `bare` the text as written (for an address
// without angle brackets, whose local part may be quoted). Comments go to neither.
struct Member {
  std::string phrase;
  std::string bare;
  std::optional<std::string> angle;  // the last complete <...>

  void clear() { *this = Member(); }
};

std::optional<Parsed> addressOf(const Member& member) {
  if (member.angle)
    return Parsed{MIMEHeader::decodeWords(trimWhitespace(member.phrase)), std::string(trimWhitespace(*member.angle))};
  std::string_view bare = trimWhitespace(member.bare);
  if (bare.find('@') != std::string_view::npos) return Parsed{"", std::string(bare)};
  return std::nullopt;
}

}  // namespace

std::vector<Parsed> parse(std::string_view list, std::size_t limit) {
  std::vector<Parsed> addresses;
  // Each member is read as soon as it ends, so a list stops costing anything once it is beyond
  // the limit.
  Member member;
  auto take = [&] {
    if (auto address = addressOf(member)) addresses.push_back(std::move(*address));
    member.clear();
    return addresses.size() <= limit;
  };
  bool inGroup = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '"') {
      // A quoted string up to the next unescaped quote (or the end of the list).
      member.bare += c;
      for (++i; i < list.size() && list[i] != '"'; ++i) {
        if (list[i] == '\\' && i + 1 < list.size()) member.bare += list[i++];
        member.phrase += list[i];
        member.bare += list[i];
      }
      if (i < list.size()) member.bare += '"';
    } else if (c == '(') {
      // A comment, nested or not, says nothing about the address; in a name it separates words.
      if (!member.phrase.empty() && member.phrase.back() != ' ') member.phrase += ' ';
      int depth = 1;
      for (++i; i < list.size() && depth > 0; ++i) {
        if (list[i] == '\\') ++i;
        else if (list[i] == '(') ++depth;
        else if (list[i] == ')') --depth;
      }
      --i;
    } else if (c == '<') {
      std::size_t close = list.find('>', i + 1);
      if (close == std::string_view::npos) close = list.size();
      member.angle = std::string(list.substr(i + 1, close - i - 1));
      member.bare += list.substr(i, close + 1 - i);
      i = close;
    } else if (c == ':' && !inGroup) {
      // What stood before is the name of a group, not an address.
      member.clear();
      inGroup = true;
    } else if (c == ',' || c == ';') {
      if (!take()) return addresses;
      if (c == ';') inGroup = false;
    } else {
      member.phrase += c;
      member.bare += c;
    }
  }
  take();
  return addresses;
}

}  // namespace kw::MIMEAddress
