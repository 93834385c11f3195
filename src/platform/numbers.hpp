// Strict reading of decimal numbers from outside input (digits only, no octal or hex), and
// writing them.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// An unsigned decimal number made of digits only ("010" is 10), within `max`; none otherwise.
inline std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max = UINT64_MAX) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// A signed 64-bit decimal number: an optional "+" or "-" followed by digits, nothing else (no
// blanks); none otherwise, also when it does not fit.
inline std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parseDecimal(text, negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX));
  if (!magnitude) return std::nullopt;
  if (negative) return *magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

// Appends `number` in decimal, as std::to_string writes it, without the temporary string.
inline void appendDecimal(std::string& text, std::integral auto number) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

}  // namespace kw
