// The two item updates UpdateItem hands over, against the fake POA: a draft written anew and the
// old one purged only afterwards, and an appointment changed in place or, for a meeting the user
// organises and invitations are to go out, created anew, retracted and trashed.
#include "fixtures/calendar_fixtures.hpp"
#include "ews/calendar/calendar_writing.hpp"
#include "ews/mail/mail_writing.hpp"
#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

// Items are addressed as key:folder, for example "d1:anna.drafts". The roles differ: "meet" is
// organised by anna, "recv" by ben, "own" has no attendees, "blind" has a blind copy and its
// description in separate parts, and "mail" is no appointment at all. The HTML text of "d1" counts
// as an attachment named Text.htm, so the draft has two attachments although one is listed here.
const char* const mailbox = R"({"users": [
  {"name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
   "items": [
     {"key": "d1", "folder": "Draft", "source": "draft", "subject": "Entwurf", "to": ["Bob <bob@example.org>"],
      "cc": ["carl@example.org"], "plain": "Hallo", "html": "<p>Hallo</p>", "priority": "High",
      "attachments": [{"name": "liste.txt", "contentType": "text/plain", "text": "Milch"}]},
     {"key": "meet", "type": "Appointment", "source": "sent", "subject": "Planung", "to": ["ben", "claire"],
      "cc": ["Dora <dora@example.org>"], "startDate": "2025-05-05T08:00:00Z", "endDate": "2025-05-05T09:00:00Z",
      "place": "Raum 1", "plain": "Tagesordnung"},
     {"key": "recv", "type": "Appointment", "source": "received", "from": "ben", "to": ["anna", "claire"],
      "subject": "Bens Runde", "startDate": "2025-05-06T08:00:00Z", "endDate": "2025-05-06T09:00:00Z"},
     {"key": "own", "type": "Appointment", "source": "personal", "subject": "Zahnarzt",
      "startDate": "2025-05-07T08:00:00Z", "endDate": "2025-05-07T09:00:00Z"},
     {"key": "blind", "type": "Appointment", "source": "sent", "subject": "Vertraulich", "to": ["ben"],
      "bcc": ["claire"], "startDate": "2025-05-08T08:00:00Z", "endDate": "2025-05-08T09:00:00Z",
      "plain": "Geheim", "separateParts": true},
     {"key": "mail", "subject": "Post", "plain": "x"}
   ]},
  {"name": "ben", "password": "b", "displayName": "Ben Krüger", "email": "ben@example.org"},
  {"name": "claire", "password": "c", "displayName": "Claire", "email": "claire@example.org"}
]})";

// One logged-in session of anna on a fresh fake POA. An update purges, moves or replaces items, so
// the table-driven tests below build a new fixture for each case.
struct Fixture {
  explicit Fixture(const std::string& fixture = mailbox)
      : harness(fixture), session(harness.loggedIn()), tree(harness.run(gw::folders(*session))) {
    // Logging in and loading the folders already sent requests. They are dropped here so that
    // methods() starts with the first request of the operation under test.
    harness.poa().clearRequests();
  }

  // Runs one ItemChange with the given update elements, in their order, on the draft and returns
  // the answer message.
  std::string updateDraft(const std::string& updates, const std::string& id = "d1:anna.drafts") {
    auto change = test::operation("<t:ItemChange><t:Updates>" + updates + "</t:Updates></t:ItemChange>");
    // The service is a temporary and the change a local, so run() has to finish the operation
    // before this statement ends; neither may be handed to work that goes on afterwards.
    return harness.run(create().updateDraft(id, *change)).value();
  }
  // Builds a new service for each call. Only the bound test passes a limit of its own, a few
  // bytes, so that it need not build a huge attachment.
  MailWriting create(std::size_t draftAttachmentLimit = EWSXML::answerBound) {
    MailWriting service(session, std::string("anna.drafts"));
    service.draftAttachmentLimit = draftAttachmentLimit;
    return service;
  }
  // The counterpart of updateDraft for the calendar. With sendInvites false the item is changed in
  // place; with true the item itself and its attendees decide whether it is sent anew.
  std::string updateAppointment(const std::string& id, const std::string& updates, bool sendInvites) {
    auto change = test::operation("<t:ItemChange><t:Updates>" + updates + "</t:Updates></t:ItemChange>");
    CalendarWriting service(session, std::string("anna.calendar"), tree);
    return harness.run(service.updateAppointment(id, *change, sendInvites)).message;
  }

