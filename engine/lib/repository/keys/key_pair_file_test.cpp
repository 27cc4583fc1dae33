// The password-protected repository key pair: "public.key" against the golden file of
// key_pair_golden.py, the encrypted private-key file, password and private-key checks
// and sealed data keys.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/key_pair_file.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/crypto_key.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::testing::messageTail;
using tolvkit::testing::modeOf;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

// Makes byte arrays comparable in EXPECT_EQ; the explicit length keeps zero bytes.
std::string text(const unsigned char* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Provides a repository root with its encryption directory, a log file and a fixed clock, so that
// file content, creation times and logged messages can be checked exactly.
class KeyPairFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public key writer needs this directory to exist, so it is made before any test body
    // runs.
    fs::create_directories(Repository::getRepoEncryptPath(root()).posix_str());
    // The stream is a temporary and closes with the statement, so the levels file is complete when
    // the logger reads it.
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(
        Logger::Initialize(Logger::TYPE_FILE, dir_.file("test.log"), dir_.file("levels"), "", 10, Logger::THREAD_SAFE),
        0);
  }
  // The logger outlives a single test unless destroyed; the next test initialises it again with a
  // log file in its own directory.
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }
  tolvkit::Path publicKeyPath() const { return Repository::getRepoPublicKeyPath(root()); }

  // A repository key pair from `password`, its public half stored.
  void makeRepositoryKey(const std::string& password, unsigned char (&privateKey)[32]) {
    // A fixed salt, 0x40 to 0x4f, makes the key pair depend on the password alone.
    for (unsigned i = 0; i < 16; ++i) salt_[i] = static_cast<unsigned char>(0x40 + i);
    genECCKeyPair(password, salt_, publicKey_, privateKey);
    PublicKeyWriter(root()).writePublicKey(salt_, publicKey_);
  }

  // The order matters: installed_ refers to clock_, so it is constructed after it and destroyed
  // before it.
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::RecordingTimeSource clock_{1700000000};
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  unsigned char salt_[16] = {};
  unsigned char publicKey_[32] = {};
};

// The creation time is part of the header, so the comparison with the golden file works only under
// the fixture's fixed clock.
TEST_F(KeyPairFileTest, PublicKeyFileByteForByte) {
  unsigned char salt[16];
  unsigned char publicKey[32];
  for (unsigned i = 0; i < 16; ++i) salt[i] = static_cast<unsigned char>(0x40 + i);
  // The values run from 0x90 to 0xED without wrapping, clearly apart from the salt, so swapped
  // fields would show.
  for (unsigned i = 0; i < 32; ++i) publicKey[i] = static_cast<unsigned char>(0x90 + 3 * i);
  PublicKeyWriter(root()).writePublicKey(salt, publicKey);
  EXPECT_EQ(readFile(publicKeyPath().posix_str()), testing::readModuleGolden("repository", "public_key.bin"));
  EXPECT_EQ(modeOf(publicKeyPath().posix_str()), 0600u);
  // A second write is refused even with identical content.
  EXPECT_THROW(PublicKeyWriter(root()).writePublicKey(salt, publicKey), ex::FileExist);

  const PublicKeyReader reader(root());
  int64_t created = 0;
  unsigned char readSalt[16];
  unsigned char readKey[32];
  reader.readPublicKey(created, readSalt, readKey);
  EXPECT_EQ(created, 1700000000);
  EXPECT_EQ(text(readSalt, 16), text(salt, 16));
  EXPECT_EQ(text(readKey, 32), text(publicKey, 32));
  int64_t again = 0;
  reader.getCreateTime(again);
  EXPECT_EQ(again, 1700000000);

  const std::string good = readFile(publicKeyPath().posix_str());
  // 100 bytes are a whole 64-byte header and 36 of the 48 body bytes.
  writeFile(publicKeyPath().posix_str(), good.substr(0, 100));
  EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { reader.getPublicKey(readKey); })),
            "invalid public key length, read ret[36]");
  std::string changed = good;
  // Byte 64 is the first salt byte. The header stays intact, so the data CRC is what has to catch
  // the change.
  changed[64] = static_cast<char>(changed[64] ^ 1);
  writeFile(publicKeyPath().posix_str(), changed);
  const uint32_t stored = be::load32(good.data() + 8);
  const uint32_t now = crc32(0, changed.data() + 64, 48);
  // Only the salt was changed, yet both getters must fail, since each of them checks the CRC over
  // the whole body.
  for (int part = 0; part < 2; ++part) {
    EXPECT_EQ(
        messageTail(raisedMessage<ex::DataCorrupt>([&] {
          if (part == 0)
            reader.getSalt(readSalt);
          else
            reader.getPublicKey(readKey);
        })),
        "invalid public key data CRC[" + std::to_string(now) + "], original data CRC[" + std::to_string(stored) + "]");
  }
}

