/*
 * Stores the repository's key pair in two kinds of file and uses the public half to check
 * passwords and private keys and to seal data keys. Both files are a header followed by a 48-byte
 * body, and the header carries a CRC of that body. Writers build the header from the same bytes
 * they then store; readers check header, length and CRC, in that order, before they use any
 * content. The password check, the private-key check and the sealing all read the public key file
 * first, so it must have been written before them.
 */
#include <tolvdedup-engine/repository/key_pair_file.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/file_util.h>

#include "repository/key_dir.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// The CRC fills header bytes 8 to 11 and the creation time bytes 12 to 19. The private key header
// has the CRC only.
constexpr size_t DATA_CRC_OFFSET = 8;
constexpr size_t CREATE_TIME_OFFSET = 12;
// 16 bytes of salt or IV plus 32 bytes of key, so both file kinds share one body size.
constexpr size_t BODY_SIZE = 48;

void setU32(IndexHeader& header, size_t offset, uint32_t value) {
  char bytes[4];
  be::store32(bytes, value);
  header.set(offset, bytes, sizeof(bytes));
}

// Writes a key file whole; it is owner-only before any byte of it is written.
void writeKeyFile(const tolvkit::Path& path, int flags, const char* header, const unsigned char* body) {
  renameWrite(path, flags, [&](tolvkit::ScopedFd& fd) {
    // Set on the open descriptor, so the result does not depend on the umask at creation.
    if (::fchmod(fd.getFd(), KEY_FILE_MODE) != 0) {
      TOLV_THROW_ERRNO(errno, "failed to fchmod[%s]", fd.getPath().posix_str().c_str());
    }
    fd.write(header, IndexHeader::SIZE);
    fd.write(body, BODY_SIZE);
  });
}

// The arrays have no initial value; readPublicKeyFile fills them after its checks have passed.
struct PublicKeyContent {
  int64_t createTime = 0;
  unsigned char salt[ECC_SALT_SIZE];
  unsigned char publicKey[ECC_KEY_SIZE];
};

// Opens and checks the file anew on each call; nothing is cached.
PublicKeyContent readPublicKeyFile(const tolvkit::Path& root) {
  tolvkit::ScopedFd fd(Repository::getRepoPublicKeyPath(root), O_RDONLY);
  const PublicKeyHeader header(fd, OpenAction::Read);
  unsigned char body[BODY_SIZE];
  const size_t got = fd.read(body, sizeof(body));
  // A file cut to 100 bytes, for example, leaves 36 after the 64-byte header and is refused here,
  // before the CRC runs over bytes that were not read.
  if (got != sizeof(body)) TOLV_THROW(ex::DataCorrupt, "invalid public key length, read ret[%zu]", got);
  header.checkDataCrc(crc32(0, body, sizeof(body)));
  PublicKeyContent content;
  content.createTime = header.getCreateTime();
  std::memcpy(content.salt, body, ECC_SALT_SIZE);
  std::memcpy(content.publicKey, body + ECC_SALT_SIZE, ECC_KEY_SIZE);
  return content;
}

// The id depends on the IV alone, so it can be compared without the key that encrypts the file.
// The pointer must have KEY_FILE_IV_SIZE readable bytes, which the start of a private key body
// provides.
std::string keyIdOf(const unsigned char* iv) {
  return tolvkit::blobToHex(
      tolvkit::getMD5(std::string(IV_HASH_SALT) + std::string(reinterpret_cast<const char*>(iv), KEY_FILE_IV_SIZE)));
}

// Must run before key() is used, since the callers then take exactly 32 bytes from it. A null
// pointer is reported as size 0.
void checkPrivateKeySize(const std::shared_ptr<DecryptKey>& privateKey) {
  // The formats and the curve operations hold exactly 32 bytes.
  if (!privateKey || privateKey->keySize() != ECC_KEY_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "bad param: private key size[%zu]", privateKey ? privateKey->keySize() : size_t{0});
  }
}

// Moves key bytes into guarded memory; the plain copy is wiped on every path.
std::shared_ptr<DecryptKey> guardedCopy(std::string& secret) {
  // The string is the caller's own, taken by reference, so its content is gone after the call,
  // also when make_shared throws.
  const ScopedWipe wipeSecret(secret);
  return std::make_shared<DecryptKey>(secret);
}

}  // namespace

// ---- headers ----

PublicKeyHeader::PublicKeyHeader(const unsigned char (&salt)[ECC_SALT_SIZE],
                                 const unsigned char (&publicKey)[ECC_KEY_SIZE])
    : IndexHeader(PUBLICKEY_MAGIC, 0, 0) {
  char time[8];
  be::store64(time, static_cast<uint64_t>(tolvkit::getSystemTimestamp().tv_sec));
  set(CREATE_TIME_OFFSET, time, sizeof(time));
  // Chaining the CRC over salt and then key gives the same value as one CRC over the finished
  // body, which is how the reader computes it. The order must match the body layout.
  _setDataCrc(crc32(crc32(0, salt, ECC_SALT_SIZE), publicKey, ECC_KEY_SIZE));
}

