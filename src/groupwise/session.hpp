// One logged-in GroupWise session of one user: the login (with redirects), the logout, and
// `call`, the primitive every GroupWise operation is built on. Requests go out through an HTTPS
// client that all sessions share (the session string travels in the SOAP header, not in the
// connection). The operations themselves are free functions over `call`, one header per topic
// (groupwise/folders_and_items.hpp, groupwise/address_books.hpp, ...), so that a service includes
// only its topic. They take the session by reference: the caller holds it (a shared_ptr) until the
// operation's awaitable has finished, which a plain `co_await` does.
#pragma once

#include "groupwise/groupwise_error.hpp"
#include "groupwise/groupwise_tls.hpp"
#include "groupwise/models.hpp"
#include "platform/actor.hpp"
#include "platform/https_client.hpp"
#include "platform/xml_tree.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

inline constexpr std::string_view groupWiseMethodsNamespace = "http://schemas.novell.com/2005/01/GroupWise/methods";
inline constexpr std::string_view groupWiseTypesNamespace = "http://schemas.novell.com/2005/01/GroupWise/types";

// Calls run on their caller's executor and overlap freely; they share only the session string
// and the POA address, read under a short lock. Login and logout are an actor's work: they run
// on the session's strand, one at a time across their waits. Make it with std::make_shared
// (cursors are closed by tasks that keep the session alive).
class GroupWiseSession : public Actor, public std::enable_shared_from_this<GroupWiseSession> {
 public:
  // A session with an HTTPS client of its own (tests, tools).
  GroupWiseSession(const asio::any_io_executor& executor, std::string endpoint, std::shared_ptr<const GroupWiseTLS> tls,
                   http::HttpsClientSettings transport = {});
  // A session that sends through `transport`, the client the sessions of a pool share.
  GroupWiseSession(const asio::any_io_executor& executor, std::string endpoint,
                   std::shared_ptr<http::HttpsClient> transport);
  ~GroupWiseSession();

  // The POA's SOAP URL (a login redirect changes it).
  std::string endpoint() const;
  // Set by login(), which finishes before the pool hands the session out; read them after that.
  const std::string& displayName() const { return displayName_; }
  const std::string& email() const { return email_; }
  // GroupWise's id of the user (userinfo/uuid); empty when the login answer has none.
  const std::string& uuid() const { return uuid_; }
  // Who the session is in GroupWise, the same whatever name or alias it was logged in with:
  // "uuid:" and its uuid, or without one "name:" and the user name the login succeeded with
  // (lower-cased). For what is bounded per user rather than per credentials.
  const std::string& account() const { return account_; }
  GWIdentity identity() const { return {displayName_, email_}; }

  // Logs in, following at most three login redirects (each one changes the endpoint's host and
  // port for good). Throws GroupWiseError (status with GroupWise's code when refused) or
  // XMLTreeError.
  asio::awaitable<void> login(std::string username, std::string password);
  // Ends the GroupWise session; never fails. Afterwards every call fails with noSession.
  asio::awaitable<void> logout();
  // Whether a session string is held (tests and diagnostics).
  asio::awaitable<bool> loggedIn();
  // What the session's HTTPS client has read so far (benchmarks and diagnostics).
  http::HttpsClient::Statistics transportStatistics() const { return http_->statistics(); }

  // Sends one method (its wire name, ending in "Request") with `body` inside the method element,
  // with the session header; returns the response element after checking its GroupWise status.
  // Runs on the caller's executor (await it from a strand). An answer is read up to the
  // transport's limit (512 MiB) and parsed with an element budget in proportion to its size; it
  // counts against the transport's answer budget while it (or its tree) is held, and throws
  // http::AnswerBudgetExhausted when it does not fit.
  asio::awaitable<GWElement> call(std::string method, std::string body);
  // Room a large body may leave free at its end (its capacity beyond its size): call() then
  // writes the envelope around the body where it is instead of copying it into a new buffer.
  static constexpr std::size_t envelopeRoom = 1024;

  // An answer that may be the same as one before.
  struct FreshAnswer {
    std::optional<GWElement> element;  // none: byte for byte the answer `digest` was made from
    std::string digest;                // SHA-256 of this answer's bytes
  };
  // The same as call(), except that an answer whose bytes have `previousDigest` (the digest of an
  // earlier successful answer) is neither parsed nor returned: a list asked for again and again,
  // that mostly comes back as it was, then costs no parse.
  asio::awaitable<FreshAnswer> callUnlessUnchanged(std::string method, std::string body, std::string previousDigest);

  // Whether GroupWise may receive `method` twice without harm, so that it is sent again when a
  // kept-alive connection turns out to be closed (see the list in session.cpp).
  static bool isResendable(std::string_view method);
  // Whether `method` may change the mailbox (a send, create, modify, move, mark, accept, delete):
  // every method but the reads and the ones that only open or close a cursor, a free/busy
  // session or the session itself.
  static bool changesMailbox(std::string_view method);

  // Whether GroupWise has answered a call of this session with 53505: it has forgotten the
  // session, and every further call gets the same. The pool hands such a session out no more.
  bool expired() const { return expired_.load(); }
  // How many calls of methods that change the mailbox this session has sent that GroupWise may
  // have carried out: all of them but those it answered with 53505 (it did nothing then) and
  // those never sent. An operation whose calls left it unchanged has changed nothing, and may
  // run once more on a new session.
  std::uint64_t changesSent() const { return changesSent_.load(); }

  // Closes a cursor in a task of its own that nobody waits for; its outcome is ignored (a
  // cursor GroupWise keeps open times out there).
  void closeCursor(std::string container, std::string cursor);
  // Sends a call in a task of its own that keeps the session alive and that nobody waits for;
  // its outcome is ignored. For closing what GroupWise would otherwise time out (cursors,
  // free/busy sessions).
  void callAndForget(std::string method, std::string body);

 private:
  // One SOAP request ready to go.
  struct Outgoing {
    std::string action;
    std::string url;
    std::string envelope;
  };
  // Posts it and returns the answer (status 200 only), with its share of the answer budget.
  asio::awaitable<http::ClientResponse> post(Outgoing outgoing) const;
  // Posts it and returns the response element named after its action.
  asio::awaitable<GWElement> exchange(Outgoing outgoing) const;
  // The response element named after `action` in the answer's body; the tree keeps the answer's
  // share of the answer budget.
  static GWElement responseElement(http::ClientResponse answer, std::string_view action);
  // The envelope of a call() of `method`, with the session header.
  Outgoing callEnvelope(std::string method, std::string body) const;
  // Wraps `element` in the SOAP envelope, with the session header when asked, posts it and
  // returns the response element: for login and logout, which run on the strand throughout.
  asio::awaitable<GWElement> send(std::string action, std::string element, bool withSession);
  asio::awaitable<void> loginOnStrand(std::string username, std::string password);
  // Notes what the status of a call's answer says about the session (expired_, changesSent_).
  void noteStatus(const XMLNode& response, bool changes);

  std::shared_ptr<http::HttpsClient> http_;
  mutable std::mutex mutex_;  // guards the two below; held only to read or set them
  std::string endpoint_;
  std::optional<std::string> sessionID_;
  // Written by login() before the session is handed out, read-only afterwards.
  std::string displayName_;
  std::string email_;
  std::string uuid_;
  std::string account_;
  std::atomic<bool> expired_{false};
  std::atomic<std::uint64_t> changesSent_{0};
};

}  // namespace kw
