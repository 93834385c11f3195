// The text of every EWS answer: the SOAP envelope around it and the fragments all operation
// handlers share. Answers are built by concatenation; values taken from data pass through
// xmlEscape, names, codes and inner XML go in as they are.
#pragma once

#include "ews/limits.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

namespace ewsNamespace {
inline constexpr std::string_view soap = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view messages = "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr std::string_view types = "http://schemas.microsoft.com/exchange/services/2006/types";
}  // namespace ewsNamespace

// The whole document of a 200 answer: XML declaration, envelope with the server version header,
// and `body` (XML, inserted unchanged) inside the SOAP Body.
std::string ewsEnvelope(std::string_view body);
// The same, written around `body` in its own buffer: an answer made by EWSXML::response has the
// room for it, so the answer is never copied to a new buffer, whatever its size.
std::string ewsEnvelope(std::string&& body);
inline std::string ewsEnvelope(const char* body) { return ewsEnvelope(std::string_view(body)); }
// Where `body` begins in ewsEnvelope's document.
std::size_t ewsEnvelopeBodyStart();
// The document of a 400 answer: the same envelope around an empty Body.
std::string ewsEmptyEnvelope();

namespace EWSXML {

// How large an answer that lists what the request names grows at most; past it, the operation
// answers an error message per further name instead.
inline constexpr std::size_t answerBound = limits::answerBytes;

// <m:{operation}Response> with the namespaces and the messages in a ResponseMessages element,
// with room for the envelope that goes around it.
std::string response(std::string_view operation, const std::vector<std::string>& messages);
// A success message with ResponseCode NoError followed by `inner` (XML, unchanged).
std::string success(std::string_view operation, std::string_view inner);

// The same two written piece by piece into one buffer, for answers too large to copy from part
// to part: start, messages (success start, inner XML, success end; or whole messages), end.
// Begin the buffer with answerBuffer(), which leaves room for the envelope.
std::string answerBuffer(std::size_t expectedSize);
void appendResponseStart(std::string& out, std::string_view operation);
void appendResponseEnd(std::string& out, std::string_view operation);
void appendSuccessStart(std::string& out, std::string_view operation);
void appendSuccessEnd(std::string& out, std::string_view operation);
// An error message: the escaped text, the code as it is, DescriptiveLinkKey 0, then `tail`
// (XML, unchanged): the empty element the schema requires in some operations' messages, such
// as "<m:Items/>" for GetItem.
std::string error(std::string_view operation, std::string_view code, std::string_view text, std::string_view tail = {});
// <t:{name}>escaped value</t:{name}>, or nothing when there is no value.
std::string element(std::string_view name, const std::optional<std::string>& value);
// The same element appended to `out`, for writers of long lists.
void appendElement(std::string& out, std::string_view name, std::string_view value);
// A one-off SMTP mailbox; an empty name is replaced by the address.
std::string mailbox(std::string_view name, std::string_view email);

}  // namespace EWSXML

}  // namespace kw
