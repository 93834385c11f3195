// Everything the fake POA holds between requests: the mailbox and the server's own state
// (sessions, cursors, free/busy sessions, login redirects), all behind one lock.
#pragma once

#include "fake-poa/answer.hpp"
#include "fake-poa/mailbox.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kw::fakepoa {

struct Session {
  std::size_t user = 0;  // index into Mailbox::users
  bool expired = false;
};

// What a cursor reads: the items of a folder or the entries of an address book, as they were
// when it was created.
struct Cursor {
  std::size_t user = 0;
  std::string session;
  std::string container;
  bool book = false;
  std::vector<std::string> keys;  // oldest first (folders) or in book order
  std::size_t position = 0;       // between keys[position - 1] and keys[position]
  std::string view;
};

struct FreeBusySession {
  std::size_t user = 0;
  std::vector<std::string> emails;  // as requested
  std::string start, end;           // moments
  int polls = 0;
};

struct PostOffice {
  Mailbox mailbox;

  std::map<std::string, Session> sessions;
  std::map<std::int64_t, Cursor> cursors;
  std::map<std::int64_t, FreeBusySession> freeBusySessions;
  std::int64_t nextCursor = 1;
  std::int64_t nextFreeBusySession = 1;

  // The next `redirectsLeft` logins answer 59923 with this host and port.
  int redirectsLeft = 0;
  std::string redirectHost;
  std::uint16_t redirectPort = 0;
  // Polls of each free/busy session that still report every user as outstanding.
  int freeBusyOutstandingPolls = 0;
  AnswerStyle style = AnswerStyle::prefixed;

  std::atomic<std::uint64_t> logins{0};
  std::mt19937_64 random{std::random_device{}()};

  // Readers (most requests) share it; writers and anything that changes server state hold it alone.
  mutable std::shared_mutex lock;

  std::string newSessionID();
};

}  // namespace kw::fakepoa
