// The GroupWise status codes the fake answers with, and the error its handlers throw to refuse a
// request. 0, 53505 and 59923 are the codes the gateway acts on; the others are the fake's own
// choice within the POA's error range, each with the English description a POA would give.
#pragma once

#include <stdexcept>
#include <string>

namespace kw::fakepoa {

namespace status {
inline constexpr int ok = 0;
inline constexpr int invalidSession = 53505;  // missing, unknown, expired or logged-out session
inline constexpr int redirect = 59923;        // login: ask another POA (redirectToHost)
inline constexpr int loginRefused = 53273;    // unknown user or wrong password
inline constexpr int itemNotFound = 53511;    // no item, folder, book, rule or attachment of that id
inline constexpr int badRequest = 59905;      // request not as the method needs it (wrong namespace,
                                              // SOAPAction, missing element, bad value)
inline constexpr int unknownMethod = 59906;   // a method element the POA does not serve
inline constexpr int invalidCursor = 59920;   // no open cursor of that number for this container
}  // namespace status

// A refusal: the method's response element carries only this status.
struct StatusError : std::runtime_error {
  StatusError(int code, const std::string& description) : std::runtime_error(description), code(code) {}
  int code;
};

}  // namespace kw::fakepoa