// The body has not been read at this point, so its CRC is left to checkDataCrc, which the reader
// must call.
PublicKeyHeader::PublicKeyHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : IndexHeader(fd, PUBLICKEY_MAGIC, DefaultVersion(), action) {}

void PublicKeyHeader::_setDataCrc(uint32_t crc) { setU32(*this, DATA_CRC_OFFSET, crc); }

void PublicKeyHeader::checkDataCrc(uint32_t crc) const {
  const uint32_t stored = be::load32(get(DATA_CRC_OFFSET));
  if (crc != stored) TOLV_THROW(ex::DataCorrupt, "invalid public key data CRC[%u], original data CRC[%u]", crc, stored);
}

int64_t PublicKeyHeader::getCreateTime() const { return static_cast<int64_t>(be::load64(get(CREATE_TIME_OFFSET))); }

EncPrivateKeyHeader::EncPrivateKeyHeader(const unsigned char (&encryptedKey)[ECC_KEY_SIZE],
                                         const unsigned char (&iv)[KEY_FILE_IV_SIZE])
    : IndexHeader(ENCPRIVATEKEY_MAGIC, 0, 0) {
  // The IV comes first, as in the body, although the parameters are in the other order. The CRC
  // covers encrypted bytes, so damage is found without the key.
  setU32(*this, DATA_CRC_OFFSET, crc32(crc32(0, iv, KEY_FILE_IV_SIZE), encryptedKey, ECC_KEY_SIZE));
}

EncPrivateKeyHeader::EncPrivateKeyHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : IndexHeader(fd, ENCPRIVATEKEY_MAGIC, DefaultVersion(), action) {}

// The caller chooses where a private key file lies, so the message names the path.
void EncPrivateKeyHeader::checkDataCrc(const tolvkit::Path& path, uint32_t crc) const {
  const uint32_t stored = be::load32(get(DATA_CRC_OFFSET));
  if (crc != stored) {
    TOLV_THROW(ex::DataCorrupt, "invalid enc private key data CRC[%u], original data CRC[%u], path[%s]", crc, stored,
               path.posix_str().c_str());
  }
}

// ---- public key file ----

PublicKeyWriter::PublicKeyWriter(tolvkit::Path root) : root_(std::move(root)) {}

void PublicKeyWriter::writePublicKey(const unsigned char (&salt)[ECC_SALT_SIZE],
                                     const unsigned char (&publicKey)[ECC_KEY_SIZE]) {
  PublicKeyHeader header(salt, publicKey);
  unsigned char body[BODY_SIZE];
  std::memcpy(body, salt, ECC_SALT_SIZE);
  std::memcpy(body + ECC_SALT_SIZE, publicKey, ECC_KEY_SIZE);
  // O_EXCL refuses to replace an existing public key. Overwriting it would lose the salt, and the
  // password could no longer lead to the private key that opens existing data keys.
  writeKeyFile(Repository::getRepoPublicKeyPath(root_), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, header.output(), body);
}

PublicKeyReader::PublicKeyReader(tolvkit::Path root) : root_(std::move(root)) {}

// Takes all three values from a single read, so they belong together. The arguments are left
// unchanged if a check throws.
void PublicKeyReader::readPublicKey(int64_t& createTime, unsigned char (&salt)[ECC_SALT_SIZE],
                                    unsigned char (&publicKey)[ECC_KEY_SIZE]) const {
  const PublicKeyContent content = readPublicKeyFile(root_);
  createTime = content.createTime;
  std::memcpy(salt, content.salt, ECC_SALT_SIZE);
  std::memcpy(publicKey, content.publicKey, ECC_KEY_SIZE);
}

// Reads and checks the whole file even for one field, so a damaged salt also makes this call fail;
// getSalt and getCreateTime work the same way.
void PublicKeyReader::getPublicKey(unsigned char (&publicKey)[ECC_KEY_SIZE]) const {
  std::memcpy(publicKey, readPublicKeyFile(root_).publicKey, ECC_KEY_SIZE);
}

void PublicKeyReader::getSalt(unsigned char (&salt)[ECC_SALT_SIZE]) const {
  std::memcpy(salt, readPublicKeyFile(root_).salt, ECC_SALT_SIZE);
}

void PublicKeyReader::getCreateTime(int64_t& createTime) const { createTime = readPublicKeyFile(root_).createTime; }

// ---- private key file ----

