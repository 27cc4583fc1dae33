// Asks a running engine worker for the state of its pipeline stages over the worker's
// control socket: for each job chain (one per open stream) its stages with their counters.
//
// The worker answers one statistics request per control connection and then closes it, so
// each get() opens a connection of its own. One thread at a time; get() blocks until the
// worker answers (no time-out). Errors: those of Client::connect, Disconnect when the
// worker has gone, and the exception the worker answered with.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include <tolvdedup-engine/worker/protocol/protocol.h>

namespace DedupEngine::API {

class Statistic {
 public:
  using Stages = std::map<std::string, std::list<Worker::StageStatistic>>;

  // Connects once, so that a wrong path fails here.
  explicit Statistic(const std::string& socketPath);
  ~Statistic();
  Statistic(const Statistic&) = delete;
  Statistic& operator=(const Statistic&) = delete;

  Stages get();

 private:
  struct impl;
  std::unique_ptr<impl> _pImpl;
};

}  // namespace DedupEngine::API
