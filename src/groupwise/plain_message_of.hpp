// A GroupWise mail item as the MIME builder takes it.
#pragma once

#include "groupwise/models.hpp"
#include "mail/plain_message.hpp"

namespace kw {

// Views into `item`: valid while the item lives, unchanged. The To recipients only; the date is
// the delivery date, else the creation date, else the epoch; the body as bodyView gives it.
PlainMessage plainMessageOf(const GWItem& item);

}  // namespace kw
