// A load client: N concurrent keep-alive clients send one kind of request for a while, and the
// tool prints requests per second and the latency percentiles. It drives either the gateway (EWS
// GetFolder / FindFolder) or the POA directly (the GroupWise calls behind them), so that the two
// can be compared. scripts/bench runs it.
#include "platform/https_client.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"
#include "xml_tree.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One request is prepared up front, with a GroupWise login first if the POA is the target, and
// every client coroutine sends its own copy in a loop until a common deadline. The coroutines
// share one HttpsClient and run on a small pool of threads. Each gathers its latencies privately
// and merges them into Results under a lock when it finishes. The main thread waits for all of
// them, then stops the loop, sorts the latencies and prints one line.
const char* ewsEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
    "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><soap:Header>"
    "<t:RequestServerVersion Version=\"Exchange2016\"/></soap:Header><soap:Body>";

// Any operation other than findfolder gives the GetFolder request for four folders.
std::string ewsRequest(const std::string& operation) {
  if (operation == "findfolder")
    return std::string(ewsEnvelopeStart) +
           "<m:FindFolder Traversal=\"Deep\"><m:FolderShape><t:BaseShape>Default</t:BaseShape>"
           "</m:FolderShape><m:ParentFolderIds><t:DistinguishedFolderId Id=\"root\"/>"
           "</m:ParentFolderIds></m:FindFolder></soap:Body></soap:Envelope>";
  return std::string(ewsEnvelopeStart) +
         "<m:GetFolder><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>"
         "<m:FolderIds><t:DistinguishedFolderId Id=\"inbox\"/><t:DistinguishedFolderId Id=\"calendar\"/>"
         "<t:DistinguishedFolderId Id=\"contacts\"/><t:DistinguishedFolderId Id=\"sentitems\"/>"
         "</m:FolderIds></m:GetFolder></soap:Body></soap:Envelope>";
}

// Starts with a space because it is appended directly to an element name inside the open tag.
const char* gwNamespaces =
    " xmlns=\"http://schemas.novell.com/2005/01/GroupWise/methods\"\n    "
    "xmlns:types=\"http://schemas.novell.com/2005/01/GroupWise/types\"\n    "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// An empty session leaves the header out, as the login needs, having no session yet. The element
// is inserted as it stands, so it must already be well-formed XML.
std::string gwEnvelope(const std::string& session, const std::string& element) {
  std::string header;
  if (!session.empty())
    header = "<SOAP-ENV:Header><session xmlns=\"http://schemas.novell.com/2005/01/GroupWise/types\">" +
             session + "</session></SOAP-ENV:Header>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
         header + "<SOAP-ENV:Body>" + element + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

struct Options {
  std::string target = "ews";  // ews or groupwise
  std::string url;
  std::string pin;
  std::string certificate;  // PEM file whose pin is taken when --pin is not given
  std::string user, password;
  std::string operation = "getfolder";
  unsigned clients = 16;
  double seconds = 10;
  unsigned threads = 2;
};

// The mutex guards the other fields while clients finish on different threads; the main thread
// reads them without it once every client is done.
struct Results {
  std::mutex mutex;
  std::vector<double> latencies;  // milliseconds
  std::uint64_t failures = 0;
  std::string firstFailure;
};

// Gives the session string that later requests carry in their header. Success is judged by the
// session element in the answer, not by the HTTP status; without one it throws, quoting at most
// 300 characters of the answer. The client and the options are references and must outlive the
// coroutine.
asio::awaitable<std::string> groupwiseLogin(kw::http::HttpsClient& client, const Options& options) {
  std::string login =
      "<loginRequest xmlns=\"http://schemas.novell.com/2005/01/GroupWise/methods\">\n  <auth "
      "xmlns:types=\"http://schemas.novell.com/2005/01/GroupWise/types\" type=\"types:PlainText\">\n"
      "    <types:username>" + kw::xmlEscape(options.user) + "</types:username>\n    <types:password>" +
      kw::xmlEscape(options.password) +
      "</types:password>\n  </auth>\n  <language>de</language>\n  <version>1.08</version>\n  "
      "<application>kestrowin</application>\n</loginRequest>";
  kw::http::ClientRequest request;
  request.url = options.url;
  request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"loginRequest\""}};
  request.body = gwEnvelope("", login);
  auto answer = co_await client.send(request);
  auto root = kw::XMLNode::parse(answer.body);
  const kw::XMLNode* session = root->at({"Body", "loginResponse", "session"});
  if (!session) throw std::runtime_error("login refused: " + answer.body.substr(0, 300));
  co_return std::string(kw::trimWhitespaceAndNewlines(session->text));
}

