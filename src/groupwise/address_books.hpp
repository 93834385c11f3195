// The address-book operations: listing books, reading, searching and resolving entries, and
// writing contacts and books.
#pragma once

#include "groupwise/session_fwd.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw {

struct GWResolvedAddress {
  std::string name;
  std::string email;
  std::string uuid;  // GroupWise's id of the user the address belongs to
};

}  // namespace kw

namespace kw::gw {

asio::awaitable<std::vector<GWAddressBook>> addressBooks(GroupWiseSession& session);

// Reads a whole book through a cursor, 50 entries per read, and hands each contact to `visit`
// as its page arrives (one page is held at a time, however large the book). Stops after
// `limit` entries, a bound against a cursor that never ends. True when the end of the book was
// seen, false when the limit stopped the reading first. A failed read is thrown; the cursor is
// closed on every way out.
asio::awaitable<bool> eachContact(GroupWiseSession& session, std::string book, std::size_t limit,
                                  std::function<void(GWContact&&)> visit);
asio::awaitable<std::optional<GWContact>> contact(GroupWiseSession& session, std::string book, std::string id);
asio::awaitable<std::vector<GWContact>> searchContacts(GroupWiseSession& session, GWAddressBook book, std::string query,
                                                       int count);
// The post office users GroupWise resolves `email` to; an address it cannot tie to a user (no
// uuid) gives none.
asio::awaitable<std::vector<GWResolvedAddress>> resolve(GroupWiseSession& session, std::string email);
asio::awaitable<std::optional<std::string>> createContact(GroupWiseSession& session, std::string book,
                                                          ContactFields fields);
// Writes `fields` over the stored contact. A change leaves out what it does not carry, so the
// values `before` (the contact as read) has and `fields` no longer has are cleared through the
// change's delete section.
asio::awaitable<void> modifyContact(GroupWiseSession& session, std::string id, ContactFields fields,
                                    ContactFields before);
asio::awaitable<void> deleteContact(GroupWiseSession& session, std::string book, std::string id);
asio::awaitable<std::optional<std::string>> createAddressBook(GroupWiseSession& session, std::string name);

}  // namespace kw::gw
