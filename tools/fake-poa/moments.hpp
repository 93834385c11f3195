// Date texts as the fake keeps them: moments always as "yyyy-MM-ddTHH:mm:ssZ" and days as
// "yyyy-MM-dd", so that comparing two texts of one form compares the dates.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kw::fakepoa {

using Day = std::chrono::sys_days;

// Any moment GroupWise clients write (ISO 8601 with Z or an offset, with or without fractional
// seconds, or "yyyyMMddTHHmmssZ") in the fake's form; none when it does not read.
std::optional<std::string> normalMoment(std::string_view text);
// A day "yyyy-MM-dd" (the first ten characters of `text`); none when it does not read.
std::optional<Day> parseDay(std::string_view text);
std::string dayText(Day day);
// The UTC day of a moment in the fake's form ("" when it does not read).
std::string dayOfMoment(std::string_view moment);
// Midnight UTC of a day text, as a moment ("" when it does not read).
std::string momentOfDay(std::string_view day);
std::string nowMoment();
Day today();

// Moves a moment or a day by whole days; text that does not read is returned as it is.
std::string shiftMoment(const std::string& moment, std::chrono::days by);
std::string shiftDay(const std::string& day, std::chrono::days by);

}  // namespace kw::fakepoa
