// The gateway's command: its options, and running it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw {

// The options of the command line. Nothing changes them after parsing.
struct Kestrowin {
  std::vector<std::string> host{"127.0.0.1", "::1"};
  std::uint16_t port = 443;
  std::string publicURL = "https://localhost";
  std::string cert = ".local/tls/cert.pem";
  std::string key = ".local/tls/key.pem";
  std::string groupwise;
  std::optional<std::string> groupwiseCertSHA256;
  std::uint64_t pollInterval = 30;
  std::uint64_t syncWindow = 300;
  std::string logDir = ".local/mitschnitt";
  // Limits towards clients (see the README's table): seconds, bytes per second, counts, MiB.
  std::uint64_t handshakeTimeout = 10;
  std::uint64_t headerTimeout = 30;
  std::uint64_t bodyTimeout = 60;
  std::uint64_t bodyMinRate = 500;
  std::uint64_t idleTimeout = 120;
  std::uint64_t writeTimeout = 60;
  std::uint64_t writeMinRate = 500;
  std::uint64_t maxConnections = 10000;
  std::uint64_t bodyBudget = 256;     // MiB of request bodies in memory at once
  std::uint64_t answerBudget = 1024;  // MiB of answers (POA answers, item answers) in memory at once
  std::uint64_t logBudget = 1024;     // MiB the recording folder may hold
  // Connections to the POA open at once, for all users together.
  std::uint64_t groupwiseConnections = 64;
  // How old a cached folder list may be for an EWS operation (seconds); 0 only for measurements.
  std::uint64_t folderListMaxAge = 10;
};

// A wrong command line: reported as "Error: " + message with the usage, exit status 64.
struct CommandLineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result of reading the command line: the options, or the exit status when the process
// must end at once (help printed: 0; error reported: 64).
struct ParsedCommandLine {
  std::optional<Kestrowin> options;
  int exitStatus = 0;
};
ParsedCommandLine parseCommandLine(int argc, char** argv);

// Prints "Error: " + message and the usage summary on standard error; returns 64.
int reportCommandLineError(const std::string& message);

// Runs the gateway until it is stopped; returns the process's exit status.
int run(const Kestrowin& options);

}  // namespace kw
