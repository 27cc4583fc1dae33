// The command line of the engine worker program: "-o" data socket, "-c" control socket,
// "-r" repository root, "-m" backup file mode (0 when absent), "-s" the descriptor of its launcher's
// start report (tolvdedup-engine/worker/start_report.h; none when absent); each also in its long form
// "--sockfile", "--control-sockfile", "--rootpath", "--mode", "--start-report", with exactly one value.
#pragma once

#include <string>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngine::Worker {

struct WorkerOptions {
  std::string dataSocket;
  std::string controlSocket;
  tolvkit::Path root;
  BackupFileMode mode = BackupFileMode::Normal;
  int startReport = -1;

  // Whether the three paths the worker cannot run without are all given.
  bool complete() const;
};

// 0 or 1; InvalidArgument for a text that is not a whole decimal number or another value.
BackupFileMode parseMode(const std::string& text);

// Parses argv (argv[0] is the program); InvalidArgument "failed to parse argument[..]" for an
// unknown option or a missing or surplus value, parseMode's errors for the mode, and InvalidArgument
// for a start report that is not a descriptor number (0 or more).
WorkerOptions parseWorkerOptions(int argc, const char* const argv[]);

}  // namespace DedupEngine::Worker
