// The mailbox from a JSON fixture (the format is described in fixture-format.md next to this
// file), and the same item, folder and contact forms for changes at run time.
#pragma once

#include "fake-poa/mailbox.hpp"

#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kw::fakepoa {

struct FixtureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FixtureOptions {
  // Moves every date of the fixture by whole weeks so that its "anchorDay" falls within the last
  // seven days, on its own weekday (for the demo: the fixture's week is always the current one).
  // Without "anchorDay" nothing moves.
  bool datesFromToday = false;
};

// Throws FixtureError with a text that names the offending place.
Mailbox readFixture(std::string_view json, FixtureOptions options = {});

// The sample mailbox shipped with the fake (sample-mailbox.json in the source tree).
std::string sampleMailboxPath();
std::string readSampleMailbox();

// Run-time changes in the fixture's forms: `items`, `folders` and `entries` are one object or an
// array of them. They return the keys or ids of what they added. Throw FixtureError.
std::vector<std::string> addItems(Mailbox& mailbox, User& user, const boost::json::value& items);
std::vector<std::string> addFolders(Mailbox& mailbox, User& user, const boost::json::value& folders);
std::vector<std::string> addContacts(Mailbox& mailbox, AddressBook& book, const boost::json::value& entries);
// The same, from JSON text (for C++ tests).
std::vector<std::string> addItemsFromJson(Mailbox& mailbox, User& user, std::string_view json);

}  // namespace kw::fakepoa
