#include "groupwise/user_lists.hpp"

#include "platform/error_text.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/session.hpp"
#include "platform/output_line.hpp"

namespace kw {

namespace {

std::string bookLine(const std::vector<GWAddressBook>& books) {
  std::string line = "Adressbücher: ";
  for (std::size_t i = 0; i < books.size(); ++i) {
    if (i > 0) line += "; ";
    line += books[i].name;
    if (books[i].personal) line += std::string(" (persönlich") + (books[i].frequent ? ", häufig" : "") + ")";
  }
  return line;
}

}  // namespace

asio::awaitable<FolderList> UserLists::folders(std::shared_ptr<GroupWiseSession> session, double maxAgeSeconds) {
  auto self = shared_from_this();  // the lists outlive the fetch, also when their key goes
  std::optional<FolderList> cached;
  std::string digest;
  std::uint64_t fetch = 0;
  {
    std::lock_guard lock(mutex_);
    if (folders_) {
      double age = std::chrono::duration<double>(Clock::now() - folders_->fetchedAt).count();
      if (maxAgeSeconds > age) co_return folders_->list;
      cached = folders_->list;
      digest = foldersDigest_;
    }
    fetch = ++folderFetches_;
  }
  // Most fetches find the list as it was: GroupWise's answer is then the same to the byte and is
  // not even parsed, or it parses to the same folders. Either way the list keeps its snapshot,
  // and with it the values derived from it (the folder tree is not built again).
  gw::FolderListAnswer answer = co_await gw::foldersIfChanged(*session, std::move(digest));
  FolderList list = !answer.folders || (cached && **cached == *answer.folders) ? *cached
                                                                               : FolderList(std::move(*answer.folders));
  std::lock_guard lock(mutex_);
  // A fetch begun later has already answered: its list is the newer one.
  if (folders_ && foldersFetch_ > fetch) co_return list;
  folders_ = Cached<FolderList>{Clock::now(), list};
  foldersDigest_ = std::move(answer.digest);
  foldersFetch_ = fetch;
  co_return list;
}

asio::awaitable<std::optional<BookList>> UserLists::readableBooks(std::shared_ptr<GroupWiseSession> session) {
  std::optional<BookList> books;
  std::exception_ptr failure;
  try {
    books = co_await this->books(std::move(session));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && isLostSession(failure)) std::rethrow_exception(failure);
  co_return books;
}

asio::awaitable<BookList> UserLists::books(std::shared_ptr<GroupWiseSession> session) {
  auto self = shared_from_this();
  std::exception_ptr stored;
  std::uint64_t forgottenBefore = 0;
  {
    std::lock_guard lock(mutex_);
    forgottenBefore = booksForgotten_;
    auto now = Clock::now();
    if (books_ && now - books_->fetchedAt < settings_.bookCacheAge) co_return books_->list;
    if (booksFailedAt_ && now - *booksFailedAt_ < settings_.bookRetryInterval) {
      // GroupWise failed a moment ago: do not ask it again for every request.
      if (books_) co_return books_->list;
      stored = booksFailure_;
    }
  }
  if (stored) std::rethrow_exception(stored);

  std::vector<GWAddressBook> fetched;
  std::exception_ptr failure;
  try {
    fetched = co_await gw::addressBooks(*session);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    printOutputLine("Adressbücher nicht lesbar: " + errorText(failure));
    // An empty list here would read as "no address books": contact folders would vanish from
    // Outlook and a second personal book would be made. Keep the last good list, or fail.
    std::optional<BookList> lastGood;
    {
      std::lock_guard lock(mutex_);
      // A lost session says nothing about the books: the next session asks at once.
      if (!isLostSession(failure)) {
        booksFailedAt_ = Clock::now();
        booksFailure_ = failure;
      }
      if (books_) lastGood = books_->list;
    }
    if (lastGood) co_return *lastGood;
    std::rethrow_exception(failure);
  }
  printOutputLine(bookLine(fetched));
  BookList list(std::move(fetched));
  std::lock_guard lock(mutex_);
  // Forgotten while this fetch ran: its caller gets the list, the next request asks again.
  if (booksForgotten_ != forgottenBefore) co_return list;
  books_ = Cached<BookList>{Clock::now(), list};
  booksFailedAt_.reset();
  booksFailure_ = nullptr;
  co_return list;
}

void UserLists::forgetBooks() {
  std::lock_guard lock(mutex_);
  ++booksForgotten_;
  books_.reset();
  booksFailedAt_.reset();
  booksFailure_ = nullptr;
}

void UserLists::forgetFolders() {
  std::lock_guard lock(mutex_);
  folders_.reset();
}

void UserLists::forgetBookFailure() {
  std::lock_guard lock(mutex_);
  booksFailedAt_.reset();
  booksFailure_ = nullptr;
}

bool UserLists::holds(const FolderList& folders, const BookList* books) const {
  std::lock_guard lock(mutex_);
  if (!folders_ || !folders.sameAs(folders_->list)) return false;
  return !books || (books_ && books->sameAs(books_->list));
}

bool UserLists::empty() const {
  std::lock_guard lock(mutex_);
  return !folders_ && !books_ && !booksFailedAt_;
}

}  // namespace kw
