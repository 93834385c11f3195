// The HTTPS client against the project's own HTTPS server: answers of any size and form come
// back whole, redirects are not followed, and failures carry their numbers.
#include "platform/http_parser.hpp"
#include "platform/https_client.hpp"
#include "platform/https_server.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

// A body made as it is written: `pieces` pieces of 100000 bytes, announced as `announced` bytes.
class MadeBody final : public BodySource {
 public:
  MadeBody(int pieces, std::size_t announced) : left_(pieces), announced_(announced) {}
  std::size_t size() const override { return announced_; }
  void next(std::string& piece) override {
    piece.clear();
    if (left_ > 0) piece.assign(100000, static_cast<char>('a' + --left_));
  }

 private:
  int left_;
  std::size_t announced_;
};

Response made(int pieces, std::size_t announced) {
  Response response;
  response.source = std::make_shared<MadeBody>(pieces, announced);
  return response;
}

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
      ++targetHits_;
      co_return Response::text(200, "text/plain", "ziel");
    });
    router->add("GET", "/big", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "application/octet-stream", std::string(24 * 1024 * 1024, 'x'));
    });
    router->add("GET", "/chunks", [](Request&) -> asio::awaitable<Response> {
      Response response;
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await out.write("teil" + std::to_string(i) + ";");
      };
      co_return response;
    });
    router->add("GET", "/chunks-long", [](Request&) -> asio::awaitable<Response> {
      Response response;
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await out.write(std::string(100000, 'a' + i));
      };
      co_return response;
    });
    router->add("GET", "/broken", [](Request&) -> asio::awaitable<Response> {
      Response response;
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        co_await out.write("anfang");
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
    // Bodies made as they are written: whole, and ones that make less or more than they announce.
    router->add("GET", "/made", [](Request&) -> asio::awaitable<Response> { co_return made(3, 300000); });
    router->add("GET", "/made-short", [](Request&) -> asio::awaitable<Response> { co_return made(2, 300000); });
    router->add("GET", "/made-long", [](Request&) -> asio::awaitable<Response> { co_return made(4, 300000); });
    router->add("GET", "/vanish", [this](Request&) -> asio::awaitable<Response> {
      ++vanishHits_;
      Response response;
      response.closeWithoutAnswer = true;
      co_return response;
    });
    router->add("POST", "/echo", [](Request& r) -> asio::awaitable<Response> {
      co_await r.readBody();
      std::string headers;
      if (auto* type = r.header("Content-Type")) headers = *type;
      co_return Response::text(201, "text/plain", headers + "|" + r.body());
    });
    server_ = std::make_shared<HttpsServer>(
        io_, net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem), router, "127.0.0.1",
        0);
    serverDone_ = asio::co_spawn(server_->executor(), server_->run(), asio::use_future);
    work_.emplace(io_.get_executor());  // the loop outlives a stopped server
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
    tls_ = std::make_shared<const net::TlsClientConfig>(certificate.sha256);
    client_ = std::make_shared<HttpsClient>(io_.get_executor(), tls_);
  }

  void TearDown() override {
    client_.reset();
    server_->stop();
    serverDone_.wait_for(10s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }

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
  EXPECT_EQ(send("GET", url("/made")).body,
            std::string(100000, 'c') + std::string(100000, 'b') + std::string(100000, 'a'));
  // What a body makes beyond its length never reaches the connection, where it would be taken
  // for the next answer.
  EXPECT_EQ(send("GET", url("/made-long")).body.size(), 300000u);
  EXPECT_EQ(send("GET", url("/target")).body, "ziel");
  auto echoed = send("POST", url("/echo"), "<a/>");
  EXPECT_EQ(echoed.status, 201);
  EXPECT_EQ(echoed.body, "text/xml; charset=utf-8|<a/>");
  EXPECT_EQ(send("GET", url("/nowhere")).status, 404);
}

