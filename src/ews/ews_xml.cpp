/*
 * Assembles EWS answers as plain text, from the inside out. Handlers either build whole messages
 * with success() or error() and pass them to response(), or append the same pieces themselves to a
 * buffer from answerBuffer(). ewsEnvelope() then adds the SOAP head and tail, inside that same
 * buffer when it is given as an rvalue. The head is built once and shared, and the size reserved
 * for an answer counts its length.
 */
#include "ews/ews_xml.hpp"

#include "ews/item_elements.hpp"
#include "platform/xml_tree.hpp"

namespace kw {

namespace {

// The version Outlook sees in every answer; it decides which features Outlook uses.
std::string envelopeStart() {
  std::string start;
  start += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s=\"";
  start += ewsNamespace::soap;
  start +=
      "\"><s:Header><h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"1\" "
      "MajorBuildNumber=\"2507\" MinorBuildNumber=\"6\" Version=\"V2017_07_11\" xmlns:h=\"";
  // The types namespace is declared twice, for the prefix h and as the default. The element closes
  // itself, so neither declaration reaches the Body, whose XML must declare its own prefixes.
  start += ewsNamespace::types;
  start += "\" xmlns=\"";
  start += ewsNamespace::types;
  start += "\"/></s:Header><s:Body>";
  return start;
}

const std::string& envelopeHead() {
  // Built on the first call and unchanged afterwards, so both ewsEnvelope() overloads and
  // ewsEnvelopeBodyStart() agree on its length.
  static const std::string head = envelopeStart();
  return head;
}

constexpr std::string_view envelopeTail = "</s:Body></s:Envelope>";

}  // namespace

std::string ewsEnvelope(std::string_view body) {
  const std::string& head = envelopeHead();
  std::string out;
  out.reserve(head.size() + body.size() + envelopeTail.size());
  out += head;
  out += body;
  out += envelopeTail;
  return out;
}

std::string ewsEnvelope(std::string&& body) {
  const std::string& head = envelopeHead();
  // Growing first means insert() only shifts the body within its buffer and the tail needs no
  // second allocation. When answerBuffer() left enough room, nothing is allocated here.
  body.reserve(head.size() + body.size() + envelopeTail.size());
  body.insert(0, head);
  body += envelopeTail;
  return std::move(body);
}

std::size_t ewsEnvelopeBodyStart() { return envelopeHead().size(); }

std::string ewsEmptyEnvelope() { return ewsEnvelope(std::string_view()); }

namespace EWSXML {

std::string answerBuffer(std::size_t expectedSize) {
  std::string out;
  out.reserve(expectedSize + envelopeHead().size() + envelopeTail.size() + 512);
  return out;
}

// Declares m and t for everything inside. The fragments from success(), error() and element() use
// these prefixes without declaring them, so they parse only within such an element.
void appendResponseStart(std::string& out, std::string_view operation) {
  out += "<m:";
  out += operation;
  out += "Response xmlns:m=\"";
  out += ewsNamespace::messages;
  out += "\" xmlns:t=\"";
  out += ewsNamespace::types;
  out += "\"><m:ResponseMessages>";
}

void appendResponseEnd(std::string& out, std::string_view operation) {
  out += "</m:ResponseMessages></m:";
  out += operation;
  out += "Response>";
}

void appendSuccessStart(std::string& out, std::string_view operation) {
  out += "<m:";
  out += operation;
  out += "ResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>";
}

void appendSuccessEnd(std::string& out, std::string_view operation) {
  out += "</m:";
  out += operation;
  out += "ResponseMessage>";
}

std::string response(std::string_view operation, const std::vector<std::string>& messages) {
  // The operation name is written twice, and 256 covers the 205 characters of fixed markup around
  // the messages.
  std::size_t size = 2 * operation.size() + 256;
  for (const auto& message : messages) size += message.size();
  std::string out = answerBuffer(size);
  appendResponseStart(out, operation);
  for (const auto& message : messages) out += message;
  appendResponseEnd(out, operation);
  return out;
}

std::string success(std::string_view operation, std::string_view inner) {
  std::string out;
  out.reserve(2 * operation.size() + inner.size() + 128);
  appendSuccessStart(out, operation);
  out += inner;
  appendSuccessEnd(out, operation);
  return out;
}

std::string error(std::string_view operation, std::string_view code, std::string_view text, std::string_view tail) {
  std::string out;
  out += "<m:";
  out += operation;
  out += "ResponseMessage ResponseClass=\"Error\"><m:MessageText>";
  appendXMLEscaped(out, text);
  out += "</m:MessageText><m:ResponseCode>";
  out += code;
  out += "</m:ResponseCode><m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>";
  out += tail;
  out += "</m:";
  out += operation;
  out += "ResponseMessage>";
  return out;
}

std::string element(std::string_view name, const std::optional<std::string>& value) {
  // No value leaves the element out, while a present but empty string still writes it with nothing
  // inside.
  if (!value) return {};
  std::string out;
  out.reserve(2 * name.size() + value->size() + 16);
  appendElement(out, name, *value);
  return out;
}

void appendElement(std::string& out, std::string_view name, std::string_view value) {
  out += "<t:";
  out += name;
  out += '>';
  appendXMLEscaped(out, value);
  out += "</t:";
  out += name;
  out += '>';
}

std::string mailbox(std::string_view name, std::string_view email) {
  std::string out;
  appendMailbox(out, name.empty() ? email : name, email, "OneOff");
  return out;
}

}  // namespace EWSXML

}  // namespace kw
