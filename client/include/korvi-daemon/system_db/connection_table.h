// The proxy settings as the connection table stores them: a styled JSON object with the members
// "use_proxy", "active_auth", "url", "port", "username" and "password", the password scrambled
// with SyncPassEnc under the built-in key ("" stays ""). Stateless; any thread.
#pragma once

#include <string>

#include <korvi-daemon/protocol/http_types.h>

std::string to_json_string(const Korvi::Http::ProxyInfo& proxy);
// Any JSON form is read. Text that is not a JSON object gives the default settings, logged as
// "failed to parse proxy info (<reason>)"; a member missing or of another type reads as false,
// "" or 0.
Korvi::Http::ProxyInfo from_json_string(const std::string& text);