TEST_F(HttpsClientTest, FailuresCarryTheirNumbers) {
  struct Case {
    std::string url;
    TransportFailure failure;
  };
  const Case cases[] = {
      {"keine Adresse", TransportFailure::badURL},
      {"https:///soap", TransportFailure::badURL},
      {"http://127.0.0.1/soap", TransportFailure::unsupportedURL},
      {url("/broken"), TransportFailure::networkConnectionLost},
      {url("/made-short"), TransportFailure::networkConnectionLost},  // closed before its length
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
  EXPECT_TRUE(eventually([&] { return client_->statistics().openConnections <= 1; }));
}

// An answer's body counts against the answer budget for as long as the response holds it; one
// that does not fit is refused (its connection closed, not reused), a small one never is. One
// without a length counts as it grows: it is refused once it outgrows the room, not read on.
TEST_F(HttpsClientTest, AnswersCountAgainstTheAnswerBudgetWhileTheyAreHeld) {
  struct Case {
    const char* path;
    std::size_t budget;
    std::size_t heldElsewhere;
    bool fits;
  };
  const Case cases[] = {
      {"/big", 128 << 20, 0, true},
      {"/big", 64 << 20, 56 << 20, false},  // announced: waited for, then refused
      {"/big", 8 << 20, 0, true},           // larger than the whole budget: held alone
      {"/big", 8 << 20, 2 << 20, false},
      {"/chunks", 1, 0, true},  // small: counted even beyond the budget
      // Small answers (what a send or a move gets back) whose share with their tree is not small,
      // announced or not, are never refused either.
      {"/made", 8 << 20, 8 << 20, true},
      {"/chunks-long", 8 << 20, 8 << 20, true},
      {"/endless", 8 << 20, 2 << 20, false},  // counted as it grows, until it does not fit
  };
  for (const Case& c : cases) {
    HttpsClientSettings settings;
    settings.maxAnswerBytes = 64 << 20;  // else an endless answer fails here, uncounted
    settings.answerBudget = std::make_shared<AnswerBudget>(c.budget);
    if (c.heldElsewhere) settings.answerBudget->takeAnyway(c.heldElsewhere);
    client_ = std::make_shared<HttpsClient>(io_.get_executor(), tls_, settings);
    bool fitted = false;
    try {
      ClientResponse response = send("GET", url(c.path));
      EXPECT_GE(settings.answerBudget->inUse(), std::min(response.body.size(), c.budget)) << c.path;
      fitted = true;
    } catch (const AnswerBudgetExhausted&) {
    }
    EXPECT_EQ(fitted, c.fits) << c.path << " " << c.budget;
    EXPECT_EQ(settings.answerBudget->inUse(), c.heldElsewhere) << c.path << " " << c.budget;
  }
  EXPECT_EQ(send("GET", url("/chunks")).body, "teil0;teil1;teil2;");  // the client is still fine
}

// An answer's buffer takes room for an announced length at once, and never grows past the
// answer bound however long an answer runs on (a doubling buffer would reach twice the bound).
TEST(AnswerParser, TheBodyTakesNoMoreRoomThanItsLengthOrItsBound) {
  struct Case {
    std::string head;
    std::size_t maxRoom;
    bool ends;
  };
  const std::size_t bound = 10 << 20, announced = 3000001;
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n", announced, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", bound, false},
  };
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (const Case& c : cases) {
    MessageParser<false> parser;
    parser.eager(true);
    parser.body_limit(bound);
    parser.bodyHeadStart = announced;
    parser.bodyRoomLimit = bound;
    boost::system::error_code ec;
    std::string pending = c.head;
    std::size_t room = 0, sent = 0;
    while (!ec && !parser.is_done()) {
      if (pending.size() < chunk.size() && (!c.ends || sent < announced)) {
        std::size_t n = c.ends ? std::min<std::size_t>(0x10000, announced - sent) : chunk.size();
        pending += c.ends ? std::string(n, 'x') : chunk;
        sent += n;
      }
      std::size_t used = parser.put(asio::buffer(pending), ec);
      if (ec == boost::beast::http::error::need_more) ec = {};
      pending.erase(0, used);
      room = std::max(room, parser.body.capacity());
    }
    EXPECT_EQ(ec == boost::beast::http::error::body_limit, !c.ends) << ec.message();
    EXPECT_LE(room, c.maxRoom) << c.head;
  }
}

