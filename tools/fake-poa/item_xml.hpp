// The mailbox's values in the answers' XML, in the element order of the GroupWise types schema,
// limited to what the request's view asks for.
#pragma once

#include "fake-poa/answer.hpp"
#include "fake-poa/mailbox.hpp"

#include <set>
#include <string>
#include <string_view>

namespace kw::fakepoa {

// The words of a list of a request (a view, types, sources), split at white space.
std::set<std::string, std::less<>> wordsOf(std::string_view text);

// The words of a GroupWise view ("peek noDownload id subject ..."). No view, an empty one or the
// word "default" ask for every field.
class View {
 public:
  explicit View(std::string_view words);
  bool has(std::string_view field) const { return all_ || words_.count(std::string(field)) > 0; }
  bool peek() const { return words_.count("peek") > 0; }

 private:
  bool all_ = false;
  std::set<std::string, std::less<>> words_;
};

struct FolderCounts {
  std::size_t count = 0;
  std::size_t unread = 0;
};

void writeFolder(XmlOut& out, const Folder& folder, const FolderCounts& counts, const View& view);
// `folderID`: the folder in which the item is seen (it decides the id).
void writeItem(XmlOut& out, const Mailbox& mailbox, const Item& item, std::string_view folderID, const View& view,
               std::string_view element = "item");
void writeContact(XmlOut& out, const Contact& contact, std::string_view bookID, const View& view,
                  std::string_view element = "item");
void writeBook(XmlOut& out, const AddressBook& book);
// `container`: the folder that holds the rules (the root); `sequence`: its place in the list.
void writeRule(XmlOut& out, const Rule& rule, std::string_view container, std::size_t sequence);

// The base64 of a message part or attachment, as both are answered.
std::string base64Of(std::string_view bytes);

}  // namespace kw::fakepoa
