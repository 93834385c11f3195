/*
 * Registers the JSON routes through which a test steers the fake and looks into it. route() reads
 * the body, runs a synchronous action and turns its result into a 200, or a thrown exception into
 * a 400, so the helpers report bad input simply by throwing. Most actions call straight into
 * FakePoa; the two mailbox routes work inside withMailbox() and translate between JSON and the
 * stored users, folders and items. The state that lasts between requests is kept by FakePoa, which
 * the routes hold by pointer.
 */
#include "fake-poa/control.hpp"

#include "fake-poa/fake_poa.hpp"
#include "fake-poa/fixture.hpp"
#include "fake-poa/moments.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <stdexcept>

namespace kw::fakepoa {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Thrown for a request that cannot be carried out; its text becomes the "error" member of the 400
// answer.
struct ControlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

http::Response jsonAnswer(int status, const json::value& value) {
  return http::Response::text(status, "application/json", json::serialize(value));
}

// An empty body counts as an empty object, so a route whose fields all have defaults can be called
// without one. Any other JSON value, such as a list or null, is refused.
json::object bodyObject(const http::Request& request) {
  if (request.body().empty()) return {};
  boost::system::error_code ec;
  json::value value = json::parse(request.body(), ec);
  if (ec || !value.is_object()) throw ControlError("the body is no JSON object");
  return value.get_object();
}

// A missing key and an explicit null both give the fallback, while a value of another type is an
// error rather than being converted.
std::string textAt(const json::object& o, std::string_view key, std::string fallback = "") {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) throw ControlError(std::string(key) + " must be text");
  return std::string(v->get_string());
}

// Takes integers only: the parser stores 250 as an integer but 250.0 as a double, which ends in
// the error below.
std::int64_t numberAt(const json::object& o, std::string_view key, std::int64_t fallback) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  throw ControlError(std::string(key) + " must be a whole number");
}

// The names are matched exactly, including case. The table is built at the first call and kept; a
// new fault kind needs a row here before a test can ask for it.
Fault::Kind kindNamed(const std::string& name) {
  // clang-format off
  static const std::map<std::string, Fault::Kind, std::less<>> kinds{
      {"status", Fault::Kind::status},           {"rawStatusCode", Fault::Kind::rawStatusCode},
      {"missingStatus", Fault::Kind::missingStatus}, {"http", Fault::Kind::http},
      {"soapFault200", Fault::Kind::soapFault200}, {"malformedXml", Fault::Kind::malformedXml},
      {"closeConnection", Fault::Kind::closeConnection}, {"neverAnswer", Fault::Kind::neverAnswer},
      {"doneThenClose", Fault::Kind::doneThenClose},
      {"endlessAnswer", Fault::Kind::endlessAnswer}, {"elementFlood", Fault::Kind::elementFlood},
      {"delay", Fault::Kind::delay},             {"gate", Fault::Kind::gate},
      {"gateAnswered", Fault::Kind::gateAnswered}};
  // clang-format on
  auto it = kinds.find(name);
  if (it == kinds.end()) throw ControlError("unknown fault kind " + name);
  return it->second;
}

json::value requestsJSON(const FakePoa& poa) {
  json::array list;
  for (const auto& r : poa.requests()) {
    list.push_back(json::object{{"method", r.method},
                                {"soapAction", r.soapAction},
                                {"session", r.session},
                                {"contentType", r.contentType},
                                {"port", r.port},
                                {"body", r.body},
                                {"methodElementXml", r.methodElementXml}});
  }
  return list;
}

