// A mail's body as GWItem::body() gives it, read in place: the body may be megabytes, and only
// one whose UTF-8 needs repair is copied. For the writers of large answers (MIME content, the
// Body element).
#pragma once

#include "groupwise/models.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kw {

// Valid as long as the item it was read from, unchanged.
class GWBodyView {
 public:
  GWBodyView(bool html, std::string_view bytes);
  bool html() const { return html_; }
  std::string_view text() const { return repaired_ ? std::string_view(*repaired_) : bytes_; }

 private:
  bool html_;
  std::string_view bytes_;
  std::optional<std::string> repaired_;
};

// The first non-empty HTML part of `item`, else its first non-empty plain part.
std::optional<GWBodyView> bodyView(const GWItem& item);

}  // namespace kw
