// Start-up: makes the objects that live for the whole process, registers the routes, starts one
// HTTPS server per bind address and waits until they have all stopped.
#include "kestrowin.hpp"
#include "platform/service.hpp"
#include "platform/tls.hpp"

#include <boost/url/parse.hpp>

#include <cstdio>
#include <iostream>

namespace kw {

namespace {

// parse_uri accepts only text with a scheme, so "gw.example.org/soap" already fails there; the
// result must be tested before it is dereferenced.
bool isHttpsURL(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  return url && url->has_scheme() && url->scheme() == "https";
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// Returns 64 for a wrong --groupwise address, 1 when the PEM files cannot be loaded or the runner
// reports a failure, and 0 after an ordinary stop.
int run(const Kestrowin& options) {
  // Into a pipe or file, stdout would otherwise be fully buffered and lines would appear late.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::ios::sync_with_stdio(true);

  ServiceRunner runner;
  auto router = std::make_shared<http::Router>();

  if (!isHttpsURL(options.groupwise))
    return reportCommandLineError("--groupwise muss eine https-Adresse sein.");

  net::TlsServerConfig tls;
  try {
    tls = net::TlsServerConfig::fromPemFiles(options.cert, options.key);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }

  // The servers share one router and one TLS configuration and differ only in their address.
  std::vector<std::shared_ptr<http::HttpsServer>> servers;
  for (const auto& address : options.host)
    servers.push_back(std::make_shared<http::HttpsServer>(runner.io(), tls, router, address, options.port));
  runner.start(servers);

  std::cout << "Kestrowin lauscht auf Port " << options.port << " (" << joined(options.host, ", ")
            << "), "
            << (options.logDir.empty() ? std::string("ohne Mitschnitte")
                                       : "Mitschnitte in " + options.logDir)
            << std::endl;

  if (auto failure = runner.wait()) {
    std::cerr << "Error: " << *failure << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kw
