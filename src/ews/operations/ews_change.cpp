/*
 * Unpacks a request into the session, folder tree and zone the service keeps.
 */
#include "ews/operations/ews_change.hpp"

#include "ews/ews_request.hpp"

namespace kw {

EWSChange::EWSChange(const EWSRequest& request)
    : EWSChange(request.session, request.folderTree(), request.timeZone) {}

}  // namespace kw
