#include "platform/dates.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

TEST(Dates, WritesIsoUTCWithWholeSeconds) {
  using namespace std::chrono;
  struct Case {
    TimePoint moment;
    const char* text;
  };
  const Case cases[] = {
      {TimePoint(seconds(0)), "1970-01-01T00:00:00Z"},
      {TimePoint(seconds(1797317411) + milliseconds(999)), "2026-12-15T06:50:11Z"},
      {TimePoint(seconds(951868799)), "2000-02-29T23:59:59Z"},
      {TimePoint(milliseconds(-500)), "1969-12-31T23:59:59Z"},  // floored, not rounded to zero
      {TimePoint::min(), "1677-09-21T00:12:43Z"},               // the ends of what a moment can hold
      {TimePoint::max(), "2262-04-11T23:47:16Z"},
      {TimePoint(seconds(-2208988800 + 9 * 86400 + 3723)), "1900-01-10T01:02:03Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoUTC(c.moment), c.text);
}

}  // namespace
}  // namespace kw
