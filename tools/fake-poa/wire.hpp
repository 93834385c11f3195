// The GroupWise SOAP wire as the fake reads it: the namespaces, the SOAPAction header, the
// session header and the method element of a request.
#pragma once

#include "platform/xml_tree.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kw::fakepoa {

namespace ns {
inline constexpr std::string_view methods = "http://schemas.novell.com/2005/01/GroupWise/methods";
inline constexpr std::string_view types = "http://schemas.novell.com/2005/01/GroupWise/types";
inline constexpr std::string_view soap = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view xsi = "http://www.w3.org/2001/XMLSchema-instance";
}  // namespace ns

// The body is no SOAP request at all (not XML, a DTD, no Body, nothing in the Body).
struct NotSOAP : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WireRequest {
  std::string soapAction;         // the header's value without its quotes
  bool soapActionQuoted = false;  // the value stood between two double quotes
  bool hasSoapAction = false;
  std::string method;          // local name of the method element
  bool hasSession = false;     // a session element in the header
  std::string session;         // its text, untouched
  std::string methodInnerXml;  // the method element's content as received
  // The first place where the request leaves the GroupWise namespaces; empty when it keeps them.
  std::string namespaceError;
  std::shared_ptr<const XMLNode> document;
  const XMLNode* methodNode = nullptr;
};

// Reads a request body. `soapActionHeader` is null when the header is missing. Throws NotSOAP.
WireRequest readWireRequest(const std::string& body, const std::string* soapActionHeader);

// The last piece of a QName such as "types:Mail" ("Mail"); the text itself when it has no ":".
std::string_view localPart(std::string_view qname);

}  // namespace kw::fakepoa
