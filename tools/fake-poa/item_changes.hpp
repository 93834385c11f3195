// When a user's items changed, as getQuickMessagesRequest's lists ("New", "Modified") tell.
//
// The fake notes changes when it is asked about them: each item is compared with the copy kept
// at the last noting, and a new or different one counts as changed at that moment. The asking
// call takes the startDate it answers after the noting, so what one call noted is older than
// its startDate, and a change made after that call is newer for the next one, however it was
// made (a handler, the control interface, a test's direct edit).
#pragma once

#include "fake-poa/mailbox.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kw::fakepoa {

// A moment with microseconds ("2025-03-10T09:00:00.000000Z"), later than every one the mailbox
// gave before; such texts compare as the moments they are.
std::string preciseStamp(Mailbox& mailbox);

// A moment of a request in that form: any form moments.hpp reads (then at its whole second) or
// the precise form itself; none when it does not read.
std::optional<std::string> preciseMoment(std::string_view text);

// Notes what changed among the user's items since the last noting; removed items are forgotten.
void noteChanges(Mailbox& mailbox, User& user);

}  // namespace kw::fakepoa
