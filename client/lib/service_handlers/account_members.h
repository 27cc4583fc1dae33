// What the connection replies of get_status and get_connection_info share.
#pragma once

namespace Json {
class Value;
}  // namespace Json
struct ConnectionInfo;

// Writes "username", "address" (the one name every connection is shown under), "account_type",
// "email" and "backup_role" of `info` into `connection`.
void addAccountMembers(const ConnectionInfo& info, Json::Value& connection);
