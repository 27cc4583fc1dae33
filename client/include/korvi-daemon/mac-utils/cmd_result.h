// What one command run gives back: the exit code and both output streams of its last try.
#pragma once

#include <string>

struct CmdResult {
  // 0 success; -1 no try ran to its end (not started, timed out, aborted, read failure);
  // otherwise the command's own status, 128 + N when signal N ended it.
  int exitCode = -1;
  std::string output;       // standard output, complete, line breaks kept
  std::string errorOutput;  // standard error, complete
};
