// Results of the backup service's task, stream and file-status calls.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

namespace tolvkit {

// One storage target of the account.
struct Target {
  std::string containerName;  // "container_name"
  std::string id;             // "id"
  std::string projectId;      // "project_id"
  uint64_t usedBytes = 0;     // "used_bytes"
};

struct ConnectServerInfo {
  uint64_t sessionId = 0;                        // "session_id"
  std::map<uint8_t, uint64_t> lastCommitIds;     // "last_commit_info": stream id -> commit id
  uint64_t swiftThreadNum = 0;                   // "swift_thread_num", never 0
  uint64_t dataKeyId = 0;                        // "data_key_id"
  std::vector<std::string> enabledCapabilities;  // "enabled_capabilities", in reply order
};

struct CreateStreamInfo {
  uint8_t streamId = 0;        // "stream_id"
  uint64_t availBucketId = 0;  // "avail_bucket_id"
  uint64_t sequenceId = 0;     // "sequence_id"
  // "last_command_id" of a resumed stream; all bits set otherwise.
  uint64_t lastCommandId = std::numeric_limits<uint64_t>::max();
};

// One task file as the file-status call returns it.
struct FileProgress {
  Path path;                  // "path"
  int64_t crtime = 0;         // "crtime"
  int64_t mtime = 0;          // "mtime"
  uint64_t fileSize = 0;      // "file_size"
  uint64_t transferSize = 0;  // "transfer_size"
  uint64_t deltaSize = 0;     // "delta_size"
  uint64_t blockCount = 0;    // "block", in 4096-byte blocks
  int32_t status = -1;        // "status"
};

struct RefFileStatus {
  Path path;             // "path"
  int32_t status = -1;   // "status"
  bool deleted = false;  // "deleted"
  int64_t mtime = 0;     // "mtime"
  int64_t crtime = 0;    // "crtime"
};

}  // namespace tolvkit
