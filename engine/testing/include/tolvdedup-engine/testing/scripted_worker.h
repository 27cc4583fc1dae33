// Test helper: an engine worker played by a script inside the test process. It listens on a
// data and a control socket in a private folder, records itself as the live worker of a
// repository root (status file naming this process), creates a stream's write and read
// segments, and answers every request in the real framing: write acknowledgements in order
// with the sequence they carry, errors injected per command, replies held back, read answers
// placed in the read segment, and a disconnect that drops both connections for good.
//
// One thread per socket serves the connections; every accessor is locked and may be called
// from the test's thread while a stream talks to the worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/worker/protocol/protocol.h>

namespace tolvkit {
class ScopedSharedMem;
}

namespace DedupEngine::testing {

class ScriptedWorker {
 public:
  struct Options {
    uint64_t shmSize = 4u << 20;
    uint64_t slotLen = 2u << 20;
    uint64_t readShmSize = 2u << 20;
    uint8_t streamId = 3;
    std::string readToken = "read-token";
  };

  // A received CMD_WRITE_SHM with the bytes its DATA records placed in the slot, copied before
  // the acknowledgement.
  struct Write {
    Worker::RequestCmd::WriteShm request;
    std::vector<std::string> data;  // one per record; empty for ZERO and HOLE
  };

  explicit ScriptedWorker(const tolvkit::Path& root);
  ScriptedWorker(const tolvkit::Path& root, const Options& options);
  ~ScriptedWorker();
  ScriptedWorker(const ScriptedWorker&) = delete;
  ScriptedWorker& operator=(const ScriptedWorker&) = delete;

  // The next response to `cmd` carries `errJson` (an exception's JSON form) as its error.
  void failNext(Worker::Command cmd, const std::string& errJson);
  // Replies wait until release(); requests are still read and recorded.
  void hold();
  void release();
  // Closes both connections and stops listening: the worker is gone.
  void disconnect();
  // The next CMD_READ is answered with `result` (whose dataSize may lie) and `bytes` placed at
  // the start of the read segment.
  void setReadAnswer(const reader::MetaResult& result, const std::string& bytes);
  // Growth reported by the next checkpoint answers, in order; 0 when none is left.
  void addCheckpointGrowth(uint64_t bytes);

  // Every command received on both sockets, in arrival order.
  std::vector<int> commands() const;
  // Waits until `count` commands have arrived (30 s at most); false on time-out.
  bool waitForCommands(size_t count) const;
  std::vector<Write> writes() const;
  Worker::RequestCmd::OpenWorkerStream openStreamRequest() const;
  std::vector<Worker::RequestCmd::Open> opens() const;
  std::vector<Worker::RequestCmd::ChangeUploadRate> rateChanges() const;
  // Connections accepted on the data socket.
  int dataConnections() const;

 private:
  struct Shared;
  void serveData();
  void serveControl();
  int acceptConnection(int listenFd, bool isData);

  tolvkit::Path root_;
  Options options_;
  tolvkit::testing::TempDir dir_;
  std::unique_ptr<Shared> shared_;
  std::thread data_;
  std::thread control_;
};

}  // namespace DedupEngine::testing
