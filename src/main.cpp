#include "kestrowin.hpp"

#ifdef KESTROWIN_JEMALLOC
// jemalloc's own settings, read when it starts: a thread of its own gives memory freed after a
// burst of connections back to the system within seconds, also while no request comes.
extern "C" const char* malloc_conf = "background_thread:true";
#endif

int main(int argc, char** argv) {
  auto parsed = kw::parseCommandLine(argc, argv);
  if (!parsed.options) return parsed.exitStatus;
  return kw::run(*parsed.options);
}
