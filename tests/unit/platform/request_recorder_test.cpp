/*
 * Checks how requests and answers become text files: first the static functions that build names
 * and texts, then, in a folder of its own per test, the recorder that writes them and the
 * middleware in front of a handler. The middleware reads the body, draws a number, stores it in
 * the request and calls the handler, which files its answer under the same number. The request is
 * recorded with the status the handler gave, or 500 if it threw. Each coroutine runs to its end on
 * the fixture's io_context before the test looks at the folder.
 */
#include "platform/request_recorder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace kw {
namespace {

namespace fs = std::filesystem;

TEST(RequestRecorder, FindsTheSoapOperation) {
  struct Case {
    std::string body;
    std::optional<std::string> operation;
  };
  // The operation is the name of the first element after the opening Body tag, without its
  // prefixes: "<a:b:SyncFolderItems>" gives "SyncFolderItems". The case of Body does not matter,
  // and a name cut off by the end of the text still counts. A name that is empty once the colons
  // are gone counts as none.
  const Case cases[] = {
      {"<s:Envelope><s:Body><m:FindItem Traversal=\"Shallow\"><m:ItemShape/></m:FindItem></s:Body>", "FindItem"},
      {"<Envelope><Body><GetFolder/></Body></Envelope>", "GetFolder"},
      {"<soap:BODY>\r\n  <m:GetItem\txmlns:m='x'>", "GetItem"},
      {"<s:Body><a:b:SyncFolderItems>", "SyncFolderItems"},
      {"<s:Body><ResolveNames", "ResolveNames"},
      {"<Envelope><Header/></Envelope>", std::nullopt},
      {"<s:Body>", std::nullopt},
      {"<s:Body><:::>", std::nullopt},
      {"<s:Body></s:Body>", std::nullopt},  // "/" ends the name at once
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestRecorder::soapOperation(c.body), c.operation) << c.body;
}

TEST(RequestRecorder, CutsTheBodiesOfUnauthenticatedRequests) {
  const std::string large(RequestRecorder::unauthenticatedBodyBytes + 10, 'x');
  EXPECT_EQ(RequestRecorder::recordedBody(large, true), large);
  EXPECT_EQ(RequestRecorder::recordedBody("kurz", false), "kurz");
  std::string cut = RequestRecorder::recordedBody(large, false);
  EXPECT_EQ(cut, std::string(RequestRecorder::unauthenticatedBodyBytes, 'x') +
                     "\n[ohne Anmeldung: weitere 10 Bytes nicht mitgeschnitten]");
}

TEST(RequestRecorder, KeepsFileNamesSafe) {
  // Bytes are replaced, not characters: each of the two letters outside ASCII takes two bytes and
  // gives two underscores. Dots stay but slashes go, which leaves the name a single path
  // component. An empty operation becomes "http", a long one is cut to 64.
  const std::pair<std::string, std::string> cases[] = {
      {"FindItem", "FindItem"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr____e"},
      {"", "http"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"a b\nc", "a_b_c"},
  };
  for (const auto& [operation, safe] : cases) EXPECT_EQ(RequestRecorder::fileOperation(operation), safe);

  // The colons of the time are dropped and the number is padded to five digits; 123456 below is
  // longer and stays whole.
  EXPECT_EQ(RequestRecorder::requestFileName("2026-12-15T06:50:11Z", 1, "FindItem"),
            "2026-12-15T065011Z-00001-FindItem.txt");
  EXPECT_EQ(RequestRecorder::answerFileName("2026-12-15T06:50:11Z", 123456, "a/b"),
            "2026-12-15T065011Z-123456-a_b-antwort.xml");
  EXPECT_EQ(RequestRecorder::summaryLine(7, "POST", "/EWS/Exchange.asmx", 200, "FindItem"),
            "00007 POST /EWS/Exchange.asmx -> 200 FindItem\n");
}

TEST(RequestRecorder, WritesTheRecordWithoutCredentialsOrCookies) {
  // Header names match in any case. Of an authorization value the first word stays as the scheme
  // only if another word follows; a lone word may itself be the secret, so it goes too and leaves
  // the two blanks seen below. Cookies lose their whole value.
  http::Headers headers{
      {"Host", "mail.example.de"},
      {"Authorization", "Basic dXNlcjpzZWNyZXQ="},
      {"authorization", "  Negotiate   tokentoken"},
      {"AUTHORIZATION", "secretsingleword"},
      {"Authorization", ""},
      {"Proxy-Authorization", "Basic cHJveHk6cHc="},
      {"Cookie", "session=secret"},
      {"SET-COOKIE", "a=secret"},
      {"X-Note", "caf\xE9"},
  };
  std::string text = RequestRecorder::recordText("2026-12-15T06:50:11Z", "POST", "/EWS/Exchange.asmx?x=1", headers,
                                                 "<a>\xFF</a>", 200, "");
  EXPECT_EQ(text,
            "# 2026-12-15T06:50:11Z POST /EWS/Exchange.asmx?x=1\n"
            "Host: mail.example.de\n"
            "Authorization: Basic <entfernt>\n"
            "authorization: Negotiate <entfernt>\n"
            "AUTHORIZATION:  <entfernt>\n"
            "Authorization:  <entfernt>\n"
            "Proxy-Authorization: Basic <entfernt>\n"
            "Cookie: <entfernt>\n"
            "SET-COOKIE: <entfernt>\n"
            "X-Note: caf\xEF\xBF\xBD\n"
            "\n"
            "<a>\xEF\xBF\xBD</a>\n"
            "\n"
            "# Antwort 200\n"
            "\n");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("dXNlcjpzZWNyZXQ"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);

  // Without headers and body the empty parts still give their line breaks, so the layout stays the
  // same; an error text takes the place of the empty last line.
  std::string failed = RequestRecorder::recordText("T", "GET", "/", {}, "", 500, "Fehler: kaputt");
  EXPECT_EQ(failed, "# T GET /\n\n\n\n# Antwort 500\nFehler: kaputt\n");
}

// A private folder for one test, removed afterwards.
class RecorderFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kw-recorder-XXXXXX").string();
    // mkdtemp writes the final name over the six X in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
  }
  void TearDown() override { fs::remove_all(base); }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // run() leaves the context stopped once its work is done; without restart() a second task in
    // the same test would not run and get() would wait for ever. get() also rethrows what the task
    // threw.
    io.restart();
    io.run();
    return future.get();
  }

  // File name -> content of every file in `folder`.
  static std::map<std::string, std::string> files(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      found[entry.path().filename().string()] = content.str();
    }
    return found;
  }

  static unsigned mode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // If stat fails, the zeroed struct gives 0, which equals none of the expected modes.
    return info.st_mode & 07777;
  }

  asio::io_context io;
  fs::path base;
};

