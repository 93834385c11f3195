#include "ews/content_change_key.hpp"

#include "platform/text.hpp"
#include "platform/tls.hpp"

#include <charconv>
#include <optional>
#include <unordered_set>

namespace kw::changekey {

namespace {

// Each value is followed by a NUL, so that no two lists of values give the same text.
void add(std::string& text, std::string_view value) {
  text += value;
  text += '\0';
}

std::string fingerprint(const std::string& text) { return net::sha256Hex(text).substr(0, 16); }

}  // namespace

std::string seconds(TimePoint moment) {
  // Whole seconds and the fraction apart: a double cannot hold today's nanoseconds since 1970
  // exactly, but it holds the seconds and a quarter of one.
  const auto whole = std::chrono::floor<std::chrono::seconds>(moment);
  const double value = static_cast<double>(whole.time_since_epoch().count()) +
                       std::chrono::duration<double>(moment - whole).count();
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  std::string result(text, error == std::errc() ? end : text);
  if (result.find('.') == std::string::npos) result += ".0";
  return result;
}

std::string bodyFingerprint(const GWItem& item) {
  // Indexed once, at the first part sent separately: a POA answer may hold as many attachments
  // as parts, and comparing each with each would cost the square of the answer.
  std::optional<std::unordered_set<std::string_view>> attachmentIDs;
  std::string text;
  for (const auto& part : item.bodyParts) {
    if (part.reference && !attachmentIDs) {
      attachmentIDs.emplace();
      for (const auto& attachment : item.attachments) attachmentIDs->insert(attachment.id);
    }
    const bool addedByGetItem = part.reference && attachmentIDs->count(*part.reference) != 0;
    if (addedByGetItem) continue;
    add(text, part.contentType);
    add(text, part.reference ? "ref:" + *part.reference : part.data);
  }
  return fingerprint(text);
}

std::string recipientsFingerprint(const GWItem& item) {
  std::string text;
  for (const auto& recipient : item.recipients) {
    add(text, recipient.kind);
    add(text, recipient.name);
    add(text, recipient.email);
  }
  return fingerprint(text);
}

std::string compact(const std::string& key) { return fingerprint(key); }

std::string encode(const std::vector<std::string>& fields) {
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) joined += '|';
    joined += fields[i];
  }
  return base64Encode(joined);
}

}  // namespace kw::changekey
