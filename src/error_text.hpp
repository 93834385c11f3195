// How an error is rendered as text in log lines and EWS error messages: the description of the
// gateway's own errors, the platform's text for every other.
#pragma once

#include <exception>
#include <string>

namespace kw {

std::string errorText(std::exception_ptr error);

}  // namespace kw
