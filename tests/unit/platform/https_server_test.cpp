// The HTTPS server layer in process: routing, body limits, middleware, keep-alive, streamed
// answers and the graceful stop, seen through raw HTTP over TLS.
#include "platform/https_server.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kw::http {
namespace {

using namespace std::chrono_literals;

// Sends `raw` on a fresh TLS connection and reads until the server closes it.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string pin, std::string raw) {
  // The three parameters are taken by value, so the coroutine owns them: it outlives the call that
  // creates it, and a reference to a caller's temporary would dangle at the first suspension.
  net::TlsClientConfig client(pin);
  auto executor = co_await asio::this_coro::executor;
  auto stream = co_await client.connect(executor, "127.0.0.1", port, 10s);
  co_await asio::async_write(*stream, asio::buffer(raw), asio::use_awaitable);
  std::string received;
  std::array<char, 4096> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream->async_read_some(asio::buffer(buffer),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are appended before the error is looked at, so what arrives together with the end is
    // kept. Any error ends the loop, not just a clean close, and the caller gets whatever came
    // until then. The request must therefore make the server close, or the test must stop it;
    // otherwise this goes on reading.
    received.append(buffer.data(), n);
    if (ec) break;
  }
  co_return received;
}

// Runs a real server on two threads of `io_` while the test thread acts as the client and blocks
// on futures. Handlers report back through promises and the list the middleware fills, so a test
// can act at a known point of a request instead of guessing with sleeps.
class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certificate = net::makeSelfSignedCertificate({"127.0.0.1"});
    pin_ = certificate.sha256;
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "text/plain", "hallo"); });
    // The prefix matches whole path segments: /tree and /tree/a/b come here, /treetop does not.
    // The answer is the path itself.
    router->addPrefix("GET", "/tree", [](Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, "text/plain", std::string(r.path()));
    });
    router->add(
        "POST", "/echo",
        [](Request& r) -> asio::awaitable<Response> {
          // The body has to be read before `body()` is used. With the limit of 16 given below, 5
          // bytes are echoed, while 17 declared or 20 chunked bytes end in an exception that the
          // middleware sees.
          co_await r.readBody();
          co_return Response::text(200, "text/plain", "got " + r.body());
        },
        16);
    router->add("GET", "/fail", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("kaputt");
      // Never reached, but it makes the lambda a coroutine: the exception is then thrown where the
      // result is awaited, not where the handler is called.
      co_return Response{};
    });
    router->add("GET", "/stream", [](Request&) -> asio::awaitable<Response> {
      Response response;
      response.headers.push_back({"Content-Type", "text/xml"});
      // Runs after the handler has returned its response, so it must not refer to the handler's
      // locals; it captures nothing.
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        co_await out.write("<first/>");
        // Sleeps "for ever" unless the server stops.
        bool stillRunning = co_await out.sleep(std::chrono::hours(1));
        co_await out.write(stillRunning ? "<woken/>" : "<closed/>");
      };
      co_return response;
    });
    router->add("GET", "/slow", [this](Request&) -> asio::awaitable<Response> {
      // A promise can be set once, so a test may request this route a single time; a second
      // request would throw here. The same holds for /wait.
      slowStarted_.set_value();
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, 300ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_return Response::text(200, "text/plain", "fertig");
    });
    router->add("GET", "/wait", [this](Request&) -> asio::awaitable<Response> {
      // Waits as a request waits for a login: until the wait is cancelled.
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer forever(executor, std::chrono::hours(1));
      waitStarted_.set_value();
      boost::system::error_code ec;
      // The error is redirected into `ec` because a cancelled wait would otherwise throw, and the
      // next line, which tells the test how the wait ended, would be skipped.
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waitEnded_.set_value(ec);
      co_return Response::text(200, "text/plain", "aufgewacht");
    });
    // Records each routed request as, say, "POST /echo 200", or "POST /echo error" if `next`
    // threw. The exception is kept and thrown again, since the server makes the 413 or 500 from
    // it. The entry is written before the response is handed back, so a client that has its answer
    // can rely on finding it.
    router->setMiddleware([this](Request& r, const Next& next) -> asio::awaitable<Response> {
      std::exception_ptr failure;
      Response response;
      try {
        response = co_await next();
      } catch (...) {
        failure = std::current_exception();
      }
      // Taken only after the `co_await`: a lock held across a suspension would block other
      // requests and might be released on another thread.
      std::lock_guard lock(seenMutex_);
      seen_.push_back(r.method + " " + r.target + " " + (failure ? "error" : std::to_string(response.status)));
      if (failure) std::rethrow_exception(failure);
      co_return response;
    });
    server_ = std::make_shared<HttpsServer>(
        io_, net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem), router, "127.0.0.1",
        0);
    // Spawned before the threads start, so that `run()` finds work and does not return at once.
    // Port 0 lets the system choose a free port, hence the wait below until the real one is known.
    serverDone_ = asio::co_spawn(server_->executor(), server_->run(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    // Some tests have stopped the server already, so a second stop has to be harmless. The order
    // matters: the server needs running threads to finish, so `io_` is stopped only after `run()`
    // has ended or the wait has given up.
    server_->stop();
    // EXPECT rather than ASSERT: the threads below must be joined even on failure, as destroying a
    // joinable thread terminates the process.
    EXPECT_EQ(serverDone_.wait_for(10s), std::future_status::ready);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string send(std::string raw) {
    // Blocks until the connection has ended, so requests sent this way follow one another
    // strictly. Call it from the test thread, not from a handler.
    return asio::co_spawn(io_, exchange(server_->port(), pin_, std::move(raw)), asio::use_future).get();
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(seenMutex_);
    return seen_;
  }

  // Declared first and so destroyed last, after the server built on it.
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpsServer> server_;
  std::future<void> serverDone_;
  std::string pin_;
  // Guards `seen_`, which the handlers' threads append to while the test thread polls it.
  std::mutex seenMutex_;
  std::vector<std::string> seen_;
  std::promise<void> slowStarted_;
  std::promise<void> waitStarted_;
  std::promise<boost::system::error_code> waitEnded_;
};

// Matching ignores the query but not the case. A known path with the wrong method gives 404 rather
// than 405, and HEAD does not fall back to the GET route.
TEST_F(HttpsServerTest, RoutesByExactPathPrefixAndMethod) {
  struct Case {
    std::string method, target;
    std::string statusLine;
  } cases[] = {
      {"GET", "/hello", "HTTP/1.1 200 OK"},         {"GET", "/hello?x=1", "HTTP/1.1 200 OK"},
      {"GET", "/Hello", "HTTP/1.1 404 Not Found"},  {"HEAD", "/hello", "HTTP/1.1 404 Not Found"},
      {"POST", "/hello", "HTTP/1.1 404 Not Found"}, {"GET", "/tree", "HTTP/1.1 200 OK"},
      {"GET", "/tree/a/b", "HTTP/1.1 200 OK"},      {"GET", "/treetop", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    std::string answer = send(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << c.method << " " << c.target;
    EXPECT_NE(answer.find("\r\nServer: Microsoft-IIS/10.0\r\n"), std::string::npos);
  }
}

TEST_F(HttpsServerTest, BodyLimitsAnswer413AndTheMiddlewareSeesEveryRoutedRequest) {
  std::string small = send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhallo");
  EXPECT_NE(small.find("200 OK"), std::string::npos);
  EXPECT_NE(small.find("got hallo"), std::string::npos);

  // One byte over the limit. There is no "Connection: close" here or in the chunked case, so
  // `send` returns only because the server ends the connection after refusing.
  std::string declared = send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n12345678901234567");
  EXPECT_EQ(declared.substr(0, declared.find("\r\n")), "HTTP/1.1 413 Content Too Large");

  // Two chunks of hexadecimal a, ten bytes each: the first fits into 16, the second brings the
  // total to 20. No length is declared, so the excess shows only while reading.
  std::string chunked = send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, chunked.find("\r\n")), "HTTP/1.1 413 Content Too Large");

  std::string failing = send("GET /fail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(failing.substr(0, failing.find("\r\n")), "HTTP/1.1 500 Internal Server Error");

  send("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // /nowhere is missing because a request without a route does not reach the middleware. Refused
  // bodies appear as "error", not 413, since they leave `next` as exceptions.
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"POST /echo 200", "POST /echo error", "POST /echo error", "GET /fail error"}));
}

