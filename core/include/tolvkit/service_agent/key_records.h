// Records that carry account keys between the key service and the engine, and the
// splitter of encrypted key texts. The agents move key material; they never decrypt,
// derive or generate a key.
//
// Envelope of an encrypted key text: standard Base64 of the IV (16 bytes, AES-CBC) or
// nonce (12 bytes, AES-GCM), "@", standard Base64 of the cipher text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvkit {

// One entry of the account's key set ("key_set_list" of the verify reply).
struct SharedKeyInfo {
  std::string aesKeyId;      // "aes_key_id"
  std::string aesKey;        // cipher bytes of "account_aes_key"
  std::string aesNonce;      // 12 nonce bytes of "account_aes_key"
  std::string rsaKeyId;      // "rsa_key_id"
  std::string privateKey;    // cipher bytes of "account_private_key": the encrypted private key
  std::string privateNonce;  // 12 nonce bytes of "account_private_key"
  std::string publicKey;     // "public_key", Base64-decoded
  uint64_t createdAt = 0;    // "created_at"
};

struct VerifyResult {
  // Reserved texts; the verify call leaves them empty.
  std::string reserved1;
  std::string reserved2;
  std::string reserved3;
  std::vector<SharedKeyInfo> sharedKeys;  // in reply order
};

struct PreVerifyInfo {
  std::string cipherText;     // bytes
  std::string iv;             // 16 bytes
  std::string salt;           // as the service sent it
  uint32_t keyIteration = 0;  // PBKDF2 iterations; 100000 when the reply names none
};

// What registerKey sends, each text unchanged.
struct RegisterParams {
  std::string publicKey;  // sent as "account_public_key" and as "recovery_public_key"
  std::string accountPrivateKey;
  std::string recoveryPrivateKey;
  std::string accountCipherText;
  std::string recoveryCipherText;
  std::string sharedKey;
  std::string recoveryKey;
};

// One element of the encrypted private key reply.
struct PrivateKeyInfo {
  uint64_t dkeyStartIdx = 0;  // "dkey_start_idx"
  uint64_t keyId = 0;         // "key_id"
  std::string key;            // "key": the encrypted private key
  std::string masterKeyId;    // "master_key_id"

  PrivateKeyInfo() = default;
  PrivateKeyInfo(uint64_t dkeyStartIdx, std::string key, uint64_t keyId, std::string masterKeyId)
      : dkeyStartIdx(dkeyStartIdx), keyId(keyId), key(std::move(key)), masterKeyId(std::move(masterKeyId)) {}
};

// (cipher bytes, 16-byte IV) of an IV envelope. No "@" raises NotFound "delimiter not
// found. sep=[@]"; a part that is not whole standard Base64 raises the decoder's
// Exception; an IV of another length raises Exception "invalid iv. size: [n], should be
// [16]". An empty cipher part is returned as it is.
std::pair<std::string, std::string> splitCipherIV(const std::string& text);

}  // namespace tolvkit
