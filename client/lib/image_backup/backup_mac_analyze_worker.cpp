/*
 * Pipeline stage that turns raw batches of disk requests into lists of self-contained merged
 * requests. The run loop takes a batch from the input queue, cuts its bytes into records, turns
 * those into merged requests stored on the same batch, and hands the batch to the next stage.
 * Parsed records only point into the batch's buffer, so merging must happen while that buffer is
 * alive; a merged write carries its own copy. A failure in either step sets the run's status to
 * "error" and ends the loop without handing the batch on.
 */
#include <korvi-daemon/image_backup/backup_mac_analyze_worker.h>

#include <cstdlib>
#include <cstring>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/kext/io_controller.h>

#include "stage_clock.h"

namespace backup_mac_analyze_worker {
namespace {

constexpr int kInputWaitSeconds = 5;

template <typename T>
T readLittleEndian(const char* at) {
  // Copying instead of casting the pointer matters because fields may be unaligned: the 64-bit
  // offset sits 12 bytes into a header, and write data of any length shifts the headers after it.
  T value = 0;
  std::memcpy(&value, at, sizeof(value));  // the extension and the daemon share the host's little-endian order
  return value;
}

bool allZero(const char* at, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (at[i] != 0) return false;
  }
  return true;
}

}  // namespace
}  // namespace backup_mac_analyze_worker

using backup_log::kRunComponent;

BackupMacAnalyzeWorker::BackupMacAnalyzeWorker(BackupContext* context) : context_(context) {}

BackupMacAnalyzeWorker::~BackupMacAnalyzeWorker() = default;

void BackupMacAnalyzeWorker::run() {
  BACKUP_LOG_INFO(kRunComponent, "BackupMacAnalyzeWorker: start to run");
  uint64_t analysisNanos = 0;
  while (!manager().isAbort() && !noMoreIncomingObject()) {
    auto* batch = static_cast<RWRequest*>(input().pop(backup_mac_analyze_worker::kInputWaitSeconds));
    // An empty pop only sends the loop back to its condition, so an abort or the end of input is
    // noticed between waits.
    if (batch == nullptr) continue;
    const uint64_t start = image_pipeline::steadyNanoseconds();
    std::vector<Request> requests;
    if (analyzeRequests(batch, requests) != 0) {
      // What the record claims cannot be trusted, and a partial batch would leave the disk's image short.
      context_->setStatus("error");
      break;
    }
    if (mergeRequests(batch, requests) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "Merge request failed");
      context_->setStatus("error");
      break;
    }
    // Counts parsing and merging only, not the wait for input or the handover; a batch that fails
    // adds nothing.
    analysisNanos += image_pipeline::steadyNanoseconds() - start;
    handoverObject(batch);
  }
  BACKUP_LOG_INFO(kRunComponent, "BackupMacAnalyzeWorker: %llu", static_cast<unsigned long long>(analysisNanos));
  BACKUP_LOG_INFO(kRunComponent, "BackupMacAnalyzeWorker: stop");
}

// Returns -1 at the first malformed record, leaving the records before it in `out`. A null buffer
// counts as length 0 and yields no records.
int BackupMacAnalyzeWorker::analyzeRequests(RWRequest* batch, std::vector<Request>& out) {
  const char* bytes = batch->batch;
  const uint64_t length = bytes == nullptr ? 0 : batch->batch_length;
  uint64_t position = 0;
  // `position` never exceeds `length`, so the subtraction cannot wrap. The size test must come
  // first, as it keeps the zero check inside the batch.
  while (length - position >= kRequestHeaderBytes &&
         !backup_mac_analyze_worker::allZero(bytes + position, kRequestHeaderBytes)) {
    const char* header = bytes + position;
    Request request;
    request.device_id = backup_mac_analyze_worker::readLittleEndian<uint32_t>(header);
    request.request_id = backup_mac_analyze_worker::readLittleEndian<uint32_t>(header + 4);
    request.type = backup_mac_analyze_worker::readLittleEndian<uint32_t>(header + 8);
    request.offset = backup_mac_analyze_worker::readLittleEndian<uint64_t>(header + 12);
    request.length = backup_mac_analyze_worker::readLittleEndian<uint64_t>(header + 20);
    position += kRequestHeaderBytes;
    if (request.type != 0 && request.type != 1) {
      BACKUP_LOG_ERROR(kRunComponent, "request %u of device id %u has unknown type %u at batch offset %llu",
                       request.request_id, request.device_id, request.type,
                       static_cast<unsigned long long>(position - kRequestHeaderBytes));
      return -1;
    }
    if (request.type == 1) {
      // Compared with the bytes left rather than by adding to `position`, which could wrap: at
      // position 28, a length of 2^64 - 11 would sum to 17 and seem to fit.
      if (request.length > length - position) {
        BACKUP_LOG_ERROR(kRunComponent,
                         "write request %u of device id %u, length %llu, runs past the end of its batch of %llu bytes",
                         request.request_id, request.device_id, static_cast<unsigned long long>(request.length),
                         static_cast<unsigned long long>(length));
        return -1;
      }
      request.data = batch->batch + position;
      // Only writes carry data after their header. With 28-byte headers, a 4096-byte write at 0
      // puts the next header at 4124, while a read there would put the following one at 4152.
      position += request.length;
    }
    out.push_back(request);
  }
  return 0;
}

// Flushing before each push keeps `pending` at one request at most, so every record gives one
// merged request, in order. On failure, those already appended stay on the batch.
int BackupMacAnalyzeWorker::mergeRequests(RWRequest* batch, std::vector<Request>& requests) {
  std::vector<Request> pending;
  auto flush = [&] {
    MergedRequest merged;
    if (contiRequestToMergedRequest(pending, merged) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "merge request failed");
      return false;
    }
    batch->merged_requests.push_back(merged);
    pending.clear();
    return true;
  };
  for (const Request& request : requests) {
    if (!pending.empty() && !flush()) return -1;
    pending.push_back(request);
  }
  if (!pending.empty() && !flush()) return -1;
  return 0;
}

// Takes device, type, id and offset from the first request and sums the lengths of all, so a
// longer run would have to be contiguous and of one type. An empty run is an error.
int BackupMacAnalyzeWorker::contiRequestToMergedRequest(std::vector<Request>& run, MergedRequest& out) {
  if (run.empty()) return -1;
  const Request& first = run.front();
  out.device_id = static_cast<int32_t>(first.device_id);
  out.type = static_cast<int32_t>(first.type);
  out.request_id = static_cast<int32_t>(first.request_id);
  out.offset = first.offset;
  out.unfilled = false;
  out.data = nullptr;
  out.size = 0;
  for (const Request& request : run) out.size += request.length;
  if (out.type != 0) {
    // At least one byte, so that an empty write is not taken for a failed allocation.
    out.data = static_cast<char*>(std::malloc(out.size == 0 ? 1 : out.size));
    if (out.data == nullptr) {
      BACKUP_LOG_ERROR(kRunComponent, "malloc buffer size %llu failed", static_cast<unsigned long long>(out.size));
      return -1;
    }
    uint64_t at = 0;
    for (const Request& request : run) {
      if (request.length > 0) std::memcpy(out.data + at, request.data, request.length);
      at += request.length;
    }
    return 0;
  }
  // A read gets no buffer here, and `out.data` stays null. The size lookup decides whether it is
  // accepted: a negative result fails the whole merge.
  uint64_t imageSize = 0;
  if (IOController::getInstance().getImageSize(out.device_id, imageSize) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot get image size in device id %d", out.device_id);
    return -1;
  }
  return 0;
}
