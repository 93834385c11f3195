#include "fake-poa/post_office.hpp"

#include <cstdio>

namespace kw::fakepoa {

std::string PostOffice::newSessionID() {
  // Unguessable enough for a test POA, and unique: an unknown or old id must never match.
  for (;;) {
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    if (!sessions.count(text)) return text;
  }
}

}  // namespace kw::fakepoa
