// Key objects in guarded memory, the cached-key protection and the stream key holder.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

#include "guarded_memory.h"

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

std::string text(const unsigned char* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Byte i is seed + 3 * i modulo 256, so seed 1 starts 1, 4, 7. Two different seeds used here
// differ at every position, which makes mixed-up buffers show.
std::string bytesOf(size_t length, char seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + i * 3);
  return bytes;
}

TEST(CryptoKeyObjects, SizesAreCheckedAndFailuresLeaveNoGuardedMemory) {
  // The count is taken as a baseline, not assumed to be zero, since blocks may be alive elsewhere
  // in the process.
  const size_t before = detail::liveGuardedBlocks();
  for (const size_t size : {size_t{31}, size_t{33}, size_t{0}}) {
    EXPECT_EQ(
        messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { CryptoPlainKey key(bytesOf(size, 1)); })),
        "bad key size[" + std::to_string(size) + "] bytes, should be[32] bytes");
  }
  // The plain part is valid here, so the base has already taken its block when the wrapped size is
  // refused. The count below then shows that this block was released.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { CryptoKey key(bytesOf(32, 1), bytesOf(256, 2)); })),
            "bad key enc size[256] bytes, should be[512] bytes");
  EXPECT_EQ(detail::liveGuardedBlocks(), before);

  {
    const CryptoKey key(bytesOf(32, 1), bytesOf(512, 2));
    // One block for the plain part and one for the wrapped part.
    EXPECT_EQ(detail::liveGuardedBlocks(), before + 2);
    EXPECT_EQ(text(key.key(), key.keySize()), bytesOf(32, 1));
    EXPECT_EQ(text(key.encKey(), key.encKeySize()), bytesOf(512, 2));
    const DecryptKey pem(bytesOf(1700, 5));
    EXPECT_EQ(text(pem.key(), pem.keySize()), bytesOf(1700, 5));
    const DecryptKey empty{std::string()};
    EXPECT_EQ(empty.keySize(), 0u);
  }
  EXPECT_EQ(detail::liveGuardedBlocks(), before);
}

TEST(CryptoKeyObjects, KeysCompareByTheirWrappedForm) {
  const CryptoKey a(bytesOf(32, 1), bytesOf(512, 2));
  const CryptoKey samePlainOtherWrap(bytesOf(32, 1), bytesOf(512, 3));
  const CryptoKey otherPlainSameWrap(bytesOf(32, 9), bytesOf(512, 2));
  // Seeds 2 and 3 give different wrapped bytes under one plain key; the next line has different
  // plain keys under one wrapped form. Only the wrapped bytes decide.
  EXPECT_TRUE(a != samePlainOtherWrap);
  EXPECT_FALSE(a != otherPlainSameWrap);

  const std::string first = createDataKey();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(createDataKey(), first);
}

TEST(CryptoKeyObjects, CacheKeyDerivesKeyAndNonceWithSwappedRoles) {
  const auto [key, iv] = CacheKey::generateKeyIV("volume-uuid", "account-1", 1000);
  EXPECT_EQ(key, getKeyPbkdf2("volume-uuid", "account-1", 1000, 32));
  EXPECT_EQ(iv, getKeyPbkdf2("account-1", "volume-uuid", 1000, 12));

  const std::string plain = bytesOf(32, 7);
  const std::string cached = CacheKey::encrypt("volume-uuid", "account-1", plain, 1000);
  // GCM keeps the length and appends a 16-byte tag: 32 + 16 = 48.
  ASSERT_EQ(cached.size(), 48u);  // the size "repo_info" keeps
  unsigned char nonce[12];
  std::copy(iv.begin(), iv.end(), nonce);
  const CipherResult reference =
      aes256GcmEncrypt(plain.data(), plain.size(), reinterpret_cast<const unsigned char*>(key.data()), nonce);
  EXPECT_EQ(cached, std::string(reference.first.get(), reference.second));
  EXPECT_EQ(CacheKey::decrypt("volume-uuid", "account-1", cached, 1000), plain);
  // Another volume, account or iteration count does not open it.
  EXPECT_THROW(CacheKey::decrypt("other-volume", "account-1", cached, 1000), ex::DedupEngine::DedupException);
  EXPECT_THROW(CacheKey::decrypt("volume-uuid", "account-2", cached, 1000), ex::DedupEngine::DedupException);
  // One round fewer changes both the derived key and the nonce, so the tag no longer matches.
  EXPECT_THROW(CacheKey::decrypt("volume-uuid", "account-1", cached, 999), ex::DedupEngine::DedupException);
}

