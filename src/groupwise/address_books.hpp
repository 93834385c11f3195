// The address-book operations: listing books, reading, searching and resolving entries, and
// writing contacts and books.
#pragma once

#include "groupwise/session.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kw {

struct GWResolvedAddress {
  std::string name;
  std::string email;
};

}  // namespace kw

namespace kw::gw {

asio::awaitable<std::vector<GWAddressBook>> addressBooks(GroupWiseSession& session);

// The entries of a book, read 50 at a time until `limit` is reached (the last page is kept
// whole, so the result may be longer).
asio::awaitable<std::vector<GWContact>> contacts(GroupWiseSession& session, std::string book, int limit);
asio::awaitable<std::optional<GWContact>> contact(GroupWiseSession& session, std::string book, std::string id);
asio::awaitable<std::vector<GWContact>> searchContacts(GroupWiseSession& session, GWAddressBook book,
                                                       std::string query, int count);
asio::awaitable<std::vector<GWResolvedAddress>> resolve(GroupWiseSession& session, std::string email);
asio::awaitable<std::optional<std::string>> createContact(GroupWiseSession& session, std::string book,
                                                          ContactFields fields);
asio::awaitable<void> modifyContact(GroupWiseSession& session, std::string id, ContactFields fields);
asio::awaitable<void> deleteContact(GroupWiseSession& session, std::string book, std::string id);
asio::awaitable<std::optional<std::string>> createAddressBook(GroupWiseSession& session, std::string name);

}  // namespace kw::gw
