// How large a request may be, by the highest class of actions its sender may run. The actions
// any user may run carry a few short fields (the largest, "get_connection_info" with its
// "subaction", stays under 100 bytes), so their senders get a small room; administrators' actions
// carry sign-in tokens and whole service events, so theirs is the socket's own limit. The value
// and nesting bounds keep a request that fits from costing the loop more than a real one.
#pragma once

#include <cstddef>

#include <korvi-daemon/state/request_access.h>
#include <korvi-daemon/utility/json_text.h>

namespace KorviDaemon {

struct RequestLimits {
  size_t bytes;
  Helper::JsonTextLimits json;
};

RequestLimits requestLimitsFor(ActionAccess highest);

}  // namespace KorviDaemon