// A request whose body comes from `body`; a body longer than the reader's limit is refused as
// the server refuses it.
http::Request makeRequest(std::string body, http::Headers headers = {}) {
  http::Request request;
  request.method = "POST";
  request.target = "/EWS/Exchange.asmx";
  request.headers = std::move(headers);
  // The reader runs after this function has returned, so it holds its own copy of the body.
  request.attachBodyReader(
      [body](std::string& into, std::size_t limit) -> asio::awaitable<void> {
        if (body.size() > limit) throw http::BodyTooLarge();
        into = body;
        co_return;
      },
      1 << 20);
  return request;
}

TEST_F(RecorderFolder, CreatesPrivateFoldersAndFiles) {
  fs::path folder = base / "a" / "b" / "mitschnitt";
  auto recorder = std::make_shared<RequestRecorder>(io.get_executor(), folder.string());
  EXPECT_EQ(mode(base / "a"), 0700u);
  EXPECT_EQ(mode(base / "a" / "b"), 0700u);
  EXPECT_EQ(mode(folder), 0700u);

  run(recorder->record(1, "GET", "/", {}, "", 200, ""));
  run(recorder->recordResponse(1, "GetFolder", "<x/>"));
  auto written = files(folder);
  ASSERT_EQ(written.size(), 2u);  // no temporary file left behind
  for (const auto& [name, content] : written) EXPECT_EQ(mode(folder / name), 0600u) << name;

  // An existing folder is used as it is.
  fs::permissions(base / "a", fs::perms(0750));
  // Only folders the recorder makes get 0700; the group's access set above has to survive.
  RequestRecorder again(io.get_executor(), (base / "a").string());
  EXPECT_EQ(mode(base / "a"), 0750u);
}

