/*
 * Writes requests that pass through the middleware, with the status of their answer, to text files
 * in one private folder, and prints a line about each on standard output. The middleware reads the
 * body, draws a number, runs the rest of the chain and records the outcome last, because only then
 * is it settled whether the request counts as authenticated. Building the text, checking the
 * budget and writing the file happen on a separate writer, and the request waits for that before
 * its answer goes on. The budget covers the whole folder: once it is used up files are left out,
 * while requests and their output lines continue.
 */
#include "platform/request_recorder.hpp"

#include "platform/error_text.hpp"
#include "platform/output_line.hpp"
#include "platform/dates.hpp"
#include "platform/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace kw {

namespace {

namespace fs = std::filesystem;

// Creates every missing folder of `directory` with mode 0700; existing ones stay as they are.
void createPrivateDirectories(const fs::path& directory) {
  fs::path current;
  for (const auto& part : directory) {
    current /= part;
    // A path ending in a slash yields an empty last part, which names no folder of its own.
    if (part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("Mitschnittordner kann nicht angelegt werden", current,
                                 std::error_code(errno, std::generic_category()));
  }
  // mkdir reports EEXIST for a plain file of that name too, so only this check proves that the
  // path is a folder.
  std::error_code ec;
  if (!fs::is_directory(directory, ec))
    throw fs::filesystem_error("Mitschnittordner kann nicht angelegt werden", directory,
                               ec ? ec : std::make_error_code(std::errc::not_a_directory));
}

// Writes `content` as `name` in `directory`, whole or not at all: into a private temporary file
// in the same folder, then renamed into place. Returns false on any failure.
bool writeAtomically(const fs::path& directory, const std::string& name, std::string_view content) {
  // The same folder means the same file system, which rename needs; mkostemp replaces the six X in
  // this string, so it later names the real file.
  std::string temporary = (directory / ("." + name + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* data = content.data();
  std::size_t left = content.size();
  // write may take only part of the data, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (ok && left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // A write error may show only at close, so it counts as a failure before the file gets its final
  // name.
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), (directory / name).c_str()) != 0) ok = false;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::string withoutColons(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ':') out += c;
  return out;
}

// Pads with zeros so that names sort by number: 42 gives "00042". A longer number is not cut:
// 123456 stays as it is.
std::string fiveDigits(std::uint64_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "%05llu", static_cast<unsigned long long>(number));
  return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The scheme of an authorization value: its first word, only when more text follows it, so that
// no part of a credential is ever taken.
std::string_view authorizationScheme(std::string_view value) {
  // "Basic abc" gives "Basic". A lone "abc" gives nothing, with or without blanks after it, since
  // that single word could be the credential itself.
  std::size_t start = 0;
  while (start < value.size() && isBlank(value[start])) ++start;
  std::size_t end = start;
  while (end < value.size() && !isBlank(value[end])) ++end;
  std::size_t rest = end;
  while (rest < value.size() && isBlank(value[rest])) ++rest;
  if (end == start || rest == value.size()) return {};
  return value.substr(start, end - start);
}

void appendHeaderLine(std::string& text, const http::Header& header) {
  text += header.name;
  text += ": ";
  if (equalsIgnoringASCIICase(header.name, "authorization") ||
      equalsIgnoringASCIICase(header.name, "proxy-authorization")) {
    text += repairUTF8(authorizationScheme(header.value));
    text += " <entfernt>";
  } else if (equalsIgnoringASCIICase(header.name, "cookie") || equalsIgnoringASCIICase(header.name, "set-cookie")) {
    // Unlike an authorization value, a cookie has no harmless first word, so nothing of it is
    // kept.
    text += "<entfernt>";
  } else {
    text += repairUTF8(header.value);
  }
  text += '\n';
}

// Finds `needle` (ASCII) in `text` with ASCII letters compared without regard to case.
std::size_t findIgnoringCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (equalsIgnoringASCIICase(text.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

}  // namespace

// Throws when the folder cannot be made. The path is made absolute, so a later change of the
// working directory does not move the recordings. Files left from earlier runs count against the
// budget from the start.
RequestRecorder::RequestRecorder(asio::any_io_executor executor, std::string directory, std::uint64_t budget)
    : Actor(executor), directory_(fs::absolute(fs::path(directory)).lexically_normal()), budget_(budget) {
  createPrivateDirectories(directory_);
  used_ = folderSize();
  lastScan_ = std::chrono::steady_clock::now();
}

// Adds up the regular files directly in the folder, whoever put them there, and does not descend
// into subfolders. It does not throw on file system errors: a file whose size cannot be read is
// skipped, and a failed listing ends the sum early.
std::uint64_t RequestRecorder::folderSize() const {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      auto size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

// Reserves room for a file before it is written; the check and the addition share one lock, so two
// recordings cannot both claim the same space. Pausing is no fixed state: with a budget of 100 and
// 90 used, 11 bytes are refused and pause the recorder, yet a following 5 bytes fit, are admitted
// and end the pause.
bool RequestRecorder::admit(std::size_t bytes) {
  constexpr auto rescanEvery = std::chrono::seconds(5);
  std::string line;
  bool admitted = false;
  {
    std::lock_guard lock(budgetMutex_);
    auto now = std::chrono::steady_clock::now();
    // The folder is listed again only during a pause and at most every five seconds, since a
    // listing for every refused request would be costly.
    if (paused_ && now - lastScan_ >= rescanEvery) {
      // Someone may have made room meanwhile.
      used_ = folderSize();
      lastScan_ = now;
    }
    // The first comparison guards the second: the numbers are unsigned, so with more used than the
    // budget the subtraction would wrap to a huge amount of room.
    admitted = used_ <= budget_ && bytes <= budget_ - used_;
    if (admitted) {
      used_ += bytes;
      if (paused_) {
        paused_ = false;
        line = "Mitschnitte laufen wieder: " + directory_.string() + " ist unter dem Budget";
      }
    } else if (!paused_) {
      paused_ = true;
      lastScan_ = now;
      line = "Mitschnitte pausiert: " + directory_.string() + " hat das Budget von " + std::to_string(budget_ >> 20) +
             " MiB erreicht";
    }
  }
  // Printed after the lock is released, so a slow output does not hold up other callers; the line
  // is set only when the state changes, not for each refusal.
  if (!line.empty()) printOutputLine(line);
  return admitted;
}

// Work handed to the writer uses this object through a plain pointer, so it must have ended before
// the members go.
RequestRecorder::~RequestRecorder() { writer_.join(); }

// Runs `work` on the writer and suspends the caller until it is done, so that slow file operations
// do not block the thread serving the request.
template <class Work>
asio::awaitable<void> RequestRecorder::onWriter(Work work) {
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<void> {
    try {
      work();
    } catch (...) {
      // A recording that cannot be made is left out; the request goes on as usual.
    }
    // Nothing else in the lambda makes it a coroutine, which its awaitable return type requires.
    co_return;
  };
  co_await asio::co_spawn(writer_.get_executor(), std::move(task), asio::use_awaitable);
}

asio::awaitable<std::uint64_t> RequestRecorder::nextNumber() { co_return ++counter_; }

asio::awaitable<void> RequestRecorder::record(std::uint64_t number, std::string method, std::string uri,
                                              http::Headers headers, std::string body, int status,
                                              std::string responseText) {
  // The closure is built in a statement of its own: g++ 12 mishandles such temporaries inside
  // a co_await expression.
  auto work = [this, number, method = std::move(method), uri = std::move(uri), headers = std::move(headers),
               body = std::move(body), status, responseText = std::move(responseText)] {
    // Taken when the writer gets to the work, so it is the time of recording, after the answer was
    // made, and not that of the request's arrival.
    std::string timestamp = isoUTC(std::chrono::system_clock::now());
    std::string operation = fileOperation(soapOperation(body).value_or("http"));
    std::string text = recordText(timestamp, method, uri, headers, body, status, responseText);
    // Only the file depends on the budget; the summary line below is printed in either case.
    if (admit(text.size())) writeAtomically(directory_, requestFileName(timestamp, number, operation), text);
    std::string line = summaryLine(number, method, uri, status, operation);
    // printOutputLine ends the line itself and escapes control characters, so the line break from
    // summaryLine must go first.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    printOutputLine(line);
  };
  co_await onWriter(std::move(work));
}

asio::awaitable<void> RequestRecorder::recordResponse(std::uint64_t number, std::string operation, std::string text) {
  auto work = [this, number, operation = std::move(operation), text = std::move(text)] {
    std::string timestamp = isoUTC(std::chrono::system_clock::now());
    // A view into the text the closure owns; the budget is charged for this shortened part only.
    std::string_view kept = firstCharacters(text, answerCharacters);
    if (admit(kept.size()))
      writeAtomically(directory_, answerFileName(timestamp, number, fileOperation(operation)), kept);
  };
  co_await onWriter(std::move(work));
}

std::string RequestRecorder::recordedBody(std::string_view body, bool authenticated) {
  if (authenticated || body.size() <= unauthenticatedBodyBytes) return std::string(body);
  // The cut counts bytes and may split a UTF-8 character, which recordText repairs later. With a
  // limit of 65536, a body of 70000 bytes keeps 65536 and the note names the other 4464.
  std::string kept(body.substr(0, unauthenticatedBodyBytes));
  kept += "\n[ohne Anmeldung: weitere " + std::to_string(body.size() - unauthenticatedBodyBytes) +
          " Bytes nicht mitgeschnitten]";
  return kept;
}

// A plain text search, not an XML parse, so it also copes with a body that was cut off. In
// "<s:Body><m:FindItem a=" the next "<" after ":Body" opens "m:FindItem", which gives "FindItem".
std::optional<std::string> RequestRecorder::soapOperation(std::string_view body) {
  std::size_t match = findIgnoringCase(body, ":Body");
  if (match == std::string_view::npos) match = findIgnoringCase(body, "<Body");
  if (match == std::string_view::npos) return std::nullopt;
  // Both search words are five characters long, so this skips whichever was found. If the body
  // element is empty, the next tag is a closing one, its name ends at the slash before it begins,
  // and the result is none.
  std::size_t open = body.find('<', match + 5);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(open + 1);
  std::string_view name = rest.substr(0, rest.find_first_of(" />\n\r\t"));
  // The last non-empty piece between colons: the local name.
  while (!name.empty() && name.back() == ':') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  std::size_t colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// The operation comes from the client and becomes part of a file name, so a slash must not
// survive: "a/b" gives "a_b". It works byte by byte on the first 64 bytes; applying it again
// changes nothing, so callers may pass a name already treated.
std::string RequestRecorder::fileOperation(std::string_view operation) {
  std::string safe;
  for (char c : operation.substr(0, 64)) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                   c == '-';
    safe += allowed ? c : '_';
  }
  return safe.empty() ? "http" : safe;
}

std::string RequestRecorder::requestFileName(std::string_view timestamp, std::uint64_t number,
                                             std::string_view operation) {
  return withoutColons(timestamp) + "-" + fiveDigits(number) + "-" + fileOperation(operation) + ".txt";
}

// The number, not the timestamp, ties this file to its request file: each timestamp is taken when
// its own file is written.
std::string RequestRecorder::answerFileName(std::string_view timestamp, std::uint64_t number,
                                            std::string_view operation) {
  return withoutColons(timestamp) + "-" + fiveDigits(number) + "-" + fileOperation(operation) + "-antwort.xml";
}

std::string RequestRecorder::recordText(std::string_view timestamp, std::string_view method, std::string_view uri,
                                        const http::Headers& headers, std::string_view body, int status,
                                        std::string_view responseText) {
  std::string text;
  // Only an estimate to save reallocations; longer headers or repaired text simply make the string
  // grow.
  text.reserve(body.size() + responseText.size() + 1024);
  text += "# ";
  text += timestamp;
  text += ' ';
  text += method;
  text += ' ';
  text += uri;
  text += '\n';
  for (const auto& header : headers) appendHeaderLine(text, header);
  text += '\n';
  text += repairUTF8(body);
  text += "\n\n# Antwort ";
  text += std::to_string(status);
  text += '\n';
  text += responseText;
  text += '\n';
  return text;
}

// For example "00007 POST /path -> 200 FindItem" and a line break.
std::string RequestRecorder::summaryLine(std::uint64_t number, std::string_view method, std::string_view uri,
                                         int status, std::string_view operation) {
  std::string line = fiveDigits(number);
  line += ' ';
  line += method;
  line += ' ';
  line += uri;
  line += " -> ";
  line += std::to_string(status);
  line += ' ';
  line += operation;
  line += '\n';
  return line;
}

namespace {

// The recorder and `next` are taken by value so that they live in the coroutine's frame across its
// waits; the request is a reference and must outlive them.
asio::awaitable<http::Response> recordAround(std::shared_ptr<RequestRecorder> recorder, http::Request& request,
                                             http::Next next) {
  // A body over the limit, or a client gone away, ends here: nothing is recorded.
  co_await request.readBody(RequestRecorder::bodyLimit);
  std::uint64_t number = co_await recorder->nextNumber();
  request.recordingNumber = number;

  // The outcome is kept in variables because co_await is not allowed inside a catch block, and
  // recording a failure has to wait for the writer.
  std::optional<http::Response> response;
  std::exception_ptr failure;
  try {
    response = co_await next();
  } catch (...) {
    failure = std::current_exception();
  }
  // Whether the handler took the credentials for good decides how much of the body is kept.
  std::string body = RequestRecorder::recordedBody(request.body(), request.authenticated);
  if (failure) {
    // A failure is recorded as 500, whatever answer an outer layer makes of the exception rethrown
    // below.
    co_await recorder->record(number, request.method, request.target, request.headers, std::move(body), 500,
                              "Fehler: " + errorText(failure));
    std::rethrow_exception(failure);
  }
  co_await recorder->record(number, request.method, request.target, request.headers, std::move(body), response->status,
                            std::string());
  co_return std::move(*response);
}

}  // namespace

http::Middleware recordingMiddleware(std::shared_ptr<RequestRecorder> recorder) {
  // This lambda is no coroutine itself: it hands a copy of the pointer to recordAround, so a
  // running request does not depend on the lambda's captures staying alive.
  return [recorder = std::move(recorder)](http::Request& request, const http::Next& next) {
    return recordAround(recorder, request, next);
  };
}

}  // namespace kw