  // The GroupWise methods the gateway sent since the fixture was made (or the last call).
  std::vector<std::string> methods() {
    // Reading empties the log, so each call reports only what was sent since the call before. A
    // test that skips a check still has to call this before the next one, or the older requests
    // show up there.
    std::vector<std::string> out;
    for (const auto& request : harness.poa().requests()) out.push_back(request.method);
    harness.poa().clearRequests();
    return out;
  }
  // Takes the bare key without the folder. The result is null once an item is purged, but a
  // trashed item is still found, which is why tests ask in("anna.trash") or in("anna.calendar") as
  // well. The pointer leads into the fake's own storage: look the item up again after another
  // request.
  fakepoa::Item* item(const std::string& key) {
    fakepoa::Item* found = nullptr;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
      auto& items = m.user("anna")->items;
      auto it = items.find(key);
      found = it == items.end() ? nullptr : &it->second;
    });
    return found;  // the fake changes it only while serving a request
  }
  // Anna's items other than the given keys with this subject.
  std::vector<fakepoa::Item> others(const std::string& subject) {
    // Returns copies, so the result stays valid whatever later requests do to the mailbox.
    std::vector<fakepoa::Item> out;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
      // An item renamed in place keeps its key and must not pass for a new one, hence the excluded
      // keys. "blind" needs no exclusion where it is sent anew: the old item keeps the subject
      // "Vertraulich" and does not match.
      for (const auto& [key, item] : m.user("anna")->items)
        if (item.subject == subject && key != "meet" && key != "recv" && key != "own") out.push_back(item);
    });
    return out;
  }

  // Members are initialised in this order, and each needs the one before: the session comes from
  // the harness, and the tree is loaded through the session. Reordering them would use a member
  // before it exists.
  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  FolderTree tree;
};

// The element is the item type wrapped around the value, such as Message or CalendarItem. The
// inner text goes in as it is, so HTML inside a body has to be escaped by the caller.
std::string set(const std::string& field, const std::string& element, const std::string& inner) {
  return "<t:SetItemField><t:FieldURI FieldURI=\"" + field + "\"/><t:" + element + ">" + inner + "</t:" + element +
         "></t:SetItemField>";
}

// Same shape as set(); only the outer element tells the gateway to add to the stored value instead
// of replacing it.
std::string append(const std::string& field, const std::string& element, const std::string& inner) {
  return "<t:AppendToItemField><t:FieldURI FieldURI=\"" + field + "\"/><t:" + element + ">" + inner + "</t:" + element +
         "></t:AppendToItemField>";
}

// A deletion names the field alone and carries no item element.
std::string deleteField(const std::string& field) {
  return "<t:DeleteItemField><t:FieldURI FieldURI=\"" + field + "\"/></t:DeleteItemField>";
}

// One entry of an attendee list. Callers join several and put the list element, required or
// optional, around them.
std::string attendee(const std::string& email) {
  return "<t:Attendee><t:Mailbox><t:EmailAddress>" + email + "</t:EmailAddress></t:Mailbox></t:Attendee>";
}

// (kind, id) of the item an answer names, and its response code.
struct Answer {
  std::string code, kind, id, text;
};
// Reads the first ItemId of the answer. When there is none or it does not decode, as in an error
// answer, kind and id are empty, so a test can compare them without checking first.
Answer read(const std::string& message) {
  auto tree = test::answer(message);
  auto ids = tree->descendants("ItemId");
  auto decoded = ids.empty() ? std::nullopt : EWSId::decode(*ids[0]);
  return {test::textAt(*tree, "ResponseCode"), decoded ? decoded->kind : "", decoded ? decoded->value : "",
          test::textAt(*tree, "MessageText")};
}

