// The stream key store against the stand-in's backup and key services on real keys:
// a new key wrapped for the account's public key, reuse of the key cached in
// "repo_info", and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/platform/volume_identity.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/korvi_key_service.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/key_standin.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using testing::KeyStandin;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr char kPassword[] = "store password";

// Both helpers read a fixed number of bytes from a raw pointer, so they suit only keys of 32 bytes
// whose wrapped form has 512 bytes, the length RSA gives with a 4096-bit modulus.
std::string plainOf(const CryptoKey& key) { return std::string(reinterpret_cast<const char*>(key.key()), 32); }
std::string wrappedOf(const CryptoKey& key) { return std::string(reinterpret_cast<const char*>(key.encKey()), 512); }

class KeyStoreTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the service double and both keys are shared by the tests and
  // have to be static. The private key is what lets a test open a wrapped key and compare it with
  // the plain one.
  static void SetUpTestSuite() {
    standin_ = new KeyStandin(kPassword);
    // The repository's private key, as restore obtains it.
    const auto listed = tolvkit::KorviServiceAgent::getEncryptPrivateKey(KeyStandin::account()).front();
    const auto key =
        API::KorviKeyService::decryptTopLevelKey(KeyStandin::account(), kPassword, listed.masterKeyId, listed.key);
    repositoryKey_ = new std::string(reinterpret_cast<const char*>(key->key()), key->keySize());
    publicKey_ = new std::string(tolvkit::KorviServiceAgent::getPublicKey(KeyStandin::account()).second);
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete repositoryKey_;
    delete publicKey_;
  }
  void SetUp() override {
    // The service double outlives a single test, so replies scripted by an earlier test have to be
    // dropped. The directory is new for each test, because the fixture object is, and saveInfo
    // needs the repository path to exist.
    standin_->cloud().clearScript();
    fs::create_directories(Repository::getRepoPath(root()).posix_str());
  }

  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }

  // Only the first commit id is set and the others stay 0, which is enough for get(), since a
  // single nonzero id counts as a commit.
  void saveInfo(uint64_t firstCommitId, const std::optional<EncryptKeyInfo>& key) {
    RepoCommitIds ids{};
    ids[0] = firstCommitId;
    saveRepoInfo(ids, key, Repository::getRepoPath(root()));
  }

  // A stored copy of `plain` as the engine's commit writes it.
  EncryptKeyInfo cached(uint64_t keyId, const std::string& plain, const std::string& account, uint32_t crc) {
    return EncryptKeyInfo(keyId,
                          CacheKey::encrypt(tolvkit::platform::currentVolumeIdentity().volumeUUID(root()), account,
                                            plain, CACHE_KEY_ITERATIONS),
                          RSAEncrypt(plain, *publicKey_, false), crc);
  }

  static KeyStandin* standin_;
  static std::string* repositoryKey_;
  static std::string* publicKey_;
  tolvkit::testing::TempDir dir_;
};

KeyStandin* KeyStoreTest::standin_ = nullptr;
std::string* KeyStoreTest::repositoryKey_ = nullptr;
std::string* KeyStoreTest::publicKey_ = nullptr;

TEST_F(KeyStoreTest, ANewKeyIsWrappedForTheAccountWhenNothingIsStored) {
  saveInfo(0, std::nullopt);
  CryptoKeyStore store;
  store.setRepoRoot(root());
  const auto [key, keyId, publicKey] = store.get(KeyStandin::account());
  // UINT64_MAX is the id of a key that was not taken from the repository.
  EXPECT_EQ(keyId, UINT64_MAX);
  EXPECT_EQ(publicKey, *publicKey_);
  // Opening the wrapped form with the private key has to give back the plain key, which proves
  // that the pair belongs together and was wrapped for this account.
  EXPECT_EQ(RSADecrypt(wrappedOf(*key), *repositoryKey_, false), plainOf(*key));
  // Every get makes a key of its own while none is stored.
  const auto [again, againId, ignored] = store.get(KeyStandin::account());
  EXPECT_NE(plainOf(*again), plainOf(*key));
  // Compares pointers: the store keeps the key made last, not the first one.
  EXPECT_EQ(store.integration_test_get(), again);
}

TEST_F(KeyStoreTest, TheStoredKeyIsReusedWhileThePublicKeyKeepsItsCrc) {
  const std::string plain = createDataKey();
  const EncryptKeyInfo stored = cached(7, plain, "acct-1", EncryptKeyInfo::getCRC(*publicKey_));
  saveInfo(3, stored);
  CryptoKeyStore store;
  store.setRepoRoot(root());
  const auto [key, keyId, publicKey] = store.get(KeyStandin::account());
  // Id 7 comes from the stored copy, and the wrapped bytes are handed out as they were stored
  // instead of being wrapped again.
  EXPECT_EQ(keyId, 7u);
  EXPECT_EQ(plainOf(*key), plain);
  EXPECT_EQ(wrappedOf(*key), stored.wrappedKey);
}

