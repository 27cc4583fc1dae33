// The restore service's stream calls. A stream is created with createRestoreStream,
// whose token the caller writes into the dedupToken of a copy of the account record;
// agents built on that copy open files of the stream, read them through the returned
// descriptor and close them; deleteRestoreStream ends the stream. Every call but the
// creation sends the dedupToken as "tolv-restorefile-token".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/service_agent/service_agent.h>

namespace tolvkit {

// One run of blocks of a restore file.
struct BlockInfo {
  bool isZero = false;      // "is_zero": only zero chunks
  uint64_t offset = 0;      // "offset", bytes
  uint64_t chunkCount = 0;  // "chunk_count"

  // "offset[<offset>], count[<chunkCount>], type[Zero|Data]".
  std::string str() const;
};

class KorviRestoreAgent : public KorviServiceAgent {
 public:
  explicit KorviRestoreAgent(const AuthInfo& auth);
  ~KorviRestoreAgent() override;

  // POST "/umbrixa-proxy/restore/v1/stream" with {"own_self_cache": true,
  // "local_repo_uuid": hex} or "null". `isCanceled` is asked before every attempt; true
  // raises Cancel "Create restore stream is canceled" without sending. An empty
  // `isCanceled` raises InvalidArgument before anything is sent. Returns the reply
  // header "Tolv-Restorefile-Token" (any letter case); a reply without it raises
  // Exception "restore stream created without token".
  static std::string createRestoreStream(const AuthInfo& auth, bool isOwnSelfCache, const std::string& localRepoUUID,
                                         const std::function<bool()>& isCanceled);
  // DELETE "/umbrixa/restore/v1/stream" with the body "null"; the token is not checked.
  static void deleteRestoreStream(const AuthInfo& auth);

  // The calls below refuse an empty dedupToken (InvalidArgument "dedupToken empty").

  // POST "/umbrixa/restore/v1/stream/fd" {"path"}: ("fd", "file_size").
  std::pair<int, uint64_t> open(const Path& path);
  // GET "/umbrixa/restore/v1/stream/size": ("data_chunk_byte", "zero_chunk_byte").
  std::pair<uint64_t, uint64_t> getDataSize(int fd, uint64_t offset, uint64_t endOffset);
  // GET "/umbrixa/restore/v1/stream/blocks"; a reply that is not an array raises
  // InvalidArgument "invalid json string: <body>".
  std::vector<BlockInfo> getBlockLocations(int fd, uint64_t offset, uint64_t endOffset, uint64_t maxBlockNumber);
  // GET "/umbrixa/restore/v1/stream/data": the reply body as it came.
  std::string read(int fd, uint64_t offset, uint64_t endOffset);
  // GET "/umbrixa-proxy/restore/internal/v1/stream/progress"?fds=<fd>: "read_size" of the
  // one element, whose "fd" must be `fd`.
  uint64_t getProgress(int fd);
  // DELETE "/umbrixa/restore/v1/stream/fd" {"fd"}.
  void close(int fd);
  // POST "/umbrixa/restore/v1/stream/bucket_data" {"chunk_maps", "bucket_seq_info" unless
  // empty}: the reply body as it came.
  std::string readBucketData(const std::string& chunkMaps, const BucketSeqInfo& seqInfo);
  // GET "/umbrixa/restore/v1/stream/keep_alive".
  void keepAliveStream();
};

}  // namespace tolvkit
