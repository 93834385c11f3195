#include "groupwise/body_view.hpp"

#include "platform/text.hpp"

namespace kw {

GWBodyView::GWBodyView(bool html, std::string_view bytes) : html_(html), bytes_(bytes) {
  if (!isValidUTF8(bytes)) repaired_ = repairUTF8(bytes);
}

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
