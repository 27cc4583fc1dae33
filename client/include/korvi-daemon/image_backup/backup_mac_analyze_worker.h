// The second stage of an image's request pipeline: cuts each popped batch into its requests and
// turns every request, in batch order, into one self-contained merged request (a write with its
// own copy of the data) for the read/write stage.
//
// A batch is records laid back to back, each a packed little-endian 28-byte header (u32 device
// id, u32 request id, u32 type, u64 offset, u64 length) followed, for a write, by its data. It
// ends at the first all-zero header or where fewer than 28 bytes of the batch remain.
//
// Errors: a record that is not a read or write, or whose data runs past the batch, and a merged
// request that cannot be built, end the stage with one ERROR line (component
// "running_task_backup") and the run's status "error". Nothing throws.
// Thread-safety: run() on the pipeline's stage thread; the parsing operations touch only their
// arguments (reads ask IOController, which serialises itself).
#pragma once

#include <cstdint>
#include <vector>

#include <korvi-daemon/image_backup/rw_request.h>
#include <korvi-daemon/pipeline/pipeline.h>

class BackupContext;

// One request of a batch, pointing into the batch's buffer.
struct Request {
  uint32_t device_id = 0;
  uint32_t request_id = 0;
  uint32_t type = 0;  // 1 write, 0 read
  uint64_t offset = 0;
  uint64_t length = 0;
  char* data = nullptr;  // a write's bytes inside the batch; null for a read
};

class BackupMacAnalyzeWorker : public PipelineWorker {
 public:
  static constexpr uint64_t kRequestHeaderBytes = 28;

  // `context` is borrowed for the stage's life.
  explicit BackupMacAnalyzeWorker(BackupContext* context);
  ~BackupMacAnalyzeWorker() override;

  void run() override;

  // Appends the requests of `batch` to `out`. 0, or -1 (logged) at a record of another type or
  // whose data runs past the batch; the requests before it stay in `out`.
  int analyzeRequests(RWRequest* batch, std::vector<Request>& out);
  // Appends one merged request per request, in order, to the batch's merged requests. 0, or -1
  // (logged) at the first that cannot be built; those before it stay in the batch.
  int mergeRequests(RWRequest* batch, std::vector<Request>& requests);
  // One merged request from a run of requests: the first one's device, type, id and offset, the
  // sum of their lengths, and for a write a new buffer with their data one after the other. A
  // read checks that its device's size is known. 0, or -1 (logged).
  int contiRequestToMergedRequest(std::vector<Request>& run, MergedRequest& out);

 private:
  BackupContext* context_;
};