TEST(DraftUpdate, WritesTheNewDraftFirstAndPurgesTheOldOne) {
  Fixture f;
  // The blanks around the subject are deliberate: the stored draft is expected to hold it trimmed.
  Answer answer = read(f.updateDraft(set("item:Subject", "Message", "<t:Subject> Neuer Betreff </t:Subject>")));
  EXPECT_EQ(answer.code, "NoError");
  EXPECT_EQ(answer.kind, "I");
  // The draft is a new item with a new key, so the client has to go on with the id from the
  // answer. Only the folder part stays the same.
  EXPECT_NE(answer.id, "d1:anna.drafts");
  EXPECT_TRUE(answer.id.ends_with(":anna.drafts")) << answer.id;
  // Read (the item, its HTML copy, its attachment), write, then trash and purge the old one.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest", "getAttachmentRequest",
                                                   "createItemRequest", "removeItemRequest", "purgeRequest"}));
  // Null means purged; had it only been moved to the trash, the item would still be found.
  EXPECT_EQ(f.item("d1"), nullptr);

  // Everything else of the draft came along.
  fakepoa::Item* draft = f.item(std::string(GWItem::key(answer.id)));
  ASSERT_NE(draft, nullptr);
  EXPECT_EQ(draft->subject, "Neuer Betreff");
  EXPECT_EQ(draft->source, "draft");
  // The order is kept with the kinds: Bob from "to" first, Carl from "cc" second.
  ASSERT_EQ(draft->recipients.size(), 2u);
  EXPECT_EQ(draft->recipients[0].email, "bob@example.org");
  EXPECT_EQ(draft->recipients[1].distType, "CC");
  EXPECT_EQ(draft->priority, "High");
  // The HTML copy comes first as Text.htm and the real attachment after it. The plain text is no
  // attachment; it is the first message part, checked last.
  ASSERT_EQ(draft->attachments.size(), 2u);
  EXPECT_EQ(draft->attachments[0].name, "Text.htm");
  EXPECT_EQ(draft->attachments[0].data, "<p>Hallo</p>");
  EXPECT_EQ(draft->attachments[1].data, "Milch");
  EXPECT_EQ(draft->message.at(0).data, "Hallo");
}

TEST(DraftUpdate, AFailedWriteLeavesTheOldDraftAlone) {
  Fixture f;
  // The fault strikes the write, after the draft and its attachments were read. No removal may
  // follow, since at that moment the old draft is the only one.
  f.harness.poa().setFault("createItemRequest", {fakepoa::Fault::Kind::status, 53505, "Ungültige Sitzung"});
  Answer answer = read(f.updateDraft(set("item:Subject", "Message", "<t:Subject>Neu</t:Subject>")));
  EXPECT_EQ(answer.code, "ErrorItemSave");
  EXPECT_EQ(answer.text, "GroupWise: GroupWise-Fehler 53505: Ungültige Sitzung");
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest", "getAttachmentRequest",
                                                   "createItemRequest"}));
  ASSERT_NE(f.item("d1"), nullptr);
  EXPECT_EQ(f.item("d1")->subject, "Entwurf");
  // Finding the item is not enough, as a trashed one would be found too.
  EXPECT_TRUE(f.item("d1")->in("anna.drafts"));

  // A draft GroupWise does not know (any more): nothing is written.
  f.harness.poa().clearFaults();
  // Even an update without changes starts by reading the draft, and that first read ends it here.
  EXPECT_EQ(read(f.updateDraft("", "fehlt:anna.drafts")).code, "ErrorItemNotFound");
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest"}));
}

// The draft's attachment "Milch" holds five bytes: beyond four it is neither changed nor sent.
TEST(DraftUpdate, ADraftWithAttachmentsBeyondTheBoundStaysAsItWas) {
  Fixture f;
  auto change = test::operation("<t:ItemChange><t:Updates>" +
                                set("item:Subject", "Message", "<t:Subject>Neu</t:Subject>") +
                                "</t:Updates></t:ItemChange>");
  // SendItem names the draft by its encoded id in the request itself, while updateDraft gets the
  // plain id as an argument.
  auto sending = test::operation("<m:SendItem><m:ItemIds><t:ItemId Id=\"" + EWSId::encode("I", "d1:anna.drafts") +
                                 "\"/></m:ItemIds></m:SendItem>");
  // The last argument asks to send the draft after the update. Saving and sending must refuse
  // alike.
  for (bool send : {false, true}) {
    EXPECT_EQ(read(f.harness.run(f.create(4).updateDraft("d1:anna.drafts", *change, send)).value()).code,
              "ErrorMessageSizeExceeded");
    // An accepted update makes two attachment requests. Only one here shows that the refusal comes
    // before everything was fetched, and nothing was created or removed.
    EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest"}));
  }
  EXPECT_EQ(read(f.harness.run(f.create(4).sendItem(*sending))).code, "ErrorMessageSizeExceeded");
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest"}));
  ASSERT_NE(f.item("d1"), nullptr);
  EXPECT_EQ(f.item("d1")->subject, "Entwurf");

  // The bound is inclusive: five bytes pass at a limit of five. The twelve bytes of "<p>Hallo</p>"
  // do not count towards it, or this would be refused too. Once sent, the draft is gone from the
  // mailbox.
  EXPECT_EQ(read(f.harness.run(f.create(5).sendItem(*sending))).code, "NoError");
  EXPECT_EQ(f.item("d1"), nullptr);
}

