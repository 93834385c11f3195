// ResolveNames: what the user typed into an address field, looked up in the address books (at
// most 20 hits a book, one resolution per address, at most 100), and, for an address no book
// knows, resolved by GroupWise. Every failure ends in "no results" at worst, except a session
// GroupWise has forgotten (53505): that is thrown, so that the endpoint logs in again and repeats
// the lookup. A session the pool has already logged out is not repeated by the endpoint, so it
// too ends in "no results".
//
// A typed address only ever resolves to itself: a book's hits for an address-like query must
// carry exactly that address (ignoring case). Directories are searched by the address's local
// part on their name fields, and without this a typed outside address could be replaced by a
// colleague's whose name begins the same way.
#include "ews/contacts/ews_contacts.hpp"

#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"
#include "ews/limits.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/groupwise_error.hpp"
#include "platform/text.hpp"

#include <set>
#include <utility>
#include <vector>

namespace kw {

namespace {

struct Hit {
  GWContact contact;
  GWAddressBook book;
};

std::string nothingFound() {
  return EWSXML::response("ResolveNames",
                          {EWSXML::error("ResolveNames", "ErrorNameResolutionNoResults", "Keine Treffer.")});
}

std::string resolutionResponse(const std::vector<std::string>& resolutions) {
  std::string set = "<m:ResolutionSet TotalItemsInView=\"" + std::to_string(resolutions.size()) +
                    "\" IncludesLastItemInRange=\"true\">";
  for (const auto& resolution : resolutions) set += resolution;
  set += "</m:ResolutionSet>";
  if (resolutions.size() == 1)
    return EWSXML::response("ResolveNames", {"<m:ResolveNamesResponseMessage ResponseClass=\"Success\">"
                                             "<m:ResponseCode>NoError</m:ResponseCode>" +
                                             set + "</m:ResolveNamesResponseMessage>"});
  return EWSXML::response("ResolveNames",
                          {"<m:ResolveNamesResponseMessage ResponseClass=\"Warning\"><m:MessageText>Mehrere Treffer."
                           "</m:MessageText><m:ResponseCode>ErrorNameResolutionMultipleResults</m:ResponseCode>"
                           "<m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>" +
                           set + "</m:ResolveNamesResponseMessage>"});
}

std::string resolution(const Hit& hit, bool fullData) {
  const bool group = hit.contact.type == "Group";
  const std::string_view type = group ? (hit.book.personal ? "PrivateDL" : "PublicDL")
                                      : (hit.book.personal ? "Contact" : "Mailbox");
  std::string out = "<t:Resolution>";
  appendMailbox(out, hit.contact.displayName, hit.contact.emails.front(), type);
  if (fullData) out += EWSContacts::contactXML(hit.contact, hit.book.id, std::nullopt, EWSShape(), false);
  out += "</t:Resolution>";
  return out;
}

// The books searched for a SearchScope (compared exactly): "ActiveDirectory" the shared ones,
// "Contacts" the personal ones, anything else all of them.
std::vector<GWAddressBook> booksInScope(const std::vector<GWAddressBook>& books, std::string_view scope) {
  std::vector<GWAddressBook> chosen;
  for (const auto& book : books) {
    if (scope == "ActiveDirectory" && book.personal) continue;
    if (scope == "Contacts" && !book.personal) continue;
    chosen.push_back(book);
  }
  return chosen;
}

}  // namespace

asio::awaitable<std::string> EWSContacts::resolveNames(const XMLNode& request) const {
  // Without the books a name would be answered "no results" when the user's contacts hold it.
  if (tree_.booksUnknown())
    co_return EWSXML::response("ResolveNames", {EWSXML::error("ResolveNames", booksUnknownCode, booksUnknownText)});
  const XMLNode* entry = request.child("UnresolvedEntry");
  std::string query(entry ? trimWhitespaceAndNewlines(entry->text) : std::string_view());
  if (asciiLower(query.substr(0, 5)) == "smtp:") query.erase(0, 5);
  if (query.empty()) co_return nothingFound();

  const std::string* scopeText = request.attribute("SearchScope");
  const std::string scope = scopeText ? *scopeText : "ActiveDirectoryContacts";
  const std::string* fullText = request.attribute("ReturnFullContactData");
  const std::string full = fullText ? unicodeLower(*fullText) : std::string();
  const bool fullData = full == "true" || full == "1";
  const bool typedAddress = query.find('@') != std::string::npos;
  const std::string typedLower = unicodeLower(query);

  // The hits of each book in turn, the first of each address kept.
  std::vector<Hit> hits;
  std::set<std::string> addresses;
  for (const auto& book : booksInScope(tree_.books(), scope)) {
    std::vector<GWContact> found;
    try {
      found = co_await gw::searchContacts(*session_, book, query, limits::resolveHitsPerBook);
    } catch (...) {
      // A book that cannot be searched contributes nothing.
      if (isExpiredSession(std::current_exception())) throw;
      continue;
    }
    for (auto& contact : found) {
      if (contact.emails.empty() || contact.emails.front().empty()) continue;
      const std::string address = unicodeLower(contact.emails.front());
      if (typedAddress && address != typedLower) continue;
      if (!addresses.insert(address).second) continue;
      hits.push_back({std::move(contact), book});
    }
  }

  if (hits.empty()) {
    if (!typedAddress) co_return nothingFound();
    std::vector<GWResolvedAddress> resolved;
    try {
      resolved = co_await gw::resolve(*session_, query);
    } catch (...) {
      if (isExpiredSession(std::current_exception())) throw;
      resolved.clear();
    }
    if (resolved.empty()) co_return nothingFound();
    std::vector<std::string> resolutions;
    for (std::size_t i = 0; i < resolved.size() && i < limits::resolutions; ++i) {
      const auto& recipient = resolved[i];
      std::string entry = "<t:Resolution>";
      appendMailbox(entry, recipient.name, recipient.email, "Mailbox");
      resolutions.push_back(entry + "</t:Resolution>");
    }
    co_return resolutionResponse(resolutions);
  }

  std::vector<std::string> resolutions;
  for (std::size_t i = 0; i < hits.size() && i < limits::resolutions; ++i)
    resolutions.push_back(resolution(hits[i], fullData));
  co_return resolutionResponse(resolutions);
}

}  // namespace kw
