// The notes of an item: its Body as plain text.
#include "ews/notes.hpp"

#include "fixtures/calendar_fixtures.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

TEST(Notes, HtmlBodiesBecomeTextAndTextBodiesStayAsTheyAre) {
  EXPECT_EQ(
      notesOf(*test::operation("<t:CalendarItem><t:Body BodyType=\"HTML\">&lt;p&gt;a&lt;/p&gt;&lt;p&gt;b&lt;/p&gt;"
                               "</t:Body></t:CalendarItem>")),
      "a\nb");
  EXPECT_EQ(notesOf(*test::operation("<t:CalendarItem><t:Body BodyType=\"Text\"> a </t:Body></t:CalendarItem>")),
            " a ");
  EXPECT_EQ(notesOf(*test::operation("<t:CalendarItem/>")), std::nullopt);
}

}  // namespace
}  // namespace kw