TEST_F(RecorderFolder, PausesAtItsBudgetAndResumesWhenRoomIsMade) {
  std::ofstream(base / "already-there") << std::string(1000, 'x');  // counts from the start
  // The file takes 1000 of the 3500 bytes and a recording a little over 1000. Two recordings bring
  // the total just above 3000, and a third would pass the budget.
  auto recorder = std::make_shared<RequestRecorder>(io.get_executor(), base.string(), 3500);
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 4; ++i) run(recorder->record(i, "POST", "/", {}, std::string(1000, 'a'), 200, ""));
  std::string paused = testing::internal::GetCapturedStdout();
  EXPECT_EQ(files(base).size(), 3u);  // two recordings fit beside the file
  EXPECT_EQ(paused.find("Mitschnitte pausiert: "), paused.rfind("Mitschnitte pausiert: "));
  EXPECT_NE(paused.find("00004 POST / -> 200 http"), std::string::npos);  // the line still comes

  fs::remove(base / "already-there");
  std::this_thread::sleep_for(std::chrono::milliseconds(5100));  // the folder is looked at again
  testing::internal::CaptureStdout();
  run(recorder->record(5, "POST", "/", {}, std::string(1000, 'a'), 200, ""));
  std::string resumed = testing::internal::GetCapturedStdout();
  EXPECT_NE(resumed.find("Mitschnitte laufen wieder: "), std::string::npos);
  EXPECT_EQ(files(base).size(), 3u);
}

TEST_F(RecorderFolder, RefusesAFolderItCannotMake) {
  std::ofstream(base / "file") << "x";
  // A path that cannot become a folder shows at construction; a folder lost later is ignored
  // instead, see IgnoresAFailedWrite.
  EXPECT_THROW(RequestRecorder(io.get_executor(), (base / "file").string()), fs::filesystem_error);
  EXPECT_THROW(RequestRecorder(io.get_executor(), (base / "file" / "below").string()), fs::filesystem_error);
}

TEST_F(RecorderFolder, RequestAndAnswerShareOneNumber) {
  auto recorder = std::make_shared<RequestRecorder>(io.get_executor(), base.string());
  auto middleware = recordingMiddleware(recorder);
  // The stray \xFF tells two rules apart: the handler gets it as it came, the file holds U+FFFD in
  // its place.
  const std::string soap = "<s:Envelope xmlns:s='s'><s:Body><m:FindItem xmlns:m='m'/>\xFF</s:Body></s:Envelope>";

  auto handle = [&](std::string body) -> asio::awaitable<int> {
    http::Request request = makeRequest(body, {{"Authorization", "Basic c2VjcmV0"}});
    http::Next next = [&]() -> asio::awaitable<http::Response> {
      EXPECT_EQ(request.body(), body);  // the handler sees the bytes unchanged
      EXPECT_TRUE(request.recordingNumber.has_value());
      // The middleware has set the number before it calls the handler; that number ties the
      // answer's file to the request's.
      co_await recorder->recordResponse(*request.recordingNumber, "FindItem", "<answer/>");
      co_return http::Response::text(200, "text/xml", "ok");
    };
    http::Response response = co_await middleware(request, next);
    EXPECT_EQ(response.body, "ok");
    co_return static_cast<int>(request.recordingNumber.value_or(0));
  };
  EXPECT_EQ(run(handle(soap)), 1);
  EXPECT_EQ(run(handle(soap)), 2);

  auto written = files(base);
  ASSERT_EQ(written.size(), 4u);
  std::map<std::string, int> byNumberAndKind;
  for (const auto& [name, content] : written) {
    EXPECT_EQ(content.find("c2VjcmV0"), std::string::npos);
    // T-N-O.txt or T-N-O-antwort.xml; T holds "-" itself, so take N from the end.
    bool answer = name.ends_with("-FindItem-antwort.xml");
    EXPECT_TRUE(answer || name.ends_with("-FindItem.txt")) << name;
    // The first "Z-" ends the time and five digits follow: "2026-12-15T065011Z-00001-FindItem.txt"
    // gives "00001". The fixed width holds for numbers below 100000.
    std::string number = name.substr(name.find("Z-") + 2, 5);
    ++byNumberAndKind[number + (answer ? " answer" : " request")];
    if (answer) {
      EXPECT_EQ(content, "<answer/>");
    } else {
      EXPECT_NE(content.find("\xEF\xBF\xBD</s:Body>"), std::string::npos);
    }
  }
  EXPECT_EQ(byNumberAndKind,
            (std::map<std::string, int>{
                {"00001 answer", 1}, {"00001 request", 1}, {"00002 answer", 1}, {"00002 request", 1}}));
}

