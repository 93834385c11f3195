// GetAppManifests: no add-ins, answered without GroupWise.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"

namespace kw {

// Builds the answer from the request's own operation name, giving GetAppManifestsResponse, and
// reports the lack of add-ins as a success with an empty Apps element.
asio::awaitable<std::string> getAppManifests(EWSRequest& request) {
  const std::string& name = request.operation.name;
  co_return "<m:" + name + "Response ResponseClass=\"Success\" xmlns:m=\"" + std::string(ewsNamespace::messages) +
      "\" xmlns:t=\"" + std::string(ewsNamespace::types) +
      "\"><m:ResponseCode>NoError</m:ResponseCode><m:Apps/></m:" + name + "Response>";
}

}  // namespace kw