// Builds a complete copy as JSON, so the result stays usable after the caller has left the
// mailbox. Folder counts are not stored but counted anew from the items listed in each folder.
json::value mailboxJSON(Mailbox& mailbox, const std::string& userName) {
  User* user = mailbox.user(userName);
  if (!user) throw ControlError("unknown user " + userName);
  json::array folders, items, books, rules;
  for (const auto& f : user->folders) {
    std::size_t count = 0, unread = 0;
    for (const Item* item : mailbox.itemsIn(*user, f.id)) {
      ++count;
      if (!item->read) ++unread;
    }
    folders.push_back(json::object{{"id", f.id},
                                   {"name", f.name},
                                   {"parent", f.parent},
                                   {"type", f.folderType},
                                   {"count", count},
                                   {"unread", unread}});
  }
  for (const auto& [key, item] : user->items) {
    json::array in;
    // An item has one id for each folder it lies in, so "ids" is as long as its folder list, while
    // "key" names the item itself.
    for (const auto& f : item.folders) in.push_back(json::string(item.idIn(f)));
    items.push_back(json::object{{"key", key},
                                 {"type", item.type},
                                 {"subject", item.subject},
                                 {"ids", in},
                                 {"read", item.read},
                                 {"source", item.source}});
  }
  for (const auto& b : user->books)
    books.push_back(json::object{{"id", b.id}, {"name", b.name}, {"entries", b.entries.size()}});
  for (const auto& r : user->rules)
    rules.push_back(json::object{{"id", r.id},
                                 {"type", r.type},
                                 {"name", r.name},
                                 {"enabled", r.enabled},
                                 {"subject", r.subject},
                                 {"message", r.message},
                                 {"replyToExternalUsers", r.replyToExternalUsers},
                                 {"startDate", r.startDate},
                                 {"endDate", r.endDate}});
  return json::object{{"folders", folders}, {"items", items}, {"books", books}, {"rules", rules}};
}

// Changes what a client may see of an item, as a user of GroupWise would elsewhere.
void changeItem(Item& item, const json::object& fields) {
  // Fields take effect one by one in the order of the object. A refused field ends the loop, and
  // those before it stay changed: with {"subject": "A", "color": "x"} the subject is already "A"
  // when "color" is rejected.
  for (const auto& [name, value] : fields) {
    // The id served to find the item in changeMailbox() and is not itself a change.
    if (name == "id") continue;
    // Points at the boolean the name stands for; null means the name is no flag and must be one of
    // the text fields below.
    bool* flag = name == "accepted"      ? &item.accepted
                 : name == "declined"    ? &item.declined
                 : name == "completed"   ? &item.completed
                 : name == "read"        ? &item.read
                 : name == "withoutId"   ? &item.withoutId
                 : name == "listedTwice" ? &item.listedTwice
                                         : nullptr;
    if (flag) {
      if (!value.is_bool()) throw ControlError(std::string(name) + " must be true or false");
      *flag = value.get_bool();
      continue;
    }
    // Checked before the name is known to be valid, so an unknown name with a number as its value
    // is reported as "must be text", not as unchangeable. Unlike in textAt(), null is refused
    // here.
    if (!value.is_string()) throw ControlError(std::string(name) + " must be text");
    std::string text(value.get_string());
    if (name == "subject") item.subject = text;
    else if (name == "place") item.place = text;
    else if (name == "plain") item.message = {{"text/plain", text, false}};
    else if (name == "startDate" || name == "endDate") {
      // The normalised form is stored, not the text as sent, and text that normalMoment() cannot
      // read leaves the item's date alone.
      auto moment = normalMoment(text);
      if (!moment) throw ControlError(std::string(name) + " is no moment");
      *(name == "startDate" ? &item.startDate : &item.endDate) = *moment;
    } else {
      throw ControlError("cannot change " + std::string(name));
    }
  }
}

