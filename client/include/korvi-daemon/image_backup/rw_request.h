// The work objects of an image's request pipeline: one batch popped from a virtual disk and the
// self-contained requests the analysis stage cuts out of it for the read/write stage.
//
// Ownership: an RWRequest owns its batch buffer and every merged request's data buffer, all from
// the C allocator. It is made by the intake stage, registered with the pipeline manager together
// with deleteRWRequest, and freed by that deleter when the last stage hands it over (or when the
// manager drops it after an abort). A batch is touched by one stage at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One unit of work for the read/write stage. A write carries its own copy of the written bytes
// (exactly `size` of them); a read carries none.
struct MergedRequest {
  int32_t device_id = -1;
  int32_t type = -1;  // 1 write, 0 read; -1 until filled
  int32_t request_id = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t reserved = 0;
  bool unfilled = true;
  char* data = nullptr;
};

// One popped batch: `batch_length` bytes at `batch`, the whole buffer the extension wrote into.
// Nothing past that length belongs to the batch, whatever its records claim.
struct RWRequest {
  RWRequest(char* batchBuffer, size_t batchLength) : batch(batchBuffer), batch_length(batchLength) {}
  RWRequest(const RWRequest&) = delete;
  RWRequest& operator=(const RWRequest&) = delete;

  char* batch = nullptr;
  size_t batch_length = 0;
  std::vector<MergedRequest> merged_requests;
};

// Frees every merged request's data, the batch buffer and the batch itself. The pipeline's
// deleter for batches; null does nothing.
void deleteRWRequest(void* batch);
