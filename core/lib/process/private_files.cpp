#include <tolvkit/process/private_files.h>

#include <sys/stat.h>

namespace tolvkit::process {

mode_t keepNewFilesPrivate() { return ::umask(S_IRWXG | S_IRWXO); }

}  // namespace tolvkit::process
