/*
 * Brings differently written pins to one spelling: "AB:CD" and "ab:cd" both become "abcd".
 */
#include "groupwise/groupwise_tls.hpp"

#include "platform/text.hpp"

namespace kw {

std::string GroupWiseTLS::normalisePin(std::string_view pin) {
  std::string kept;
  for (char c : pin)
    if (c != ':') kept += c;
  return unicodeLower(kept);
}

}  // namespace kw
