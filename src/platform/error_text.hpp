// How an error is rendered as text in log lines and EWS error messages: the description of the
// gateway's own errors, the platform's text for every other.
#pragma once

#include <exception>
#include <string>

namespace kw {

std::string errorText(std::exception_ptr error);

// Whether a kept failure is an E.
template <class E>
bool failedWith(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kw
