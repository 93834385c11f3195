// A message's body read in place: it may be megabytes, and only one whose UTF-8 needs repair is
// copied. For the writers of large answers (MIME content, the Body element).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw {

// Valid as long as the bytes it was made from, unchanged.
class MessageBody {
 public:
  MessageBody(bool html, std::string_view bytes);
  bool html() const { return html_; }
  std::string_view text() const { return repaired_ ? std::string_view(*repaired_) : bytes_; }

 private:
  bool html_;
  std::string_view bytes_;
  std::optional<std::string> repaired_;
};

}  // namespace kw
