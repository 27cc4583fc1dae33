#include <tolvdedup-engine/worker/worker_options.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/string.h>

#include <tolvdedup-engine/util/argument_parser.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

bool WorkerOptions::complete() const {
  return !dataSocket.empty() && !controlSocket.empty() && !root.posix_str().empty();
}

BackupFileMode parseMode(const std::string& text) {
  const int value = tolvkit::fmt::to_int(text);
  if (value == 0) return BackupFileMode::Normal;
  if (value == 1) return BackupFileMode::ChunkRecords;
  TOLV_THROW(ex::InvalidArgument, "failed to turn int to backup file mode [%d]", value);
}

WorkerOptions parseWorkerOptions(int argc, const char* const argv[]) {
  ArgumentParser parser;
  parser.setProgramName("KorviBackupEngine");
  parser.setDescription("The command-line dedup worker of the business backup engine");
  for (const auto& [name, letter] : {std::pair<const char*, char>{"sockfile", 'o'},
                                     {"control-sockfile", 'c'},
                                     {"rootpath", 'r'},
                                     {"mode", 'm'},
                                     {"start-report", 's'}}) {
    parser.addOptional(ArgumentDef(name, letter, name, 1, ""));
  }
  Argument args;
  if (parser.parse(argc, argv, args) < 0) {
    TOLV_THROW(ex::InvalidArgument, "failed to parse argument[%s]", parser.getLastErrorMessage().c_str());
  }
  WorkerOptions options;
  auto first = [&](const char* name) { return args.isSet(name) ? args.getOptional(name).at(0) : std::string(); };
  options.dataSocket = first("sockfile");
  options.controlSocket = first("control-sockfile");
  options.root = tolvkit::Path(first("rootpath"));
  if (args.isSet("mode")) options.mode = parseMode(first("mode"));
  if (args.isSet("start-report")) {
    options.startReport = tolvkit::fmt::to_int(first("start-report"));
    if (options.startReport < 0) TOLV_THROW(ex::InvalidArgument, "bad start report [%d]", options.startReport);
  }
  return options;
}

}  // namespace DedupEngine::Worker