TEST(CryptoKeyObjects, WrapChecksTheDispatchedIdAndComparesWrappedKeys) {
  // The 7 passed second is the public key's CRC, not the id. The id is NEW_KEY_ID, and that is why
  // the check for 7 passes here and fails for the wrap holding 5.
  const CryptoKeyWrap fresh(NEW_KEY_ID, 7, std::make_unique<CryptoKey>(bytesOf(32, 1), bytesOf(512, 2)));
  EXPECT_NO_THROW(fresh.checkKeyId(7));
  const CryptoKeyWrap known(5, 7, std::make_unique<CryptoKey>(bytesOf(32, 1), bytesOf(512, 2)));
  EXPECT_NO_THROW(known.checkKeyId(5));
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { known.checkKeyId(7); })),
            "key id not match: last key id[5], server dispatched keyId[7]");

  const CryptoKey same(bytesOf(32, 9), bytesOf(512, 2));
  const CryptoKey other(bytesOf(32, 1), bytesOf(512, 4));
  EXPECT_TRUE(known.compare(&same));
  EXPECT_FALSE(known.compare(&other));
  EXPECT_FALSE(known.compare(nullptr));
  const CryptoKeyWrap none(5, 7, nullptr);
  EXPECT_FALSE(none.compare(&same));
  EXPECT_TRUE(none.compare(nullptr));
}

// Drops the right to lock memory beyond the limit, as an unprivileged process has it.
bool dropIpcLock() {
  // Version 3 of the capability interface spreads the sets over two 32-bit words, hence the array
  // of two; CAP_IPC_LOCK lies in the first. The current sets are read before they are written back
  // so that the other capabilities stay as they were.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_IPC_LOCK);
  data[0].permitted &= ~(1u << CAP_IPC_LOCK);
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(CryptoKeyObjects, KeysWorkWhenMemoryCannotBeLocked) {
  tolvkit::testing::TempDir dir;
  const std::string log = dir.file("keys.log");
  std::ofstream(dir.file("levels")) << "default_component=7\n";
  // The dropped capability and the lowered limit cannot be taken back easily, so they are confined
  // to a child process and the remaining tests keep their rights.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // No memlock allowance at all: every lock is refused.
    const rlimit none{0, 0};
    // Both steps are needed: with CAP_IPC_LOCK the kernel ignores RLIMIT_MEMLOCK, and without the
    // zero limit small locks would still succeed.
    if (!dropIpcLock() || setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(2);
    if (Logger::Initialize(Logger::TYPE_FILE, log, dir.file("levels"), "", 10, Logger::THREAD_SAFE) != 0) _exit(3);
    try {
      const CryptoKey key(bytesOf(32, 1), bytesOf(512, 2));
      const DecryptKey pem(bytesOf(3000, 3));
      const bool same = text(key.key(), 32) == bytesOf(32, 1) && text(pem.key(), pem.keySize()) == bytesOf(3000, 3);
      // _exit runs no destructors or exit handlers, so the logger is closed explicitly before the
      // child ends.
      Logger::Destroy(Logger::DEFAULT_NAME);
      // The exit status is the child's only report: 2 for the setup of limits, 3 for the logger, 4
      // for wrong bytes, 5 for an exception.
      _exit(same ? 0 : 4);
    } catch (...) {
      _exit(5);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::stringstream content;
  content << std::ifstream(log).rdbuf();
  // One warning for the process, not one per key.
  const std::string all = content.str();
  const std::string line = "key memory not locked in RAM";
  // This has to be an ASSERT: if the line were missing, npos + 1 would wrap to 0 and the search
  // for a second copy would pass as well.
  ASSERT_NE(all.find(line), std::string::npos) << all;
  EXPECT_EQ(all.find(line, all.find(line) + 1), std::string::npos) << all;
}

}  // namespace
}  // namespace DedupEngine
