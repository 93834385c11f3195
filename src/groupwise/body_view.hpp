// A mail's body as GWItem::body() gives it, read in place: the body may be megabytes, and only
// one whose UTF-8 needs repair is copied. For the writers of large answers (MIME content, the
// Body element).
#pragma once

#include "groupwise/models.hpp"
#include "mail/message_body.hpp"

#include <optional>

namespace kw {

// Valid as long as the item it was read from, unchanged.
using GWBodyView = MessageBody;

// The first non-empty HTML part of `item`, else its first non-empty plain part.
std::optional<GWBodyView> bodyView(const GWItem& item);

}  // namespace kw
