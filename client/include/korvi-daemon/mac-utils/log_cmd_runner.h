// Collects what the system logged in a window of time ("log show" through a grep filter for
// disk and file-system messages), writes every line to the "log_show" logger and records
// the first capture group of each line that wholly matches a pattern (the volume copier's
// inode search).
//
// Thread-safety: one thread collects; any thread may raise the abort flag of the runner's
// executor, which stops a running collection within about a second and every later one
// until it is cleared. The collected texts and results belong to the collecting thread.
// Nothing throws, except an invalid pattern (std::regex_error) when the first line is matched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <korvi-daemon/mac-utils/cmd_runner.h>

class LogCmdRunner : public CmdRunner {
 public:
  LogCmdRunner();
  ~LogCmdRunner();
  LogCmdRunner(const LogCmdRunner&) = delete;
  LogCmdRunner& operator=(const LogCmdRunner&) = delete;

  // The ECMAScript expression a whole line must match; "" for logging only. Stays set
  // across collections. Always 0.
  int setPatternCheck(const std::string& pattern);

  // One collection between two Unix times (seconds). The filter's exit status (that of the
  // last grep); -1 when it did not start, was aborted or reading failed. Abort raised before
  // the call: -1, nothing started, the previous results kept. The child is ended and reaped
  // on every path.
  int executeLogCmd(int64_t start, int64_t end);

  // The first capture group ("" when it took no part) of each matching line of the last
  // collection, in line order.
  std::vector<std::string> getFoundResults() const;

  // Takes a chunk of output: every line it completes is matched and logged, once; an
  // unfinished end waits for the next chunk. Always 0.
  int addLogStr(const std::string& chunk);

 private:
  class Matcher;

  std::string m_log_str;        // the start of an unfinished line
  std::string m_error_log_str;  // standard error of the last collection, whole
  std::string m_pattern_check;
  std::vector<std::string> m_found_results;
  std::unique_ptr<Matcher> matcher_;  // m_pattern_check compiled, made on first use
};
