// Where this system keeps the files and tools that the daemon names by their macOS absolute
// path (the privacy database, DiagnosticReports, hfs.util, dseditgroup, /dev/console, ...).
// The one place that places them: on macOS every path is itself; elsewhere they sit below a
// platform root, so that tests and the macOS stand-in world can give the daemon a whole
// system of its own. Disk device nodes ("/dev/diskN…", "/dev/rdiskN…") are names of the
// world and never move. Stateless; safe from any thread. Not a seam: plain paths with no state
// to swap; tests move the whole root through KORVI_PLATFORM_ROOT.
#pragma once

#include <string>

namespace Platform {

// The folder holding the system paths: "" on macOS; elsewhere the environment variable
// KORVI_PLATFORM_ROOT (read on every call, "" when unset), without a trailing "/".
std::string platformRoot();

// `macPath` (absolute) as this system holds it: platformRoot() + macPath, but a disk
// device node as it is.
std::string systemPath(const std::string& macPath);

}  // namespace Platform
