// Large request bodies over real TLS on loopback, as a mail with a big attachment arrives: the
// gateway's server reading them, and the gateway's client sending them (its way to the POA).
// Per iteration one body of 1, 4 or 16 MiB on a kept-alive connection; server and client each
// run on as many threads as the gateway does. "read ms/MiB" is the server's time from the end
// of the header to the last byte of the body; "switches/MiB" counts the threads put to sleep
// and woken again (what moving a body in small pieces costs most); the CPU column is the whole
// process, client included.
#include "platform/https_client.hpp"
#include "platform/https_server.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = kw::http;
namespace net = kw::net;
using Clock = std::chrono::steady_clock;

// As many threads as the gateway runs.
unsigned threadCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// A server with one route that reads the body and answers its size; the time spent reading
// bodies is summed up.
class UploadServer {
 public:
  UploadServer() {
    auto certificate = net::makeSelfSignedCertificate({"127.0.0.1"});
    pin_ = certificate.sha256;
    auto router = std::make_shared<http::Router>();
    router->add(
        "POST", "/upload",
        [this](http::Request& request) -> asio::awaitable<http::Response> {
          auto started = Clock::now();
          co_await request.readBody();
          readNanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
          co_return http::Response::text(200, "text/plain", std::to_string(request.body().size()));
        },
        std::size_t{32} << 20);
    http::ServerSettings settings;
    settings.bodyBudget = std::make_shared<http::BodyBudget>(std::size_t{1} << 30);
    server_ = std::make_shared<http::HttpsServer>(
        io_, net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem), router, "127.0.0.1",
        0, settings);
    done_ = asio::co_spawn(server_->executor(), server_->run(), asio::use_future);
    for (unsigned i = 0; i < threadCount(); ++i) threads_.emplace_back([this] { io_.run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UploadServer() {
    server_->stop();
    done_.wait();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return server_->port(); }
  const std::string& pin() const { return pin_; }
  double readSeconds() const { return static_cast<double>(readNanoseconds_.load()) / 1e9; }

 private:
  asio::io_context io_;
  std::shared_ptr<http::HttpsServer> server_;
  std::future<void> done_;
  std::vector<std::thread> threads_;
  std::string pin_;
  std::atomic<std::int64_t> readNanoseconds_{0};
};

// The client side: on a strand of its own pool of threads, as the gateway's requests to the POA.
struct ClientThreads {
  ClientThreads() {
    for (unsigned i = 0; i < threadCount(); ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ClientThreads() {
    work.reset();
    for (auto& thread : threads) thread.join();
  }
  template <class Awaitable>
  auto run(Awaitable awaitable) {
    return asio::co_spawn(strand, std::move(awaitable), asio::use_future).get();
  }
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

// Context switches of the whole process so far: each is a thread that went to sleep waiting for
// work another thread handed it, the main cost of moving a body in small pieces.
long contextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

struct Before {
  double read;  // the server's reading time before the measured iterations (the warm-up's)
  long switches = contextSwitches();
};

void report(benchmark::State& state, const UploadServer& server, std::size_t bytes, Before before) {
  double mebibytes = static_cast<double>(bytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["read ms/MiB"] = (server.readSeconds() - before.read) * 1000 / mebibytes;
  state.counters["switches/MiB"] = static_cast<double>(contextSwitches() - before.switches) / mebibytes;
}

// A plain client: the request written in one go, the answer read until its last byte.
asio::awaitable<std::string> postRaw(net::ByteStream* stream, std::string request) {
  co_await asio::async_write(*stream, asio::buffer(request), net::writeEverything, asio::use_awaitable);
  std::string answer;
  std::array<char, 4096> buffer;
  for (;;) {
    std::size_t n = co_await stream->async_read_some(asio::buffer(buffer), asio::use_awaitable);
    answer.append(buffer.data(), n);
    auto headEnd = answer.find("\r\n\r\n");
    auto lengthAt = answer.find("Content-Length: ");
    if (headEnd == std::string::npos || lengthAt == std::string::npos) continue;
    if (answer.size() >= headEnd + 4 + std::stoul(answer.substr(lengthAt + 16))) co_return answer;
  }
}

void UploadToServer(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  UploadServer server;
  ClientThreads client;
  net::TlsClientConfig tls(server.pin());
  auto stream = client.run(tls.connect(client.strand, "127.0.0.1", server.port(), std::chrono::seconds(10)));
  std::string request =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'x');
  client.run(postRaw(stream.get(), request));  // warm
  Before before{server.readSeconds()};
  for (auto _ : state) {
    std::string answer = client.run(postRaw(stream.get(), request));
    if (!answer.ends_with(std::to_string(bytes))) state.SkipWithError("the server did not read the whole body");
  }
  report(state, server, bytes, before);
  client.run([](net::ByteStream* s) -> asio::awaitable<void> { co_await s->shutdown(); }(stream.get()));
}
BENCHMARK(UploadToServer)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same bodies sent by the gateway's own HTTPS client.
void UploadThroughClient(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  UploadServer server;
  ClientThreads client;
  http::HttpsClient https(client.strand, std::make_shared<const net::TlsClientConfig>(server.pin()));
  http::ClientRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/upload";
  request.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
  request.body = std::string(bytes, 'x');
  client.run(https.send(request));  // warm
  Before before{server.readSeconds()};
  for (auto _ : state) {
    http::ClientResponse answer = client.run(https.send(request));
    if (answer.body != std::to_string(bytes)) state.SkipWithError("the server did not read the whole body");
  }
  report(state, server, bytes, before);
}
BENCHMARK(UploadThroughClient)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
