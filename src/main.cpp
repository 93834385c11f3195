#include "kestrowin.hpp"

#ifdef KESTROWIN_JEMALLOC
// jemalloc's own settings, read when it starts: freed pages stay with the process until the
// service tells jemalloc to give them back (every few seconds, see platform/service.cpp).
// Left to itself, jemalloc hands a freed block of more than 8 MiB back at once, so every large
// answer (a deep folder list, a mail with attachments) would fault all its pages in anew.
extern "C" const char* malloc_conf = "dirty_decay_ms:-1";
#endif

int main(int argc, char** argv) {
  auto parsed = kw::parseCommandLine(argc, argv);
  if (!parsed.options) return parsed.exitStatus;
  return kw::run(*parsed.options);
}
