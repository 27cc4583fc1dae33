/*
 * Attaches a stream to an already running worker and starts none itself: the recorded status gives
 * the pid and both socket paths, and a handshake on the data socket completes the join.
 */
#include "api/worker_connect.h"

#include <climits>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_flock.h>

#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::API {

namespace ex = tolvkit::exception;

WorkerConnection connectWorker(const tolvkit::Path& root, BackupFileMode /*mode*/) {
  Worker::WorkerLock::Info info;
  {
    // The lock lives only in this block, so it is released before the connects and the handshake
    // wait; info carries the status out.
    auto [lock, status, error] = Worker::WorkerLock::lockAndGet(root);
    // A recorded error counts as no worker, even beside a valid pid.
    if (status.pid < 0 || !error.isNull()) {
      TOLV_THROW(ex::FileNotExist, "no engine worker serves [%s]", root.posix_str().c_str());
    }
    TOLV_LOG_ERROR("Worker Exist, just connect to it[%s]", root.posix_str().c_str());
    info = status;
  }
  WorkerConnection connection;
  connection.pid = info.pid;
  connection.data = std::make_unique<Worker::Client>();
  connection.control = std::make_unique<Worker::Client>();
  connection.data->connect(info.dataSocket.posix_str());
  connection.control->connect(info.ctrlSocket.posix_str());
  connection.data->sendRequest(Worker::CMD_CHECK_CONNECTION_ACCEPT, Worker::RequestCmd::CheckConnectionAccept{});
  Worker::ResponseCmd::CheckConnectionAccept response;
  Worker::ResponseCmd::Notify notify;
  // LLONG_MIN means no time limit: the wait ends with an answer or a disconnect.
  long long timeout = LLONG_MIN;
  connection.data->recvResponse(Worker::CMD_CHECK_CONNECTION_ACCEPT, response, notify, timeout);
  Worker::throwIfErr(notify.err);
  Worker::throwIfErr(response.err);
  return connection;
}

}  // namespace DedupEngine::API
