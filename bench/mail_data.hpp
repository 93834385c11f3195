// Data for the mail benchmarks: bytes that do not compress, and Base64 in lines as mail carries it.
#pragma once

#include "platform/text.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::bench {

// `size` bytes from a linear congruential generator: the same bytes for the same seed.
inline std::string pseudoRandom(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// The Base64 of the bytes in lines of 76 characters, each ended by CRLF.
inline std::string base64Lines(std::string_view bytes) {
  std::string encoded = kw::base64Encode(bytes), out;
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
  return out;
}

}  // namespace kw::bench
