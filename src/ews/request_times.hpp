// Times in EWS requests. Outlook writes them in UTC ("2025-03-14T08:00:00Z"); other clients
// write wall-clock times without an offset ("2025-03-14T09:00:00") and name the zone they mean:
// per calendar item (StartTimeZone and EndTimeZone, or the older MeetingTimeZone) or for the
// whole request (the TimeZoneContext of the SOAP header). Such a time is read in the zone named;
// without one it names no moment.
#pragma once

#include "ews/request_time_zone.hpp"
#include "platform/dates.hpp"
#include "platform/xml_tree.hpp"

#include <optional>
#include <string_view>

namespace kw {

using RequestZone = std::optional<RequestTimeZone>;

// The zone of a TimeZoneDefinition (StartTimeZone, EndTimeZone, the definition inside a
// TimeZoneContext): its Id, a Windows zone id; when ICU does not know the Id, the rules the
// definition writes out (periods and the transitions of its last group). None when neither reads.
RequestZone definedTimeZone(const XMLNode& definition);
// The zone of a MeetingTimeZone: its TimeZoneName when that is a Windows zone id, else its
// BaseOffset with the Standard and Daylight changes (each an Offset, a RelativeYearlyRecurrence
// and a Time). None when neither reads.
RequestZone meetingTimeZone(const XMLNode& zone);
// The zone a SOAP Header names in its TimeZoneContext; none without one.
RequestZone contextTimeZone(const XMLNode* header);

// The zone the Start (`end` false) or the End of a calendar item is read in: the first
// StartTimeZone among `elements` (for the End an EndTimeZone first), else the first
// MeetingTimeZone, else `context`. A zone element that does not read counts as none.
// `elements` is where the item's children are looked for: the CalendarItem itself in a
// CreateItem, an ItemChange (at any depth) in an UpdateItem.
enum class ZoneSearch { children, descendants };
RequestZone calendarItemZone(const XMLNode& elements, ZoneSearch search, bool end, const RequestZone& context);

// The moment a time text of a request names: with "Z" or an offset as GroupWise dates are read
// (GWDate::parse); "yyyy-MM-ddTHH:mm:ss", with or without fractions of a second, as a wall clock
// in `zone`. None for other text, and for a wall clock without a zone.
std::optional<TimePoint> requestTime(std::string_view text, const RequestZone& zone);

}  // namespace kw
