// Reading the command line (CLI11). Numbers are read as strict decimals by us: CLI11 would take
// "010" as octal and "0x10" as hex.
#include "program/kestrowin.hpp"
#include "ews/mail/mail_sync_state.hpp"
#include "platform/numbers.hpp"
#include "program/limits.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

namespace kw {

namespace {

constexpr const char* abstract =
    "Kestrowin: Exchange-Gateway (Autodiscover + EWS) für Outlook für Mac, übersetzt auf die "
    "GroupWise-SOAP-Schnittstelle.";

// Text that parseDecimal refuses and a number below min end in the same CommandLineError, whose
// message names both bounds as inclusive. The lower bound is checked only here: "--sync-window 0"
// parses as 0 and then fails against min 1. parseCommandLine catches the error and turns it into
// exit status 64.
std::uint64_t readNumber(const std::string& option, const std::string& text, std::uint64_t max, std::uint64_t min = 0) {
  auto value = parseDecimal(text, max);
  if (!value || *value < min)
    throw CommandLineError("Der Wert '" + text + "' ist für '" + option + "' ungültig (erwartet: eine Zahl von " +
                           std::to_string(min) + " bis " + std::to_string(max) + ").");
  return *value;
}

std::string usage() { return "Usage: kestrowin [OPTIONS] --groupwise <url>\nSiehe: kestrowin --help\n"; }

}  // namespace

// Returning the status lets a caller report and leave in one expression; run does the same for a
// --groupwise address that is not https.
int reportCommandLineError(const std::string& message) {
  std::cerr << "Error: " << message << "\n" << usage();
  return 64;
}

// Works in two passes: CLI11 first fills plain strings, then readNumber checks each number and
// writes it into options. A number that is out of range therefore shows up only after CLI11 has
// accepted the whole line. The options come back only if both passes succeed; otherwise the result
// holds just an exit status.
ParsedCommandLine parseCommandLine(int argc, char** argv) {
  Kestrowin options;
  // The number strings start out as the defaults of Kestrowin, so an option that is not given
  // still passes through readNumber and yields its default: 443 becomes "443" and then 443 again.
  // CLI11 keeps references to these strings, so they must live until app.parse has returned.
  std::string port = std::to_string(options.port);
  std::string pollInterval = std::to_string(options.pollInterval);
  std::string syncWindow = std::to_string(options.syncWindow);
  std::string connections = std::to_string(options.groupwiseConnections);
  std::string folderListMaxAge = std::to_string(options.folderListMaxAge);
  std::string pin;
  // One row per limit that needs no special handling. A new limit needs only a field in Kestrowin
  // and a row here; both loops below pick it up, with 1 as its least value.
  struct Limit {
    const char* option;
    std::uint64_t* field;
    std::uint64_t max;
    const char* help;
    // The buffer CLI11 writes to, kept in the row itself so that its address stays fixed from
    // add_option to the parse.
    std::string text;
  };
  // clang-format off
  Limit limits[] = {
      {"--handshake-timeout", &options.handshakeTimeout, limits::longestTimeout,
       "Sekunden, die ein TLS-Handshake dauern darf.", {}},
      {"--header-timeout", &options.headerTimeout, limits::longestTimeout,
       "Sekunden, in denen der ganze Header einer Anfrage angekommen sein muss.", {}},
      {"--body-timeout", &options.bodyTimeout, limits::longestTimeout,
       "Sekunden, die der Body einer Anfrage stocken darf.", {}},
      {"--body-min-rate", &options.bodyMinRate, UINT32_MAX,
       "Bytes je Sekunde, die ein Body nach der ersten --body-timeout im Mittel mindestens "
       "bringen muss.", {}},
      {"--idle-timeout", &options.idleTimeout, limits::longestTimeout,
       "Sekunden, die eine offen gehaltene Verbindung auf die nächste Anfrage warten darf.", {}},
      {"--write-timeout", &options.writeTimeout, limits::longestTimeout,
       "Sekunden, die ein Client eine Antwort ungelesen lassen darf, bevor die Verbindung "
       "schließt.", {}},
      {"--write-min-rate", &options.writeMinRate, UINT32_MAX,
       "Bytes je Sekunde, die ein Client eine Antwort nach der ersten --write-timeout im Mittel "
       "mindestens lesen muss.", {}},
      {"--max-connections", &options.maxConnections, 1000000,
       "Höchstzahl gleichzeitig offener Verbindungen; weitere werden sofort geschlossen.", {}},
      {"--body-budget", &options.bodyBudget, 1048576,
       "MiB an Anfrage-Bodys (samt daraus gelesenen Bäumen), die der Prozess zugleich im Speicher "
       "hält; darüber: 503.", {}},
      {"--answer-budget", &options.answerBudget, 1048576,
       "MiB an GroupWise-Antworten und Element-Antworten (samt Inhalt), die der Prozess zugleich im "
       "Speicher hält; darüber wartet eine Anfrage kurz, dann: ErrorServerBusy.", {}},
      {"--log-budget", &options.logBudget, 1048576,
       "MiB, die der Mitschnittordner höchstens belegt; darüber pausieren die Mitschnitte.", {}},
  };
  // clang-format on

  CLI::App app(abstract, "kestrowin");
  app.get_formatter()->column_width(40);
  // One --host may be followed by several addresses, and those given replace the two defaults. The
  // default_str text is only shown in the help; the real default is the initialiser in Kestrowin,
  // so the two must be changed together.
  app.add_option("--host", options.host, "Adressen, an die der Server bindet (Standard: IPv4- und IPv6-Loopback).")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->default_str("127.0.0.1 ::1");
  app.add_option("--port", port, "HTTPS-Port.")->default_str(port);
  app.add_option("--public-url", options.publicURL, "Öffentlicher Basis-URL, den Autodiscover an Outlook meldet.")
      ->default_str(options.publicURL);
  app.add_option("--cert", options.cert, "PEM-Zertifikat (Kette).")->default_str(options.cert);
  app.add_option("--key", options.key, "PEM-Privatschlüssel.")->default_str(options.key);
  // Without this option the parse throws, which ends in status 64. CLI11 handles --help before it
  // checks for required options, so help works without it.
  app.add_option("--groupwise", options.groupwise,
                 "GroupWise-SOAP-Adresse des POA, z. B. https://gw.example.org:7191/soap")
      ->required();
  app.add_option("--groupwise-cert-sha256", pin,
                 "SHA-256-Fingerabdruck des POA-Zertifikats, falls es selbstsigniert ist (nur "
                 "Testsystem).");
  app.add_option("--poll-interval", pollInterval,
                 "Sekunden zwischen zwei Abfragen bei offenen Benachrichtigungs-Verbindungen.")
      ->default_str(pollInterval);
  app.add_option("--sync-window", syncWindow, "Wie viele der neuesten Mails je Ordner mit Outlook abgeglichen werden.")
      ->default_str(syncWindow);
  app.add_option("--groupwise-connections", connections,
                 "Höchstzahl gleichzeitig offener Verbindungen zum POA, für alle Benutzer zusammen.")
      ->default_str(connections);
  app.add_option("--folder-list-max-age", folderListMaxAge,
                 "Sekunden, die eine zwischengespeicherte Ordnerliste alt sein darf (0 nur für "
                 "Messungen: jede Anfrage holt sie neu).")
      ->default_str(folderListMaxAge);
  app.add_option("--log-dir", options.logDir,
                 "Ordner für Mitschnitte der Anfragen (ohne Authorization-Header). Leer = keine "
                 "Mitschnitte (Betrieb).")
      ->default_str(options.logDir);
  // The loop must go by reference: add_option binds to limit.text, and a copy would be gone before
  // the parse.
  for (auto& limit : limits) {
    limit.text = std::to_string(*limit.field);
    app.add_option(limit.option, limit.text, limit.help)->default_str(limit.text);
  }

  try {
    app.parse(argc, argv);
    // The bound of 65535 is what keeps the cast to 16 bits from cutting anything off.
    options.port = static_cast<std::uint16_t>(readNumber("--port", port, 65535));
    // 0 would make every open notification stream poll GroupWise in a tight loop.
    options.pollInterval = readNumber("--poll-interval", pollInterval, limits::longestPollInterval, 1);
    // A window of 0 would answer every folder sync with "no changes, not done" for ever; the
    // upper bound keeps twice the window (the sync state's forgetting bound) far from overflow.
    // A larger window would make mail sync states the gateway reads back as new syncs.
    options.syncWindow = readNumber("--sync-window", syncWindow, ItemSyncState::maxSyncWindow, 1);
    options.groupwiseConnections = readNumber("--groupwise-connections", connections, 100000, 1);
    // The one duration here without a minimum of 1, since 0 is a meaningful value: fetch the list
    // anew for each request. The upper bound is one day.
    options.folderListMaxAge = readNumber("--folder-list-max-age", folderListMaxAge, 86400);
    // Asks whether the option was given rather than looking at the text, so groupwiseCertSHA256
    // stays empty unless a pin was on the command line.
    if (app.count("--groupwise-cert-sha256")) options.groupwiseCertSHA256 = pin;
    // Each at least 1: a time-out or a budget of 0 would refuse everyone at once.
    for (const auto& limit : limits) *limit.field = readNumber(limit.option, limit.text, limit.max, 1);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from CLI::ParseError, so its handler has to come first; otherwise --help
    // would be reported as an error with status 64.
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, reportCommandLineError(e.what())};
  } catch (const CommandLineError& e) {
    // CommandLineError comes from readNumber and is no CLI::ParseError, hence a handler of its own
    // with the same outcome.
    return {std::nullopt, reportCommandLineError(e.what())};
  }
  // Filled options are the sign to go on; the 0 beside them is not looked at by main.
  return {std::move(options), 0};
}

}  // namespace kw
