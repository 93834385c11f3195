#include "groupwise/groupwise_error.hpp"

namespace kw {

namespace {

std::string describe(GroupWiseError::Kind kind, std::int64_t code, const std::string& text) {
  switch (kind) {
    case GroupWiseError::Kind::transport: return "Verbindung zu GroupWise fehlgeschlagen: " + text;
    case GroupWiseError::Kind::http: return "GroupWise antwortet mit HTTP " + std::to_string(code);
    case GroupWiseError::Kind::status:
      return "GroupWise-Fehler " + std::to_string(code) + (text.empty() ? "" : ": " + text);
    case GroupWiseError::Kind::invalidResponse: return "Ungültige Antwort von GroupWise";
    case GroupWiseError::Kind::noSession: return "Keine GroupWise-Sitzung";
  }
  return {};
}

}  // namespace

GroupWiseError::GroupWiseError(Kind kind, std::int64_t code, std::string text)
    : kind_(kind), code_(code), text_(std::move(text)), description_(describe(kind_, code_, text_)) {}

GroupWiseError GroupWiseError::transport(std::string text) { return {Kind::transport, 0, std::move(text)}; }
GroupWiseError GroupWiseError::http(int statusCode) { return {Kind::http, statusCode, {}}; }
GroupWiseError GroupWiseError::status(std::int64_t code, std::string text) {
  return {Kind::status, code, std::move(text)};
}
GroupWiseError GroupWiseError::invalidResponse() { return {Kind::invalidResponse, 0, {}}; }
GroupWiseError GroupWiseError::noSession() { return {Kind::noSession, 0, {}}; }

namespace {

// GroupWise's status for a session it has forgotten (timed out, or the POA restarted).
bool isExpired(const GroupWiseError& e) { return e.kind() == GroupWiseError::Kind::status && e.code() == 53505; }

}  // namespace

bool isLostSession(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const GroupWiseError& e) {
    return e.kind() == GroupWiseError::Kind::noSession || isExpired(e);
  } catch (...) {
  }
  return false;
}

bool isCredentialRefusal(const std::exception_ptr& loginFailure) {
  // GroupWise's codes for a login it refuses for the credentials, from its table of engine errors
  // (in hexadecimal there): D019 "invalid password", and D101, which at login means that no user
  // of that name exists (in a call it is the session GroupWise has forgotten, see isExpired).
  static constexpr std::int64_t wrongPassword = 0xD019;  // 53273
  static constexpr std::int64_t unknownUser = 0xD101;    // 53505
  const auto code = statusCode(loginFailure);
  return code == wrongPassword || code == unknownUser;
}

std::optional<std::int64_t> statusCode(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const GroupWiseError& e) {
    if (e.kind() == GroupWiseError::Kind::status) return e.code();
  } catch (...) {
  }
  return std::nullopt;
}

bool isExpiredSession(const std::exception_ptr& error) { return statusCode(error) == 53505; }

}  // namespace kw
