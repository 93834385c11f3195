// fake-poa: the project's own GroupWise POA as a process, for the demo and process tests.
#include "fake-poa/fake_poa.hpp"
#include "fake-poa/fixture.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Shown by --help below the options. It is only a description, so a change to the start-up lines
// printed in main has to be repeated here.
constexpr const char* controlHelp = R"(
Steuerung (JSON über HTTPS auf dem Haupt-Port, für Prozesstests):
  POST /control/fault          {"method": "getItemRequest" | "*", "kind": ART, "code": 53505,
                                "text": "...", "delayMs": 250, "times": 1}   (times -1: bis clear)
       ART: status, rawStatusCode, missingStatus, http, soapFault200, malformedXml,
            closeConnection, neverAnswer, endlessAnswer, elementFlood (code: Anzahl),
            delay, gate
  POST /control/clear          alle Fehler aufheben
  POST /control/release        das Tor (gate) öffnen
  POST /control/redirect       {"count": 2, "host": "127.0.0.1"}  nächste Anmeldungen -> 59923
  POST /control/expire         alle bestehenden Sitzungen antworten ab jetzt 53505
  POST /control/style          {"style": "prefixed" | "defaultNamespace" | "oddPrefixes"}
  POST /control/freebusy       {"outstandingPolls": 2}
  GET  /control/requests       Liste der Anfragen: method, soapAction, session, contentType,
                               port, body, methodElementXml
  POST /control/clear-requests die Liste leeren
  GET  /control/counters       {"logins", "calls": {METHODE: n}, "connectionsAccepted", "openCursors",
                                "openFreeBusySessions", "heldAtGate"}
  GET  /control/mailbox?user=N Ordner, Elemente, Adressbücher und Regeln des Benutzers
  POST /control/mailbox        {"user": N, "addFolders": [...], "addItems": [...],
                                "renameFolder": {"id", "name"}, "removeItems": [ID],
                                "addContacts": {"book": ID, "entries": [...]}}
Ausgabe beim Start: "URL <url>", "SHA256 <pin>", "REDIRECT <url>", je Benutzer
"USER <name> <passwort>", dann "bereit".)";

// Binary mode keeps the bytes as they are on disk. A file that does not open throws, which main
// reports with exit code 1.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Datei nicht lesbar: " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

// Exit codes: 0 after --help or a stop signal, 64 for a wrong command line, 1 when reading the
// files, starting or running throws.
int main(int argc, char** argv) {
  using kw::fakepoa::FakePoa;
  FakePoa::Options options;
  std::string fixture = kw::fakepoa::sampleMailboxPath(), cert, key;

  CLI::App app{"fake-poa: GroupWise-POA des Projekts für Tests und die Vorführung"};
  app.add_option("--fixture", fixture, "Mailbox als JSON (Standard: die Beispiel-Mailbox)");
  app.add_option("--address", options.address, "Adresse der beiden Listener")->capture_default_str();
  app.add_option("--port", options.port, "SOAP-Port (0: frei gewählt)")->capture_default_str();
  app.add_option("--redirect-port", options.redirectPort, "Port des Umleitungsziels (0: frei gewählt)")
      ->capture_default_str();
  app.add_option("--cert", cert, "PEM-Zertifikatskette (ohne: selbstsigniert beim Start)");
  app.add_option("--key", key, "PEM-Schlüssel zu --cert");
  app.add_option("--threads", options.threads, "Threads")->capture_default_str()->check(CLI::Range(1u, 256u));
  app.add_flag("--dates-from-today", options.datesFromToday,
               "Daten der Mailbox wochenweise verschieben, so dass ihr anchorDay in die letzten sieben Tage fällt");
  app.footer(controlHelp);
  // CallForHelp derives from ParseError in CLI11, so its handler has to come first; otherwise
  // --help would end as a usage error with code 64.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 64;
  }
  // True when just one of the two is given. With neither, the PEM options stay as they are.
  if (cert.empty() != key.empty()) {
    std::cerr << "Error: --cert und --key nur gemeinsam\n";
    return 64;
  }

  // Taken before the servers start, so that a signal that comes early is not lost to its
  // default action.
  boost::asio::io_context signals;
  boost::asio::signal_set stop(signals, SIGTERM, SIGINT);
  try {
    options.fixtureJson = readFile(fixture);
    if (!cert.empty()) {
      options.certificatePem = readFile(cert);
      options.privateKeyPem = readFile(key);
    }
    // The server lives until the end of this block, so it is taken down once run() has returned or
    // when something below throws.
    FakePoa poa(options);
    // Stdout into a pipe is normally fully buffered; with line buffering a parent process sees
    // each line as it is printed. The call has to precede the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("URL %s\nSHA256 %s\nREDIRECT %s\n", poa.url().c_str(), poa.certificateSHA256().c_str(),
                poa.redirectURL().c_str());
    poa.withMailbox([](kw::fakepoa::Mailbox& mailbox) {
      for (const auto& user : mailbox.users) std::printf("USER %s %s\n", user.name.c_str(), user.password.c_str());
    });
    // Printed last, so that a process reading the output has the URLs, the pin and all users by
    // the time it sees this line.
    std::printf("bereit\n");
    std::fflush(stdout);
    // The handler is empty because the pending wait itself matters: without it run() would find no
    // work and return at once. SIGTERM or SIGINT completes the wait, which leaves no work and lets
    // run() return. A signal caught since `stop` was set up is queued and completes the wait
    // immediately.
    stop.async_wait([](const boost::system::error_code&, int) {});
    signals.run();
  } catch (const std::exception& e) {
    std::cerr << "fake-poa: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
