// libFuzzer target: the readers of text a client sends before anyone has checked who it is
// (the Basic credentials, the Autodiscover request's address) and the escaping of outside text
// for printed lines.
#include "ews/endpoint/autodiscover.hpp"
#include "ews/endpoint/ews_endpoint.hpp"
#include "platform/http_message.hpp"
#include "platform/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool holdsControlCharacter(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  http::Request request;
  request.headers.push_back({"Authorization", std::string(text)});
  if (auto credentials = EWSEndpoint::basicCredentials(request)) {
    const auto& [user, password] = *credentials;
    if (user.empty() || password.empty() || user.find('\\') != std::string::npos) std::abort();
    if (!isValidUTF8(user) || !isValidUTF8(password)) std::abort();
    if (holdsControlCharacter(user) || holdsControlCharacter(password)) std::abort();
  }

  if (auto address = Autodiscover::value("EMailAddress", text)) {
    if (text.find(*address) == std::string_view::npos) std::abort();
  }

  std::string line = printableLine(text);
  if (!isValidUTF8(line) || holdsControlCharacter(line)) std::abort();
  return 0;
}
