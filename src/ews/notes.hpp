// The description of an item written by Outlook, as appointments, meeting responses and tasks
// store it in GroupWise.
#pragma once

#include "platform/xml_tree.hpp"

#include <optional>
#include <string>

namespace kw {

// The Body's text of `item` (a CalendarItem, Task, ... element), made plain when the Body is
// HTML, otherwise as it stands (not trimmed); none without a Body.
std::optional<std::string> notesOf(const XMLNode& item);

}  // namespace kw
