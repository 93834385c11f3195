// Recording of the traffic for people who debug the gateway's conversation with Outlook: one
// text file per HTTP request and one XML file per EWS answer, in a private folder, plus one
// summary line per request on standard output. Nothing in the gateway reads the files back.
#pragma once

#include "platform/actor.hpp"
#include "platform/limits.hpp"
#include "platform/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

class RequestRecorder : public Actor {
 public:
  // What is recorded of a request and its answer (see platform/limits.hpp).
  static constexpr std::size_t bodyLimit = limits::recordedBodyBytes;
  static constexpr std::size_t answerCharacters = limits::recordedAnswerCharacters;
  static constexpr std::size_t unauthenticatedBodyBytes = limits::recordedUnauthenticatedBodyBytes;
  // The folder's total size. Beyond it recording pauses (one printed line) until files have
  // been removed, so traffic can never fill the disk.
  static constexpr std::uint64_t defaultBudget = std::uint64_t(1) << 30;

  // Creates the folder and its missing parents, readable by the owner only (the files hold
  // mail); an existing folder is used as it is. Throws std::filesystem::filesystem_error when
  // the folder cannot be made.
  RequestRecorder(asio::any_io_executor executor, std::string directory, std::uint64_t budget = defaultBudget);
  // Waits for the recordings still being written.
  ~RequestRecorder();

  const std::filesystem::path& directory() const { return directory_; }

  // The number of a new request: one per request, shared by its request and answer files.
  asio::awaitable<std::uint64_t> nextNumber();

  // Writes the request file of request `number` and prints the summary line. A failed write is
  // ignored. The file is written on the recorder's own thread, so no server thread waits on
  // the disk.
  asio::awaitable<void> record(std::uint64_t number, std::string method, std::string uri, http::Headers headers,
                               std::string body, int status, std::string responseText);
  // Writes the answer file of request `number`: the first answerCharacters characters of
  // `text`. A failed write is ignored.
  asio::awaitable<void> recordResponse(std::uint64_t number, std::string operation, std::string text);

  // The operation a SOAP body names: the local name of the first element after its Body start
  // tag, found by searching the text (the body need not be well-formed). None without one.
  static std::optional<std::string> soapOperation(std::string_view body);

  // What of a request's body is recorded: all of it for an authenticated request; else the
  // first unauthenticatedBodyBytes with a note of how much was left out.
  static std::string recordedBody(std::string_view body, bool authenticated);

  // The pieces of a recording, free of the disk so they can be checked on their own.
  // `operation` made safe for a file name: [A-Za-z0-9._-] only (others become "_"), at most
  // 64 characters, "http" when empty.
  static std::string fileOperation(std::string_view operation);
  // `timestamp` is the ISO 8601 UTC text with colons; the file names carry it without them.
  static std::string requestFileName(std::string_view timestamp, std::uint64_t number, std::string_view operation);
  static std::string answerFileName(std::string_view timestamp, std::uint64_t number, std::string_view operation);
  // The request file's text. Credentials and cookies never reach it: an Authorization or
  // Proxy-Authorization value keeps only its scheme, Cookie and Set-Cookie values are removed.
  static std::string recordText(std::string_view timestamp, std::string_view method, std::string_view uri,
                                const http::Headers& headers, std::string_view body, int status,
                                std::string_view responseText);
  static std::string summaryLine(std::uint64_t number, std::string_view method, std::string_view uri, int status,
                                 std::string_view operation);

 private:
  template <class Work>
  asio::awaitable<void> onWriter(Work work);
  // Whether a file of `bytes` may still be written; counts it when so. Thread-safe.
  bool admit(std::size_t bytes);
  std::uint64_t folderSize() const;

  std::filesystem::path directory_;
  const std::uint64_t budget_;
  std::mutex budgetMutex_;  // guards the three below; held by the writer threads only
  std::uint64_t used_ = 0;
  bool paused_ = false;
  std::chrono::steady_clock::time_point lastScan_;
  std::atomic<std::uint64_t> counter_{0};
  // Recordings are written off the I/O threads, several at a time: a request waits for its own
  // files, not for a large recording of another request queued before them.
  asio::thread_pool writer_{4};
};

// The middleware that records every routed request: it reads the body (at most
// RequestRecorder::bodyLimit; a longer one passes on unrecorded), gives the request its
// recording number, runs the handler and records the outcome. A failing handler is recorded
// with status 500 and "Fehler: " + its text, and its error passes on unchanged.
http::Middleware recordingMiddleware(std::shared_ptr<RequestRecorder> recorder);

}  // namespace kw
