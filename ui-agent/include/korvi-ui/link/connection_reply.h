// The one reader of the connection record the daemon sends in a "get_connection_info" or
// "get_status" reply: "connection" (address, user name, port, trust choice, account type, backup
// role, auth fork) and "proxy". Texts are strings; numbers are integers or their decimal text;
// flags are booleans or integers (non-zero). A missing key, or one of another type, reads as an
// empty text, 0 or false; a missing object reads as all of them. Stateless.
#pragma once

#include <json/value.h>

#include <korvi-ui/link/service_status.h>

namespace korvi::ui {

// "account_type" is a tolv account only as exactly "tolv", "is_auth_fork" set only as exactly "1".
ConnectionInfo connectionInfoFromReply(const Json::Value& reply);

}  // namespace korvi::ui