TEST_F(HttpsServerTest, ExpectContinueAndKeepAlive) {
  // Both requests go out in one write, without waiting for the 100. The server must take exactly
  // two body bytes, "ab", and keep the rest as the start of the next request.
  std::string answer = send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nab"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // `rfind` from position 0 tests for a prefix: the interim answer has to come before the final
  // one.
  EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find("got ab"), std::string::npos);
  EXPECT_NE(answer.find("hallo"), std::string::npos);  // the second request on the same connection
}

TEST_F(HttpsServerTest, StreamedAnswerIsChunkedAndToldWhenTheServerStops) {
  auto pending = asio::co_spawn(io_, exchange(server_->port(), pin_, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"),
                                asio::use_future);
  // Give the stream time to send its first chunk and fall asleep, then stop the server.
  while (seen().empty()) std::this_thread::sleep_for(1ms);
  // The middleware's entry appears when the handler returns, which is before the stream function
  // runs, hence the extra pause.
  std::this_thread::sleep_for(50ms);
  server_->stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  std::string answer = pending.get();
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
  // Each write becomes one chunk: 8 bytes for <first/>, 9 for <closed/>, then the empty chunk that
  // ends the body. <closed/> shows that `sleep` returned false on the stop, not after its hour.
  EXPECT_NE(answer.find("\r\n\r\n8\r\n<first/>\r\n9\r\n<closed/>\r\n0\r\n\r\n"), std::string::npos) << answer;
}

TEST_F(HttpsServerTest, StopFinishesRequestsInProgressAndClosesIdleConnections) {
  // A client that connected but never began its handshake.
  asio::ip::tcp::socket silent(io_);
  silent.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  // A kept-alive connection with its request answered.
  auto idle = asio::co_spawn(io_, exchange(server_->port(), pin_, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"),
                             asio::use_future);
  while (seen().empty()) std::this_thread::sleep_for(1ms);
  // A request still being handled.
  auto slow = asio::co_spawn(io_, exchange(server_->port(), pin_, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"),
                             asio::use_future);
  // Without this wait the stop could come before the request had reached its handler, and it would
  // not count as in progress.
  slowStarted_.get_future().wait();

  server_->stop();
  ASSERT_EQ(serverDone_.wait_for(10s), std::future_status::ready);
  std::string slowAnswer = slow.get();
  EXPECT_EQ(slowAnswer.substr(0, slowAnswer.find("\r\n")), "HTTP/1.1 200 OK");
  // The client did not ask for this: the stopping server announces that it will take no further
  // request on the connection.
  EXPECT_NE(slowAnswer.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(slowAnswer.ends_with("fertig")) << slowAnswer;
  EXPECT_TRUE(idle.get().ends_with("hallo"));
}

TEST_F(HttpsServerTest, ClosingByForceCancelsWhatARequestWaitsFor) {
  auto waiting = asio::co_spawn(io_, exchange(server_->port(), pin_, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"),
                                asio::use_future);
  waitStarted_.get_future().wait();
  server_->stop();  // the request in progress may finish...
  auto ended = waitEnded_.get_future();
  // Here a time-out is the success: 200 ms after the stop, the handler is still waiting
  // undisturbed.
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);
  server_->forceClose();  // ...until the grace period is over
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), asio::error::operation_aborted);
  EXPECT_EQ(serverDone_.wait_for(10s), std::future_status::ready);
  // What the client received is left unchecked; this only waits until its connection has ended.
  waiting.get();
}

// Connections spread over the connection contexts one after another, each served on its
// context's thread from the handshake to the answer; the listener's own context serves none.
TEST(HttpsServerContexts, ConnectionsAreSpreadOverTheConnectionContexts) {
  auto certificate = net::makeSelfSignedCertificate({"127.0.0.1"});
  std::mutex mutex;
  std::vector<std::thread::id> servedOn;
  auto router = std::make_shared<Router>();
  router->add("GET", "/where", [&](Request&) -> asio::awaitable<Response> {
    std::lock_guard lock(mutex);
    servedOn.push_back(std::this_thread::get_id());
    co_return Response::text(200, "text/plain", "hier");
  });
  // The client's context is run by the test thread, so it cannot be mistaken for a serving one.
  // The contexts are declared before the server and outlive it.
  asio::io_context listener, first(1), second(1), client;
  ServerSettings settings;
  settings.connectionContexts = {&first, &second};
  auto server = std::make_shared<HttpsServer>(
      listener, net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem), router,
      "127.0.0.1", 0, settings);
  auto done = asio::co_spawn(server->executor(), server->run(), asio::use_future);
  std::vector<std::thread::id> threadOf(2);
  std::vector<std::thread> threads;
  // Keeps `run()` on the two contexts from returning while they have no connection yet.
  auto guards = std::make_pair(asio::make_work_guard(first), asio::make_work_guard(second));
  threads.emplace_back([&] { listener.run(); });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own element of a vector already at full size, so no lock is needed;
      // the test reads them after the joins.
      threadOf[i] = std::this_thread::get_id();
      (i == 0 ? first : second).run();
    });
  while (server->port() == 0) std::this_thread::sleep_for(1ms);

  for (int i = 0; i < 4; ++i) {
    auto answer = asio::co_spawn(
        client,
        exchange(server->port(), certificate.sha256, "GET /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        asio::use_future);
    client.run();
    // `run()` leaves the context stopped when its work is done. Without the restart the next
    // round's `run()` would return at once and `answer.get()` would wait for ever.
    client.restart();
    EXPECT_TRUE(answer.get().ends_with("hier"));
  }
  server->stop();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // Released only after the server has ended; the contexts then finish what is left and their
  // threads return. Joining before this would hang.
  guards.first.reset();
  guards.second.reset();
  for (auto& t : threads) t.join();
  // The four requests came one at a time, so the order is fixed: the first and third on the first
  // context, the second and fourth on the other.
  EXPECT_EQ(servedOn, (std::vector<std::thread::id>{threadOf[0], threadOf[1], threadOf[0], threadOf[1]}));
}

}  // namespace
}  // namespace kw::http
