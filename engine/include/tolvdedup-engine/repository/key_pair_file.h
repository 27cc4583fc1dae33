// The password-based key pair of a repository (X25519): the public half and its
// password salt in "public.key" of the encryption directory, the private half encrypted
// under a 32-byte key in a private-key file, and data keys sealed to the public half.
//
// "public.key", 112 bytes (big-endian): header "pBkY" 0.0 with the CRC-32 of bytes
// 64..111 u32 @8 and the create time (Unix seconds) u64 @12; the 16-byte salt @64; the
// 32-byte public key @80.
// Private-key file, 112 bytes: header "ePKY" 0.0 with the CRC-32 of bytes 64..111 u32
// @8; the 16-byte IV @64; the private key under AES-256-CTR @80.
// Both files are owner-only (0600) and written whole through a temporary name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/index_header.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

class DecryptKey;

inline constexpr char PUBLICKEY_MAGIC[4] = {'p', 'B', 'k', 'Y'};
inline constexpr char ENCPRIVATEKEY_MAGIC[4] = {'e', 'P', 'K', 'Y'};
// Mixed into the identifiers derived from private-key file IVs.
inline constexpr char IV_HASH_SALT[] = "kV7rQ2mZ9xLp4sWd";
static_assert(sizeof(IV_HASH_SALT) == 17, "IV_HASH_SALT holds 16 characters");
inline constexpr size_t KEY_FILE_IV_SIZE = 16;

class PublicKeyHeader : public IndexHeader {
 public:
  // Create time now, data CRC over salt and public key.
  PublicKeyHeader(const unsigned char (&salt)[ECC_SALT_SIZE], const unsigned char (&publicKey)[ECC_KEY_SIZE]);
  PublicKeyHeader(tolvkit::ScopedFd& fd, OpenAction action);

  void _setDataCrc(uint32_t crc);
  // DataCorrupt "invalid public key data CRC[crc], original data CRC[stored]".
  void checkDataCrc(uint32_t crc) const;
  int64_t getCreateTime() const;
};

class EncPrivateKeyHeader : public IndexHeader {
 public:
  // Data CRC over the IV and the encrypted key.
  EncPrivateKeyHeader(const unsigned char (&encryptedKey)[ECC_KEY_SIZE], const unsigned char (&iv)[KEY_FILE_IV_SIZE]);
  EncPrivateKeyHeader(tolvkit::ScopedFd& fd, OpenAction action);

  // DataCorrupt "invalid enc private key data CRC[..], original data CRC[..], path[..]".
  void checkDataCrc(const tolvkit::Path& path, uint32_t crc) const;
};

class PublicKeyWriter {
 public:
  // `root` is the repository root.
  explicit PublicKeyWriter(tolvkit::Path root);
  // Writes "public.key" (FileExist when it exists).
  void writePublicKey(const unsigned char (&salt)[ECC_SALT_SIZE], const unsigned char (&publicKey)[ECC_KEY_SIZE]);

 private:
  tolvkit::Path root_;
};

class PublicKeyReader {
 public:
  explicit PublicKeyReader(tolvkit::Path root);
  // Reads and checks the whole file. DataCorrupt "invalid public key length, read
  // ret[..]" for a short body, the data-CRC error for damaged content.
  void readPublicKey(int64_t& createTime, unsigned char (&salt)[ECC_SALT_SIZE],
                     unsigned char (&publicKey)[ECC_KEY_SIZE]) const;
  // Each reads the whole file again.
  void getPublicKey(unsigned char (&publicKey)[ECC_KEY_SIZE]) const;
  void getSalt(unsigned char (&salt)[ECC_SALT_SIZE]) const;
  void getCreateTime(int64_t& createTime) const;

 private:
  tolvkit::Path root_;
};

// Writes the 32-byte private key encrypted under `key` with a fresh IV; returns the key
// id of that IV (32 hex digits). InvalidArgument for a private key of another length.
std::string encryptPrivateKeyToFile(const tolvkit::Path& path, const unsigned char (&key)[AES256_KEY_SIZE],
                                    const std::shared_ptr<DecryptKey>& privateKey);
// The private key of a file written under `keyId`; FileNotExist "key [path] is obsolete"
// when the file holds another IV.
std::shared_ptr<DecryptKey> decryptPrivateKeyFromFile(const tolvkit::Path& path,
                                                      const unsigned char (&key)[AES256_KEY_SIZE],
                                                      const std::string& keyId);
// The private key the password yields for the repository's public key (VerifyFail code 1
// "Invalid password" otherwise).
std::shared_ptr<DecryptKey> verifyByPassword(const tolvkit::Path& root, const std::string& password);
// Returns when the 32-byte private key belongs to the repository's public key
// (VerifyFail code 2 "Invalid private key" otherwise).
void verifyByPrivateKey(const tolvkit::Path& root, const std::shared_ptr<DecryptKey>& privateKey);
// A 32-byte data key sealed to the repository's public key, zero-padded to 512 bytes.
// InvalidArgument "bad param: sizeKey[..]" for another length or no key.
std::string encryptDataKey(const tolvkit::Path& root, const char* key, size_t length);

}  // namespace DedupEngine
