#include <korvi-kext/platform/io_log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<void (*)(const char*)> logSink{nullptr};
}

void IOLog(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (auto sink = logSink.load()) {
    sink(line);
  } else {
    std::fputs(line, stderr);
  }
}

void setIOLogSinkForTesting(void (*sink)(const char*)) { logSink = sink; }