TEST_F(HttpsClientTest, OnlyAResendableRequestGoesAgainAfterAKeptConnectionFails) {
  for (bool resendable : {false, true}) {
    vanishHits_ = 0;
    send("GET", url("/target"));  // leaves a kept connection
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

  HttpsClientSettings brief;
  brief.idleTimeout = 50ms;
  auto other = std::make_shared<HttpsServer>(io_, net::TlsServerConfig::fromPem(certificatePem_, keyPem_),
                                             std::make_shared<Router>(), "127.0.0.1", 0);
  auto done = asio::co_spawn(other->executor(), other->run(), asio::use_future);
  while (other->port() == 0) std::this_thread::sleep_for(1ms);
  client_ = std::make_shared<HttpsClient>(io_.get_executor(), tls_, brief);
  EXPECT_EQ(send("GET", "https://127.0.0.1:" + std::to_string(other->port()) + "/").status, 404);
  EXPECT_TRUE(eventually([&] { return client_->statistics().openConnections == 0; }));
  other->stop();
  done.wait_for(10s);
}

// A TLS server that answers the n-th request it receives (on whichever connection) with the n-th
// answer of its script, written as it stands and in pieces with pauses between them: answers the
// project's own server never gives.
class ScriptedServer {
 public:
  struct Piece {
    std::chrono::milliseconds pauseBefore;
    std::string bytes;
  };
  using Answer = std::vector<Piece>;

  explicit ScriptedServer(std::vector<Answer> script)
      : certificate_(net::makeSelfSignedCertificate({"127.0.0.1"})),
        tls_(net::TlsServerConfig::fromPem(certificate_.certificatePem, certificate_.privateKeyPem)),
        script_(std::move(script)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  const std::string& pin() const { return certificate_.sha256; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(tls_.wrap(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::unique_ptr<net::ByteStream> stream) {
    co_await stream->acceptHandshake();
    auto executor = co_await asio::this_coro::executor;
    std::string received;
    std::array<char, 4096> buffer;
    for (;;) {
      // The client's requests carry no body: a request ends with its header.
      std::size_t end;
      while ((end = received.find("\r\n\r\n")) == std::string::npos)
        received.append(buffer.data(), co_await stream->async_read_some(asio::buffer(buffer), asio::use_awaitable));
      received.erase(0, end + 4);
      if (next_ == script_.size()) co_return;
      for (const Piece& piece : script_[next_++]) {
        asio::steady_timer pause(executor, piece.pauseBefore);
        co_await pause.async_wait(asio::use_awaitable);
        co_await asio::async_write(*stream, asio::buffer(piece.bytes), asio::use_awaitable);
      }
    }
  }

  net::SelfSignedCertificate certificate_;
  net::TlsServerConfig tls_;
  std::vector<Answer> script_;
  std::size_t next_ = 0;  // touched only on the server's one thread
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Interim answers (1xx) come before the answer, and a status without a body may be followed by
// bytes the server sent anyway: the exchange gets its own answer or fails, and the next exchange
// never reads what was left on a connection.
TEST(HttpsClientScripted, AConnectionIsKeptOnlyAfterAnAnswerReadToItsEnd) {
  auto ok = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
  struct Case {
    const char* name;
    ScriptedServer::Answer first;
    int firstStatus;  // 0: the exchange fails as a bad answer
    std::string firstBody;
    std::uint64_t connections;  // made for both exchanges
  };
  const Case cases[] = {
      {"100, then the answer", {{0ms, "HTTP/1.1 100 Continue\r\n\r\n"}, {200ms, ok("erste")}}, 200, "erste", 1},
      {"100 and 102 with a field, then the answer",
       {{0ms, "HTTP/1.1 100 Continue\r\n\r\n" + processing},
        {100ms, "HTTP/1.1 102 Processing\r\nX-Grund: warten\r\n\r\n"},
        {100ms, ok("erste")}},
       200,
       "erste",
       1},
      {"101", {{0ms, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"}, {200ms, ok("falsch")}}, 0, "", 2},
      {"nine interim answers",
       {{0ms,
         [&] {
           std::string s;
           for (int i = 0; i < 9; ++i) s += processing;
           return s;
         }()},
        {200ms, ok("falsch")}},
       0,
       "",
       2},
      {"204 with a late body", {{0ms, "HTTP/1.1 204 No Content\r\n\r\n"}, {200ms, ok("falsch")}}, 204, "", 2},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.first, {{0ms, ok("zweite")}}});
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread thread([&io] { io.run(); });
    HttpsClientSettings settings;
    settings.timeout = 5s;
    auto client = std::make_shared<HttpsClient>(io.get_executor(),
                                                std::make_shared<const net::TlsClientConfig>(server.pin()), settings);
    auto send = [&] {
      ClientRequest request;
      request.method = "GET";
      request.url = server.url();
      return asio::co_spawn(asio::make_strand(io), client->send(std::move(request)), asio::use_future).get();
    };
    try {
      auto first = send();
      EXPECT_EQ(first.status, c.firstStatus) << c.name;
      EXPECT_EQ(first.body, c.firstBody) << c.name;
    } catch (const TransportError& e) {
      EXPECT_EQ(c.firstStatus, 0) << c.name << ": " << e.what();
      EXPECT_EQ(e.failure, TransportFailure::badServerResponse) << c.name;
    }
    EXPECT_EQ(send().body, "zweite") << c.name;
    EXPECT_EQ(client->statistics().connectionsMade, c.connections) << c.name;
    client.reset();
    work.reset();
    thread.join();
  }
}

// A server that takes the TCP connection but never answers the handshake: the connect gives up
// at its time-out, as a time-out, and the connection is closed.
TEST(TlsClientConfig, AHandshakeNobodyAnswersTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  net::TlsClientConfig client(std::string(64, 'a'));
  auto started = std::chrono::steady_clock::now();
  auto connected = asio::co_spawn(
      io, client.connect(io.get_executor(), "127.0.0.1", silent.local_endpoint().port(), 300ms), asio::use_future);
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
