/*
 * Scans the parts once per wanted type, so HTML wins even behind a plain part; prefix matching
 * also accepts parameters, as in "text/html; charset=utf-8".
 */
#include "groupwise/body_view.hpp"

#include "platform/text.hpp"

namespace kw {

std::optional<GWBodyView> bodyView(const GWItem& item) {
  for (std::string_view wanted : {std::string_view("text/html"), std::string_view("text/plain")}) {
    for (const auto& part : item.bodyParts) {
      if (!part.data.empty() && unicodeLower(part.contentType).starts_with(wanted))
        return std::optional<GWBodyView>(std::in_place, wanted == "text/html", part.data);
    }
  }
  return std::nullopt;
}

}  // namespace kw
