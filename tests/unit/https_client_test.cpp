// The HTTPS client against the project's own HTTPS server: answers of any size and form come
// back whole, redirects are not followed, and failures carry their numbers.
#include "platform/https_client.hpp"
#include "platform/https_server.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace kw::http {
namespace {

using namespace std::chrono_literals;

// Runs the server and the client in one process on a shared io_context that two threads drive,
// while the test thread blocks on futures. Handlers run off the test thread, so the hit counters
// are atomic. Members are destroyed in reverse order, which makes io_ the last to go, after all
// that hold its executor.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certificate = net::makeSelfSignedCertificate({"127.0.0.1"});
    certificatePem_ = certificate.certificatePem;
    keyPem_ = certificate.privateKeyPem;
    auto router = std::make_shared<Router>();
    router->add("GET", "/moved", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(302, "text/plain", "anderswo").header("Location", "/target");
    });
    router->add("GET", "/target", [this](Request&) -> asio::awaitable<Response> {
      // Counts arrivals, so a test can show that the answer to /moved caused no second request.
      ++targetHits_;
      co_return Response::text(200, "text/plain", "ziel");
    });
    router->add("GET", "/big", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "application/octet-stream", std::string(24 * 1024 * 1024, 'x'));
    });
    router->add("GET", "/chunks", [](Request&) -> asio::awaitable<Response> {
      Response response;
      // The handler returns first and the body is written through the stream afterwards, so this
      // lambda captures nothing from the handler's frame.
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await out.write("teil" + std::to_string(i) + ";");
      };
      co_return response;
    });
    router->add("GET", "/broken", [](Request&) -> asio::awaitable<Response> {
      Response response;
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        co_await out.write("anfang");
        // Throwing after a first piece leaves the body unfinished. The client must report that as
        // a lost connection and not hand back "anfang" as a whole answer.
        throw std::runtime_error("mitten im Körper");
      };
      co_return response;
    });
    router->add("GET", "/endless", [](Request&) -> asio::awaitable<Response> {
      Response response;
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        const std::string piece(65536, 'x');
        while (!out.stopping()) co_await out.write(piece);  // until the client goes away
      };
      co_return response;
    });
    router->add("GET", "/vanish", [this](Request&) -> asio::awaitable<Response> {
      // Counted before the connection is dropped, so every request that arrives is seen even
      // though none gets an answer.
      ++vanishHits_;
      Response response;
      response.closeWithoutAnswer = true;
      co_return response;
    });
    router->add("POST", "/echo", [](Request& r) -> asio::awaitable<Response> {
      // The body has to be awaited before r.body() is used. A request without Content-Type would
      // echo as "|" and its body.
      co_await r.readBody();
      std::string headers;
      if (auto* type = r.header("Content-Type")) headers = *type;
      co_return Response::text(201, "text/plain", headers + "|" + r.body());
    });
    // Port 0 lets the system choose a free port. port() stays 0 until the server has it, which the
    // loop below waits for.
    server_ = std::make_shared<HttpsServer>(
        io_, net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem), router,
        "127.0.0.1", 0);
    serverDone_ = asio::co_spawn(server_->executor(), server_->run(), asio::use_future);
    // One test stops this server and starts another on the same io_, which needs both threads
    // still inside run().
    work_.emplace(io_.get_executor());  // the loop outlives a stopped server
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
    // Made from the hash of this run's certificate and kept in a member, so tests can build a
    // client with other settings for the same certificate.
    tls_ = std::make_shared<const net::TlsClientConfig>(certificate.sha256);
    client_ = std::make_shared<HttpsClient>(io_.get_executor(), tls_);
  }

  // The order matters: the client goes first, then the server is stopped and given up to ten
  // seconds to finish while the threads still run its work. work_ is still held, so without
  // io_.stop() the joins would wait forever.
  void TearDown() override {
    client_.reset();
    server_->stop();
    serverDone_.wait_for(10s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }

  // Blocks the test thread until the exchange is over. get() rethrows what the coroutine threw,
  // which is how the tests catch a TransportError. Calling this from one of the io_ threads would
  // block a thread the exchange needs.
  ClientResponse send(std::string method, std::string target, std::string body = "", bool resendable = false) {
    ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(target);
    request.body = std::move(body);
    request.resendable = resendable;
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
    // Exchanges run on their caller's executor, which must be a strand.
    return asio::co_spawn(asio::make_strand(io_), client_->send(std::move(request)), asio::use_future).get();
  }

  // Polls for state that changes on the io_ threads: up to 1000 tries 10 ms apart, so a condition
  // that stays false fails after about ten seconds.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpsServer> server_;
  std::future<void> serverDone_;
  std::string certificatePem_, keyPem_;
  std::shared_ptr<const net::TlsClientConfig> tls_;
  std::shared_ptr<HttpsClient> client_;
  std::atomic<int> targetHits_{0};
  std::atomic<int> vanishHits_{0};
};

TEST_F(HttpsClientTest, AnswersComeBackWholeWhateverTheirStatusOrForm) {
  auto moved = send("GET", url("/moved"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "anderswo");
  EXPECT_EQ(targetHits_, 0);  // a redirect could carry a password elsewhere

  auto big = send("GET", url("/big"));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 24u * 1024 * 1024);

  EXPECT_EQ(send("GET", url("/chunks")).body, "teil0;teil1;teil2;");
  auto echoed = send("POST", url("/echo"), "<a/>");
  EXPECT_EQ(echoed.status, 201);
  // send() adds the Content-Type because the body is not empty; the part before the bar shows that
  // the header arrived unchanged.
  EXPECT_EQ(echoed.body, "text/xml; charset=utf-8|<a/>");
  EXPECT_EQ(send("GET", url("/nowhere")).status, 404);
}

