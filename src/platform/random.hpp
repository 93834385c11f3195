// Unpredictable values from the operating system's random source (through OpenSSL's generator),
// for identifiers that must not be guessed.
#pragma once

#include <string>

namespace kw {

// A new random (version 4) UUID as text: 36 characters, upper-case hexadecimal digits in groups
// of 8, 4, 4, 4 and 12 joined by "-". Throws std::runtime_error when the generator fails.
std::string randomUUID();

}  // namespace kw
