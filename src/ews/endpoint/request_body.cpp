// What the EWS endpoint reads from a request before GroupWise has seen anything: the Basic
// credentials and the SOAP body. Both come from anyone who reaches the port.
#include "ews/endpoint/ews_endpoint.hpp"

#include "platform/text.hpp"

namespace kw {

namespace {

// Characters the GroupWise login would drop or change on their way: it writes the credentials
// as XML text, which cannot hold most control characters and turns line breaks into one form.
bool holdsCharacterTheLoginCannotCarry(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+FFFE and U+FFFF: EF BF BE / EF BF BF
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
      return true;
  }
  return false;
}

}  // namespace

std::optional<BasicCredentials> EWSEndpoint::basicCredentials(const http::Request& request) {
  const std::string* header = request.header("Authorization");
  if (!header || header->size() < 6 || asciiLower(header->substr(0, 6)) != "basic ") return std::nullopt;
  std::string_view encoded = *header;
  encoded.remove_prefix(6);
  while (!encoded.empty() && (encoded.front() == ' ' || encoded.front() == '\t')) encoded.remove_prefix(1);
  while (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t')) encoded.remove_suffix(1);
  auto decoded = base64Decode(encoded);
  if (!decoded || !isValidUTF8(*decoded)) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  BasicCredentials credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  if (auto backslash = credentials.username.rfind('\\'); backslash != std::string::npos)
    credentials.username.erase(0, backslash + 1);
  if (credentials.username.empty() || credentials.password.empty()) return std::nullopt;
  if (holdsCharacterTheLoginCannotCarry(credentials.username) ||
      holdsCharacterTheLoginCannotCarry(credentials.password))
    return std::nullopt;
  return credentials;
}

std::optional<EWSEndpoint::ParsedRequest> EWSEndpoint::parseRequest(std::string_view body) {
  ParsedRequest parsed;
  try {
    parsed.root = XMLNode::parse(body, requestLimits(body.size()), &parsed.memory);
  } catch (const XMLTreeError&) {
    return std::nullopt;
  }
  const XMLNode* soapBody = parsed.root->child("Body");
  if (!soapBody || soapBody->children.empty()) return std::nullopt;
  parsed.operation = soapBody->children.front();
  parsed.header = parsed.root->child("Header");
  return parsed;
}

}  // namespace kw