TEST_F(HttpsClientTest, FailuresCarryTheirNumbers) {
  struct Case {
    std::string url;
    TransportFailure failure;
  };
  // The first three fail by their URL alone: no scheme, an empty host, and a scheme other than
  // https. The last one reaches the server and breaks in the middle of the body.
  const Case cases[] = {
      {"keine Adresse", TransportFailure::badURL},
      {"https:///soap", TransportFailure::badURL},
      {"http://127.0.0.1/soap", TransportFailure::unsupportedURL},
      {url("/broken"), TransportFailure::networkConnectionLost},
  };
  for (const auto& c : cases) {
    try {
      send("GET", c.url);
      ADD_FAILURE() << c.url;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.failure, c.failure) << c.url;
    }
  }
  EXPECT_EQ(send("GET", url("/chunks")).status, 200);  // the client is still fine
}

TEST_F(HttpsClientTest, AnAnswerBeyondTheLimitFailsItsExchange) {
  HttpsClientSettings small;
  // 1 << 20 is 1,048,576 bytes. /big has 24 times that, and /endless passes it with its 17th piece
  // of 65,536 bytes; since that answer has no end, the client must give up while reading.
  small.maxAnswerBytes = 1 << 20;
  client_ = std::make_shared<HttpsClient>(io_.get_executor(), tls_, small);
  for (const char* path : {"/big", "/endless"}) {
    try {
      send("GET", url(path));
      ADD_FAILURE() << path;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.failure, TransportFailure::badServerResponse) << path;
    }
  }
  EXPECT_EQ(send("GET", url("/chunks")).body, "teil0;teil1;teil2;");
  // The two failed exchanges must not leave connections open. The one used for /chunks may be
  // kept, hence at most one.
  EXPECT_TRUE(eventually([&] { return client_->statistics().openConnections <= 1; }));
}

TEST_F(HttpsClientTest, OnlyAResendableRequestGoesAgainAfterAKeptConnectionFails) {
  for (bool resendable : {false, true}) {
    vanishHits_ = 0;
    send("GET", url("/target"));  // leaves a kept connection
    // Without a kept connection the next request would start on a new one and the resending would
    // not be tested, so the test stops here if there is none.
    ASSERT_EQ(client_->statistics().idleConnections, 1u);
    try {
      send("GET", url("/vanish"), "", resendable);
      ADD_FAILURE() << "an answer came";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.failure, TransportFailure::networkConnectionLost);
    }
    // The second time on a new connection, which the server closes too.
    EXPECT_EQ(vanishHits_, resendable ? 2 : 1) << resendable;
  }
}

TEST_F(HttpsClientTest, IdleConnectionsCloseWhenTheServerClosesThemOrAfterTheirTime) {
  send("GET", url("/target"));
  auto statistics = client_->statistics();
  EXPECT_EQ(statistics.idleConnections, 1u);
  EXPECT_EQ(statistics.openConnections, 1u);
  server_->stop();  // closes idle keep-alive connections
  EXPECT_TRUE(eventually([&] { return client_->statistics().openConnections == 0; }));

  // The second server is stopped only after the check, so this close cannot come from stop() as
  // the one above did. Its empty router answers 404, which is enough to leave an idle connection.
  HttpsClientSettings brief;
  brief.idleTimeout = 50ms;
  auto other = std::make_shared<HttpsServer>(
      io_, net::TlsServerConfig::fromPem(certificatePem_, keyPem_), std::make_shared<Router>(), "127.0.0.1", 0);
  auto done = asio::co_spawn(other->executor(), other->run(), asio::use_future);
  while (other->port() == 0) std::this_thread::sleep_for(1ms);
  client_ = std::make_shared<HttpsClient>(io_.get_executor(), tls_, brief);
  EXPECT_EQ(send("GET", "https://127.0.0.1:" + std::to_string(other->port()) + "/").status, 404);
  EXPECT_TRUE(eventually([&] { return client_->statistics().openConnections == 0; }));
  other->stop();
  done.wait_for(10s);
}

// A server that takes the TCP connection but never answers the handshake: the connect gives up
// at its time-out, as a time-out, and the connection is closed.
TEST(TlsClientConfig, AHandshakeNobodyAnswersTimesOut) {
  asio::io_context io;
  // Listening is enough: the system completes the TCP connection from the backlog although accept
  // is not called, so the client connects and then waits for the handshake.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  net::TlsClientConfig client(std::string(64, 'a'));
  auto started = std::chrono::steady_clock::now();
  auto connected = asio::co_spawn(io, client.connect(io.get_executor(), "127.0.0.1", silent.local_endpoint().port(), 300ms),
                                  asio::use_future);
  // Runs on this thread and returns when no work is left. An operation still pending on the
  // connection would keep it from returning, and get() below finds a finished result.
  io.run();
  try {
    connected.get();
    ADD_FAILURE() << "connected";
  } catch (const net::ConnectError& e) {
    EXPECT_EQ(e.failure, net::ConnectFailure::timedOut) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace kw::http
