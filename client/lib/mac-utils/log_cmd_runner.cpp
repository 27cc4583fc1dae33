#include <korvi-daemon/mac-utils/log_cmd_runner.h>

#include <regex>

#include <korvi-daemon/mac-utils/command_template.h>

#include "asr_log.h"

// The collected lines go to a log file of their own.
#define LOG_SHOW(level, tag, fmt, ...) \
  TOLV_LOG_TO("log_show", level, tag, "asr_cmd_debug", fmt __VA_OPT__(, ) __VA_ARGS__)

class LogCmdRunner::Matcher {
 public:
  explicit Matcher(const std::string& pattern) : regex_(pattern, std::regex::ECMAScript) {}

  // Group 1 of a whole-line match.
  bool match(const std::string& line, std::string* found) const {
    std::smatch m;
    if (!std::regex_match(line, m, regex_)) return false;
    *found = m.size() > 1 && m[1].matched ? m[1].str() : std::string();
    return true;
  }

 private:
  std::regex regex_;
};

LogCmdRunner::LogCmdRunner() = default;
LogCmdRunner::~LogCmdRunner() = default;

int LogCmdRunner::setPatternCheck(const std::string& pattern) {
  m_pattern_check = pattern;
  matcher_.reset();
  return 0;
}

std::vector<std::string> LogCmdRunner::getFoundResults() const { return m_found_results; }

int LogCmdRunner::addLogStr(const std::string& chunk) {
  m_log_str += chunk;
  size_t begin = 0;
  for (size_t newline; (newline = m_log_str.find('\n', begin)) != std::string::npos; begin = newline + 1) {
    const std::string line = m_log_str.substr(begin, newline - begin);
    if (!m_pattern_check.empty()) {
      if (!matcher_) matcher_ = std::make_unique<Matcher>(m_pattern_check);
      std::string found;
      if (matcher_->match(line, &found)) m_found_results.push_back(std::move(found));
    }
    LOG_SHOW(::Logger::LEVEL_INFO, "[INFO]", "%s", line.c_str());
  }
  m_log_str.erase(0, begin);
  return 0;
}

int LogCmdRunner::executeLogCmd(int64_t start, int64_t end) {
  if (executor.isAbort()) {
    ASR_LOG_INFO("log cmd abort, stop it");
    return -1;
  }
  const Command command = CommandTemplate::getInstance().getFilledCommand("log-show-with-filter",
                                                                          {std::to_string(start), std::to_string(end)});
  LOG_SHOW(::Logger::LEVEL_INFO, "[INFO]",
           "================start run collect log with command '%s'================", command.text().c_str());
  m_log_str.clear();
  m_error_log_str.clear();
  m_found_results.clear();
  const int result = executor.streamCmd(command, [this](bool error, const std::string& chunk) {
    if (error) {
      m_error_log_str += chunk;
    } else {
      addLogStr(chunk);
    }
  });
  if (result == -1 && executor.isAbort()) ASR_LOG_ERROR("terminate log show process");
  if (!m_log_str.empty()) LOG_SHOW(::Logger::LEVEL_INFO, "[INFO]", "%s", m_log_str.c_str());
  if (!m_error_log_str.empty()) LOG_SHOW(::Logger::LEVEL_ERROR, "[ERROR]", "%s", m_error_log_str.c_str());
  return result;
}
