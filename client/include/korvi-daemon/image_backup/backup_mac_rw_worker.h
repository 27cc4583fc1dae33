// The last stage of an image's request pipeline: applies every write that reached the image's
// virtual disk to the disk's request caches and writes it at the same offset into the image file
// of the run's dedup stream, answers every read to the kernel extension from the caches or, on a
// miss, from the stream (the previous version), with read-ahead, and checkpoints the image file
// when its input ends normally.
//
// One worker serves one image: the disk the image was published as, which the driver knows
// (BackupCmdRunner::getImageDeviceId). Requests of any other disk are logged and absorbed (reads answered with zeros,
// writes dropped) so that its file is never the one checkpointed. A window that starts at or beyond the end of the
// image, or runs past it, is an error of the image.
//
// The periodic report and the bandwidth update follow the wall clock of the time seam
// (tolvkit::getSystemTimestamp), at most once a minute.
//
// Errors: nothing throws; failures end run() with the context's status set ("error" or "cancel"),
// an abort leaves the status alone. Messages go to "running_task_backup", the stream-read timing
// lines to the named logger "agent_read_to_dedup".
// Thread-safety: run() runs once, on the pipeline's thread of this stage; the context is shared
// under its own lock and is not owned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <korvi-daemon/backup/image_helper.h>
#include <korvi-daemon/pipeline/pipeline.h>

class BackupContext;
struct MergedRequest;

namespace Helper {
class Stream;
}

class BackupMacRwWorker : public PipelineWorker {
 public:
  // The id of the image's disk, -1 while none is published.
  using DeviceSource = std::function<int()>;

  BackupMacRwWorker(BackupContext* context, ImageHelper::ChargeType chargeType);
  ~BackupMacRwWorker() override;

  void run() override;

  // The periodic report's hook; reports nothing.
  int sendPerformanceData();
  // The length recorded for `imageName` among the device record's images of the run's snapshot
  // record; 0 when there is none.
  uint64_t getImageLength(const std::string& imageName);

  // Where the image's disk id comes from (default: the driver). While it answers -1 the first
  // request's disk is taken as the image's. Before run().
  void setImageDeviceSource(DeviceSource source) { imageDevice_ = std::move(source); }

 private:
  enum class Outcome { Served, Failed };

  Outcome serve(const MergedRequest& request, const std::shared_ptr<Helper::Stream>& stream, std::string& stop);
  Outcome switchDevice(int device, const std::shared_ptr<Helper::Stream>& stream, std::string& stop);
  Outcome write(const MergedRequest& request, const std::shared_ptr<Helper::Stream>& stream, std::string& stop);
  Outcome read(const MergedRequest& request, const std::shared_ptr<Helper::Stream>& stream, std::string& stop);
  // Another disk's request: logged, a read answered with zeros, a write dropped.
  void absorbForeign(const MergedRequest& request);
  // Whether the request's window lies inside the image; logged when not.
  bool insideImage(const MergedRequest& request) const;
  void account(const MergedRequest& request, uint64_t nanoseconds, const std::shared_ptr<Helper::Stream>& stream);
  void checkpoint(const std::shared_ptr<Helper::Stream>& stream, std::string& stop);

  BackupContext* context_;
  int32_t currentDevice_ = -1;
  ImageHelper::ChargeType chargeType_;
  DeviceSource imageDevice_;
  std::string imageName_;
  uint64_t imageSize_ = 0;
  std::string objectName_;
  int64_t lastReport_ = 0;
  int64_t snapshotId_ = 0;
};
