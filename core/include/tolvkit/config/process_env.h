// The environment variables this process sets at run time, for its own readers and for the
// children it starts.
//
// setenv, putenv and unsetenv are unsafe once a second thread runs: the C library may move or
// free the environment array under a concurrent getenv, and the C library itself, libcurl and
// OpenSSL call getenv on any thread (time zone, proxies, certificate paths). So nothing sets the
// real environment after start; a value the process decides at run time is kept here instead,
// and the inherited environment stays as the process received it.
//
// A name set here shadows the inherited variable of that name: getProcessEnv answers it, and
// SubProcess passes it to every child that keeps the caller's environment (keepEnv(true)).
//
// Thread-safe: any thread may set and read at any time. A child forked at any moment (with or
// without exec) finds the settings unlocked.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tolvkit {

// The value set here for `name`, else the inherited variable, else std::nullopt.
std::optional<std::string> getProcessEnv(const char* name);
// Sets `name` for this process's readers and the children it starts from now on.
void setProcessEnv(const std::string& name, const std::string& value);
// Forgets what was set here for `name`; the inherited variable, if any, shows again.
void clearProcessEnv(const std::string& name);
// Every name set here, with its value.
std::map<std::string, std::string> processEnvSettings();

}  // namespace tolvkit
