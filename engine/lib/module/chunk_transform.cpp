/*
 * Turns the data of new chunks into the bytes to be stored: one stage compresses the records that
 * shrink enough, the other encrypts in place. Both take an AddressedJob, change the records of its
 * bucketing job if it has one, then emit the same job and return a byte count. Compression has to
 * come first, since ciphertext does not shrink. Contexts and scratch are kept per thread, so
 * threads can share a stage as long as each works on its own job.
 */
#include <tolvdedup-engine/module/chunk_transform.h>

#include <openssl/crypto.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;

constexpr int kCompressLevel = 1;
// With 4096-byte chunks a result of 4095 bytes is kept, while one of 4096 leaves the record raw.
constexpr uint64_t kLargestCompressed = BUCKET_CHUNK_SIZE - 1;

// A null job is refused too, because casting a null pointer gives null.
AddressedJob& addressedInput(const std::unique_ptr<Job>& job) {
  auto* addressed = dynamic_cast<AddressedJob*>(job.get());
  if (addressed == nullptr) TOLV_THROW(ex::InvalidArgument, "Error: wrong input job type");
  return *addressed;
}

struct CompressContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One context per thread; a one-shot call through it gives the bytes ZSTD_compress gives.
ZSTD_CCtx& threadCompressContext() {
  thread_local std::unique_ptr<ZSTD_CCtx, CompressContextFree> context(ZSTD_createCCtx());
  if (!context) TOLV_THROW(ex::Exception, "failed to compress: ret[%zd]", static_cast<ssize_t>(-1));
  return *context;
}

// The thread's cipher, keyed once per key; the key copy it compares with is wiped with it.
class ThreadCipher {
 public:
  ~ThreadCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

  Aes256CtrCipher& forKey(const unsigned char* key) {
    // Compared by content, as a different key may later sit at the same address. The cipher is
    // replaced before the key copy, so if building it throws, the old pair still matches.
    if (!cipher_ || CRYPTO_memcmp(key_.data(), key, key_.size()) != 0) {
      cipher_ = std::make_unique<Aes256CtrCipher>(key, true);
      std::memcpy(key_.data(), key, key_.size());
    }
    return *cipher_;
  }

 private:
  std::array<unsigned char, AES256_KEY_SIZE> key_{};
  std::unique_ptr<Aes256CtrCipher> cipher_;
};

}  // namespace

CompressingModule::CompressingModule(StreamState& state) : StateModule(ModuleType::Compressing, state) {}

uint64_t CompressingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  AddressedJob& addressed = addressedInput(job);
  const uint64_t done = addressed.bucketingJob ? _run(*addressed.bucketingJob) : 0;
  emit(job, -1);
  return done;
}

uint64_t CompressingModule::_run(BucketingJob& job) {
  ZSTD_CCtx& context = threadCompressContext();
  // Compressed into the thread's scratch first: a record keeps only the bytes it needs, and the
  // ones that do not shrink enough allocate nothing.
  thread_local std::vector<char> scratch;
  uint64_t done = 0;
  for (BucketRecord& record : job.records) {
    // A record without data is compressed as zero bytes, whatever its length says.
    const size_t length = record.data ? record.length : 0;
    const size_t bound = ZSTD_compressBound(length);
    if (scratch.size() < bound) scratch.resize(bound);
    const size_t n = ZSTD_compressCCtx(&context, scratch.data(), bound, record.data.get(), length, kCompressLevel);
    // Must come before the size test: zstd error codes are huge size_t values and would pass for a
    // chunk that did not shrink.
    if (ZSTD_isError(n)) TOLV_THROW(ex::Exception, "failed to compress: ret[%zd]", static_cast<ssize_t>(n));
    if (n <= kLargestCompressed) {
      std::unique_ptr<char[]> compressed(new char[std::max<size_t>(n, 1)]);
      std::memcpy(compressed.get(), scratch.data(), n);
      record.data = std::move(compressed);
      record.length = n;
      record.encoding = static_cast<uint8_t>(CompressType::ZSTD);
    }
    // Raw and compressed records both count as a whole chunk.
    done += BUCKET_CHUNK_SIZE;
  }
  return done;
}

namespace {

const CryptoPlainKey& engineKey(StreamState& state) {
  // Reached from the constructor, so a missing key fails there and not at the first job.
  if (!state.engine.cryptoKey) TOLV_THROW(ex::DedupEngine::DedupException, "No crypto key provided");
  return *state.engine.cryptoKey;
}

}  // namespace

EncryptingModule::EncryptingModule(StreamState& state)
    : StateModule(ModuleType::Encrypting, state), key_(engineKey(state)) {}

uint64_t EncryptingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  AddressedJob& addressed = addressedInput(job);
  const uint64_t done = addressed.bucketingJob ? _run(*addressed.bucketingJob, key_) : 0;
  emit(job, -1);
  return done;
}

uint64_t EncryptingModule::_run(BucketingJob& job, const CryptoPlainKey& key) {
  thread_local ThreadCipher threadCipher;
  Aes256CtrCipher& cipher = threadCipher.forKey(key.key());
  uint64_t done = 0;
  for (BucketRecord& record : job.records) {
    // Skipped records add nothing to the count, which sums the lengths actually encrypted.
    if (!record.data || record.length == 0) continue;
    unsigned char iv[AES_CTR_IV_SIZE] = {};
    // Derived from the address, which must therefore be final by now; a reader can rebuild the
    // vector from it.
    getInitialVector(record.address, iv);
    // Counter mode keeps the length, so the chunk's own buffer takes the ciphertext.
    cipher.run(record.data.get(), record.length, iv, record.data.get());
    done += record.length;
  }
  return done;
}

}  // namespace DedupEngine
