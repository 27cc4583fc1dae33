// The analysis stage's parser on any batch: every request lies inside the batch, a write's data too, and the
// merged writes are copies of exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvi-daemon/image_backup/backup_mac_analyze_worker.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the batch's length, so that a read past it is one past the allocation.
  char* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (buffer == nullptr) return 0;
  if (size > 0) std::memcpy(buffer, data, size);
  auto* batch = new RWRequest(buffer, size);
  BackupMacAnalyzeWorker worker(nullptr);
  std::vector<Request> requests;
  worker.analyzeRequests(batch, requests);
  uint64_t consumed = 0;
  std::vector<Request> writes;
  for (const Request& r : requests) {
    if (r.type != 0 && r.type != 1) std::abort();
    consumed += BackupMacAnalyzeWorker::kRequestHeaderBytes;
    if (r.type == 0) {
      if (r.data != nullptr) std::abort();
      continue;
    }
    if (r.data != buffer + consumed) std::abort();
    consumed += r.length;
    writes.push_back(r);
  }
  if (consumed > size) std::abort();
  if (worker.mergeRequests(batch, writes) != 0) std::abort();
  if (batch->merged_requests.size() != writes.size()) std::abort();
  for (size_t i = 0; i < writes.size(); ++i) {
    const MergedRequest& m = batch->merged_requests[i];
    if (m.size != writes[i].length || m.data == nullptr) std::abort();
    if (m.size > 0 && std::memcmp(m.data, writes[i].data, m.size) != 0) std::abort();
  }
  deleteRWRequest(batch);
  return 0;
}
