// Start-up: makes the objects that live for the whole process, registers the routes, starts one
// HTTPS server per bind address and waits until they have all stopped.
#include "ews/endpoint/autodiscover.hpp"
#include "ews/endpoint/ews_endpoint.hpp"
#include "ews/folder_tree_cache.hpp"
#include "ews/endpoint/login_throttle.hpp"
#include "ews/notifications/ews_notifications.hpp"
#include "groupwise/groupwise_tls.hpp"
#include "groupwise/session_pool.hpp"
#include "program/kestrowin.hpp"
#include "platform/service.hpp"
#include "platform/text.hpp"
#include "platform/turns.hpp"
#include "platform/tls.hpp"
#include "platform/request_recorder.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

namespace kw {

namespace {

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

int startupFailure(const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  return 1;
}

// Handlers are called with the request; the objects behind them live as long as the router.
template <class Owner, class Method>
http::Handler bind(std::shared_ptr<Owner> owner, Method method) {
  return [owner, method](http::Request& request) { return ((*owner).*method)(request); };
}

}  // namespace

int run(const Kestrowin& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  prepareUnicode();

  ServiceRunner runner;
  auto executor = runner.io().get_executor();

  std::shared_ptr<RequestRecorder> recorder;
  if (!options.logDir.empty()) {
    try {
      recorder = std::make_shared<RequestRecorder>(executor, options.logDir, options.logBudget << 20);
    } catch (const std::exception& e) {
      return startupFailure(e.what());
    }
  }

  auto router = std::make_shared<http::Router>();
  if (recorder) router->setMiddleware(recordingMiddleware(recorder));

  if (!isHttpsURL(options.groupwise)) return reportCommandLineError("--groupwise muss eine https-Adresse sein.");

  std::optional<std::string> pin;
  if (options.groupwiseCertSHA256) pin = GroupWiseTLS::normalisePin(*options.groupwiseCertSHA256);
  auto tls = std::make_shared<const GroupWiseTLS>(pin);
  SessionPoolSettings poolSettings;
  poolSettings.transport.maxConnections = options.groupwiseConnections;
  // Logins of unknown credentials (made-up names among them) get a quarter of the connections;
  // the rest stay with the users logged in.
  poolSettings.unknownLogins = std::max<std::size_t>(1, options.groupwiseConnections / 4);
  poolSettings.transport.connectionContexts = runner.connectionContexts();
  auto answerBudget = std::make_shared<http::AnswerBudget>(options.answerBudget << 20);
  answerBudget->roomCameBack = returnFreeMemory;
  poolSettings.transport.answerBudget = answerBudget;
  // Each POA answer is parsed into a tree beside it, about as large, with the parser's buffers.
  poolSettings.transport.answerQuarters = 9;
  auto pool = std::make_shared<SessionPool>(executor, options.groupwise, tls, poolSettings);
  auto subscriptions = std::make_shared<SubscriptionStore>();

  // One throttle for every route that checks credentials: a guesser gains nothing by switching.
  auto throttle = std::make_shared<LoginThrottle>();
  auto autodiscover = std::make_shared<const Autodiscover>(options.publicURL, pool, throttle);
  router->add("POST", "/autodiscover/autodiscover.xml", bind(autodiscover, &Autodiscover::pox),
              Autodiscover::poxBodyLimit);
  router->add("POST", "/Autodiscover/Autodiscover.xml", bind(autodiscover, &Autodiscover::pox),
              Autodiscover::poxBodyLimit);
  router->addPrefix("GET", "/autodiscover/autodiscover.json", bind(autodiscover, &Autodiscover::json));

  auto notifications = std::make_shared<const EWSNotifications>(pool, subscriptions, options.pollInterval);
  // Turns belong to the GroupWise account and outlive its sessions; folder trees go with the
  // lists they were built from.
  auto turns = std::make_shared<Turns>();
  auto folderTrees = std::make_shared<FolderTreeCache>();
  auto endpoint = std::make_shared<const EWSEndpoint>(pool, options.syncWindow, recorder, notifications, throttle,
                                                      static_cast<double>(options.folderListMaxAge), answerBudget,
                                                      turns, folderTrees);
  for (const char* path : {"/EWS/Exchange.asmx", "/ews/Exchange.asmx", "/ews/exchange.asmx", "/EWS/exchange.asmx"}) {
    router->add("POST", path, bind(endpoint, &EWSEndpoint::handle), EWSEndpoint::bodyLimit);
    router->add("GET", path, bind(endpoint, &EWSEndpoint::probe));
  }

  net::TlsServerConfig serverTLS;
  try {
    serverTLS = net::TlsServerConfig::fromPemFiles(options.cert, options.key);
  } catch (const std::exception& e) {
    return startupFailure(e.what());
  }

  http::ServerSettings settings;
  settings.handshakeTimeout = std::chrono::seconds(options.handshakeTimeout);
  settings.headerTimeout = std::chrono::seconds(options.headerTimeout);
  settings.bodyTimeout = std::chrono::seconds(options.bodyTimeout);
  settings.bodyMinRate = options.bodyMinRate;
  settings.idleTimeout = std::chrono::seconds(options.idleTimeout);
  settings.writeTimeout = std::chrono::seconds(options.writeTimeout);
  settings.writeMinRate = options.writeMinRate;
  settings.maxConnections = options.maxConnections;
  settings.openConnections = std::make_shared<std::atomic<std::size_t>>(0);  // for the process, too
  // One budget for all servers: it bounds the process, not each address.
  settings.bodyBudget = std::make_shared<http::BodyBudget>(options.bodyBudget << 20);
  settings.connectionContexts = runner.connectionContexts();

  std::vector<std::shared_ptr<http::HttpsServer>> servers;
  for (const auto& address : options.host)
    servers.push_back(
        std::make_shared<http::HttpsServer>(runner.io(), serverTLS, router, address, options.port, settings));
  runner.start(servers);

  std::cout << "Kestrowin lauscht auf Port " << options.port << " (" << joined(options.host, ", ") << "), "
            << (options.logDir.empty() ? std::string("ohne Mitschnitte") : "Mitschnitte in " + options.logDir)
            << std::endl;

  auto failure = runner.wait();
  if (runner.stoppedBySecondSignal()) {
    std::cerr << "Error: zweites Signal, sofort beendet\n";
    return 1;
  }
  if (failure) return startupFailure(*failure);
  return 0;
}

}  // namespace kw