TEST_F(RecorderFolder, RecordsAFailingHandlerAndPassesItsError) {
  auto recorder = std::make_shared<RequestRecorder>(io.get_executor(), base.string());
  auto middleware = recordingMiddleware(recorder);
  auto handle = [&]() -> asio::awaitable<std::string> {
    http::Request request = makeRequest("");
    http::Next next = []() -> asio::awaitable<http::Response> {
      throw std::runtime_error("kaputt");
      // Never reached, but co_return makes the lambda a coroutine, so the error comes when the
      // result is awaited and not at the call.
      co_return http::Response{};
    };
    std::string error;
    try {
      co_await middleware(request, next);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    co_return error;
  };
  EXPECT_EQ(run(handle()), "kaputt");
  auto written = files(base);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written.begin()->first.ends_with("-00001-http.txt"));
  EXPECT_TRUE(written.begin()->second.ends_with("\n\n# Antwort 500\nFehler: kaputt\n"));
}

TEST_F(RecorderFolder, LeavesABodyOverTheLimitUnrecorded) {
  auto recorder = std::make_shared<RequestRecorder>(io.get_executor(), base.string());
  auto middleware = recordingMiddleware(recorder);
  auto handle = [&]() -> asio::awaitable<bool> {
    // Only the length matters to the reader; a string this long is not made.
    http::Request request;
    request.attachBodyReader(
        [](std::string&, std::size_t limit) -> asio::awaitable<void> {
          // Acts as a body one byte over the limit. If the middleware asked for more than
          // bodyLimit, nothing would be thrown, the handler would run and the test would fail.
          if (limit < RequestRecorder::bodyLimit + 1) throw http::BodyTooLarge();
          co_return;
        },
        1 << 20);
    bool handled = false;
    http::Next next = [&]() -> asio::awaitable<http::Response> {
      handled = true;
      co_return http::Response{};
    };
    bool refused = false;
    try {
      co_await middleware(request, next);
    } catch (const http::BodyTooLarge&) {
      refused = true;
    }
    EXPECT_FALSE(handled);
    co_return refused;
  };
  EXPECT_TRUE(run(handle()));
  EXPECT_TRUE(files(base).empty());
  // The number is drawn after the body has been read; drawn earlier, the next one would be 2.
  EXPECT_EQ(run(recorder->nextNumber()), 1u);  // no number was used up
}

TEST_F(RecorderFolder, CutsLongAnswersAtCharacters) {
  auto recorder = std::make_shared<RequestRecorder>(io.get_executor(), base.string());
  std::string answer;
  for (std::size_t i = 0; i < RequestRecorder::answerCharacters + 10; ++i) answer += "\xC3\xA4";
  run(recorder->recordResponse(3, "GetItem", answer));
  auto written = files(base);
  ASSERT_EQ(written.size(), 1u);
  // Each character takes two bytes here, so a cut counted in bytes would give half this size. No
  // note about the cut is added.
  EXPECT_EQ(written.begin()->second.size(), 2 * RequestRecorder::answerCharacters);
}

TEST_F(RecorderFolder, IgnoresAFailedWrite) {
  fs::path folder = base / "gone";
  auto recorder = std::make_shared<RequestRecorder>(io.get_executor(), folder.string());
  // The constructor has made the folder, so only the writes can fail. run() rethrows, so an
  // exception from either call would end the test.
  fs::remove(folder);
  run(recorder->record(1, "GET", "/", {}, "", 200, ""));
  run(recorder->recordResponse(1, "GetFolder", "<x/>"));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace kw
