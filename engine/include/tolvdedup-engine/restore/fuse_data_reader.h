// Plain file data of a cloud-backed file for the data path of a file-system mount. The caller holds an open file
// of a restore stream (its service-side descriptor) and asks for ranges that begin at the start of one of the
// file's chunk maps; the reader fetches the stored chunks, unwraps the data keys it has not seen yet with the
// account's top-level key, decrypts and decodes every chunk (Zstandard, LZ4, as is) and places the plain bytes at
// their file offsets in the caller's buffer; whatever the answer does not cover reads as zero bytes.
//
// Data keys stay stored for the life of the process, per account, and serve every reader. Any number of threads may
// call read on one reader or several; the store is guarded by one mutex, held across a key fetch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine::API {

class FuseDataReader {
 public:
  // The top-level key is `privateKey` when not empty (nothing is contacted), else the account's encrypted private
  // key decrypted with `password` (Exception "Counts of private key should be only 1" unless the service holds
  // exactly one). `authInfo` must hold the restore stream's token.
  FuseDataReader(const tolvkit::AuthInfo& authInfo, const std::string& password, const std::string& privateKey);
  ~FuseDataReader();
  FuseDataReader(const FuseDataReader&) = delete;
  FuseDataReader& operator=(const FuseDataReader&) = delete;

  // Fills buf[0, length) with the file's data from `offset`, which must be the start of the answer's first chunk
  // map (Exception "Error: fist chunkmap head[..] is not aligned with offset[..]"). An answer whose records need more
  // stored bytes than it carries, or a chunk stored as is that is not 4096 bytes, raises DataCorrupt; a compacted
  // chunk, a Zstandard error or an unknown data key Exception. A failed read leaves buf partly written.
  void read(int fd, uint64_t offset, uint64_t length, char* buf);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine::API
