// JSON values stored in files as compact text (tolvkit::fmt::to_string).
#pragma once

#include <json/value.h>

#include <tolvkit/path/path.h>

namespace tolvkit::os {

// Writes the value's compact text (no trailing line feed) at the descriptor's
// position; the descriptor is neither synced nor closed. Descriptor -1 raises
// InvalidArgument; a failed write raises by errno ("json dump failed").
void jsonDump(int fd, const Json::Value& value);

// Replaces the file at `path` with the value's compact text, atomically: the text
// goes to a new file beside it (mode 0600), is synced to disk, and is renamed onto
// the path. Readers see the old or the new complete file; after a failure the old
// file is untouched and no temporary file remains.
void jsonDump(const Path& path, const Json::Value& value);

// The value parsed from the whole file. A file that cannot be opened raises by
// errno (missing: FileNotExist); one that opens but does not hold JSON raises
// InvalidArgument "failed to load json[path][parser message]".
Json::Value jsonLoad(const Path& path);

}  // namespace tolvkit::os
