#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <korvi-daemon/cache/credential_store.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::LogCapture;
using tolvkit::testing::readFile;
using tolvkit::testing::TempDir;
using tolvkit::testing::writeFile;

struct CipherCase {
  std::string key;
  std::string plain;
  std::string stored;
};

// The texts that python3-cryptography computes (testdata/blowfish_golden.py).
std::vector<CipherCase> goldenCipherCases() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "testdata" / "blowfish_cfb64.txt";
  std::istringstream lines(readFile(path.string()));
  std::vector<CipherCase> cases;
  std::string key, plain, stored;
  while (lines >> key >> plain >> stored) {
    cases.push_back(
        {tolvkit::hexToBlob(key), plain == "-" ? "" : tolvkit::hexToBlob(plain), stored == "-" ? "" : stored});
  }
  return cases;
}

// A store the test can look into and plant stored texts in.
class OpenStore : public Cache::IStore {
 public:
  explicit OpenStore(std::map<std::string, std::string>* values) : values_(values) {}
  int set(const std::string& key, const std::string& value) override {
    (*values_)[key] = value;
    return 0;
  }
  int get(const std::string& key, std::string& value) override {
    const auto it = values_->find(key);
    if (it == values_->end()) return -1;
    value = it->second;
    return 0;
  }

 private:
  std::map<std::string, std::string>* values_;
};

TEST(BlowfishCipherTest, MatchesAnIndependentImplementation) {
  const auto cases = goldenCipherCases();
  ASSERT_GE(cases.size(), 7u);
  for (const auto& c : cases) {
    SCOPED_TRACE(tolvkit::blobToHex(c.plain));
    std::string stored = "stale";
    SyncPassEnc(c.plain, stored, c.key);
    EXPECT_EQ(stored, c.stored);
    std::string plain = "stale";
    SyncPassDec(c.stored, plain, c.key);
    EXPECT_EQ(plain, c.plain);
    if (c.key == g_encChalleng) {
      Base64BlowfishCipher cipher;
      ASSERT_EQ(cipher.encrypt(c.plain, stored), 0);
      EXPECT_EQ(stored, c.stored);
    }
  }
}

TEST(BlowfishCipherTest, DamagedTextsAndZeroBytes) {
  std::string stored;
  SyncPassEnc(std::string("ab\0cd", 5), stored);
  std::string plain;
  SyncPassDec(stored, plain);
  EXPECT_EQ(plain, "ab");

  for (const char* damaged : {"!!!", "AAA", "2KXE=mOF", "2KXEimOFvPUvqbI"}) {
    plain = "stale";
    SyncPassDec(damaged, plain);
    EXPECT_EQ(plain, "") << damaged;
  }
  // Only the built-in key reads what it wrote.
  SyncPassEnc("hello world", stored);
  SyncPassDec(stored, plain, std::string("\x01\x02\x03\x04", 4));
  EXPECT_NE(plain, "hello world");
}

TEST(BlowfishCipherTest, KeyOfAnotherLengthIsRefused) {
  Base64BlowfishCipher cipher("abc");
  std::string out;
  EXPECT_EQ(cipher.encrypt("secret", out), -1);
  EXPECT_EQ(cipher.decrypt("2KXEimOFvPUvqbI=", out), -1);
}

TEST(CredentialStoreTest, StoresCipherTextAndReadsItBack) {
  std::map<std::string, std::string> values;
  CredentialStoreService service;
  ASSERT_EQ(service.initialize(new Base64BlowfishCipher, new OpenStore(&values)), 0);
  EXPECT_TRUE(service.isInitialized());

  ASSERT_EQ(service.set("private_key", "hello world"), 0);
  const std::string first = values["private_key"];
  EXPECT_EQ(first, "2KXEimOFvPUvqbI=");
  ASSERT_EQ(service.set("private_key", "hello world"), 0);
  EXPECT_EQ(values["private_key"], first);

  std::string value;
  ASSERT_EQ(service.get("private_key", value), 0);
  EXPECT_EQ(value, "hello world");

  ASSERT_EQ(service.set("private_key", ""), 0);
  EXPECT_EQ(values["private_key"], "");
  value = "stale";
  ASSERT_EQ(service.get("private_key", value), 0);
  EXPECT_EQ(value, "");

  ASSERT_EQ(service.set("cut", std::string("ab\0cd", 5)), 0);
  ASSERT_EQ(service.get("cut", value), 0);
  EXPECT_EQ(value, "ab");

  values["damaged"] = "!!!";
  value = "stale";
  EXPECT_EQ(service.get("damaged", value), 0);
  EXPECT_EQ(value, "");
}

TEST(CredentialStoreTest, RefusesWithoutCipherOrStoreOrKey) {
  std::map<std::string, std::string> values;
  CredentialStoreService service;
  std::string value = "untouched";
  EXPECT_EQ(service.set("private_key", "x"), -1);
  EXPECT_EQ(service.get("private_key", value), -1);

  EXPECT_EQ(service.initialize(new Base64BlowfishCipher, nullptr), -1);
  EXPECT_EQ(service.initialize(nullptr, new OpenStore(&values)), -1);
  EXPECT_FALSE(service.isInitialized());
  EXPECT_EQ(service.set("private_key", "x"), -1);
  EXPECT_TRUE(values.empty());

  ASSERT_EQ(service.initialize(new NoCipher, new OpenStore(&values)), 0);
  EXPECT_EQ(service.set("", "x"), -1);
  EXPECT_EQ(service.get("", value), -1);
  EXPECT_EQ(service.get("missing", value), -1);
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(service.set("plain", "as is"), 0);
  EXPECT_EQ(values["plain"], "as is");

  // A refused initialize keeps the cipher and store installed before.
  EXPECT_EQ(service.initialize(new Base64BlowfishCipher, nullptr), -1);
  ASSERT_EQ(service.get("plain", value), 0);
  EXPECT_EQ(value, "as is");
}

TEST(CredentialStoreTest, CipherKeyFromConfiguration) {
  TempDir dir;
  LogCapture log;
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {nullptr, g_encChalleng},
      {"server_site = us\n", g_encChalleng},
      {"credential_cipher_key = \"\"\n", g_encChalleng},
      {"credential_cipher_key = 0102a3FF\n", std::string("\x01\x02\xa3\xff", 4)},
      {"credential_cipher_key = 010203\n", std::nullopt},
      {"credential_cipher_key = 0102030405\n", std::nullopt},
      {"credential_cipher_key = 01020z04\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    const std::string path = dir.file("config.txt");
    std::filesystem::remove(path);
    if (c.content) writeFile(path, c.content);
    EXPECT_EQ(cipherKeyFromConfig(path), c.key);
  }
  EXPECT_TRUE(log.contains("credential_cipher_key in " + dir.file("config.txt") + " is not 8 hex digits"));
}

}  // namespace