// The parts run in the order written here, whatever their order in the request: new folders,
// renaming, new items, changes, removals, contacts. Later parts therefore see the effect of
// earlier ones, such as a folder added in the same request. An error stops the run, and what was
// done before it remains.
json::value changeMailbox(Mailbox& mailbox, const json::object& change) {
  std::string userName = textAt(change, "user");
  User* user = mailbox.user(userName);
  if (!user) throw ControlError("unknown user " + userName);
  json::array folders, items, contacts;
  try {
    if (auto* v = change.if_contains("addFolders"))
      for (auto& id : addFolders(mailbox, *user, *v)) folders.push_back(json::string(id));
    if (auto* v = change.if_contains("renameFolder")) {
      if (!v->is_object()) throw ControlError("renameFolder must be an object");
      Folder* f = mailbox.folder(*user, textAt(v->get_object(), "id"));
      if (!f) throw ControlError("unknown folder");
      // Without a name the folder keeps its present one, and the request still succeeds.
      f->name = textAt(v->get_object(), "name", f->name);
    }
    if (auto* v = change.if_contains("addItems"))
      for (auto& key : addItems(mailbox, *user, *v)) items.push_back(json::string(key));
    if (auto* v = change.if_contains("changeItems")) {
      if (!v->is_array()) throw ControlError("changeItems must be a list");
      for (const auto& entry : v->get_array()) {
        if (!entry.is_object()) throw ControlError("changeItems holds objects");
        const json::object& o = entry.get_object();
        // Looked up separately for each entry, so the same item may appear more than once and
        // later entries win.
        Item* item = mailbox.item(*user, textAt(o, "id"));
        if (!item) throw ControlError("unknown item " + textAt(o, "id"));
        changeItem(*item, o);
      }
    }
    if (auto* v = change.if_contains("removeItems")) {
      if (!v->is_array()) throw ControlError("removeItems must be a list");
      // The id is reduced to the item's key, so naming the item by its id in one folder removes it
      // from all of them. An unknown id removes nothing and is no error, and entries that are not
      // text are skipped.
      for (const auto& id : v->get_array())
        if (id.is_string()) user->items.erase(std::string(keyOf(id.get_string())));
    }
    if (auto* v = change.if_contains("addContacts")) {
      if (!v->is_object()) throw ControlError("addContacts must be an object");
      AddressBook* book = mailbox.personalBook(*user, textAt(v->get_object(), "book"));
      if (!book) throw ControlError("unknown address book");
      // A request without "entries" only checks that the book exists and adds nothing.
      if (auto* entries = v->get_object().if_contains("entries"))
        for (auto& key : addContacts(mailbox, *book, *entries)) contacts.push_back(json::string(key));
    }
  } catch (const FixtureError& e) {
    // Errors in the fixture data are passed on as control errors with their text unchanged, so
    // callers of this function see the same type for both.
    throw ControlError(e.what());
  }
  // The lists hold only what was added; renamed, changed and removed entries are not reported, so
  // a request with just those gets three empty lists.
  return json::object{{"folders", folders}, {"items", items}, {"contacts", contacts}};
}

using Action = std::function<json::value(http::Request&)>;

// Wraps a synchronous action as a coroutine handler. The action lives in the closure, not in the
// coroutine frame, so the router must keep the handler alive until a running request has ended.
void route(http::Router& router, const char* method, const char* path, Action action) {
  router.add(method, path, [action = std::move(action)](http::Request& request) -> asio::awaitable<http::Response> {
    // The body has to be read completely first, because the actions use request.body() and cannot
    // wait themselves. A failure here lies outside the try block and is not turned into a 400.
    co_await request.readBody();
    json::value result;
    std::string error;
    try {
      result = action(request);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) co_return jsonAnswer(400, json::object{{"error", error}});
    co_return jsonAnswer(200, result);
  });
}

}  // namespace