// The request is taken by value, so each coroutine keeps its own copy; the client and the results
// are shared and must live until it ends.
asio::awaitable<void> runClient(kw::http::HttpsClient& client, kw::http::ClientRequest request,
                                Clock::time_point until, Results& results) {
  // Kept local so that the clients do not contend for the lock while they are being measured.
  std::vector<double> mine;
  std::uint64_t failures = 0;
  std::string firstFailure;
  // The deadline is checked between requests: one started just before it still runs to its end and
  // counts.
  while (Clock::now() < until) {
    auto start = Clock::now();
    std::exception_ptr failure;
    int status = 0;
    try {
      status = (co_await client.send(request)).status;
    } catch (...) {
      failure = std::current_exception();
    }
    // An exception leaves the status at 0, and an answer other than 200 counts as a failure too.
    // Failures add no latency, so the rate and the percentiles describe successful requests alone.
    if (failure || status != 200) {
      ++failures;
      if (firstFailure.empty()) {
        // Rethrowing the stored exception is the way to reach its message.
        try {
          if (failure) std::rethrow_exception(failure);
          firstFailure = "HTTP " + std::to_string(status);
        } catch (const std::exception& e) {
          firstFailure = e.what();
        }
      }
      continue;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Taken after the last co_await, so the lock is never held across a suspension.
  std::lock_guard lock(results.mutex);
  results.latencies.insert(results.latencies.end(), mine.begin(), mine.end());
  results.failures += failures;
  // Keeps the failure of whichever client merges first, which need not be the earliest in time.
  if (results.firstFailure.empty()) results.firstFailure = firstFailure;
}

// Expects ascending order and rounds the position down: with 200 values, p = 0.99 gives 0.99 * 199
// = 197.01, so index 197. No values give 0.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app("Last auf das Gateway oder direkt auf den POA", "kestrowin-load");
  app.add_option("--target", options.target, "ews oder groupwise");
  app.add_option("--url", options.url, "EWS-Adresse des Gateways oder SOAP-Adresse des POA")->required();
  app.add_option("--pin", options.pin, "SHA-256 des Serverzertifikats");
  app.add_option("--certificate", options.certificate, "PEM-Datei des Serverzertifikats (statt --pin)");
  app.add_option("--user", options.user)->required();
  app.add_option("--password", options.password)->required();
  app.add_option("--operation", options.operation, "getfolder oder findfolder");
  app.add_option("--clients", options.clients, "gleichzeitige Clients");
  app.add_option("--seconds", options.seconds, "Dauer");
  app.add_option("--threads", options.threads, "Threads des Lastgenerators");
  CLI11_PARSE(app, argc, argv);

  // An explicit --pin wins over the certificate file.
  if (options.pin.empty() && !options.certificate.empty()) {
    std::ifstream file(options.certificate);
    std::stringstream pem;
    pem << file.rdbuf();
    options.pin = kw::net::certificateSHA256(pem.str());
  }

  asio::io_context io;
  auto tls = std::make_shared<const kw::net::TlsClientConfig>(options.pin);
  kw::http::HttpsClientSettings settings;
  // Room for one idle connection per client, so that connections can be kept between requests
  // instead of paying for new TLS handshakes.
  settings.idleConnectionsPerHost = options.clients;
  kw::http::HttpsClient client(io.get_executor(), tls, settings);
  std::vector<std::thread> threads;
  // Must exist before the threads start, or io.run() would return at once with nothing to do.
  auto work = asio::make_work_guard(io);
  for (unsigned i = 0; i < options.threads; ++i) threads.emplace_back([&] { io.run(); });

  kw::http::ClientRequest request;
  request.url = options.url;
  if (options.target == "groupwise") {
    // Finished before the clock starts, so the login is not part of the measurement; all clients
    // then share this one session.
    std::string session = asio::co_spawn(io, groupwiseLogin(client, options), asio::use_future).get();
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"getFolderListRequest\""}};
    request.body = gwEnvelope(session, std::string("<getFolderListRequest") + gwNamespaces +
                                           "><parent>folders</parent>\n<view>default count unreadCount</view>\n"
                                           "<recurse>true</recurse></getFolderListRequest>");
  } else {
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"},
                       {"Authorization", "Basic " + kw::base64Encode(options.user + ":" + options.password)}};
    request.body = ewsRequest(options.operation);
  }

  Results results;
  // The cast turns fractional seconds into clock ticks, so 0.5 works as a duration.
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  auto started = Clock::now();
  std::vector<std::future<void>> clients;
  for (unsigned i = 0; i < options.clients; ++i)
    clients.push_back(asio::co_spawn(io, runClient(client, request, until, results), asio::use_future));
  for (auto& c : clients) c.get();
  // The measured time, not --seconds, because the last requests run past the deadline: 5200
  // answers in 10.4 s are 500 per second.
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  work.reset();
  // Ends io.run() even if kept connections still have operations pending, which releasing the
  // guard alone would wait for.
  io.stop();
  for (auto& t : threads) t.join();

  // percentile() relies on this order.
  std::sort(results.latencies.begin(), results.latencies.end());
  double rate = static_cast<double>(results.latencies.size()) / elapsed;
  std::printf("%-10s %-10s clients=%-4u requests/s=%9.0f p50=%7.2f ms p99=%7.2f ms failures=%llu%s%s\n",
              options.target.c_str(), options.operation.c_str(), options.clients, rate,
              percentile(results.latencies, 0.50), percentile(results.latencies, 0.99),
              static_cast<unsigned long long>(results.failures), results.firstFailure.empty() ? "" : " first: ",
              results.firstFailure.c_str());
  // The exit status is 1 when not a single request succeeded, so a calling script can tell.
  return results.latencies.empty() ? 1 : 0;
}
