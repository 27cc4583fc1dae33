#include <tolvdedup-engine/api/statistic.h>

#include <climits>
#include <memory>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

namespace DedupEngine::API {

namespace ex = tolvkit::exception;

struct Statistic::impl {
  std::string socketPath;
  std::unique_ptr<Worker::Client> client;

  void connect() {
    client = std::make_unique<Worker::Client>();
    client->connect(socketPath);
  }
};

Statistic::Statistic(const std::string& socketPath) : _pImpl(std::make_unique<impl>()) {
  _pImpl->socketPath = socketPath;
  _pImpl->connect();
}

Statistic::~Statistic() = default;

Statistic::Stages Statistic::get() {
  TOLV_LOG_DEBUG("[CMD] Get Statistic");
  try {
    // The worker ends a control connection after its statistics answer.
    if (!_pImpl->client) _pImpl->connect();
    std::unique_ptr<Worker::Client> client = std::move(_pImpl->client);
    client->sendRequest(Worker::CMD_GET_WORKER_STATISTICS, Worker::RequestCmd::GetWorkerStatistic{});
    Worker::ResponseCmd::GetWorkerStatistic response;
    Worker::ResponseCmd::Notify notify;
    long long noLimit = LLONG_MIN;
    client->recvResponse(Worker::CMD_GET_WORKER_STATISTICS, response, notify, noLimit);
    Worker::throwIfErr(response.err);
    return response.stages;
  } catch (const ex::DedupEngine::DedupException& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
    throw;
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("unknown err [%s]", e.what());
    throw;
  }
}

}  // namespace DedupEngine::API
