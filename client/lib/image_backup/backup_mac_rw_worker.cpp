#include <korvi-daemon/image_backup/backup_mac_rw_worker.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/backup/stream.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/rw_request.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/scheduling/rate_limiter.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/utility/agent_errors.h>

namespace rw_worker {
namespace {

using backup_log::kRunComponent;
using ull = unsigned long long;

constexpr const char* kReadLogger = "agent_read_to_dedup";
constexpr uint64_t kCacheWindow = 2 * 1024 * 1024;
constexpr uint64_t kStreamWindow = 1024 * 1024;
constexpr uint64_t kAnswerHeader = 20;  // u32 device id, u64 offset, u64 length, packed
constexpr int kWaitSeconds = 5;
constexpr int64_t kReportSeconds = 60;

// At least the request, and up to `window` of read-ahead that stops at the end of the image. The
// caller has checked that the request lies inside the image.
uint64_t readWindow(uint64_t offset, uint64_t length, uint64_t size, uint64_t window) {
  if (length >= window) return length;
  return offset + window < size ? window : size - offset;
}

void putLittleEndian(char* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void putAnswerHeader(char* at, int32_t device, uint64_t offset, uint64_t length) {
  putLittleEndian(at, static_cast<uint32_t>(device), 4);
  putLittleEndian(at + 4, offset, 8);
  putLittleEndian(at + 12, length, 8);
}

uint64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// Runs one stream or image step and turns what it raises into the stop word; generic errors also go
// to the run's error handler under `action`. `verb` names the step in the log line.
template <class Step>
bool guarded(BackupContext* context, const char* action, const char* verb, std::string& stop, Step step) {
  try {
    step();
    return true;
  } catch (const Korvi::Agent::StopConditionMet& e) {
    BACKUP_LOG_INFO(kRunComponent, "StopConditionMet, stop backup procedure(%s)", e.what());
    stop = "abort";
  } catch (const tolvkit::exception::server::JobNotExist& e) {
    BACKUP_LOG_ERROR(kRunComponent, "Dedup job not exist, throw: %s", e.what());
    stop = "cancel";
  } catch (const tolvkit::exception::Exception& e) {
    BACKUP_LOG_ERROR(kRunComponent, "failed to %s file, throw: %s", verb, e.what());
    stop = "error";
    Helper::handleBackupError(context, action, e, 0);
  } catch (const std::exception& e) {
    BACKUP_LOG_ERROR(kRunComponent, "failed to %s file, std exception: %s", verb, e.what());
    stop = "error";
    Helper::handleBackupError(context, action, tolvkit::exception::Exception("std::exception, %s", e.what()), 0);
  }
  return false;
}

}  // namespace
}  // namespace rw_worker

using backup_log::kRunComponent;
using rw_worker::ull;

BackupMacRwWorker::BackupMacRwWorker(BackupContext* context, ImageHelper::ChargeType chargeType)
    : context_(context),
      chargeType_(chargeType),
      imageDevice_([] { return BackupCmdRunner::getInstance().getImageDeviceId(); }) {}

BackupMacRwWorker::~BackupMacRwWorker() = default;

int BackupMacRwWorker::sendPerformanceData() { return 0; }

uint64_t BackupMacRwWorker::getImageLength(const std::string& imageName) {
  for (const auto& image : context_->getSnapshotInfo().device_spec.images) {
    if (image.image_name == imageName) return image.length;
  }
  return 0;
}

void BackupMacRwWorker::run() {
  BACKUP_LOG_INFO(kRunComponent, "BackupMacRwWorker: start to run");
  std::string stop = "error";
  const BackupRestoreEvent event = context_->getEventInfo();
  snapshotId_ = event.snapshot_id;
  auto [stream, token] = GlobalStream::getInstance().get();
  bool normalEnd = false;
  if (token.empty() || token != event.dedup_stream_token) {
    BACKUP_LOG_ERROR(kRunComponent, "Dedup stream token not found or not match, abort.... '%s', '%s'",
                     tolvkit::fmt::maskSecret(token).c_str(),
                     tolvkit::fmt::maskSecret(event.dedup_stream_token).c_str());
  } else if (stream == nullptr) {
    BACKUP_LOG_ERROR(kRunComponent, "Dedup stream should not be null");
  } else {
    PipelineManager* pipeline = &manager();
    stream->setInterruptCondition([pipeline] { return pipeline->isAbort(); });
    while (true) {
      if (pipeline->isAbort()) {
        stop = "abort";
        break;
      }
      if (noMoreIncomingObject()) {
        normalEnd = true;
        break;
      }
      auto* batch = static_cast<RWRequest*>(input().pop(rw_worker::kWaitSeconds));
      if (batch == nullptr) continue;
      bool failed = false;
      for (const MergedRequest& request : batch->merged_requests) {
        if (serve(request, stream, stop) == Outcome::Failed) {
          failed = true;
          break;
        }
      }
      // A failed batch stays with the pipeline manager, which frees it.
      if (failed) break;
      handoverObject(batch);
    }
  }
  if (normalEnd) {
    stop.clear();
    checkpoint(stream, stop);
  }
  if (stop == "error" || stop == "cancel") context_->setStatus(stop);
  if (stream != nullptr) {
    try {
      stream->close();
    } catch (const std::exception& e) {
      BACKUP_LOG_ERROR(kRunComponent, "close image file failed: %s", e.what());
    }
    // The predicate points into this pipeline, which ends with the image; the stream lives on.
    stream->setInterruptCondition({});
  }
  BACKUP_LOG_INFO(kRunComponent, "BackupMacRwWorker: stop");
}

BackupMacRwWorker::Outcome BackupMacRwWorker::serve(const MergedRequest& request,
                                                    const std::shared_ptr<Helper::Stream>& stream, std::string& stop) {
  int own = currentDevice_;
  if (own == -1 && imageDevice_) own = imageDevice_();
  if (own == -1) own = request.device_id;
  if (request.device_id != own) {
    absorbForeign(request);
    return Outcome::Served;
  }
  const auto start = std::chrono::steady_clock::now();
  if (currentDevice_ == -1 && switchDevice(request.device_id, stream, stop) == Outcome::Failed) return Outcome::Failed;
  if (!insideImage(request)) return Outcome::Failed;
  const Outcome outcome = request.type == 1 ? write(request, stream, stop) : read(request, stream, stop);
  if (outcome == Outcome::Served) account(request, rw_worker::nanosecondsSince(start), stream);
  return outcome;
}

BackupMacRwWorker::Outcome BackupMacRwWorker::switchDevice(int device, const std::shared_ptr<Helper::Stream>& stream,
                                                           std::string& stop) {
  currentDevice_ = device;
  bool opened = false;
  rw_worker::guarded(context_, "open file", "open", stop, [&] {
    IOController& controller = IOController::getInstance();
    if (controller.getImageName(device, imageName_) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "cannot get image name of device id %d", device);
      return;
    }
    if (controller.getImageSize(device, imageSize_) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "cannot get image size");
      return;
    }
    const std::string imageId = ImageHelper::getImageUUID(imageName_);
    const ResumeInfo resume = context_->getResumeInfo();
    const auto image = resume.image_info_map.find(imageId);
    if (image == resume.image_info_map.end()) {
      throw tolvkit::exception::Exception("no resume information of image '%s'", imageId.c_str());
    }
    const std::string name = ImageHelper::generateImageNameBySequence(imageName_, image->second.open_number + 1);
    objectName_ = ImageHelper::open(stream, context_, name, ImageHelper::OpenMode::OnBaseImage, chargeType_);
    if (objectName_.empty()) {
      BACKUP_LOG_ERROR(kRunComponent, "open file fail");
      return;
    }
    opened = true;
  });
  return opened ? Outcome::Served : Outcome::Failed;
}

