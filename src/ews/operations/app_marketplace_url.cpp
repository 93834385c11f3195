// GetAppMarketplaceUrl: no add-in catalogue, answered without GroupWise.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "platform/xml_tree.hpp"

namespace kw {

// Answers with an error rather than an empty success, naming the element after the request's
// operation plus Response; the message text passes through xmlEscape, so it could hold markup
// characters without breaking the XML.
asio::awaitable<std::string> getAppMarketplaceUrl(EWSRequest& request) {
  const std::string& name = request.operation.name;
  co_return "<m:" + name + "Response ResponseClass=\"Error\" xmlns:m=\"" + std::string(ewsNamespace::messages) +
      "\" xmlns:t=\"" + std::string(ewsNamespace::types) + "\"><m:MessageText>" +
      xmlEscape("Kein Add-in-Katalog in Kestrowin.") +
      "</m:MessageText><m:ResponseCode>ErrorInvalidOperation</m:ResponseCode></m:" + name + "Response>";
}

}  // namespace kw