// Checks the file layout by hand before using the reader, so that a mistake shared by writer and
// reader cannot hide in a round trip.
TEST_F(KeyPairFileTest, PrivateKeyFileEncryptedUnderTheCallersKey) {
  unsigned char key[32];
  for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 9);
  std::string secret(32, '\0');
  for (unsigned i = 0; i < 32; ++i) secret[i] = static_cast<char>(200 - i);
  const tolvkit::Path path(dir_.file("private.key"));
  const std::string id = encryptPrivateKeyToFile(path, key, std::make_shared<DecryptKey>(secret));
  EXPECT_EQ(modeOf(path.posix_str()), 0600u);

  const std::string file = readFile(path.posix_str());
  // 64 header bytes, 16 of IV and 32 of encrypted key.
  ASSERT_EQ(file.size(), 112u);
  EXPECT_EQ(file.substr(0, 4), "ePKY");
  EXPECT_EQ(be::load32(file.data() + 8), crc32(0, file.data() + 64, 48));
  const std::string iv = file.substr(64, 16);
  // The returned id can be rebuilt from the IV in the file, which is what the reader relies on.
  EXPECT_EQ(id, tolvkit::blobToHex(tolvkit::getMD5(std::string(IV_HASH_SALT) + iv)));
  unsigned char ivBytes[16];
  std::memcpy(ivBytes, iv.data(), 16);
  std::string plain(32, '\0');
  // The encrypted key starts at 64 + 16 = 80.
  aes256CtrDecrypt(file.data() + 80, 32, key, ivBytes, plain.data());
  EXPECT_EQ(plain, secret);

  const auto back = decryptPrivateKeyFromFile(path, key, id);
  EXPECT_EQ(text(back->key(), back->keySize()), secret);

  // Another file's id: this key is obsolete.
  const tolvkit::Path other(dir_.file("other.key"));
  // Same key and same secret, but a new random IV, so the id differs.
  const std::string otherId = encryptPrivateKeyToFile(other, key, std::make_shared<DecryptKey>(secret));
  EXPECT_NE(otherId, id);
  // The file at this path is undamaged; only the id asked for belongs to another file.
  EXPECT_EQ(messageTail(raisedMessage<ex::FileNotExist>([&] { decryptPrivateKeyFromFile(path, key, otherId); })),
            "key [" + path.posix_str() + "] is obsolete");
  std::ifstream log(dir_.file("test.log"));
  // The extra parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("key [" + path.posix_str() + "] is obsolete"), std::string::npos);

  std::string damaged = file;
  // Byte 90 lies in the encrypted key, bytes 80 to 111, so the IV and with it the id still match
  // and only the CRC can refuse the file.
  damaged[90] = static_cast<char>(damaged[90] ^ 4);
  writeFile(path.posix_str(), damaged);
  EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] {
              decryptPrivateKeyFromFile(path, key, id);
            })).rfind("invalid enc private key data CRC[", 0),
            0u);
  writeFile(path.posix_str(), file.substr(0, 100));
  EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { decryptPrivateKeyFromFile(path, key, id); })),
            "invalid data size, read ret [36]");
  // The format holds exactly 32 key bytes.
  EXPECT_THROW(encryptPrivateKeyToFile(path, key, std::make_shared<DecryptKey>(secret.substr(1))), ex::InvalidArgument);
}

// A wrong secret ends in VerifyFail, with code 1 for a password and 2 for a private key, while
// unusable input such as an empty password is an InvalidArgument.
TEST_F(KeyPairFileTest, PasswordAndPrivateKeyAreVerifiedAgainstThePublicKey) {
  unsigned char privateKey[32];
  makeRepositoryKey("open sesame", privateKey);
  const auto found = verifyByPassword(root(), "open sesame");
  EXPECT_EQ(text(found->key(), found->keySize()), text(privateKey, 32));
  // Caught by hand because the error code is checked too; ADD_FAILURE covers the case that nothing
  // is thrown.
  try {
    verifyByPassword(root(), "open barley");
    ADD_FAILURE() << "a wrong password passed";
  } catch (const ex::VerifyFail& e) {
    EXPECT_EQ(e.getErrorCode(), 1);
  }
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { verifyByPassword(root(), ""); })), "Empty password");

  EXPECT_NO_THROW(verifyByPrivateKey(root(), found));
  // The right length matters: 32 bytes pass the size check and reach the comparison with the
  // public key, whereas the 31 bytes below stop at the size check.
  std::string wrong(32, '\x11');
  try {
    verifyByPrivateKey(root(), std::make_shared<DecryptKey>(wrong));
    ADD_FAILURE() << "a foreign private key passed";
  } catch (const ex::VerifyFail& e) {
    EXPECT_EQ(e.getErrorCode(), 2);
  }
  EXPECT_THROW(verifyByPrivateKey(root(), std::make_shared<DecryptKey>(std::string(31, 'x'))), ex::InvalidArgument);
}

TEST_F(KeyPairFileTest, DataKeysAreSealedToThePublicKey) {
  unsigned char privateKey[32];
  makeRepositoryKey("open sesame", privateKey);
  const std::string dataKey(32, '\x5a');
  const std::string sealed = encryptDataKey(root(), dataKey.data(), dataKey.size());
  ASSERT_EQ(sealed.size(), 512u);
  // The sealed key takes 80 bytes and the other 432 are zero padding, together one 512-byte
  // data-key slot.
  EXPECT_EQ(sealed.substr(80), std::string(432, '\0'));
  unsigned char opened[32];
  // Only the first 80 bytes are handed over, without the padding, and opening needs both halves of
  // the key pair.
  ECCDecrypt(reinterpret_cast<const unsigned char*>(sealed.data()), 80, publicKey_, privateKey, opened);
  EXPECT_EQ(text(opened, 32), dataKey);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { encryptDataKey(root(), dataKey.data(), 31); })),
            "bad param: sizeKey[31]");
  // The length is valid here, so the null pointer alone must cause the refusal.
  EXPECT_THROW(encryptDataKey(root(), nullptr, 32), ex::InvalidArgument);
}

}  // namespace
}  // namespace DedupEngine