bool BackupMacRwWorker::insideImage(const MergedRequest& request) const {
  // Never a wrapped size or a short answer: the kernel drops an answer shorter than its read, and
  // the reader would wait for it for ever.
  if (request.offset < imageSize_ && request.size <= imageSize_ - request.offset) return true;
  BACKUP_LOG_ERROR(kRunComponent, "request of device id %d, offset %llu, length %llu outside the image of %llu bytes",
                   request.device_id, static_cast<ull>(request.offset), static_cast<ull>(request.size),
                   static_cast<ull>(imageSize_));
  return false;
}

void BackupMacRwWorker::absorbForeign(const MergedRequest& request) {
  BACKUP_LOG_WARN(kRunComponent,
                  "request of device id %d (type %d, offset %llu, length %llu) is not of the image's device id %d, %s",
                  request.device_id, request.type, static_cast<ull>(request.offset), static_cast<ull>(request.size),
                  currentDevice_, request.type == 1 ? "dropped" : "answered with zeros");
  if (request.type == 1) return;
  std::vector<char> answer(rw_worker::kAnswerHeader + request.size, '\0');
  rw_worker::putAnswerHeader(answer.data(), request.device_id, request.offset, request.size);
  if (IOController::getInstance().setReadResponse(request.device_id, answer.data(), answer.size()) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "setReadResponse to device failed offset %llu length %llu",
                     static_cast<ull>(request.offset), static_cast<ull>(request.size));
  }
}

BackupMacRwWorker::Outcome BackupMacRwWorker::write(const MergedRequest& request,
                                                    const std::shared_ptr<Helper::Stream>& stream, std::string& stop) {
  if (IOController::getInstance().writeContent(currentDevice_, request.offset, request.size, request.data) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Write content to device failed");
    return Outcome::Failed;
  }
  const bool written = rw_worker::guarded(context_, "helper write", "write", stop,
                                          [&] { stream->write(request.offset, request.size, request.data); });
  return written ? Outcome::Served : Outcome::Failed;
}

