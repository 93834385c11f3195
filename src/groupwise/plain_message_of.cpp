/*
 * Fills a PlainMessage field by field from one item, leaving the choice of body to bodyView.
 */
#include "groupwise/plain_message_of.hpp"

#include "groupwise/body_view.hpp"
#include "platform/text.hpp"

namespace kw {

PlainMessage plainMessageOf(const GWItem& item) {
  PlainMessage message;
  message.fromName = item.fromName;
  message.fromEmail = item.fromEmail;
  // Bound by reference, since views into a copied recipient would dangle; "TO" and "To" both
  // match, "CC" does not.
  for (const auto& recipient : item.recipients)
    if (unicodeLower(recipient.kind) == "to") message.recipients.push_back({recipient.name, recipient.email});
  message.subject = item.subject;
  message.date = item.delivered ? *item.delivered : item.created ? *item.created : TimePoint();
  message.body = bodyView(item);
  return message;
}

}  // namespace kw
