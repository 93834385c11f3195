// The one error type of the GroupWise client. The EWS side matches on its kind (and on the
// GroupWise code of `status`: 53505 is an invalid session); its text is a fixed German
// description.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kw {

class GroupWiseError : public std::exception {
 public:
  enum class Kind {
    transport,        // the HTTP exchange failed; text: the transport error number (or the failure)
    http,             // the POA answered with an HTTP status other than 200
    status,           // the GroupWise status of an answer is not 0 (or the gateway's own refusal)
    invalidResponse,  // not an HTTP answer, or an expected element is missing
    noSession,        // no session string to send, or a login gave none
  };

  static GroupWiseError transport(std::string text);
  static GroupWiseError http(int statusCode);
  static GroupWiseError status(std::int64_t code, std::string text);
  static GroupWiseError invalidResponse();
  static GroupWiseError noSession();

  Kind kind() const { return kind_; }
  // The HTTP status (http) or the GroupWise code (status); 0 otherwise.
  std::int64_t code() const { return code_; }
  // The transport text (transport) or the GroupWise description (status); "" otherwise.
  const std::string& text() const { return text_; }

  // The German description, e.g. "GroupWise antwortet mit HTTP 500".
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  GroupWiseError(Kind kind, std::int64_t code, std::string text);

  Kind kind_;
  std::int64_t code_;
  std::string text_;
  std::string description_;
};

// The GroupWise status code `failure` carries; none for no failure or one of another kind.
std::optional<std::int64_t> statusCode(const std::exception_ptr& failure);
// Whether `error` says the GroupWise session is gone (GroupWise answered 53505, or the pool has
// already let the session go), rather than that one operation failed.
bool isLostSession(const std::exception_ptr& error);
// Whether `error` is GroupWise's 53505: it has forgotten the session. The EWS endpoint logs in
// again and repeats the operation for this one only.
bool isExpiredSession(const std::exception_ptr& error);
// Whether a login failed because GroupWise refused the credentials themselves (an unknown user,
// a wrong password). Any other failure of a login, other GroupWise codes included, says nothing
// certain about them.
bool isCredentialRefusal(const std::exception_ptr& loginFailure);

}  // namespace kw
