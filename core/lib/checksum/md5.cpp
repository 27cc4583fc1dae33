/*
 * Computes MD5 digests through OpenSSL's EVP interface, as 16 raw bytes or as hex. ScopedMd5 owns
 * a context and takes data piece by piece; the file overload reads a range through it, while the
 * string overload digests in one call.
 */
#include <tolvkit/checksum/md5.h>

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

ScopedMd5::ScopedMd5() : md_(EVP_md5()) {
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr) TOLV_THROW(exception::Exception, "create context failed");
  if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    TOLV_THROW(exception::Exception, "initialize context failed");
  }
}

ScopedMd5::~ScopedMd5() { EVP_MD_CTX_free(ctx_); }

void ScopedMd5::update(const void* data, size_t length) {
  if (EVP_DigestUpdate(ctx_, data, length) != 1) TOLV_THROW(exception::Exception, "update digest failed");
}

// Ends the digest: the context takes no further update until it is initialized again, which this
// class does only on construction.
std::string ScopedMd5::finalize() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1) TOLV_THROW(exception::Exception, "final digest failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string getMD5(const std::string& bytes) {
  // Empty input is refused here, though ScopedMd5 and the file overload digest it normally.
  if (bytes.empty()) TOLV_THROW(exception::InvalidArgument, "empty input [%s]", bytes.c_str());
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t size = 0;
  if (EVP_Q_digest(nullptr, "MD5", nullptr, bytes.data(), bytes.size(), digest, &size) != 1) {
    TOLV_THROW(exception::Exception, "EVP_Q_digest MD5 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string getMD5Hex(const std::string& bytes) {
  if (bytes.empty()) TOLV_THROW(exception::InvalidArgument, "empty input [%s]", bytes.c_str());
  return blobToHex(getMD5(bytes));
}

// A range reaching past the end of the file is cut there without an error, and one with nothing to
// read gives the digest of no bytes.
std::string getMD5(const Path& path, uint64_t start, uint64_t length) {
  ScopedFd file(path, O_RDONLY);
  ScopedMd5 md5;
  file.lseek(static_cast<int64_t>(start), SEEK_SET);
  char buffer[8192];
  while (length > 0) {
    const size_t got = file.read(buffer, static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), length)));
    if (got == 0) break;  // end of file
    md5.update(buffer, got);
    // Subtracts what was really read, as a read may return less than requested.
    length -= got;
  }
  return md5.finalize();
}

}  // namespace tolvkit
