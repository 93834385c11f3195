// The HTTPS client against the project's own HTTPS server: answers of any size and form come
// back whole, redirects are not followed, and failures carry their numbers.
#include "platform/https_client.hpp"
#include "platform/https_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kw::http {
namespace {

using namespace std::chrono_literals;

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certificate = net::makeSelfSignedCertificate({"127.0.0.1"});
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
    router->add("GET", "/broken", [](Request&) -> asio::awaitable<Response> {
      Response response;
      response.stream = [](ResponseStream& out) -> asio::awaitable<void> {
        co_await out.write("anfang");
        throw std::runtime_error("mitten im Körper");
      };
      co_return response;
    });
    router->add("POST", "/echo", [](Request& r) -> asio::awaitable<Response> {
      co_await r.readBody();
      std::string headers;
      if (auto* type = r.header("Content-Type")) headers = *type;
      co_return Response::text(201, "text/plain", headers + "|" + r.body());
    });
    server_ = std::make_shared<HttpsServer>(
        io_, net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem), router,
        "127.0.0.1", 0);
    serverDone_ = asio::co_spawn(server_->executor(), server_->run(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
    client_ = std::make_shared<HttpsClient>(io_.get_executor(),
                                            std::make_shared<const net::TlsClientConfig>(certificate.sha256));
  }

  void TearDown() override {
    client_.reset();
    server_->stop();
    serverDone_.wait_for(10s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }

  ClientResponse send(std::string method, std::string target, std::string body = "") {
    ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(target);
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
    return asio::co_spawn(io_, client_->send(std::move(request)), asio::use_future).get();
  }

  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpsServer> server_;
  std::future<void> serverDone_;
  std::shared_ptr<HttpsClient> client_;
  std::atomic<int> targetHits_{0};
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

}  // namespace
}  // namespace kw::http
