/*
 * Checks isoUTC against a table of moments and the UTC text each must give, from the epoch itself
 * to a time just before it.
 */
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
  // 999 ms are dropped; -500 ms lands in second -1.
  const Case cases[] = {
      {TimePoint(seconds(0)), "1970-01-01T00:00:00Z"},
      {TimePoint(seconds(1797317411) + milliseconds(999)), "2026-12-15T06:50:11Z"},
      {TimePoint(seconds(951868799)), "2000-02-29T23:59:59Z"},
      {TimePoint(milliseconds(-500)), "1969-12-31T23:59:59Z"},  // floored, not rounded to zero
  };
  for (const auto& c : cases) EXPECT_EQ(isoUTC(c.moment), c.text);
}

}  // namespace
}  // namespace kw
