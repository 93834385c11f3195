#include "ews/mail/answer_room.hpp"

#include "ews/ews_xml.hpp"

namespace kw {

std::string beyondAnswerLimit(std::string_view operation, std::string_view list) {
  return EWSXML::error(operation, "ErrorDataSizeLimitExceeded",
                       "Die Antwort hat ihre Höchstgröße erreicht; dieses Element bitte einzeln abrufen.", list);
}

void reserveAnswerRoom(std::string& out, std::size_t bytes) {
  constexpr std::size_t rest = 4096;  // the closing elements and the envelope, with room to spare
  std::size_t needed = out.size() + bytes + rest;
  if (needed > out.capacity()) out.reserve(needed);
}

std::size_t xmlEscapedSizeBound(std::string_view text) {
  std::size_t bound = text.size();
  for (char c : text) {
    if (c == '&' || c == '<' || c == '>' || c == '"') bound += 5;  // "&quot;" is the longest
  }
  return bound;
}

}  // namespace kw
