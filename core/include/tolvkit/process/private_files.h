// The file-creation mask of the privileged programs that hold users' backed-up data (the daemon,
// the engine worker, the extension's device host): what they make is their owner's alone.
#pragma once

#include <sys/types.h>

namespace tolvkit::process {

// Sets the process's file-creation mask to 077, so that every file and folder it and the
// programs it starts create afterwards grants nothing to group or others unless a mode is set
// explicitly (chmod). Returns the previous mask. Called first in main; process-wide.
mode_t keepNewFilesPrivate();

}  // namespace tolvkit::process