TEST_F(KeyStoreTest, AKeyWrappedForAnotherPublicKeyIsReplaced) {
  const std::string plain = createDataKey();
  // Flipping one bit guarantees a CRC that differs from the real one. Commit id 3 is set as well,
  // which shows that a commit does not prevent replacement as long as a stored key exists.
  saveInfo(3, cached(7, plain, "acct-1", EncryptKeyInfo::getCRC(*publicKey_) ^ 1));
  CryptoKeyStore store;
  store.setRepoRoot(root());
  const auto [key, keyId, publicKey] = store.get(KeyStandin::account());
  EXPECT_EQ(keyId, UINT64_MAX);
  EXPECT_NE(plainOf(*key), plain);
  EXPECT_EQ(RSADecrypt(wrappedOf(*key), *repositoryKey_, false), plainOf(*key));
}

TEST_F(KeyStoreTest, RefusalsLeaveTheCurrentKey) {
  CryptoKeyStore store;
  // No root has been set yet, so the path in the message is empty. The public key is already
  // remembered by this call, and the later calls are compared with it.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { store.get(KeyStandin::account()); })),
            "Invalid parameter:  repoRoot[], accountId[acct-1]");
  store.setRepoRoot(root());

  // A nonzero commit id without a key is the one combination in which a missing key is an error.
  saveInfo(5, std::nullopt);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { store.get(KeyStandin::account()); })),
            "Crypto key is empty but has commit id ? repoRoot[" + root().posix_str() + "]");

  // A key cached for another account does not open.
  fs::remove(Repository::getRepoPath(root()).join(REPO_INFO_FILENAME).posix_str());
  saveInfo(5, cached(7, createDataKey(), "acct-2", EncryptKeyInfo::getCRC(*publicKey_)));
  // Here the exception has to leave get(); a copy that belongs to another account must not lead to
  // a new key, as a differing CRC does.
  EXPECT_THROW(store.get(KeyStandin::account()), ex::DedupEngine::DedupException);

  fs::remove(Repository::getRepoPath(root()).join(REPO_INFO_FILENAME).posix_str());
  saveInfo(0, std::nullopt);
  // With commit id 0 and no stored key this call succeeds, and its key is the one that must
  // survive the refusal below.
  const auto first = std::get<0>(store.get(KeyStandin::account()));
  Json::Value rule;
  rule["method"] = "GET";
  rule["path"] = "/umbrixa/backup/v1/key/publickey";
  rule["status"] = 200;
  rule["json"]["key_id"] = 1;
  rule["json"]["key"] = "-----BEGIN PUBLIC KEY-----other-----END PUBLIC KEY-----";
  // From here on the service double answers the public key request with a different key, which the
  // store has to notice on the next get().
  standin_->cloud().script(rule);
  const std::string changed = raisedMessage<ex::DedupEngine::DedupException>([&] { store.get(KeyStandin::account()); });
  // The message prints the keys in hex, so only its beginning is compared; rfind with position 0
  // returning 0 means that the text starts with this prefix.
  EXPECT_EQ(messageTail(changed).rfind("public key should not be changed. original key[2d2d2d2d2d424547494e", 0), 0u)
      << changed;
  // Same pointer as before: the refusal came before the store replaced its key.
  EXPECT_EQ(store.integration_test_get(), first);
}

TEST_F(KeyStoreTest, KeysInstalledByTheCaller) {
  CryptoKeyStore store;
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { store.integration_test_get(); })),
            "no key");
  const std::string plain = createDataKey();
  const std::string wrapped(512, 'w');
  // Each call supplies one more argument than the one before, which fixes the order of the checks:
  // plain key, wrapped key, public key.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { store.set("", "", ""); })), "no plainKey");
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { store.set(plain, "", ""); })),
            "no encKey");
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { store.set(plain, wrapped, ""); })),
            "no publicKey");
  // set() only asks for non-empty strings and does not parse the public key or compare the wrapped
  // key with the plain one, so filler values are enough.
  store.set(plain, wrapped, "PEM");
  EXPECT_EQ(plainOf(*store.integration_test_get()), plain);

  CryptoKeyStore integration;
  integration.integration_test_set(plain, KeyStandin::account());
  const auto key = integration.integration_test_get();
  // Unlike set(), integration_test_set wraps the key itself with the public key from the service,
  // so the repository's private key can open the result.
  EXPECT_EQ(RSADecrypt(wrappedOf(*key), *repositoryKey_, false), plain);
}

}  // namespace
}  // namespace DedupEngine
