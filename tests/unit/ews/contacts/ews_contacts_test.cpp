// The contact service's rules without GroupWise: the Contact element over shapes and contacts,
// the content change key, contact ids, and the merge of EWS contact changes into the editable
// contact (e-mail positions, phone kinds, cleared fields).
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_id.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kw {
namespace {

// Checks the contact service's pure functions, which need no session: contactXML and changeKey
// turn a GroupWise contact into EWS output, decodeID, gwPhoneKind and emailPosition read ids and
// keys, and apply and applyChange merge EWS XML into the editable fields. The tests are mostly
// tables whose cases start from a fresh sample contact, change it, and compare with the sample
// altered by hand. apply merges one Contact element, while applyChange runs through all updates of
// an ItemChange and can refuse the whole change by returning nothing.
std::shared_ptr<const XMLNode> parse(const std::string& xml) { return XMLNode::parse(xml); }

// An empty string gives an ItemShape without children, which the cases below use for the Default
// shape. The parsed document ends with this function, so the shape must not depend on it
// afterwards.
EWSShape shape(const std::string& xml) {
  auto doc = parse("<ItemShape>" + xml + "</ItemShape>");
  return EWSShape(doc.get());
}

// The sample is built around the edge cases of the output: four addresses where EWS has three
// keys, an office phone without a number in front of two with one, a kind written in lower case, a
// phone without any kind, and text with characters that XML must escape.
GWContact weiss() {
  GWContact c;
  c.id = "c1:book";
  c.type = "Contact";
  c.displayName = "Jürgen Weiß";
  c.firstName = "Jürgen";
  c.lastName = "Weiß";
  c.emails = {"j@w.de", "j2@w.de", "j3@w.de", "j4@w.de"};
  c.organization = "Weiß & Söhne";
  c.department = "Einkauf";
  c.title = "Leiter";
  c.location = "Lüneburg";
  c.phones = {{"Office", ""}, {"Office", "1"}, {"office", "2"}, {"Mobile", "3"},
              {"Home", "4"},  {"Fax", "5"},    {"Pager", "6"},  {"", "7"}};
  c.comment = "Notiz <1>";
  return c;
}

bool has(const std::string& xml, const std::string& piece) { return xml.find(piece) != std::string::npos; }

// The complete text is compared because the order of the elements matters as much as their
// content. Each phone key shows the first number of its kind that is not empty: the empty office
// entry is passed over, "1" is shown and "2" is not. The number "7" has no kind and the fourth
// address no key, so neither appears.
TEST(EWSContactWriter, DefaultShapeInSchemaOrder) {
  const std::string id = EWSId::encode("K", "book|c1:book");
  // The parent folder's id carries the general change key of EWSId, while the contact's own id
  // carries the key computed from its content. FileAs is put together as last name, comma, first
  // name.
  const std::string xml = EWSContacts::contactXML(weiss(), "book", std::string("kestrowin-book:book"), EWSShape());
  EXPECT_EQ(xml, "<t:Contact><t:ItemId Id=\"" + id + "\" ChangeKey=\"" + EWSContacts::changeKey(weiss()) +
                     "\"/><t:ParentFolderId Id=\"" + EWSId::encode("F", "kestrowin-book:book") + "\" ChangeKey=\"" +
                     std::string(EWSId::changeKey) +
                     "\"/><t:ItemClass>IPM.Contact</t:ItemClass><t:Subject>Jürgen Weiß</t:Subject>"
                     "<t:Body BodyType=\"Text\">Notiz &lt;1&gt;</t:Body><t:FileAs>Weiß, Jürgen</t:FileAs>"
                     "<t:DisplayName>Jürgen Weiß</t:DisplayName><t:GivenName>Jürgen</t:GivenName>"
                     "<t:CompanyName>Weiß &amp; Söhne</t:CompanyName><t:EmailAddresses>"
                     "<t:Entry Key=\"EmailAddress1\">j@w.de</t:Entry><t:Entry Key=\"EmailAddress2\">j2@w.de</t:Entry>"
                     "<t:Entry Key=\"EmailAddress3\">j3@w.de</t:Entry></t:EmailAddresses><t:PhoneNumbers>"
                     "<t:Entry Key=\"BusinessPhone\">1</t:Entry><t:Entry Key=\"MobilePhone\">3</t:Entry>"
                     "<t:Entry Key=\"HomePhone\">4</t:Entry><t:Entry Key=\"BusinessFax\">5</t:Entry>"
                     "<t:Entry Key=\"Pager\">6</t:Entry></t:PhoneNumbers><t:Department>Einkauf</t:Department>"
                     "<t:JobTitle>Leiter</t:JobTitle><t:OfficeLocation>Lüneburg</t:OfficeLocation>"
                     "<t:Surname>Weiß</t:Surname></t:Contact>");
}

TEST(EWSContactWriter, ShapesNamesAndGroups) {
  GWContact c = weiss();
  const std::string id = EWSId::encode("K", "book|c1:book");
  // The pieces are searched for one by one anywhere in the output, so a case pins down presence
  // and absence. Order is only covered where a piece spans neighbouring elements, as
  // "</t:EmailAddresses></t:Contact>" does: it proves that nothing follows the addresses.
  struct Case {
    const char* name;
    std::function<void(GWContact&)> change;
    // The content of the ItemShape element. Left empty, it stands for Default, which includes the
    // file-as name but not the complete name.
    std::string shape;
    // False leaves out the ItemId, and the element then begins with the item class.
    bool withItemId;
    std::vector<std::string> present, absent;
  };
  // clang-format off
  const Case cases[] = {
      {"IdOnly with the indexed e-mail field", [](GWContact&) {},
       "<BaseShape>IdOnly</BaseShape><AdditionalProperties><IndexedFieldURI FieldURI=\"contacts:EmailAddress\" "
       "FieldIndex=\"EmailAddress1\"/></AdditionalProperties>",
       true, {"<t:Contact><t:ItemId Id=\"" + id, "\"/><t:EmailAddresses>", "</t:EmailAddresses></t:Contact>"},
       {"<t:Subject>", "<t:PhoneNumbers>", "<t:ParentFolderId"}},
      {"AllProperties adds the complete name", [](GWContact&) {}, "<BaseShape>AllProperties</BaseShape>", true,
       {"<t:CompleteName><t:FirstName>Jürgen</t:FirstName><t:LastName>Weiß</t:LastName><t:FullName>Jürgen Weiß"
        "</t:FullName></t:CompleteName>"},
       {}},
      {"Default has no complete name", [](GWContact&) {}, "", true, {}, {"<t:CompleteName>"}},
      {"last name only", [](GWContact& c) { c.firstName.clear(); }, "", true, {"<t:FileAs>Weiß</t:FileAs>"},
       {"<t:GivenName>"}},
      {"no last name: the display name", [](GWContact& c) { c.lastName.clear(); }, "", true,
       {"<t:FileAs>Jürgen Weiß</t:FileAs>"}, {"<t:Surname>"}},
      {"a group", [](GWContact& c) { c.type = "Group"; }, "", true, {"<t:ItemClass>IPM.DistList</t:ItemClass>"}, {}},
      {"empty values", [](GWContact& c) {
         // Starts from a blank contact instead of clearing the sample field by field. Subject,
         // FileAs and DisplayName are still written, as empty elements, while the other texts, the
         // addresses and the phones are left out entirely. The expected piece runs up to the
         // closing tag, so a surname after the display name would be noticed too.
         c = GWContact();
         c.id = "x";
         c.type = "Contact";
       }, "", true,
       {"<t:Subject></t:Subject><t:FileAs></t:FileAs><t:DisplayName></t:DisplayName></t:Contact>"},
       {"<t:Body", "<t:EmailAddresses>", "<t:PhoneNumbers>", "<t:Department>"}},
      {"only empty phone numbers", [](GWContact& c) { c.phones = {{"Office", ""}}; }, "", true, {},
       {"<t:PhoneNumbers>"}},
      {"without the ItemId", [](GWContact&) {}, "", false, {"<t:Contact><t:ItemClass>"}, {"<t:ItemId"}},
  };
  // clang-format on
  for (const auto& k : cases) {
    // Each case changes its own copy, otherwise a name cleared in one case would be missing in the
    // next.
    GWContact contact = c;
    k.change(contact);
    // No parent folder id is passed, so no ParentFolderId can be expected from these cases.
    const std::string xml = EWSContacts::contactXML(contact, "book", std::nullopt, shape(k.shape), k.withItemId);
    for (const auto& piece : k.present) EXPECT_TRUE(has(xml, piece)) << k.name << ": " << piece << "\n" << xml;
    for (const auto& piece : k.absent) EXPECT_FALSE(has(xml, piece)) << k.name << ": " << piece << "\n" << xml;
  }
}

// A client recognises a changed contact by this key, so one altered character in a field has to
// give another key. The table changes a single property per case and compares with the key of the
// untouched sample.
TEST(EWSContactWriter, TheChangeKeyFollowsEverythingTheContactShows) {
  const std::string key = EWSContacts::changeKey(weiss());
  // The key is base64 text for 16 bytes whatever the length of the contact's texts, so long notes
  // do not make each ItemId long.
  EXPECT_EQ(base64Decode(key)->size(), 16u);  // short, however long the notes
  // The fourth address counts although the Contact element shows just three. Index 3 in the phone
  // cases is the mobile number "3", whose kind and number are changed separately.
  const std::pair<const char*, std::function<void(GWContact&)>> changes[] = {
      {"display name", [](GWContact& c) { c.displayName += "x"; }},
      {"first name", [](GWContact& c) { c.firstName += "x"; }},
      {"last name", [](GWContact& c) { c.lastName += "x"; }},
      {"company", [](GWContact& c) { c.organization += "x"; }},
      {"department", [](GWContact& c) { c.department += "x"; }},
      {"title", [](GWContact& c) { c.title += "x"; }},
      {"location", [](GWContact& c) { c.location += "x"; }},
      {"notes", [](GWContact& c) { c.comment += "x"; }},
      {"a fourth address", [](GWContact& c) { c.emails.back() += "x"; }},
      {"a phone's kind", [](GWContact& c) { c.phones[3].kind = "Home"; }},
      {"a phone's number", [](GWContact& c) { c.phones[3].number += "1"; }},
      {"the type", [](GWContact& c) { c.type = "Group"; }},
      {"a value moved to its neighbour",
       [](GWContact& c) {
         // First and last name joined read "JürgenWeiß" both before and after this change. A key
         // over the bare joined texts would stay the same, so the fields have to be kept apart
         // when the key is computed.
         c.firstName = "JürgenWeiß";
         c.lastName.clear();
       }},
  };
  for (const auto& [name, change] : changes) {
    GWContact changed = weiss();
    change(changed);
    EXPECT_NE(EWSContacts::changeKey(changed), key) << name;
  }
  GWContact same = weiss();
  // The key must not move for a value the client never gets to see, or the contact would look
  // changed without any visible difference.
  same.userID = "jw";  // not shown
  EXPECT_EQ(EWSContacts::changeKey(same), key);
}

TEST(EWSContactIds, BookAndContactSplitAtTheFirstBar) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // Only the first bar separates, so "a|b|c" gives the book "a" and the contact "b|c". A lone bar
  // is accepted with two empty parts, while a text without a bar is not. The kind has to be
  // exactly "K": an item id of kind "I" and a lower-case "k" are both refused.
  const Case cases[] = {
      {EWSId::encode("K", "book|c1:book"), std::pair<std::string, std::string>{"book", "c1:book"}},
      {EWSId::encode("K", "a|b|c"), std::pair<std::string, std::string>{"a", "b|c"}},
      {EWSId::encode("K", "|"), std::pair<std::string, std::string>{"", ""}},
      {EWSId::encode("K", "ohne Strich"), std::nullopt},
      {EWSId::encode("I", "book|c1"), std::nullopt},
      {EWSId::encode("k", "book|c1"), std::nullopt},
      {"kein Base64", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = EWSContacts::decodeID(c.text);
    // This has to be an assertion that ends the test, because the lines below dereference c.parts
    // and may do so only if both sides agree that there is a result.
    ASSERT_EQ(id.has_value(), c.parts.has_value()) << c.text;
    if (id) {
      EXPECT_EQ(id->book, c.parts->first);
      EXPECT_EQ(id->contact, c.parts->second);
    }
  }
}

// Both functions answer with nothing for a key they do not know, and the callers then leave the
// entry out. Keys must match in case: "mobilephone" and "emailaddress1" are unknown. Address
// positions count from 1 and end at 3. The number is parsed, not compared as text, so
// "EmailAddress+2" is position 2, and a number too large for an integer gives nothing instead of
// an error.
TEST(EWSContactChanges, PhoneKeysAndEmailKeys) {
  // Only the keys GroupWise has a kind for: the others would overwrite the number shown for it.
  // clang-format off
  const std::pair<const char*, std::optional<std::string>> kinds[] = {
      {"BusinessPhone", "Office"}, {"MobilePhone", "Mobile"},      {"HomePhone", "Home"},
      {"BusinessFax", "Fax"},      {"Pager", "Pager"},             {"CarPhone", std::nullopt},
      {"HomePhone2", std::nullopt}, {"HomeFax", std::nullopt},     {"OtherFax", std::nullopt},
      {"BusinessPhone2", std::nullopt}, {"OtherTelephone", std::nullopt}, {"mobilephone", std::nullopt},
      {"", std::nullopt},
  };
  // clang-format on
  for (const auto& [key, kind] : kinds) EXPECT_EQ(EWSContacts::gwPhoneKind(key), kind) << key;

  // clang-format off
  const std::pair<const char*, std::optional<std::size_t>> positions[] = {
      {"EmailAddress1", 1},          {"EmailAddress3", 3},        {"EmailAddress+2", 2},
      {"EmailAddress4", std::nullopt}, {"EmailAddress0", std::nullopt}, {"EmailAddress-1", std::nullopt},
      {"EmailAddress2000000000", std::nullopt}, {"EmailAddress99999999999999999999999", std::nullopt},
      {"EmailAddressX", std::nullopt}, {"EmailAddress", std::nullopt}, {"emailaddress1", std::nullopt},
      {"Other", std::nullopt},
  };
  // clang-format on
  for (const auto& [key, position] : positions) EXPECT_EQ(EWSContacts::emailPosition(key), position) << key;
}

// The starting point of the merge tests. Two of the three address positions are taken, so a third
// can be added without a gap. The mobile kind is stored twice in different case to show that kinds
// are matched regardless of case, and the phone without a kind must survive changes to the others.
ContactFields stored() {
  ContactFields f;
  f.displayName = "Anna Berg";
  f.firstName = "Anna";
  f.lastName = "Berg";
  f.company = "ACME";
  f.department = "IT";
  f.title = "Chefin";
  f.emails = {"a1@x", "a2@x"};
  f.phones = {{"Office", "1"}, {"mobile", "2"}, {"Mobile", "3"}, {"", "4"}};
  f.notes = "Notiz";
  return f;
}

// Only elements present in the Contact change anything: a missing one keeps the stored value,
// while an empty one clears it. Names, company, addresses and numbers are trimmed, but a text body
// is kept to the letter, so " roh " keeps its blanks. An HTML body is turned into text first,
// which makes "Hallo" of the paragraph in the case.
TEST(EWSContactChanges, TheMergeOfAContactElement) {
  struct Case {
    const char* name;
    std::string contact;  // inside <Contact>
    // Applied to a copy of stored(), so a case spells out only the differences. Setting
    // MobilePhone to 9 replaces both "mobile" 2 and "Mobile" 3 by one entry at the place of the
    // first and leaves Office and the phone without a kind where they were.
    std::function<void(ContactFields&)> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"nothing", "", [](ContactFields&) {}},
      {"texts are trimmed, empty ones clear",
       "<DisplayName> A. B. \n</DisplayName><GivenName/><CompanyName> Neu </CompanyName><JobTitle></JobTitle>",
       [](ContactFields& f) { f.displayName = "A. B."; f.firstName.clear(); f.company = "Neu"; f.title.clear(); }},
      {"an HTML body becomes text, a text body stays as it is",
       "<Body BodyType=\"HTML\"><![CDATA[<p>Hallo</p>]]></Body>", [](ContactFields& f) { f.notes = "Hallo"; }},
      {"a text body", "<Body BodyType=\"Text\"> roh </Body>", [](ContactFields& f) { f.notes = " roh "; }},
      {"the second address replaced", "<EmailAddresses><Entry Key=\"EmailAddress2\"> n@x </Entry></EmailAddresses>",
       [](ContactFields& f) { f.emails = {"a1@x", "n@x"}; }},
      {"the second address removed", "<EmailAddresses><Entry Key=\"EmailAddress2\"/></EmailAddresses>",
       [](ContactFields& f) { f.emails = {"a1@x"}; }},
      {"a third address after the others", "<EmailAddresses><Entry Key=\"EmailAddress3\">n@x</Entry></EmailAddresses>",
       [](ContactFields& f) { f.emails = {"a1@x", "a2@x", "n@x"}; }},
      {"no key is the first", "<EmailAddresses><Entry>n@x</Entry></EmailAddresses>",
       [](ContactFields& f) { f.emails = {"n@x", "a2@x"}; }},
      {"keys beyond the EWS keys are ignored, however large",
       "<EmailAddresses><Entry Key=\"EmailAddress2000000000\">n@x</Entry><Entry Key=\"EmailAddress4\">m@x</Entry>"
       "<Entry Key=\"EmailAddressX\">o@x</Entry><Entry Key=\"EmailAddress0\">p@x</Entry></EmailAddresses>",
       [](ContactFields&) {}},
      {"a phone key replaces the numbers of its kind in their place",
       "<PhoneNumbers><Entry Key=\"MobilePhone\"> 9 </Entry></PhoneNumbers>",
       [](ContactFields& f) { f.phones = {{"Office", "1"}, {"Mobile", "9"}, {"", "4"}}; }},
      {"numbers of other kinds stay, shown after the one set",
       "<PhoneNumbers><Entry Key=\"BusinessPhone\">5</Entry></PhoneNumbers>",
       [](ContactFields& f) { f.phones = {{"Office", "5"}, {"mobile", "2"}, {"Mobile", "3"}, {"", "4"}}; }},
      {"a new kind goes last", "<PhoneNumbers><Entry Key=\"Pager\">6</Entry></PhoneNumbers>",
       [](ContactFields& f) { f.phones.push_back({"Pager", "6"}); }},
      {"keys GroupWise has no kind for are left out",
       "<PhoneNumbers><Entry Key=\"BusinessPhone2\">6</Entry><Entry Key=\"CarPhone\">7</Entry>"
       "<Entry Key=\"HomePhone2\">8</Entry><Entry Key=\"HomeFax\">9</Entry><Entry>0</Entry></PhoneNumbers>",
       [](ContactFields&) {}},
      {"an empty number removes what the key shows", "<PhoneNumbers><Entry Key=\"MobilePhone\"/></PhoneNumbers>",
       [](ContactFields& f) { f.phones = {{"Office", "1"}, {"", "4"}}; }},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Expected and merged contact both start from stored(), so a field that a case does not
    // mention is checked for having stayed the same.
    ContactFields expected = stored();
    c.expected(expected);
    // apply returns the contact directly and cannot refuse. The check for gaps between addresses
    // belongs to applyChange, which looks at a whole list of updates.
    ContactFields merged = EWSContacts::apply(*parse("<Contact>" + c.contact + "</Contact>"), stored());
    EXPECT_EQ(merged.displayName, expected.displayName) << c.name;
    EXPECT_EQ(merged.firstName, expected.firstName) << c.name;
    EXPECT_EQ(merged.company, expected.company) << c.name;
    EXPECT_EQ(merged.title, expected.title) << c.name;
    EXPECT_EQ(merged.notes, expected.notes) << c.name;
    EXPECT_EQ(merged.emails, expected.emails) << c.name;
    EXPECT_EQ(merged.phones, expected.phones) << c.name;
  }
  // A new contact from only the third address has it as its first.
  auto onlyThird = EWSContacts::apply(
      *parse("<Contact><EmailAddresses><Entry Key=\"EmailAddress3\">c@x</Entry></EmailAddresses></Contact>"), {});
  // The two positions in front were empty from the start and no address was cleared, so the gap is
  // simply closed. A change that itself clears an address before another one is treated
  // differently by applyChange.
  EXPECT_EQ(onlyThird.emails, std::vector<std::string>{"c@x"});
}

// The FieldURI names no real field. The merge goes by the elements inside the Contact, so one
// helper serves for texts, addresses and phones alike.
std::string setField(const std::string& contact) {
  return "<SetItemField><FieldURI FieldURI=\"contacts:Any\"/><Contact>" + contact + "</Contact></SetItemField>";
}
// Builds the deletion of one entry of a list, where the URI names the list and the index is the
// entry's key, such as EmailAddress2 or MobilePhone.
std::string deleteIndexed(const std::string& uri, const std::string& index) {
  return "<DeleteItemField><IndexedFieldURI FieldURI=\"" + uri + "\" FieldIndex=\"" + index + "\"/></DeleteItemField>";
}
// Builds the deletion of a whole field. For a list such as contacts:PhoneNumbers this clears all
// its entries, including those without a kind.
std::string deletePlain(const std::string& uri) {
  return "<DeleteItemField><FieldURI FieldURI=\"" + uri + "\"/></DeleteItemField>";
}

// Address positions stay fixed until all updates are through. If the list closed up after each
// deletion, deleting 1, 2 and 3 from a1 and a2 would first move a2 to position 1, where the later
// deletions would miss it. Gaps are judged at the end as well, so an address may be cleared and
// filled again in one change. A deletion for a key without a kind, or for a position that holds
// nothing, changes nothing and is no error.
TEST(EWSContactChanges, TheUpdatesOfAnItemChange) {
  struct Case {
    const char* name;
    // Updates joined in the order in which they are to take effect. An append is merged like a
    // set: the body "mehr" replaces "Notiz" and is not added to it.
    std::string updates;
    // In the case with a business and a car phone, Office becomes 5, both mobile entries go with
    // the first deletion of MobilePhone, and the car phone is ignored since it has no kind. The
    // second deletion finds nothing more, so Office 5 and the phone without a kind remain.
    std::function<void(ContactFields&)> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"no updates", "", [](ContactFields&) {}},
      {"a set and an append both merge",
       setField("<JobTitle>Neu</JobTitle>") +
           "<AppendToItemField><FieldURI FieldURI=\"item:Body\"/><Contact><Body>mehr</Body></Contact></AppendToItemField>",
       [](ContactFields& f) { f.title = "Neu"; f.notes = "mehr"; }},
      {"the second address deleted", deleteIndexed("contacts:EmailAddress", "EmailAddress2"),
       [](ContactFields& f) { f.emails = {"a1@x"}; }},
      {"positions are those before the change: the first, second and third deleted",
       deleteIndexed("contacts:EmailAddress", "EmailAddress1") + deleteIndexed("contacts:EmailAddress", "EmailAddress2") +
           deleteIndexed("contacts:EmailAddress", "EmailAddress3"),
       [](ContactFields& f) { f.emails.clear(); }},
      {"a new first address, the others deleted (as exchangelib sends it)",
       setField("<EmailAddresses><Entry Key=\"EmailAddress1\">n@x</Entry></EmailAddresses>") +
           deleteIndexed("contacts:EmailAddress", "EmailAddress2") + deleteIndexed("contacts:EmailAddress", "EmailAddress3"),
       [](ContactFields& f) { f.emails = {"n@x"}; }},
      {"the second cleared, then replaced", setField("<EmailAddresses><Entry Key=\"EmailAddress2\"/></EmailAddresses>") +
           setField("<EmailAddresses><Entry Key=\"EmailAddress2\">n@x</Entry></EmailAddresses>"),
       [](ContactFields& f) { f.emails = {"a1@x", "n@x"}; }},
      {"a third after the others", setField("<EmailAddresses><Entry Key=\"EmailAddress3\">n@x</Entry></EmailAddresses>"),
       [](ContactFields& f) { f.emails = {"a1@x", "a2@x", "n@x"}; }},
      {"a position beyond the addresses or no number", deleteIndexed("contacts:EmailAddress", "EmailAddress5") +
           deleteIndexed("contacts:EmailAddress", "EmailAddress3") + deleteIndexed("contacts:EmailAddress", "EmailAddressX"),
       [](ContactFields&) {}},
      {"the mobile phones, whatever their case", deleteIndexed("contacts:PhoneNumber", "MobilePhone"),
       [](ContactFields& f) { f.phones = {{"Office", "1"}, {"", "4"}}; }},
      {"a new mobile number, the other keys deleted (as exchangelib sends it)",
       setField("<PhoneNumbers><Entry Key=\"MobilePhone\">9</Entry></PhoneNumbers>") +
           deleteIndexed("contacts:PhoneNumber", "BusinessPhone") + deleteIndexed("contacts:PhoneNumber", "CarPhone") +
           deleteIndexed("contacts:PhoneNumber", "BusinessPhone2") + deleteIndexed("contacts:PhoneNumber", "HomePhone"),
       [](ContactFields& f) { f.phones = {{"Mobile", "9"}}; }},
      // exchangelib sets the keys it is given and deletes every other one.
      {"a car phone set, then the mobile phones deleted",
       setField("<PhoneNumbers><Entry Key=\"CarPhone\">9</Entry></PhoneNumbers>") +
           deleteIndexed("contacts:PhoneNumber", "MobilePhone"),
       [](ContactFields& f) { f.phones = {{"Office", "1"}, {"", "4"}}; }},
      {"a second home phone set, then the home phones deleted",
       setField("<PhoneNumbers><Entry Key=\"HomePhone2\">7</Entry></PhoneNumbers>") +
           deleteIndexed("contacts:PhoneNumber", "HomePhone"),
       [](ContactFields&) {}},
      {"a business and a car phone (as exchangelib sends them)",
       setField("<PhoneNumbers><Entry Key=\"BusinessPhone\">5</Entry></PhoneNumbers>") +
           deleteIndexed("contacts:PhoneNumber", "CarPhone") + deleteIndexed("contacts:PhoneNumber", "MobilePhone") +
           setField("<PhoneNumbers><Entry Key=\"CarPhone\">9</Entry></PhoneNumbers>") +
           deleteIndexed("contacts:PhoneNumber", "MobilePhone") + deleteIndexed("contacts:PhoneNumber", "HomePhone"),
       [](ContactFields& f) { f.phones = {{"Office", "5"}, {"", "4"}}; }},
      {"keys no phone is shown under change nothing", deleteIndexed("contacts:PhoneNumber", "OtherTelephone") +
           deleteIndexed("contacts:PhoneNumber", "CarPhone") + deleteIndexed("contacts:PhoneNumber", "HomeFax"),
       [](ContactFields&) {}},
      {"postal and messaging addresses are no phones",
       deleteIndexed("contacts:PhysicalAddress:Street", "Business") + deleteIndexed("contacts:ImAddress", "ImAddress1"),
       [](ContactFields&) {}},
      {"plain fields are cleared",
       deletePlain("contacts:JobTitle") + deletePlain("contacts:CompanyName") + deletePlain("contacts:GivenName") +
           deletePlain("item:Body") + deletePlain("contacts:PhoneNumbers"),
       [](ContactFields& f) { f.title.clear(); f.company.clear(); f.firstName.clear(); f.notes.clear(); f.phones.clear(); }},
      {"fields GroupWise does not keep change nothing", deletePlain("contacts:Birthday") + deletePlain("contacts:Nickname"),
       [](ContactFields&) {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    ContactFields expected = stored();
    c.expected(expected);
    // The ItemId is a mere filler here: "x" is no valid contact id, and applyChange accepts the
    // change all the same, because it works on the fields handed to it.
    auto change = parse("<ItemChange><ItemId Id=\"x\"/><Updates>" + c.updates + "</Updates></ItemChange>");
    std::optional<ContactFields> applied = EWSContacts::applyChange(*change, stored());
    // Nothing returned would mean that the change was refused. No case in this table leaves a gap
    // between addresses, so all of them must be accepted, and the assertion protects the
    // dereference below.
    ASSERT_TRUE(applied) << c.name;
    const ContactFields& changed = *applied;
    EXPECT_EQ(changed.firstName, expected.firstName) << c.name;
    EXPECT_EQ(changed.company, expected.company) << c.name;
    EXPECT_EQ(changed.title, expected.title) << c.name;
    EXPECT_EQ(changed.notes, expected.notes) << c.name;
    EXPECT_EQ(changed.emails, expected.emails) << c.name;
    EXPECT_EQ(changed.phones, expected.phones) << c.name;
  }
}

// GroupWise keeps the addresses as a list without gaps. A change that would leave an address
// after a cleared one is refused; the addresses then stay where they were.
TEST(EWSContactChanges, AnAddressBeforeAnotherIsNotCleared) {
  // The outcome depends on the final positions, not on the kind of update: clearing by a deletion
  // and clearing by a set with an empty entry are refused alike.
  struct Case {
    const char* name;
    std::string updates;
    std::optional<std::vector<std::string>> emails;  // none: refused
  };
  // In the exchangelib case positions 1 and 3 are set to what they already hold and position 2 is
  // deleted, which leaves a1, nothing, a3, and is refused. If the client moves a3 to position 2
  // and deletes position 3, the result is a1, a3 without a gap and is accepted. Deleting 3 before
  // 2 works too, since only the end state of both counts.
  const Case cases[] = {
      {"the second of three deleted", deleteIndexed("contacts:EmailAddress", "EmailAddress2"), std::nullopt},
      {"the first of three deleted", deleteIndexed("contacts:EmailAddress", "EmailAddress1"), std::nullopt},
      {"the second of three set empty", setField("<EmailAddresses><Entry Key=\"EmailAddress2\"/></EmailAddresses>"),
       std::nullopt},
      {"the second dropped as exchangelib sends it",
       setField("<EmailAddresses><Entry Key=\"EmailAddress1\">a1@x</Entry></EmailAddresses>") +
           setField("<EmailAddresses><Entry Key=\"EmailAddress3\">a3@x</Entry></EmailAddresses>") +
           deleteIndexed("contacts:EmailAddress", "EmailAddress2"),
       std::nullopt},
      {"the third of three deleted", deleteIndexed("contacts:EmailAddress", "EmailAddress3"),
       std::vector<std::string>{"a1@x", "a2@x"}},
      {"the second and the third deleted",
       deleteIndexed("contacts:EmailAddress", "EmailAddress3") +
           deleteIndexed("contacts:EmailAddress", "EmailAddress2"),
       std::vector<std::string>{"a1@x"}},
      {"the second deleted and the third moved up by the client",
       setField("<EmailAddresses><Entry Key=\"EmailAddress2\">a3@x</Entry></EmailAddresses>") +
           deleteIndexed("contacts:EmailAddress", "EmailAddress3"),
       std::vector<std::string>{"a1@x", "a3@x"}},
      {"all of them", deletePlain("contacts:EmailAddresses"), std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    ContactFields three = stored();
    // The sample has two addresses. The third one is needed so that clearing the second leaves
    // something behind it.
    three.emails = {"a1@x", "a2@x", "a3@x"};
    auto change = parse("<ItemChange><ItemId Id=\"x\"/><Updates>" + c.updates + "</Updates></ItemChange>");
    std::optional<ContactFields> changed = EWSContacts::applyChange(*change, three);
    // Acceptance is settled first, as the addresses can only be compared when both sides have a
    // value.
    ASSERT_EQ(changed.has_value(), c.emails.has_value()) << c.name;
    if (changed) {
      EXPECT_EQ(changed->emails, *c.emails) << c.name;
    }
  }
  // The second of two cleared and a third set in the same change: the third would take its place.
  ContactFields two = stored();
  auto change = parse("<ItemChange><ItemId Id=\"x\"/><Updates>" +
                      deleteIndexed("contacts:EmailAddress", "EmailAddress2") +
                      setField("<EmailAddresses><Entry Key=\"EmailAddress3\">n@x</Entry></EmailAddresses>") +
                      "</Updates></ItemChange>");
  // The same set without the deletion is accepted in the table of updates above, as the second
  // position is then still filled. It is the cleared address in front that causes the refusal.
  EXPECT_FALSE(EWSContacts::applyChange(*change, two));
}

}  // namespace
}  // namespace kw
