// KorviBackupEngine: the engine worker of one repository root. The engine library starts it
// as a detached daemon with its two socket paths, the root and the stream's mode, and waits
// for the status it writes into the root, and for the end of its start report ("-s"). Exit status 0
// when the worker ran, 255 otherwise; a root that another worker holds is left untouched and refused
// with 255, the refusal written to the start report. A start that failed (its error in the status or
// in the report) ends at once, having let go of the root before the report ends.
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <tolvkit/exception/exception.h>
#include <tolvkit/log/log.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/process/private_files.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/worker/start_report.h>
#include <tolvdedup-engine/worker/worker.h>
#include <tolvdedup-engine/worker/worker_lock.h>
#include <tolvdedup-engine/worker/worker_options.h>

namespace {

void logException(const tolvkit::exception::Exception& e) { TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e); }

// The logger made at start is released on every way out of main.
struct LoggerScope {
  LoggerScope() { DedupEngine::InitLogger(); }
  ~LoggerScope() { ::Logger::Destroy(); }
  LoggerScope(const LoggerScope&) = delete;
  LoggerScope& operator=(const LoggerScope&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  namespace W = DedupEngine::Worker;
  // The repository holds the backed-up data: nothing the worker makes is for other users.
  tolvkit::process::keepNewFilesPrivate();
  const LoggerScope logger;
  W::WorkerOptions options;
  try {
    options = W::parseWorkerOptions(argc, argv);
  } catch (const tolvkit::exception::Exception& e) {
    logException(e);
    return -1;
  }
  if (!options.complete()) {
    TOLV_LOG_ERROR("bad parameter: rootPath[%s], sock[%s], control_sock[%s]", options.root.posix_str().c_str(),
                   options.dataSocket.c_str(), options.controlSocket.c_str());
    return -1;
  }
  // A second worker of the root would bind over the sockets, wipe the read-back buffer and
  // replace the status of the one that runs: it must hold the root before touching any of them.
  std::unique_ptr<tolvkit::ScopedFd> hold;
  try {
    hold = W::WorkerLock::holdRoot(options.root);
  } catch (const tolvkit::exception::Exception& e) {
    logException(e);
    std::fprintf(stderr, "%s\n", e.what());
    W::reportStartError(options.startReport, e);
    return -1;
  }
  // Until the status is published, a failure is the launcher's to hear of from here. A start that failed lets go
  // of the root before the launcher hears of it: the next start meets the cause again, not this process.
  int startReport = options.startReport;
  try {
    {
      W::Worker worker(options.dataSocket, options.controlSocket, options.root, options.mode, 0);
      worker.setup();
      if (worker.started()) {
        W::endStartReport(std::exchange(startReport, -1));
        worker.run();
        return 0;
      }
    }
    // The status holds the start-up error; the launcher passes it on once the report ends.
    hold.reset();
    W::endStartReport(startReport);
  } catch (const tolvkit::exception::Exception& e) {
    logException(e);
    hold.reset();
    W::reportStartError(startReport, e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[Worker] failed to run [%s] \n", e.what());
    hold.reset();
    W::reportStartError(startReport, TOLV_EXCEPTION(tolvkit::exception::Exception, "%s", e.what()));
  }
  return -1;
}
