// Path::exePath is the process table's answer; it is defined beside the table so that
// paths stay below the platform layer.
#include <tolvkit/path/path.h>
#include <tolvkit/platform/process_table.h>

namespace tolvkit {

Path Path::exePath() { return platform::currentProcessTable().ownExecutable(); }

}  // namespace tolvkit