BackupMacRwWorker::Outcome BackupMacRwWorker::read(const MergedRequest& request,
                                                   const std::shared_ptr<Helper::Stream>& stream, std::string& stop) {
  IOController& controller = IOController::getInstance();
  const uint64_t cacheWindow = rw_worker::readWindow(request.offset, request.size, imageSize_, rw_worker::kCacheWindow);
  std::vector<char> answer(rw_worker::kAnswerHeader + cacheWindow);
  char* data = answer.data() + rw_worker::kAnswerHeader;
  uint64_t answered = 0;
  const int found = controller.readContent(currentDevice_, request.offset, request.size, cacheWindow, answered, data);
  if (found < 0) {
    BACKUP_LOG_ERROR(kRunComponent,
                     "read content offset %llu, length %llu, max length %llu from cache failed, backup error!",
                     static_cast<ull>(request.offset), static_cast<ull>(request.size), static_cast<ull>(cacheWindow));
    return Outcome::Failed;
  }
  if (found == 0) {
    answered = rw_worker::readWindow(request.offset, request.size, imageSize_, rw_worker::kStreamWindow);
    const bool read = rw_worker::guarded(context_, "helper read", "read", stop, [&] {
      TOLV_LOG_TO(rw_worker::kReadLogger, Logger::LEVEL_INFO, "[INFO]", kRunComponent,
                  "before read request of offset '%llu', length '%llu'", static_cast<ull>(request.offset),
                  static_cast<ull>(answered));
      const auto start = std::chrono::steady_clock::now();
      stream->read(request.offset, answered, data);
      TOLV_LOG_TO(rw_worker::kReadLogger, Logger::LEVEL_INFO, "[INFO]", kRunComponent,
                  "after read request of offset '%llu', length '%llu', duration '%llu'",
                  static_cast<ull>(request.offset), static_cast<ull>(answered),
                  static_cast<ull>(rw_worker::nanosecondsSince(start)));
    });
    if (!read) return Outcome::Failed;
    if (controller.updateContent(currentDevice_, request.offset, answered, data) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "Update content to device failed offset %llu length %llu",
                       static_cast<ull>(request.offset), static_cast<ull>(answered));
      return Outcome::Failed;
    }
  } else if (answered < request.size || answered > cacheWindow) {
    // The kernel waits for the whole of its read; an answer outside the window is not ours to send.
    BACKUP_LOG_ERROR(kRunComponent, "cache answered %llu bytes for offset %llu, length %llu, max length %llu",
                     static_cast<ull>(answered), static_cast<ull>(request.offset), static_cast<ull>(request.size),
                     static_cast<ull>(cacheWindow));
    return Outcome::Failed;
  }
  rw_worker::putAnswerHeader(answer.data(), currentDevice_, request.offset, answered);
  if (controller.setReadResponse(currentDevice_, answer.data(), answered + rw_worker::kAnswerHeader) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "setReadResponse to device failed offset %llu length %llu",
                     static_cast<ull>(request.offset), static_cast<ull>(answered));
    return Outcome::Failed;
  }
  return Outcome::Served;
}

void BackupMacRwWorker::account(const MergedRequest& request, uint64_t nanoseconds,
                                const std::shared_ptr<Helper::Stream>& stream) {
  // The time is the request's, read before anyone can see it counted.
  const int64_t now = tolvkit::getSystemTimestamp().tv_sec;
  BackupDataManager::getInstance().updateRunningTaskPerformanceData(
      static_cast<uint64_t>(snapshotId_), request.type == 1 ? "send" : "recv", nanoseconds, request.size);
  if (now - lastReport_ < rw_worker::kReportSeconds) return;
  lastReport_ = now;
  BACKUP_LOG_INFO(kRunComponent, "Processing image '%s', seq_id %d",
                  ImageHelper::removeImagePrefix(objectName_).c_str(), request.request_id);
  sendPerformanceData();
  try {
    stream->setRateLimitation(AgentBackup::RateLimiter::getMergedTimeRate());
  } catch (const tolvkit::exception::InvalidArgument& e) {
    BACKUP_LOG_ERROR(kRunComponent, "Invaild argument for rate limitation: %s", e.what());
  } catch (const std::exception& e) {
    BACKUP_LOG_ERROR(kRunComponent, "stream helper error: %s", e.what());
  }
}

void BackupMacRwWorker::checkpoint(const std::shared_ptr<Helper::Stream>& stream, std::string& stop) {
  if (!stream->isOpen() || currentDevice_ == -1) return;
  BACKUP_LOG_INFO(kRunComponent, "start checkpoint, length %llu, device_id %d", static_cast<ull>(imageSize_),
                  currentDevice_);
  bool done = false;
  const bool ran = rw_worker::guarded(context_, "checkpoint", "checkpoint", stop, [&] {
    done = ImageHelper::checkpoint(stream, context_, objectName_, imageSize_, 0, "");
  });
  if (ran && !done) {
    BACKUP_LOG_ERROR(kRunComponent, "fail to checkpoint image '%s'", objectName_.c_str());
    stop = "error";
  }
}