std::string encryptPrivateKeyToFile(const tolvkit::Path& path, const unsigned char (&key)[AES256_KEY_SIZE],
                                    const std::shared_ptr<DecryptKey>& privateKey) {
  checkPrivateKeySize(privateKey);
  unsigned char iv[KEY_FILE_IV_SIZE];
  // Each file needs a new IV: in CTR mode the same key and IV would repeat the key stream. It also
  // gives every written file its own id.
  tolvkit::randomBlob(iv, sizeof(iv));
  // CTR mode keeps the length, so 32 key bytes become 32 encrypted bytes and fit the fixed body.
  const std::unique_ptr<char[]> encrypted =
      aes256CtrEncrypt(reinterpret_cast<const char*>(privateKey->key()), ECC_KEY_SIZE, key, iv);
  unsigned char encryptedKey[ECC_KEY_SIZE];
  std::memcpy(encryptedKey, encrypted.get(), ECC_KEY_SIZE);
  EncPrivateKeyHeader header(encryptedKey, iv);
  unsigned char body[BODY_SIZE];
  std::memcpy(body, iv, KEY_FILE_IV_SIZE);
  std::memcpy(body + KEY_FILE_IV_SIZE, encryptedKey, ECC_KEY_SIZE);
  // Without O_EXCL, unlike the public key: an existing file may be replaced, and the id returned
  // for it before then no longer matches.
  writeKeyFile(path, O_WRONLY | O_CREAT | O_TRUNC, header.output(), body);
  return keyIdOf(iv);
}

std::shared_ptr<DecryptKey> decryptPrivateKeyFromFile(const tolvkit::Path& path,
                                                      const unsigned char (&key)[AES256_KEY_SIZE],
                                                      const std::string& keyId) {
  tolvkit::ScopedFd fd(path, O_RDONLY);
  const EncPrivateKeyHeader header(fd, OpenAction::Read);
  unsigned char body[BODY_SIZE];
  const size_t got = fd.read(body, sizeof(body));
  if (got != sizeof(body)) TOLV_THROW(ex::DataCorrupt, "invalid data size, read ret [%zu]", got);
  header.checkDataCrc(path, crc32(0, body, sizeof(body)));
  // The IV is the start of the body, so the body serves as its pointer. A file replaced since the
  // id was issued is intact but obsolete, and callers see it as a missing file.
  if (keyIdOf(body) != keyId) {
    TOLV_LOG_ERROR("key [%s] is obsolete", path.posix_str().c_str());
    TOLV_THROW(ex::FileNotExist, "key [%s] is obsolete", path.posix_str().c_str());
  }
  unsigned char iv[KEY_FILE_IV_SIZE];
  std::memcpy(iv, body, sizeof(iv));
  std::string plain(ECC_KEY_SIZE, '\0');
  aes256CtrDecrypt(reinterpret_cast<const char*>(body + KEY_FILE_IV_SIZE), ECC_KEY_SIZE, key, iv, plain.data());
  return guardedCopy(plain);
}

std::shared_ptr<DecryptKey> verifyByPassword(const tolvkit::Path& root, const std::string& password) {
  const PublicKeyReader reader(root);
  unsigned char salt[ECC_SALT_SIZE];
  unsigned char publicKey[ECC_KEY_SIZE];
  reader.getSalt(salt);
  reader.getPublicKey(publicKey);
  unsigned char derived[ECC_KEY_SIZE];
  // Compares the key derived from password and salt with the stored public key; the derived
  // private key is used only when this returns.
  verifyPassword(password, salt, publicKey, derived);
  std::string privateKey(reinterpret_cast<const char*>(derived), ECC_KEY_SIZE);
  // OPENSSL_cleanse is not optimised away, as a memset on a buffer that is no longer read could
  // be. guardedCopy then wipes the string copy.
  OPENSSL_cleanse(derived, sizeof(derived));
  return guardedCopy(privateKey);
}

void verifyByPrivateKey(const tolvkit::Path& root, const std::shared_ptr<DecryptKey>& privateKey) {
  checkPrivateKeySize(privateKey);
  unsigned char publicKey[ECC_KEY_SIZE];
  PublicKeyReader(root).getPublicKey(publicKey);
  verifyPrivateKey(publicKey, privateKey->key());
}

std::string encryptDataKey(const tolvkit::Path& root, const char* key, size_t length) {
  if (key == nullptr || length != AES256_KEY_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "bad param: sizeKey[%zd]", static_cast<ssize_t>(length));
  }
  unsigned char publicKey[ECC_KEY_SIZE];
  PublicKeyReader(root).getPublicKey(publicKey);
  // The sealed key is shorter than ENC_DATA_KEY_SIZE; the zeros behind it stay as padding, so each
  // result has the same fixed size.
  std::string sealed(ENC_DATA_KEY_SIZE, '\0');
  ECCEncrypt(reinterpret_cast<const unsigned char*>(key), length, publicKey,
             reinterpret_cast<unsigned char*>(sealed.data()));
  return sealed;
}

}  // namespace DedupEngine
