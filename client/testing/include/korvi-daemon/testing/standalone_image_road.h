// Test support outside a test (benchmarks, the run command's program): the image backup's road with everything its
// caller must install, in the order it needs them: the engine's real-worker world (the cloud stand-in first), the
// daemon's services of a run of `task` on it (ImageStreamRun), then the road. The destructor lets go of the run's
// stream, waits for its worker (SIGTERM when it outlives its streams) and takes the road and the world down.
//
// Set-up failures raise std::runtime_error; ImageBackupRoad::unavailable() tells beforehand why this machine cannot
// run it. Process-wide state: one at a time, one thread. KorviBackupEngine must sit beside the running program.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/real_worker_world.h>

#include <korvi-daemon/testing/image_backup_road.h>
#include <korvi-daemon/testing/image_stream_run.h>

namespace korvi::testing {

class StandaloneImageRoad {
 public:
  // `options.folder` is made below the world's temporary folder when empty.
  explicit StandaloneImageRoad(ImageBackupRoad::Options options) {
    services_.emplace(world_.dir_.file("system-db.sqlite"), world_.cloud().baseUrl(), task_, "");
    if (!services_->ready()) throw std::runtime_error("the system database did not open");
    if (options.folder.empty()) options.folder = world_.dir_.file("road");
    std::filesystem::create_directories(options.folder);
    road_ = std::make_unique<ImageBackupRoad>(options);
  }
  ~StandaloneImageRoad() { stopRun(); }
  StandaloneImageRoad(const StandaloneImageRoad&) = delete;
  StandaloneImageRoad& operator=(const StandaloneImageRoad&) = delete;

  ImageBackupRoad& road() { return *road_; }
  tolvkit::testing::CloudStandin& cloud() { return world_.cloud(); }
  const std::string& streamToken() const { return task_.dedupToken; }
  std::string file(const std::string& name) const { return world_.dir_.file(name); }
  // A restore stream of the account that backed up.
  std::shared_ptr<DedupEngine::API::Restore::Stream> restoreStream() const {
    return DedupEngine::API::Restore::createStream(world_.account(), world_.decryptParams());
  }

  // Lets go of the run's stream and takes the road down; true when the run's worker ended (or there was none).
  bool stopRun() {
    if (road_ == nullptr) return true;
    const std::string repository = road_->repository();
    services_.reset();  // lets go of the run's stream: its worker ends
    const bool ended = ImageBackupRoad::waitForWorkerEnd(repository);
    road_.reset();
    return ended;
  }

 private:
  DedupEngine::testing::StandaloneWorkerWorld world_;
  tolvkit::AuthInfo task_ = DedupEngineTest::prepareTask(world_.account(), "target-1", 60);
  std::optional<ImageStreamRun> services_;
  std::unique_ptr<ImageBackupRoad> road_;
};

}  // namespace korvi::testing
