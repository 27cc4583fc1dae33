// The daemon's connection control: keeping the held connection and the stored one in step, and the
// reset that takes the daemon back to a never-connected agent on this Mac. Free functions without
// state of their own; each service they touch guards itself, so they run on the caller's thread.
#pragma once

#include <string>

namespace Json {
class Value;
}  // namespace Json

// Stores the connection held by ConnectionManager: as a new row when `add` (and then records the
// local activity log "account signed in" with its e-mail), else over every stored row. 0; -1 after
// logging when nothing is held or the database write fails (no activity log then).
int UpdateConnection(bool add);

// Forgets the connection and all per-account state, stored and in memory; keeps what belongs to
// the Mac (snapshot, device and cache records, the credential store, the log database). Every step
// runs whatever the earlier ones gave; failures are logged. Not atomic: callers stop the workers
// around it when they could use a half-cleared connection. 0, or -1 when a stored step failed.
int clearConnection();

// Tells the state manager whether this device was ever backed up and the Mac's serial number.
void LoadServiceStartConfig();

// Compact JSON of `value` for a log line, with the top-level members "password" and "otp" shown as
// asterisks; `value` itself is not changed.
std::string jsonDebugString(const Json::Value& value);

// Appends {"name", "path", "is_dir"} for each entry of the folder `path` but "." and "..", in
// directory order; with `directoriesOnly` only directories and symbolic links. Symbolic links count
// as directories whatever they point to. 0, or -1 (nothing appended) when the folder cannot be
// opened.
int listFolder(const std::string& path, bool directoriesOnly, Json::Value& out);
