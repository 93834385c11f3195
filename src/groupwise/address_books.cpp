// The address-book operations: listing books, reading, searching and resolving entries, and
// writing contacts and books.
#include "groupwise/address_books.hpp"

#include "groupwise/item_writing.hpp"
#include "groupwise/limits.hpp"
#include "groupwise/session.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"

namespace kw::gw {

namespace {

// Serves both as the count requested per cursor read and as the measure of a full page in
// eachContact; the two must stay equal.
constexpr std::size_t pageSize = limits::addressBookPage;

// Shared by the cursor, the single read and the search, so GWContact::read gets the same set of
// requested fields from each of them.
constexpr std::string_view contactView =
    "default id name uuid fullName email emailList officeInfo phoneList comment userid normal noContactNotes";

// Entries that GWContact::read cannot turn into a contact are skipped, so the result may be
// shorter than the items element. A response without items gives an empty list.
std::vector<GWContact> contactsOf(const XMLNode& response) {
  std::vector<GWContact> result;
  if (const XMLNode* items = response.child("items")) {
    for (const XMLNode* element : items->children)
      if (auto contact = GWContact::read(*element)) result.push_back(std::move(*contact));
  }
  return result;
}

// The first non-empty stretch between "@" signs: the user part of an address-like query.
std::string firstNonEmptyPiece(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t at = text.find('@', start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) return std::string(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return {};
}

}  // namespace

asio::awaitable<std::vector<GWAddressBook>> addressBooks(GroupWiseSession& session) {
  GWElement response = co_await session.call("getAddressBookListRequest", "");
  std::vector<GWAddressBook> result;
  if (const XMLNode* books = response->child("books")) {
    for (const XMLNode* element : books->all("book"))
      if (auto book = GWAddressBook::read(*element)) result.push_back(std::move(*book));
  }
  co_return result;
}

// The limit is tested before each read, not within a page. With pages of 50 and a limit of 120,
// the third page is still read because 100 is below 120, so up to 150 contacts are visited. A
// limit of 0 opens and closes the cursor without reading and returns false. The strings are taken
// by value so that the coroutine owns them while it is suspended.
asio::awaitable<bool> eachContact(GroupWiseSession& session, std::string book, std::size_t limit,
                                  std::function<void(GWContact&&)> visit) {
  const std::string container = xmlEscape(book);
  GWElement opened = co_await session.call(
      "createCursorRequest", "<container>" + container + "</container><view>" + std::string(contactView) + "</view>");
  const XMLNode* cursorElement = opened->child("cursor");
  // Thrown before the try block, as there is no cursor to close yet.
  if (!cursorElement) throw GroupWiseError::invalidResponse();
  const std::string cursor = gwxml::trimmedText(*cursorElement);

  bool ended = false;
  // Keeps an exception from a read or from visit until the cursor is closed, so success and
  // failure share the single closeCursor call below.
  std::exception_ptr failure;
  try {
    std::size_t read = 0;
    // Only the first read positions the cursor at the start; later ones continue from where it
    // stands. Asking for "start" again would fetch the first page repeatedly.
    for (bool first = true; !ended && read < limit; first = false) {
      GWElement page = co_await session.call(
          "readCursorRequest", "<container>" + container + "</container><cursor>" + cursor +
                                   "</cursor><forward>true</forward><position>" + (first ? "start" : "current") +
                                   "</position><count>" + std::to_string(pageSize) + "</count>");
      const XMLNode* items = page->child("items");
      // Counts the raw entries, not the contacts parsed from them. If 2 of 50 entries were
      // unreadable, counting 48 would look like a short page and end the reading too early.
      const std::size_t entries = items ? items->children.size() : 0;
      for (auto& contact : contactsOf(*page)) visit(std::move(contact));
      read += entries;
      // A short page marks the end. A book of exactly 100 entries therefore takes a third, empty
      // read before the end is seen, provided the limit allows it.
      ended = entries < pageSize;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Takes the unescaped book id, unlike the request bodies above, which use the escaped container.
  session.closeCursor(book, cursor);
  if (failure) std::rethrow_exception(failure);
  co_return ended;
}

// Asks for the entry by id first, then through its book. Any failure of the first request is
// swallowed and leads to the second, whose failure reaches the caller. Null means that the second
// answer held no readable contact either.
asio::awaitable<std::optional<GWContact>> contact(GroupWiseSession& session, std::string book, std::string id) {
  const std::string view = "<view>" + std::string(contactView) + "</view>";
  std::optional<GWContact> found;
  try {
    GWElement response = co_await session.call("getItemRequest", "<id>" + xmlEscape(id) + "</id>" + view);
    if (const XMLNode* item = response->child("item")) found = GWContact::read(*item);
  } catch (...) {
    // Some books answer only the book-wide query below.
  }
  if (found) co_return found;

  GWElement response = co_await session.call("getItemsRequest", "<container>" + xmlEscape(book) + "</container>" +
                                                                    view + "<items><types:item>" + xmlEscape(id) +
                                                                    "</types:item></items><count>1</count>");
  auto contacts = contactsOf(*response);
  if (contacts.empty()) co_return std::nullopt;
  co_return std::move(contacts.front());
}

asio::awaitable<std::vector<GWContact>> searchContacts(GroupWiseSession& session, GWAddressBook book, std::string query,
                                                       int count) {
  const std::string nameValue = book.personal ? query : firstNonEmptyPiece(query);
  // clang-format off
  std::vector<std::pair<std::string_view, const std::string*>> fields = {
      {"displayName", &nameValue}, {"fullName/firstName", &nameValue}, {"fullName/lastName", &nameValue},
      {"username", &nameValue}};
  // clang-format on
  if (book.personal) fields.push_back({"emailList/email", &query});

  std::string body = "<container>" + xmlEscape(book.id) + "</container><view>" + std::string(contactView) +
                     "</view><filter><types:element xsi:type=\"types:FilterGroup\"><types:op>or</types:op>";
  // The entries point to nameValue and query, which must stay unchanged until the filter is built.
  // They sit in an "or" group, so one field beginning with its value is enough for a match.
  for (const auto& [field, value] : fields) {
    body += "<types:element xsi:type=\"types:FilterEntry\"><types:op>begins</types:op><types:field>";
    body += field;
    body += "</types:field><types:value>";
    appendXMLEscaped(body, *value);
    body += "</types:value></types:element>";
  }
  body += "</types:element></filter><count>" + std::to_string(count) + "</count>";
  GWElement response = co_await session.call("getItemsRequest", std::move(body));
  co_return contactsOf(*response);
}

asio::awaitable<std::vector<GWResolvedAddress>> resolve(GroupWiseSession& session, std::string email) {
  GWElement response = co_await session.call("resolveRequest", "<recipients><types:recipient><types:email>" +
                                                                   xmlEscape(email) +
                                                                   "</types:email><types:distType>TO</types:distType>"
                                                                   "</types:recipient></recipients>");
  std::vector<GWResolvedAddress> result;
  if (const XMLNode* recipients = response->child("recipients")) {
    for (const XMLNode* recipient : recipients->all("recipient")) {
      const XMLNode* address = recipient->child("email");
      std::string found = address ? gwxml::trimmedText(*address) : std::string();
      // Recipients without an address or a uuid are passed over, so the list may be empty although
      // GroupWise answered with recipients.
      if (found.empty()) continue;
      auto uuid = gwxml::childText(*recipient, "uuid");
      if (!uuid || uuid->empty()) continue;
      auto name = gwxml::childText(*recipient, "displayName");
      // The address stands in when there is no displayName element. It is copied, not moved,
      // because it also fills the email field.
      result.push_back({name ? std::move(*name) : found, found, std::move(*uuid)});
    }
  }
  co_return result;
}

// The book goes into the item's own XML through fields.xml, whereas modifyContact passes none and
// addresses the contact by its id.
asio::awaitable<std::optional<std::string>> createContact(GroupWiseSession& session, std::string book,
                                                          ContactFields fields) {
  GWElement response = co_await session.call("createItemRequest",
                                             "<item xsi:type=\"types:Contact\">" + fields.xml(book) + "</item>");
  co_return createdID(*response);
}

asio::awaitable<void> modifyContact(GroupWiseSession& session, std::string id, ContactFields fields,
                                    ContactFields before) {
  std::string body = "<id>" + xmlEscape(id) + "</id><updates>";
  // The delete section is left out when nothing has to be cleared. Otherwise it precedes the
  // update within the same request, so clearing and writing travel together.
  if (std::string cleared = fields.clearedXML(before); !cleared.empty())
    body += "<types:delete xsi:type=\"types:Contact\">" + cleared + "</types:delete>";
  body += "<types:update xsi:type=\"types:Contact\">" + fields.xml(std::nullopt) + "</types:update></updates>";
  co_await session.call("modifyItemRequest", std::move(body));
}

asio::awaitable<void> deleteContact(GroupWiseSession& session, std::string book, std::string id) {
  co_await session.call("removeItemRequest",
                        "<container>" + xmlEscape(book) + "</container><id>" + xmlEscape(id) + "</id>");
}

asio::awaitable<std::optional<std::string>> createAddressBook(GroupWiseSession& session, std::string name) {
  GWElement response = co_await session.call("createItemRequest", "<item xsi:type=\"types:AddressBook\"><types:name>" +
                                                                      xmlEscape(name) + "</types:name></item>");
  co_return createdID(*response);
}

}  // namespace kw::gw
