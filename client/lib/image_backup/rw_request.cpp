/*
 * Frees what an untyped RWRequest pointer owns: each merged request's data, the batch, then the
 * object.
 */
#include <korvi-daemon/image_backup/rw_request.h>

#include <cstdlib>

void deleteRWRequest(void* object) {
  auto* batch = static_cast<RWRequest*>(object);
  if (batch == nullptr) return;
  for (MergedRequest& request : batch->merged_requests) std::free(request.data);
  std::free(batch->batch);
  delete batch;
}
