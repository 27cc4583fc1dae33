// The notification relay's work: turning a notifications request into the notifier's argument list
// and starting the notifier once with it. The program's main (main.cpp) sets up the log, the language
// and the string table before calling sendNotification.
//
// The notifier's argument list: "1", the site path, the count N, then for each notification its
// title, body, button label and action type in decimal (3 + 4N arguments). The desktop app starts the
// notifier with the same list.
//
// Single-threaded; StrTable::InitStrTable must have run. Nothing raises.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/utility/notifier_bundle.h>

namespace korvi::relay {

// The argument list for `request` ({"site_path": string, "notifications": [Notification...]}), or
// nothing (false) when the request lacks either member, "site_path" is no string, "notifications" is
// no array or one of its elements cannot be read as a notification record.
bool notifierArguments(const Json::Value& request, std::vector<std::string>& args);

// Builds the argument list and starts the notifier's bundle with it. False, logged, when the request
// is malformed ("format invalid: '<request>'") or the notifier could not be started ("call system cmd
// failed: <command>").
bool sendNotification(const Json::Value& request);

// The start command as one line for the log: open -a "<bundle>" --args "<arg>"..., with ", \ and line
// breaks escaped so the line stays one line.
std::string commandLine(const std::string& bundle, const std::vector<std::string>& args);

}  // namespace korvi::relay
