// MD5 digests (OpenSSL EVP) of memory, of a byte range of a file, and incrementally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/path/path.h>

struct evp_md_st;
struct evp_md_ctx_st;

namespace tolvkit {

// One incremental digest; one object digests one message. Digest-engine failures raise
// Exception ("create context failed", "initialize context failed", "update digest
// failed", "final digest failed").
class ScopedMd5 {
 public:
  ScopedMd5();
  virtual ~ScopedMd5();
  ScopedMd5(const ScopedMd5&) = delete;
  ScopedMd5& operator=(const ScopedMd5&) = delete;

  void update(const void* data, size_t length);
  // The 16 raw digest bytes.
  std::string finalize();

 private:
  const evp_md_st* md_;
  evp_md_ctx_st* ctx_ = nullptr;
};

// The 16 raw MD5 bytes; an empty input raises InvalidArgument "empty input [...]".
std::string getMD5(const std::string& bytes);
// getMD5 as 32 lower-case hex digits, with the same empty-input check.
std::string getMD5Hex(const std::string& bytes);
// The 16 raw MD5 bytes of `length` bytes of the file from `start`, read in 8192-byte
// pieces; a range past the end digests the bytes present. Open, seek and read failures
// raise the errno-mapped classes.
std::string getMD5(const Path& path, uint64_t start, uint64_t length);

}  // namespace tolvkit
