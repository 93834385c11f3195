// What the first call of a calendar synchronisation round read of GroupWise, kept for the
// round's further calls. A first synchronisation of thousands of appointments takes many calls
// (at most 512 changes each), and each would otherwise read and parse the whole window again.
//
// A kept calendar listing is used while GroupWise says the calendar has not changed: from the
// round's second call on, a mark of the folder (its time and count, folder_marks.hpp) is taken
// before each use and compared with the last one; without a mark, or when it tells of a change,
// the call lists the calendar again and parses the answer only when its digest differs (then
// the new listing is kept). The inbox is listed again each call, compared the same way. The
// state the round's last answer carried is kept with it, read: a call that hands it back as it
// was takes it as it is. A call takes the reading out of the store while it runs. A
// reading is used for at most a minute after the first call, and all readings together hold at
// most `maxItems` appointments; the oldest go first.
#pragma once

#include "ews/change_key_sync_state.hpp"
#include "ews/limits.hpp"
#include "groupwise/folder_marks.hpp"
#include "groupwise/models.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kw {

class GroupWiseSession;

class CalendarReadings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds maxAge = limits::calendarReadingAge;
  static constexpr std::size_t maxItems = limits::calendarReadingItems;

  // One folder's listing as GroupWise answered it.
  struct Listing {
    std::string digest;  // of GroupWise's answer
    std::shared_ptr<const std::vector<GWItem>> items;
    std::optional<gw::FolderMark> mark;  // of the folder, taken before the listing was last found current
    // The synchronisation state's key of each item, in order; made by the first call that needs them.
    std::shared_ptr<const std::vector<std::string>> stateKeys;
  };
  // A round's reading: the window of its first call, the calendar's listing and, for the main
  // calendar, the inbox's.
  struct Reading {
    TimePoint from, to;
    Clock::time_point firstRead;  // by the round's first call; the age counts from it
    Listing calendar;
    std::optional<Listing> inbox;
    // GroupWise refused a mark or answered one without time or count: the round's further calls
    // list the calendar without asking again.
    bool unmarkable = false;
    // The state the round's last answer carried, as sent and as read: a call that hands it back
    // as it was is spared reading it again.
    std::string stateText;
    ChangeKeySyncState state;
  };

  // The one store of the process.
  static CalendarReadings& shared();

  // The reading kept for that session's folder, unless its first read is older than maxAge.
  std::optional<Reading> find(const std::shared_ptr<const GroupWiseSession>& session, const std::string& folderID,
                              Clock::time_point now);
  // The same, taken out: the call that took it owns it until it keeps it again.
  std::optional<Reading> take(const std::shared_ptr<const GroupWiseSession>& session, const std::string& folderID,
                              Clock::time_point now);
  // Keeps (or replaces) it; a reading beyond maxItems alone is not kept.
  void keep(const std::shared_ptr<const GroupWiseSession>& session, const std::string& folderID, Reading reading);
  // The round is over.
  void drop(const std::shared_ptr<const GroupWiseSession>& session, const std::string& folderID);

  std::size_t held() const;  // readings (for tests)

 private:
  struct Kept {
    std::weak_ptr<const GroupWiseSession> session;  // told apart by its owner; does not keep it alive
    Reading reading;
    std::size_t items = 0;
  };
  using Key = std::pair<const void*, std::string>;
  static std::size_t itemsOf(const Reading& reading);
  void forgetStale(Clock::time_point now);  // with mutex_ held
  // That session's reading of the folder, unless stale (with mutex_ held).
  Kept* current(const std::shared_ptr<const GroupWiseSession>& session, const std::string& folderID,
                Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<Key, Kept> kept_;
  std::size_t items_ = 0;
};

}  // namespace kw
