/*
 * Parses the command line, then runs the gateway or, without options, ends with the parser's
 * status.
 */
#include "program/kestrowin.hpp"

int main(int argc, char** argv) {
  auto parsed = kw::parseCommandLine(argc, argv);
  if (!parsed.options) return parsed.exitStatus;
  return kw::run(*parsed.options);
}
