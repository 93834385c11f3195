#include "platform/https_client.hpp"

#include "platform/http_parser.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <deque>
#include <map>
#include <optional>

namespace kw::http {

using boost::system::error_code;
namespace bhttp = boost::beast::http;

namespace {

// The one table from causes below HTTP to the client's error numbers.
TransportFailure connectFailure(net::ConnectFailure failure) {
  switch (failure) {
    case net::ConnectFailure::resolve: return TransportFailure::cannotFindHost;
    case net::ConnectFailure::refused: return TransportFailure::cannotConnectToHost;
    case net::ConnectFailure::unreachable: return TransportFailure::cannotConnectToHost;
    case net::ConnectFailure::timedOut: return TransportFailure::timedOut;
    case net::ConnectFailure::certificatePin: return TransportFailure::cancelled;
    case net::ConnectFailure::untrusted: return TransportFailure::serverCertificateUntrusted;
    case net::ConnectFailure::handshake: return TransportFailure::secureConnectionFailed;
    case net::ConnectFailure::other: return TransportFailure::cannotConnectToHost;
  }
  return TransportFailure::cannotConnectToHost;
}

TransportFailure exchangeFailure(const error_code& ec) {
  if (ec == boost::beast::error::timeout) return TransportFailure::timedOut;
  if (ec == asio::error::operation_aborted) return TransportFailure::cancelled;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
      ec == asio::ssl::error::stream_truncated)
    return TransportFailure::networkConnectionLost;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return TransportFailure::badServerResponse;
  return TransportFailure::networkConnectionLost;
}

std::string hostKey(const std::string& host, std::uint16_t port) {
  return host + "\n" + std::to_string(port);
}

}  // namespace

struct HttpsClient::Target {
  std::string host;           // for connecting and the certificate check (no brackets)
  std::uint16_t port = 443;
  std::string authority;      // for the Host header, as written in the URL
  std::string path;           // request target: path and query
};

struct HttpsClient::Pool {
  // Idle kept-alive connections per host and port, oldest first.
  std::map<std::string, std::deque<std::unique_ptr<net::ByteStream>>> idle;
};

HttpsClient::HttpsClient(const asio::any_io_executor& executor,
                         std::shared_ptr<const net::TlsClientConfig> tls, HttpsClientSettings settings)
    : Actor(executor), tls_(std::move(tls)), settings_(settings), pool_(std::make_unique<Pool>()) {}

HttpsClient::~HttpsClient() = default;

namespace {

HttpsClient::Target parseTarget(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) throw TransportError(TransportFailure::badURL, "invalid URL");
  if (url->scheme() != "https") throw TransportError(TransportFailure::unsupportedURL, "not https");
  if (!url->has_authority() || url->encoded_host().empty())
    throw TransportError(TransportFailure::badURL, "URL without host");
  HttpsClient::Target target;
  target.host = url->host_address();
  if (url->has_port()) {
    if (url->port().empty() || url->port_number() == 0 || std::to_string(url->port_number()) != url->port())
      throw TransportError(TransportFailure::badURL, "invalid port");
    target.port = url->port_number();
  }
  target.authority = std::string(url->encoded_host_and_port());
  target.path = std::string(url->encoded_path());
  if (target.path.empty()) target.path = "/";
  if (url->has_query()) target.path += "?" + std::string(url->encoded_query());
  return target;
}

std::string requestHead(const HttpsClient::Target& target, const ClientRequest& request) {
  std::string head;
  head.reserve(256);
  head += request.method + " " + target.path + " HTTP/1.1\r\n";
  head += "Host: " + target.authority + "\r\n";
  for (const auto& h : request.headers) head += h.name + ": " + h.value + "\r\n";
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  return head;
}

}  // namespace

asio::awaitable<ClientResponse> HttpsClient::send(ClientRequest request) {
  return onStrand([this, request = std::move(request)]() mutable -> asio::awaitable<ClientResponse> {
    Target target = parseTarget(request.url);
    co_return co_await exchange(target, request);
  });
}

asio::awaitable<ClientResponse> HttpsClient::exchange(const Target& target, const ClientRequest& request) {
  const std::string key = hostKey(target.host, target.port);
  const std::string head = requestHead(target, request);
  auto executor = co_await asio::this_coro::executor;

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<net::ByteStream> stream;
    bool reused = false;
    auto& idle = pool_->idle[key];
    if (attempt == 0 && !idle.empty()) {
      stream = std::move(idle.back());
      idle.pop_back();
      reused = true;
    } else {
      std::optional<TransportError> failed;
      try {
        stream = co_await tls_->connect(executor, target.host, target.port, settings_.timeout);
      } catch (const net::ConnectError& e) {
        failed.emplace(connectFailure(e.failure), e.what());
      } catch (const boost::system::system_error& e) {
        failed.emplace(exchangeFailure(e.code()), e.what());
      }
      if (failed) throw *failed;
    }
    stream->setIdleTimeout(settings_.timeout);

    // A kept-alive connection the server has closed meanwhile fails at once, before the answer
    // begins; only then is the request safe to send again.
    auto staleRetry = [&](const error_code& ec) {
      if (!reused || ec == boost::beast::error::timeout || ec == asio::error::operation_aborted) return false;
      pool_->idle[key].clear();  // its siblings are most likely closed too
      return true;
    };

    error_code ec;
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(request.body)};
    co_await asio::async_write(*stream, pieces, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream->close();
      if (staleRetry(ec)) continue;
      throw TransportError(exchangeFailure(ec), ec.message());
    }

    MessageParser<false> parser;
    parser.header_limit(1024 * 1024);
    parser.maxFieldSize = 1024 * 1024;
    parser.body_limit(boost::none);
    boost::beast::flat_buffer buffer;
    co_await bhttp::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream->close();
      if (!parser.got_some() && buffer.size() == 0 && staleRetry(ec)) continue;
      throw TransportError(exchangeFailure(ec), ec.message());
    }
    co_await bhttp::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream->close();
      throw TransportError(exchangeFailure(ec), ec.message());
    }

    ++answers_;
    answerBytes_ += parser.body.size();

    ClientResponse response;
    response.status = parser.status;
    response.headers = std::move(parser.headers);
    response.body = std::move(parser.body);

    if (parser.keep_alive() && buffer.size() == 0 && stream->isOpen()) {
      stream->setIdleTimeout(std::nullopt);
      auto& keep = pool_->idle[key];
      keep.push_back(std::move(stream));
      while (keep.size() > settings_.idleConnectionsPerHost) {
        keep.front()->close();
        keep.pop_front();
      }
    } else {
      stream->close();
    }
    co_return response;
  }
}

}  // namespace kw::http