TEST(DraftUpdate, AFailedPurgeStillAnswersTheNewDraft) {
  Fixture f;
  // The purge is the last step, when the new draft is already stored. An error answer would leave
  // the client with the old id although the change was made.
  f.harness.poa().setFault("purgeRequest", {fakepoa::Fault::Kind::status, 1, "nein"});
  // Without any updates the draft is still written anew and gets a new id.
  Answer answer = read(f.updateDraft(""));
  EXPECT_EQ(answer.code, "NoError");
  EXPECT_NE(answer.id, "d1:anna.drafts");
}

TEST(DraftUpdate, FieldsApplyInOrder) {
  // This message has one recipient, no copies and no attachment, so whatever the old draft had of
  // these must be gone afterwards. Its body ends in a line break, which the expected text keeps.
  const std::string mime = base64Encode("To: Eva <eva@example.org>\r\nSubject: Aus MIME\r\n\r\nText aus MIME\r\n");
  // Each row states the whole expected draft, untouched parts included. Where a row has two
  // updates, the second works on the result of the first: the plain body drops Text.htm, leaving
  // one attachment, and only then can text be appended, joined by a line break to "Nur Text\nund
  // mehr". With MIME first, the later subject "Danach" wins over "Aus MIME".
  const struct {
    const char* what;
    std::string updates;
    std::string subject;
    std::vector<std::string> to, cc;
    std::string plain;
    std::size_t attachments;  // Text.htm included
  } cases[] = {
      // clang-format off
      {"an append joins the list", append("message:ToRecipients", "Message", "<t:ToRecipients><t:Mailbox>"
       "<t:EmailAddress>neu@example.org</t:EmailAddress></t:Mailbox></t:ToRecipients>"),
       "Entwurf", {"bob@example.org", "neu@example.org"}, {"carl@example.org"}, "Hallo", 2},
      {"an empty list empties it", set("message:CcRecipients", "Message", "<t:CcRecipients/>"), "Entwurf",
       {"bob@example.org"}, {}, "Hallo", 2},
      {"deleted lists are empty", deleteField("message:ToRecipients") + deleteField("message:CcRecipients"), "Entwurf", {}, {},
       "Hallo", 2},
      {"a deleted subject is empty", deleteField("item:Subject"), "", {"bob@example.org"}, {"carl@example.org"}, "Hallo", 2},
      {"a deleted body is gone, the HTML with it", deleteField("item:Body"), "Entwurf", {"bob@example.org"},
       {"carl@example.org"}, "", 1},
      {"a plain body drops the HTML", set("item:Body", "Message", "<t:Body BodyType=\"Text\">Nur Text</t:Body>"),
       "Entwurf", {"bob@example.org"}, {"carl@example.org"}, "Nur Text", 1},
      {"text joins a plain body", set("item:Body", "Message", "<t:Body BodyType=\"Text\">Nur Text</t:Body>") +
       append("item:Body", "Message", "<t:Body BodyType=\"Text\">und mehr</t:Body>"),
       "Entwurf", {"bob@example.org"}, {"carl@example.org"}, "Nur Text\nund mehr", 1},
      {"MIME, then a subject on top",
       set("item:MimeContent", "Message", "<t:MimeContent>" + mime + "</t:MimeContent>") +
           set("item:Subject", "Item", "<t:Subject>Danach</t:Subject>"),
       "Danach", {"eva@example.org"}, {}, "Text aus MIME\r\n", 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    // The update purges d1, so the next case needs a mailbox of its own.
    Fixture f;
    Answer answer = read(f.updateDraft(c.updates));
    ASSERT_EQ(answer.code, "NoError") << c.what;
    fakepoa::Item* draft = f.item(std::string(GWItem::key(answer.id)));
    ASSERT_NE(draft, nullptr) << c.what;
    EXPECT_EQ(draft->subject, c.subject) << c.what;
    std::vector<std::string> to, cc;
    // Whatever is not marked CC lands in the first list; the order within each list is kept and
    // compared.
    for (const auto& r : draft->recipients) (r.distType == "CC" ? cc : to).push_back(r.email);
    EXPECT_EQ(to, c.to) << c.what;
    EXPECT_EQ(cc, c.cc) << c.what;
    // at(0) throws if there is no message part, so a deleted body is expected as an empty part and
    // not as a missing one.
    EXPECT_EQ(draft->message.at(0).data, c.plain) << c.what;
    EXPECT_EQ(draft->attachments.size(), c.attachments) << c.what;
  }

  // A deleted importance is the normal one again.
  Fixture f;
  // The stored draft is already "High" and the set repeats it. Only the deletion after it can lead
  // to "Standard".
  Answer answer = read(f.updateDraft(set("item:Importance", "Message", "<t:Importance>High</t:Importance>") +
                                     deleteField("item:Importance")));
  ASSERT_EQ(answer.code, "NoError");
  ASSERT_NE(f.item(std::string(GWItem::key(answer.id))), nullptr);
  EXPECT_EQ(f.item(std::string(GWItem::key(answer.id)))->priority, "Standard");
}

// An append the draft cannot take as an append is refused before anything is written.
TEST(DraftUpdate, AnAppendThatCannotJoinChangesNothing) {
  // The second row first makes the body plain with a valid set. The append that follows is
  // refused, and the set before it must not be kept either: an update is taken whole or not at
  // all.
  const struct {
    const char* what;
    std::string updates;
  } cases[] = {
      {"text to an HTML body", append("item:Body", "Message", "<t:Body BodyType=\"Text\">Nachtrag</t:Body>")},
      {"HTML to a plain body",
       set("item:Body", "Message", "<t:Body BodyType=\"Text\">Nur Text</t:Body>") +
           append("item:Body", "Message", "<t:Body BodyType=\"HTML\">&lt;p&gt;x&lt;/p&gt;</t:Body>")},
      {"to the subject", append("item:Subject", "Message", "<t:Subject>Nachtrag</t:Subject>")},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(read(f.updateDraft(c.updates)).code, "ErrorInvalidPropertyAppend") << c.what;
    // The stored draft is read completely, since its body decides whether an append fits, but no
    // createItemRequest follows.
    EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest", "getAttachmentRequest"}))
        << c.what;
    ASSERT_NE(f.item("d1"), nullptr) << c.what;
    EXPECT_EQ(f.item("d1")->subject, "Entwurf") << c.what;
  }
}

// No item of the mailbox has this subject, so others() can find a newly created meeting by it. The
// next constant is built from this one at start-up and has to stay below it.
const std::string newSubject = set("item:Subject", "CalendarItem", "<t:Subject>Verschoben</t:Subject>");

// The organised meeting moved by an hour, and renamed so that its new version can be found.
const std::string moved = newSubject +
                          set("calendar:Start", "CalendarItem", "<t:Start>2025-05-05T09:00:00Z</t:Start>") +
                          set("calendar:End", "CalendarItem", "<t:End>2025-05-05T10:00:00Z</t:End>");

TEST(AppointmentUpdate, AnOrganisedMeetingIsSentAnewWhenInvitationsMayGo) {
  Fixture f;
  // A true last argument allows invitations. Together with attendees and a meeting anna organises
  // it leads to sending anew.
  Answer answer = read(f.updateAppointment("meet:anna.calendar", moved, true));
  EXPECT_EQ(answer.code, "NoError");
  // The order matters: the new meeting goes out before the old one is retracted and trashed, so a
  // failed send loses nothing.
  EXPECT_EQ(f.methods(),
            (std::vector<std::string>{"getItemRequest", "sendItemRequest", "retractRequest", "removeItemRequest"}));
  // The new meeting carries every attendee (the optional one as CC) and the organiser, and the
  // answer names it, not the trashed one.
  std::vector<fakepoa::Item> created = f.others("Verschoben");
  ASSERT_EQ(created.size(), 1u);
  // The client must continue with the new item, as the old id now leads to the trash.
  EXPECT_EQ(GWItem::key(answer.id), created[0].key);
  std::vector<std::string> recipients;
  for (const auto& r : created[0].recipients) recipients.push_back(r.email + "/" + r.distType);
  // The mailbox lists "ben" and "claire" by name only; they go out with their full addresses. The
  // organiser is added last.
  EXPECT_EQ(recipients, (std::vector<std::string>{"ben@example.org/TO", "claire@example.org/TO", "dora@example.org/CC",
                                                  "anna@example.org/TO"}));
  // The update did not mention the place, so it must come from the old meeting.
  EXPECT_EQ(created[0].place, "Raum 1");
  EXPECT_EQ(created[0].startDate, "2025-05-05T09:00:00Z");
  EXPECT_EQ(created[0].endDate, "2025-05-05T10:00:00Z");
  // Trashed and not purged, unlike a replaced draft.
  EXPECT_TRUE(f.item("meet")->in("anna.trash"));
}

// Blind copies are shown to no client, so no list the client sets names them. Sent anew, they
// stay blind copies, unless the client now invites the same address openly.
TEST(AppointmentUpdate, BlindCopiesStayBlindWhenTheMeetingIsSentAnew) {
  const struct {
    const char* name;
    std::string updates;
    std::vector<std::string> recipients;
  } cases[] = {
      {"moved", moved, {"ben@example.org/TO", "claire@example.org/BC", "anna@example.org/TO"}},
      {"one more optional",
       newSubject +
           "<t:AppendToItemField><t:FieldURI FieldURI=\"calendar:OptionalAttendees\"/><t:CalendarItem>"
           "<t:OptionalAttendees>" +
           attendee("dora@example.org") +
           "</t:OptionalAttendees></t:CalendarItem>"
           "</t:AppendToItemField>",
       {"ben@example.org/TO", "dora@example.org/CC", "claire@example.org/BC", "anna@example.org/TO"}},
      {"the required list set as shown",
       newSubject + set("calendar:RequiredAttendees", "CalendarItem",
                        "<t:RequiredAttendees>" + attendee("ben@example.org") + attendee("eva@example.org") +
                            "</t:RequiredAttendees>"),
       {"ben@example.org/TO", "eva@example.org/TO", "claire@example.org/BC", "anna@example.org/TO"}},
      {"invited openly",
       newSubject + set("calendar:RequiredAttendees", "CalendarItem",
                        "<t:RequiredAttendees>" + attendee("ben@example.org") + attendee("Claire@example.org") +
                            "</t:RequiredAttendees>"),
       {"ben@example.org/TO", "Claire@example.org/TO", "anna@example.org/TO"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(read(f.updateAppointment("blind:anna.calendar", c.updates, true)).code, "NoError") << c.name;
    std::vector<fakepoa::Item> created = f.others("Verschoben");
    // Exactly one match also shows that the old meeting was not renamed on the way.
    ASSERT_EQ(created.size(), 1u) << c.name;
    std::vector<std::string> recipients;
    for (const auto& r : created[0].recipients) recipients.push_back(r.email + "/" + r.distType);
    EXPECT_EQ(recipients, c.recipients) << c.name;
  }
}

TEST(AppointmentUpdate, AttendeesBeyondTheBoundChangeNothing) {
  Fixture f;
  std::string many;
  // The list is built only to exceed the bound, so the addresses need not exist in the mailbox.
  for (int i = 0; i < 5001; ++i) many += attendee("r" + std::to_string(i) + "@example.org");
  Answer answer = read(f.updateAppointment("meet:anna.calendar",
                                           newSubject + set("calendar:RequiredAttendees", "CalendarItem",
                                                            "<t:RequiredAttendees>" + many + "</t:RequiredAttendees>"),
                                           true));
  EXPECT_EQ(answer.code, "ErrorExceededMaxRecipientLimit");
  // The refusal follows the first read, before anything is sent, retracted or changed.
  EXPECT_EQ(f.methods(), std::vector<std::string>{"getItemRequest"});
  EXPECT_EQ(f.item("meet")->subject, "Planung");

  // A stored meeting beyond the bound is still changed in place, where no attendee is written.
  std::string crowd;
  for (int i = 0; i < 5001; ++i) crowd += std::string(i ? "," : "") + "\"r" + std::to_string(i) + "@example.org\"";
  Fixture big(R"({"users": [{"name": "anna", "password": "geheim", "email": "anna@example.org", "items": [
    {"key": "crowd", "type": "Appointment", "source": "sent", "subject": "Alle", "startDate": "2025-05-05T08:00:00Z",
     "endDate": "2025-05-05T09:00:00Z", "to": [)" +
              crowd + "]}]}]}");
  EXPECT_EQ(read(big.updateAppointment("crowd:anna.calendar", newSubject, false)).code, "NoError");
  EXPECT_EQ(big.item("crowd")->subject, "Verschoben");
  // Renamed once more, it would go out anew to every attendee.
  const std::string renamed = set("item:Subject", "CalendarItem", "<t:Subject>Nochmals verschoben</t:Subject>");
  // This update names no attendees at all. The stored ones count, because sending anew would write
  // them.
  EXPECT_EQ(read(big.updateAppointment("crowd:anna.calendar", renamed, true)).code, "ErrorExceededMaxRecipientLimit");
  // The second rename uses another subject, so the first one still standing shows that the refused
  // call changed nothing.
  EXPECT_EQ(big.item("crowd")->subject, "Verschoben");
}

TEST(AppointmentUpdate, InPlaceWithoutInvitationsAndForAReceivedMeeting) {
  Fixture f;
  EXPECT_EQ(read(f.updateAppointment("meet:anna.calendar", moved, false)).code, "NoError");
  // A single modification and no send or retraction: the attendees hear nothing of the change.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "modifyItemRequest"}));
  EXPECT_EQ(f.item("meet")->subject, "Verschoben");
  EXPECT_EQ(f.item("meet")->startDate, "2025-05-05T09:00:00Z");
  // Changed in place, the meeting keeps its key, so it is looked up under the old one.
  EXPECT_TRUE(f.item("meet")->in("anna.calendar"));

  // Someone else's meeting never goes out under the user's name, and the user's copy stays.
  Answer answer = read(f.updateAppointment(
      "recv:anna.calendar",
      newSubject + set("calendar:RequiredAttendees", "CalendarItem",
                       "<t:RequiredAttendees>" + attendee("eva@example.org") + "</t:RequiredAttendees>"),
      true));
  EXPECT_EQ(answer.code, "NoError");
  // Invitations were allowed and a new attendee was named, yet the path is the same as without
  // invitations, because ben is the organiser.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "modifyItemRequest"}));
  EXPECT_EQ(f.item("recv")->subject, "Verschoben");
  EXPECT_TRUE(f.item("recv")->in("anna.calendar"));
}

TEST(AppointmentUpdate, APersonalAppointmentBecomesAMeetingOnlyWithOtherPeople) {
  Fixture f;
  // The user alone: no one to invite, changed in place.
  read(f.updateAppointment("own:anna.calendar",
                           set("calendar:RequiredAttendees", "CalendarItem",
                               "<t:RequiredAttendees>" + attendee("ANNA@example.org") + "</t:RequiredAttendees>"),
                           true));
  // The address differs from anna's only in capitals and counts as her own, so there is nobody
  // else to invite.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "modifyItemRequest"}));

  // Two others: sent as a meeting; there was no one to retract it from.
  read(f.updateAppointment("own:anna.calendar",
                           set("calendar:RequiredAttendees", "CalendarItem",
                               "<t:RequiredAttendees>" + attendee("ben@example.org") + attendee("claire@example.org") +
                                   "</t:RequiredAttendees>"),
                           true));
  // The first call left the item under its old key, so it can be used again. An organised meeting
  // would show a retractRequest between these last two steps.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "sendItemRequest", "removeItemRequest"}));
}

TEST(AppointmentUpdate, FieldsOfTheInPlaceChange) {
  Fixture f;
  read(f.updateAppointment(
      "meet:anna.calendar",
      set("calendar:End", "CalendarItem", "<t:End>2025-05-05T07:00:00Z</t:End>") +
          set("calendar:Location", "CalendarItem", "<t:Location> Raum 2 </t:Location>") +
          "<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:LegacyFreeBusyStatus\"/></t:DeleteItemField>" +
          set("item:Body", "CalendarItem", "<t:Body BodyType=\"HTML\">&lt;b&gt;Neu&lt;/b&gt;</t:Body>") +
          "<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:Start\"/></t:DeleteItemField>",
      false));
  // These checks read the request as it was sent, which also shows the order and form of the
  // elements.
  std::string body = f.harness.lastBody("modifyItemRequest");
  // The stored meeting runs from 08:00 to 09:00. The new end, 07:00, lies before the start and is
  // raised to it, and deleting the start leaves the stored 08:00. Both therefore read 08:00; a
  // start is never given up, and the end never precedes it here.
  EXPECT_NE(body.find("<types:startDate>2025-05-05T08:00:00Z</types:startDate>"
                      "<types:endDate>2025-05-05T08:00:00Z</types:endDate>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<types:place>Raum 2</types:place>"), std::string::npos) << body;
  // A deleted Show-As value falls back to Busy; it is not left out of the request.
  EXPECT_NE(body.find("<types:acceptLevel>Busy</types:acceptLevel>"), std::string::npos) << body;
  // The body travels as base64, so the search is for the encoded text.
  EXPECT_NE(body.find(base64Encode("Neu")), std::string::npos) << body;
}

// An appended body follows the stored one; a value carried in another item element (a
// MeetingRequest names calendar fields too) is that value, and a set without one changes nothing.
TEST(AppointmentUpdate, ValuesOfTheInPlaceChange) {
  const std::string appended = append("item:Body", "CalendarItem", "<t:Body BodyType=\"Text\">Nachtrag</t:Body>");
  // Here the wrapping element is MeetingRequest while the field is the same calendar field.
  const std::string free = set("calendar:LegacyFreeBusyStatus", "MeetingRequest",
                               "<t:LegacyFreeBusyStatus>Free</t:LegacyFreeBusyStatus>");
  // "own" has no stored body, so the appended text stands alone without a leading line break. In
  // the last row the set without a value keeps the Free given just before it; a deletion would
  // have led to Busy.
  const struct {
    const char* what;
    std::string key, updates, notes, acceptLevel;
  } cases[] = {
      {"a body appended", "meet", appended, "Tagesordnung\nNachtrag", "Busy"},
      {"a body appended to none", "own", appended, "Nachtrag", "Busy"},
      {"Show-As in a MeetingRequest", "meet", free, "Tagesordnung", "Free"},
      {"then set without a value", "meet",
       free + "<t:SetItemField><t:FieldURI FieldURI=\"calendar:LegacyFreeBusyStatus\"/></t:SetItemField>",
       "Tagesordnung", "Free"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(read(f.updateAppointment(c.key + ":anna.calendar", c.updates, false)).code, "NoError") << c.what;
    const fakepoa::Item* item = f.item(c.key);
    // An appointment without a body may have no message part at all, so that is read as an empty
    // text before the first part is taken.
    EXPECT_EQ(item->message.empty() ? "" : item->message[0].data, c.notes) << c.what;
    EXPECT_EQ(item->acceptLevel, c.acceptLevel) << c.what;
  }
}

TEST(AppointmentUpdate, FailuresAreAnsweredInsideTheMessage) {
  Fixture f;
  // A mail is refused by its type, although the item exists and could be renamed.
  EXPECT_EQ(read(f.updateAppointment("mail:anna.mailbox", newSubject, true)).text, "Kein Termin.");
  Answer missing = read(f.updateAppointment("fehlt:anna.calendar", newSubject, true));
  EXPECT_EQ(missing.code, "ErrorItemNotFound");
  // Only the start is compared, since the error number after it comes from the fake.
  EXPECT_TRUE(missing.text.starts_with("Termin gibt es in GroupWise nicht mehr (GroupWise-Fehler ")) << missing.text;
  // Drops the requests of the two calls above, so that the next check sees only its own.
  f.methods();

  // The new meeting refused: the old one is not touched.
  f.harness.poa().setFault("sendItemRequest", {fakepoa::Fault::Kind::status, 59910, "Abgelehnt"});
  Answer refused = read(f.updateAppointment("meet:anna.calendar", newSubject, true));
  EXPECT_EQ(refused.code, "ErrorItemSave");
  // The text is built in layers: the general sentence, the step that failed, then the number and
  // text GroupWise gave.
  EXPECT_EQ(refused.text,
            "GroupWise hat die Änderung nicht angenommen: Besprechung senden: GroupWise-Fehler 59910: Abgelehnt");
  // No retraction and no removal after a failed send; the attendees still hold the valid old
  // meeting.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "sendItemRequest"}));
  EXPECT_TRUE(f.item("meet")->in("anna.calendar"));

  // Taken without naming the new meeting: nothing shows it exists, so the old one stays.
  f.harness.poa().setFault("sendItemRequest", {fakepoa::Fault::Kind::status, 0, ""});
  Answer unnamed = read(f.updateAppointment("meet:anna.calendar", newSubject, true));
  EXPECT_EQ(unnamed.code, "ErrorItemSave");
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "sendItemRequest"}));
  EXPECT_TRUE(f.item("meet")->in("anna.calendar"));

  // A description part that cannot be fetched: not sent anew without it, and not "not found".
  f.harness.poa().clearFaults();
  // "blind" is used because its description lies in separate parts that have to be fetched; "meet"
  // is sent anew without such a request.
  f.harness.poa().setFault("getAttachmentRequest", {fakepoa::Fault::Kind::status, 59920, "Später"});
  Answer cut = read(f.updateAppointment("blind:anna.calendar", moved, true));
  EXPECT_EQ(cut.code, "ErrorItemSave");
  // The fetch comes before the send, so no invitation with a cut description has gone out.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest"}));
  EXPECT_TRUE(f.item("blind")->in("anna.calendar"));

  // The old meeting cannot be trashed: the change still succeeded.
  f.harness.poa().clearFaults();
  // By the time the removal fails, the new meeting is already with the attendees. An error could
  // make the client repeat the change and invite them twice.
  f.harness.poa().setFault("removeItemRequest", {fakepoa::Fault::Kind::status, 1, "nein"});
  EXPECT_EQ(read(f.updateAppointment("meet:anna.calendar", newSubject, true)).code, "NoError");

  // "own" has no attendees, so it is modified even with invitations allowed. The removal fault
  // still set from above plays no part, as this path removes nothing.
  f.harness.poa().setFault("modifyItemRequest", {fakepoa::Fault::Kind::status, 1, "nein"});
  EXPECT_EQ(read(f.updateAppointment("own:anna.calendar", newSubject, true)).text,
            "GroupWise hat die Änderung nicht angenommen: Termin ändern: GroupWise-Fehler 1: nein");
}

}  // namespace
}  // namespace kw
