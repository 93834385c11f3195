// The EWS layer's fixed bounds, each with why. What an operator may tune is a setting instead
// (the command line); a class member refers to one of these only where tests need to set it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kw::limits {

// --- What every kind shares ---

// How large an answer that lists what the request names grows at most: a request may name the
// same folder, item or attachment again and again, and a real mailbox stays far below it (the
// largest mails mail servers pass are some tens of MiB, a third more in Base64).
inline constexpr std::size_t answerBytes = std::size_t{64} << 20;
// MaxChangesReturned when a SyncFolderItems names none, and the most it may ask for: one round's
// changes are held and answered at once. Mail and the change-key folders read the number each
// their own way; only the numbers are shared.
inline constexpr std::int64_t defaultChangesReturned = 100;
inline constexpr std::int64_t mostChangesReturned = 512;
// The most items, and the most invitations, a calendar, task or contacts folder's sync state
// holds: twice a book as far as it is read (a book replaced whole is reported new entries first,
// then the Deletes). Beyond, a made-up state of millions of short ids would cost hundreds of MB.
inline constexpr std::size_t changeKeyStateItems = 100000;
// Such a state's text: about 200 bytes per contact, some MiB above what the items above need.
inline constexpr std::size_t changeKeyStateText = std::size_t{24} << 20;

// --- Mail ---

// A mail folder's sync state read back may be forged (a body may hold 32 MiB): a longer text,
// more known mails, or a longer tie set reads as the fresh state. A state the gateway writes
// knows the window's mails about three times over; a tie set holds the mails of one second.
inline constexpr std::size_t mailStateText = std::size_t{8} << 20;
inline constexpr std::size_t mailStateItems = 50000;
inline constexpr std::size_t mailStateTies = 5000;
// The largest sync window (--sync-window) whose states keep within the bounds above.
inline constexpr std::uint64_t longestSyncWindow = 5000;
// Attachments a draft may hold to be sent or changed: all are held at once, and again as the
// Base64 of the item written.
inline constexpr std::size_t draftAttachmentBytes = answerBytes;

// --- Calendar, tasks and contacts ---

// A calendar reading is used for at most this long after a synchronisation round's first call:
// it serves that round's further calls, not the next round.
inline constexpr std::chrono::seconds calendarReadingAge{60};
// Appointments all kept calendar readings hold together; the oldest go first.
inline constexpr std::size_t calendarReadingItems = 20000;
// The calendar window when the request names none, and always for a synchronisation: a year
// back, two years ahead. A synchronisation lists the whole window, so it is bounded.
inline constexpr std::chrono::seconds calendarWindowBack{31'536'000};
inline constexpr std::chrono::seconds calendarWindowAhead{63'072'000};
// Entries read from one address book at most: a bound against a POA whose cursor never ends, far
// above any real personal address book. A book cut there is not claimed complete.
inline constexpr std::size_t bookEntries = 50000;
// Contacts ResolveNames asks each book for, and the resolutions one answer lists (as Exchange,
// which lists at most 100): a short name may match a whole book.
inline constexpr int resolveHitsPerBook = 20;
inline constexpr std::size_t resolutions = 100;

// --- Folders ---

// A folder hierarchy's sync state: the gateway writes about 200 bytes per folder, so these are
// far beyond any mailbox, while a made-up state of millions of short ids would cost hundreds of
// MB to read and to answer with a Delete each.
inline constexpr std::size_t hierarchyStateText = std::size_t{8} << 20;
inline constexpr std::size_t hierarchyStateFolders = 100000;
// Folder trees kept per user: one per kind of tree the EWS side builds, with room.
inline constexpr std::size_t folderTreesPerUser = 4;

// --- Availability ---

// Mailboxes one GetUserAvailability may ask for, as Exchange allows: each answers with its own
// busy times, so one request naming a busy mailbox thousands of times would make a huge answer.
inline constexpr std::size_t availabilityMailboxes = 100;
// The request's TimeZone element is echoed once per mailbox; a real one is a few hundred bytes.
inline constexpr std::size_t timeZoneEcho = 4096;

// --- Notifications ---

// Subscriptions one GroupWise account holds, over every name it logs in with: each is polled.
// One more drops the one used longest ago.
inline constexpr std::size_t subscriptionsPerAccount = 64;
// A subscription unused this long goes: clients forget theirs without Unsubscribe.
inline constexpr std::chrono::hours subscriptionUnused{24};
// How often a Subscribe walks the whole table for unused ones; look-ups refuse expired ones
// anyway, so this only bounds how long their memory is held.
inline constexpr std::chrono::minutes subscriptionSweep{1};
// A streaming answer's minutes when the request names none, and the range it may name: the
// connection is held open that long.
inline constexpr int defaultStreamMinutes = 10;
inline constexpr int longestStreamMinutes = 30;

// --- Operations and endpoint ---

// The EWS request body, beyond it 413: a mail sent with its attachments comes in one body, and
// a body is held whole before GroupWise has checked who sent it.
inline constexpr std::size_t ewsBody = 33554432;
// The Autodiscover body: a few hundred bytes of XML or JSON.
inline constexpr std::size_t autodiscoverBody = 1048576;
// The body is parsed before GroupWise has checked the credentials: no real EWS request comes
// near these counts, while 32 MiB of empty elements or attributes would otherwise cost
// gigabytes. Memory: the body's size plus this (80 MiB for the largest body).
inline constexpr std::size_t requestItems = 250000;    // elements and attributes
inline constexpr std::size_t requestAttributes = 256;  // per element
inline constexpr std::size_t requestMemoryOverBody = std::size_t{48} << 20;
// Ids, folders or item changes one operation may name (Outlook names some 30 folders or 100
// items at a time): each costs a GroupWise call or a part of the answer.
inline constexpr std::size_t namedIDs = 1000;
// FindItem's page when the request names none, and the largest it may name: a page is read and
// answered at once.
inline constexpr std::int64_t defaultFindItemPage = 100;
inline constexpr std::int64_t largestFindItemPage = 500;
// Failed logins: credentials GroupWise refused are refused here for refusedLogin, those that
// failed for another reason (GroupWise busy) are asked again after unclearLogin. A user refused
// refusalsPerAddress times from one address, or refusalsPerUser from all, within refusalWindow
// is refused without a GroupWise call until it ends: guessing passwords costs GroupWise nothing.
inline constexpr std::chrono::seconds refusedLogin{30};
inline constexpr std::chrono::seconds unclearLogin{5};
inline constexpr std::size_t refusalsPerAddress = 10;
inline constexpr std::size_t refusalsPerUser = 50;
inline constexpr std::chrono::minutes refusalWindow{1};
// How long credentials GroupWise accepted stay known good (and pass the throttle).
inline constexpr std::chrono::hours knownGoodLogin{24};
// Entries per throttle table; beyond it expired entries go first, then the oldest.
inline constexpr std::size_t throttleEntries = 20000;

}  // namespace kw::limits