// The routes keep a bare pointer to the fake, so it must outlive the router's use of them. The
// shared "ok" answer is copied into each handler that needs it.
void addControlRoutes(http::Router& router, FakePoa& poa) {
  FakePoa* p = &poa;
  const json::value done = json::object{{"ok", true}};
  route(router, "POST", "/control/fault", [p, done](http::Request& r) {
    json::object o = bodyObject(r);
    Fault fault;
    // Only the method is mandatory. {"method": "getItemRequest", "code": 53505, "times": 1} gives
    // a status fault with that code, without delay, from the first call on and for one call.
    fault.kind = kindNamed(textAt(o, "kind", "status"));
    fault.code = static_cast<int>(numberAt(o, "code", 0));
    fault.text = textAt(o, "text");
    fault.delay = std::chrono::milliseconds(numberAt(o, "delayMs", 0));
    fault.after = static_cast<int>(numberAt(o, "after", 0));
    std::string method = textAt(o, "method");
    // Checked before setFault(), so a refused request leaves the present faults as they were.
    if (method.empty()) throw ControlError("method is missing");
    p->setFault(method, fault, static_cast<int>(numberAt(o, "times", -1)));
    return done;
  });
  route(router, "POST", "/control/clear", [p, done](http::Request&) {
    p->clearFaults();
    return done;
  });
  route(router, "POST", "/control/release", [p, done](http::Request&) {
    p->releaseGate();
    return done;
  });
  route(router, "POST", "/control/redirect", [p, done](http::Request& r) {
    json::object o = bodyObject(r);
    // An empty body redirects one login to 127.0.0.1.
    p->redirectLogins(static_cast<int>(numberAt(o, "count", 1)), textAt(o, "host", "127.0.0.1"));
    return done;
  });
  route(router, "POST", "/control/expire", [p, done](http::Request&) {
    p->expireSessions();
    return done;
  });
  route(router, "POST", "/control/style", [p, done](http::Request& r) {
    // There is no default style: a missing one arrives as empty text, matches no name and is
    // refused, and the current style stays.
    std::string style = textAt(bodyObject(r), "style");
    if (style == "prefixed") p->setAnswerStyle(AnswerStyle::prefixed);
    else if (style == "defaultNamespace") p->setAnswerStyle(AnswerStyle::defaultNamespace);
    else if (style == "oddPrefixes") p->setAnswerStyle(AnswerStyle::oddPrefixes);
    else throw ControlError("unknown style " + style);
    return done;
  });
  route(router, "POST", "/control/freebusy", [p, done](http::Request& r) {
    // An empty body sets the number back to 0.
    p->setFreeBusyOutstandingPolls(static_cast<int>(numberAt(bodyObject(r), "outstandingPolls", 0)));
    return done;
  });
  route(router, "GET", "/control/requests", [p](http::Request&) { return requestsJSON(*p); });
  route(router, "POST", "/control/clear-requests", [p, done](http::Request&) {
    p->clearRequests();
    return done;
  });
  route(router, "GET", "/control/counters", [p](http::Request&) {
    json::object calls;
    // Turns the per-method counts into one object keyed by method name; a method that
    // callsPerMethod() does not list is absent, so a test must not expect a 0 for it.
    for (const auto& [method, count] : p->callsPerMethod()) calls[method] = count;
    return json::value(json::object{{"logins", p->logins()},
                                    {"calls", calls},
                                    {"connectionsAccepted", p->connectionsAccepted()},
                                    {"openCursors", p->openCursors()},
                                    {"openFreeBusySessions", p->openFreeBusySessions()},
                                    {"heldAtGate", p->heldAtGate()}});
  });
  route(router, "GET", "/control/mailbox", [p](http::Request& r) {
    json::value result;
    // A missing parameter becomes an empty name, which goes through the same user lookup as any
    // other.
    std::string user = r.queryParameter("user").value_or("");
    // The mailbox is used only within the callback. The result is filled there as independent JSON
    // and returned once the callback is done.
    p->withMailbox([&](Mailbox& mailbox) { result = mailboxJSON(mailbox, user); });
    return result;
  });
  route(router, "POST", "/control/mailbox", [p](http::Request& r) {
    // Parsed before entering the mailbox, so a body that is no JSON object fails without touching
    // it.
    json::object change = bodyObject(r);
    json::value result;
    p->withMailbox([&](Mailbox& mailbox) { result = changeMailbox(mailbox, change); });
    return result;
  });
}

}  // namespace kw::fakepoa
