#include "mail/plain_from_html.hpp"

#include "mail/html_entities.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>

namespace kw {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Elements that stand on lines of their own.
constexpr std::array<std::string_view, 31> blockElements = {
    "address", "article", "aside", "blockquote", "dd",  "div",     "dl",    "dt", "fieldset", "figcaption", "figure",
    "footer",  "form",    "h1",    "h2",         "h3",  "h4",      "h5",    "h6", "header",   "hr",         "li",
    "main",    "nav",     "ol",    "p",          "pre", "section", "table", "tr", "ul"};

// Elements whose content is no text of the document, and the start of their closing tags.
enum Hidden { head, title, script, style, hiddenCount };
constexpr std::array<std::string_view, hiddenCount> hiddenElements = {"head", "title", "script", "style"};
constexpr std::array<std::string_view, hiddenCount> closingTags = {"</head", "</title", "</script", "</style"};

// What a piece of markup stands for in the plain text.
enum class Effect { nothing, lineBreak, blockStart, blockEnd };

struct Markup {
  std::size_t end = 0;  // one past the markup (for a hidden element: past its closing tag)
  Effect effect = Effect::nothing;
};

// The next place of one fixed text in the lowered HTML. Searches start at ever later places (the
// walk goes forward), so a place found beyond the start is reused and a search that found
// nothing is not repeated: the walk stays linear in the length of the text.
class NextMatch {
 public:
  NextMatch(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

  std::size_t from(std::size_t start) {
    if (!searched_ || start < searchedFrom_ || (found_ != std::string_view::npos && found_ < start)) {
      searched_ = true;
      searchedFrom_ = start;
      found_ = text_.find(needle_, start);
    }
    return found_;
  }

 private:
  std::string_view text_, needle_;
  bool searched_ = false;
  std::size_t searchedFrom_ = 0, found_ = std::string_view::npos;
};

class Converter {
 public:
  explicit Converter(std::string_view html)
      : html_(html),
        lowered_(asciiLower(html)),
        closings_{NextMatch(lowered_, closingTags[head]), NextMatch(lowered_, closingTags[title]),
                  NextMatch(lowered_, closingTags[script]), NextMatch(lowered_, closingTags[style])},
        body_(lowered_, "<body"),
        commentEnd_(lowered_, "-->") {}

  std::string run() {
    std::size_t copied = 0;
    for (std::size_t at = html_.find('<'); at != std::string_view::npos; at = html_.find('<', at + 1)) {
      std::size_t tagEnd = html_.find('>', at + 1);
      if (tagEnd == std::string_view::npos) break;  // no later "<" has an end either
      if (tagEnd == at + 1) continue;               // "<>" is text
      Markup markup = markupAt(at, tagEnd);
      appendText(html_.substr(copied, at - copied));
      apply(markup.effect);
      copied = markup.end;
      at = copied - 1;
    }
    appendText(html_.substr(copied));
    return out_;
  }

 private:
  // The markup at `at`, whose tag ends at `tagEnd` (its ">").
  Markup markupAt(std::size_t at, std::size_t tagEnd) {
    std::string_view low = lowered_;
    if (low.substr(at, 4) == "<!--") {
      std::size_t commentEnd = commentEnd_.from(at + 4);
      if (commentEnd != std::string_view::npos) return {commentEnd + 3, Effect::nothing};
    }
    const bool closing = at + 1 < low.size() && low[at + 1] == '/';
    std::size_t nameStart = at + 1 + (closing ? 1 : 0), nameEnd = nameStart;
    while (nameEnd < tagEnd && !isSpace(low[nameEnd]) && low[nameEnd] != '/') ++nameEnd;
    std::string_view name = low.substr(nameStart, nameEnd - nameStart);

    if (!closing)
      if (auto hidden = std::find(hiddenElements.begin(), hiddenElements.end(), name); hidden != hiddenElements.end())
        if (std::size_t end = hiddenEnd(static_cast<Hidden>(hidden - hiddenElements.begin()), tagEnd + 1);
            end != std::string_view::npos)
          return {end, Effect::nothing};
    if (name == "br") return {tagEnd + 1, Effect::lineBreak};
    if (std::find(blockElements.begin(), blockElements.end(), name) != blockElements.end())
      return {tagEnd + 1, closing ? Effect::blockEnd : Effect::blockStart};
    return {tagEnd + 1, Effect::nothing};
  }

  // One past the end of a hidden element whose content starts at `from`, or npos when it is
  // never closed (then only its tag goes). The head also ends where the body begins; a closing
  // tag cut off by the end of the text ends there.
  std::size_t hiddenEnd(Hidden element, std::size_t from) {
    std::size_t close = closings_[element].from(from);
    if (element == head) {
      std::size_t body = body_.from(from);
      if (body < close) return body;
    }
    if (close == std::string_view::npos) return close;
    std::size_t end = lowered_.find('>', close);
    return end == std::string::npos ? lowered_.size() : end + 1;
  }

  void apply(Effect effect) {
    switch (effect) {
      case Effect::nothing: break;
      case Effect::lineBreak:
      case Effect::blockEnd:
        out_ += '\n';
        atLineStart_ = true;
        break;
      case Effect::blockStart:
        if (!atLineStart_) out_ += '\n';
        atLineStart_ = true;
        break;
    }
  }

  void appendText(std::string_view text) {
    std::string decoded = decodeCharacterReferences(text);
    // Blanks keep the text at the start of a line; anything else but a line feed ends that.
    auto last = std::find_if(decoded.rbegin(), decoded.rend(), [](char c) { return c != ' ' && c != '\t'; });
    if (last != decoded.rend()) atLineStart_ = *last == '\n';
    out_ += decoded;
  }

  std::string_view html_;
  std::string lowered_;
  std::array<NextMatch, hiddenCount> closings_;
  NextMatch body_, commentEnd_;
  std::string out_;
  bool atLineStart_ = true;  // nothing but blanks since the last line feed or the start
};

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
  return std::string(trimWhitespaceAndNewlines(atMostTwoLineFeeds(Converter(html).run())));
}

}  // namespace kw
