// What a GroupWise operation's header needs to name the session its operation runs on, without
// the HTTPS client, TLS and strands session.hpp brings along. The operation's .cpp file includes
// session.hpp.
#pragma once

#include "groupwise/models.hpp"

#include <boost/asio/awaitable.hpp>

namespace kw {

namespace asio = boost::asio;

class GroupWiseSession;

}  // namespace kw
