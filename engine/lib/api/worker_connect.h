// Connecting a stream to the engine worker that serves a repository root.
#pragma once

#include <memory>

#include <tolvdedup-engine/worker/client.h>

namespace tolvkit {
class Path;
}

namespace DedupEngine {
enum class BackupFileMode : int;
}

namespace DedupEngine::API {

struct WorkerConnection {
  int pid = -1;
  std::unique_ptr<Worker::Client> data;
  std::unique_ptr<Worker::Client> control;
};

// Joins the live worker recorded in the root's status file under the worker lock, connects
// both clients and has the data connection accepted (its error is thrown). Disconnect while
// connecting passes on; FileNotExist "no engine worker serves [..]" when none is recorded.
WorkerConnection connectWorker(const tolvkit::Path& root, BackupFileMode mode);

}  // namespace DedupEngine::API
