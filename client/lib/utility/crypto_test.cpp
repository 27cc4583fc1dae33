/*
 * Checks the digest, Base64, file hashing and AES-128-GCM helpers against fixed digests,
 * hand-written cases and a second decryption through OpenSSL. Random inputs come from generators
 * with fixed seeds, so a failure repeats with the same bytes. The file tests work in a temporary
 * folder held by their fixture; the others stay in memory. The GCM tests cut the encrypted output
 * by position: 12 bytes of IV, then the ciphertext, as long as the plaintext, then 16 bytes of
 * tag.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <korvi-daemon/utility/crypto.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

namespace Crypto = AgentBackup::Utility::Crypto;
using tolvkit::testing::TempDir;
using tolvkit::testing::writeFile;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Takes over the buffer an encoder returns and frees it with delete[]. A null return becomes the
// text "<null>", so a failed call shows as a plain mismatch instead of building a string from a
// null pointer.
std::string encoded(char* text) {
  std::unique_ptr<char[]> owned(text);
  return owned ? std::string(owned.get()) : std::string("<null>");
}

// The same length and seed give the same bytes on every run. Each byte is the low 8 bits of one
// draw, so zero bytes and values above 127 can occur.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(CryptoDigestTest, PublishedVectors) {
  EXPECT_EQ(Crypto::HashMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Crypto::HashMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Crypto::HashMD5("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // With false as the last argument the digest comes back as 16 raw bytes, not 32 hex digits. The
  // two bytes checked are the 90 and 72 at the ends of the hex digest of "abc".
  const std::string raw = Crypto::HashMD5(bytes("abc"), 3, false);
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x90);
  EXPECT_EQ(static_cast<unsigned char>(raw[15]), 0x72);

  EXPECT_EQ(Crypto::SHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Crypto::SHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // "123456789" is the customary check input for CRC-32, with CBF43926 as its well-known result.
  EXPECT_EQ(Crypto::CRC32(bytes("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(Crypto::CRC32(bytes(""), 0), 0u);
}

TEST(CryptoBase64Test, EncoderCases) {
  EXPECT_EQ(encoded(Crypto::SzBase64EncBuffer(bytes("abc"), 3)), "YWJj");
  EXPECT_EQ(encoded(Crypto::SzBase64EncBuffer(bytes("ab"), 2)), "YWI=");
  EXPECT_EQ(encoded(Crypto::SzBase64EncBuffer(bytes("a"), 1)), "YQ==");
  EXPECT_EQ(encoded(Crypto::SzBase64EncBuffer(bytes(""), 0)), "");
  EXPECT_EQ(encoded(Crypto::SzBase64EncBuffer(nullptr, 3)), "<null>");
  // The length is given because the literal holds a zero byte at index 3, which would otherwise
  // end it. SzBase64EncOneLine stops at that zero and encodes "abc"; SzBase64EncBuffer goes by the
  // length and encodes all six bytes.
  const std::string zeroLed("abc\0de", 6);
  EXPECT_EQ(encoded(Crypto::SzBase64EncOneLine(bytes(zeroLed), 6)), "YWJj");
  EXPECT_EQ(encoded(Crypto::SzBase64EncBuffer(bytes(zeroLed), 6)), "YWJjAGRl");
  EXPECT_EQ(encoded(Crypto::SzBase64EncOneLine(nullptr, 1)), "<null>");
}

// Input beyond 6141 bytes used to be cut silently; the whole text now comes back.
TEST(CryptoBase64Test, EncoderKeepsLongInputWhole) {
  // The lengths cover each padding case: 6141 and 6144 divide by three, 6142 leaves one byte over
  // and 20000 leaves two.
  for (size_t n : {6141u, 6142u, 6144u, 20000u}) {
    const std::string data = randomBytes(n, static_cast<unsigned>(n));
    const std::string text = encoded(Crypto::SzBase64EncBuffer(bytes(data), static_cast<int>(n)));
    // Each started group of three bytes gives four characters, with no line breaks in between:
    // 6142 bytes make 2048 groups, so 8192 characters.
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3)) << n;
    EXPECT_EQ(Crypto::DecodeBase64(text), data) << n;
  }
}

TEST(CryptoBase64Test, StrictDecoderCases) {
  // `bytes` is the expected output even where `ok` is false: the strict decoder keeps what it had
  // decoded before it gave up.
  struct Case {
    std::string in;
    std::string bytes;
    bool ok;
  };
  // "YWJjZA" is refused for its missing padding, yet leaves "abcd". In "YWJ=" three characters
  // carry 18 bits and "ab" needs 16; the two left over are 01, from J = 001001, and are accepted.
  const Case cases[] = {
      {"YWJj", "abc", true},     {"YWI=", "ab", true},        {"YQ==", "a", true},      {"", "", true},
      {"YWJjZA", "abcd", false}, {"YWJjZGU", "abcde", false}, {"YQ==YQ==", "a", false}, {"YWJjZ", "abc", false},
      {"YW=j", "a", false},      {"YWJ=", "ab", true},  // stray low bits are not checked
  };
  for (const auto& c : cases) {
    char out[64] = {};
    // Goes in as the room in `out` and comes back as the number of bytes written, so it has to be
    // set again for each case.
    size_t outlen = sizeof(out);
    EXPECT_EQ(Crypto::EncBase64Dec(c.in.data(), c.in.size(), out, &outlen), c.ok) << c.in;
    EXPECT_EQ(std::string(out, outlen), c.bytes) << c.in;
  }
  // "YWJj" decodes to three bytes but only two fit: the call fails, having filled the room with
  // "ab".
  char small[2];
  size_t room = sizeof(small);
  EXPECT_FALSE(Crypto::EncBase64Dec("YWJj", 4, small, &room));
  EXPECT_EQ(std::string(small, room), "ab");
  size_t any = 4;
  // Null input is refused even with length 0, and so is a null length pointer.
  EXPECT_FALSE(Crypto::EncBase64Dec(nullptr, 0, small, &any));
  EXPECT_FALSE(Crypto::EncBase64Dec("YQ==", 4, small, nullptr));
}

// This decoder has no way to report an error; it returns what it decoded up to the first '=' or
// character outside the alphabet. The last character of "YWJjZ" carries only six bits, too few for
// a byte, and is dropped.
TEST(CryptoBase64Test, LenientDecoderStopsAtPaddingOrForeignCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"YWJj", "abc"},    {"YWJj=anything at all", "abc"},
      {"YWJjZA", "abcd"}, {"YWJjZGU", "abcde"},
      {"YWJjZ", "abc"},   {"YWJj!YWJj", "abc"},
      {"", ""},           {"=YWJj", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Crypto::DecodeBase64(in), out) << in;
}

// gtest builds a new fixture for each test, so files of one test are not seen by the next.
class CryptoFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(CryptoFileTest, WholeFileDigest) {
  const std::string data = randomBytes(3 * 1024 * 1024 + 17, 7);  // several reads, last one short
  writeFile(dir_.file("f"), data);
  // The digest of the same bytes in memory is the reference, so splitting the file into reads must
  // not change the result.
  EXPECT_EQ(Crypto::HashFileMD5(dir_.file("f")), Crypto::HashMD5(data));
  writeFile(dir_.file("empty"), "");
  EXPECT_EQ(Crypto::HashFileMD5(dir_.file("empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Crypto::HashFileMD5(dir_.file("missing")), "");
}

// A read error used to end the loop like end of file and return the digest of what was read.
TEST_F(CryptoFileTest, ReadErrorGivesEmptyDigest) {
  // A folder opens for reading, but every read fails (EISDIR).
  EXPECT_EQ(Crypto::HashFileMD5(dir_.path()), "");
}

TEST_F(CryptoFileTest, IntervalDigestIsDigestOfConcatenatedRanges) {
  const std::string data = randomBytes(3 * 1024 * 1024, 9);
  writeFile(dir_.file("f"), data);
  // Each pair is an offset and a length, hashed in the order given, which here is not the file's
  // order. The last range starts two bytes before the 1 MiB mark and ends exactly at the end of
  // the file: 1048574 + 2097154 = 3145728.
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{10, 5}, {0, 3}, {1024 * 1024 - 2, 2 * 1024 * 1024 + 2}};
  EXPECT_EQ(Crypto::HashFileMD5WithIntervals(dir_.file("f"), ranges),
            Crypto::HashMD5(data.substr(10, 5) + data.substr(0, 3) + data.substr(1024 * 1024 - 2)));
  EXPECT_EQ(Crypto::HashFileMD5WithIntervals(dir_.file("f"), {}), Crypto::HashMD5(""));
  // Starts at the last byte and asks for two. A range that passes the end voids the whole result;
  // the bytes that do exist are not hashed alone.
  EXPECT_EQ(Crypto::HashFileMD5WithIntervals(dir_.file("f"), {{data.size() - 1, 2}}), "");
  EXPECT_EQ(Crypto::HashFileMD5WithIntervals(dir_.file("f"), {{data.size() + 10, 1}}), "");
  EXPECT_EQ(Crypto::HashFileMD5WithIntervals(dir_.file("missing"), {}), "");
}

// An independent AES-128-GCM decryption with OpenSSL.
bool opensslDecrypt(const std::string& key, const std::string& iv, const std::string& cipher, std::string tag,
                    std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM plaintext is as long as its ciphertext, so the buffer needs no spare block.
  plain.assign(cipher.size(), '\0');
  int n = 0;
  int tail = 0;
  // The order matters. The cipher is chosen first without key or IV, so that the IV length is set
  // before the IV is read, and the tag has to be in place before the final call, which compares
  // it. The && chain stops at the first step that fails.
  return EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes(cipher),
                           static_cast<int>(cipher.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
}

TEST(CryptoAesGcmTest, OutputIsIvCipherTagAndDecrypts) {
  const std::string key = "0123456789abcdef";
  for (size_t n : {1u, 16u, 1024u, 5000u}) {  // beyond the old 1024-byte buffer too
    const std::string plain = randomBytes(n, static_cast<unsigned>(n));
    std::string out;
    ASSERT_TRUE(Crypto::EncryptAesGcm128(key, plain, out)) << n;
    // For 5000 bytes of plaintext that is 12 + 5000 + 16 = 5028.
    ASSERT_EQ(out.size(), 12 + n + 16) << n;
    const std::string iv = out.substr(0, 12);
    const std::string cipher = out.substr(12, n);
    const std::string tag = out.substr(12 + n);
    std::string independent;
    ASSERT_TRUE(opensslDecrypt(key, iv, cipher, tag, independent)) << n;
    EXPECT_EQ(independent, plain) << n;
    std::string back;
    ASSERT_TRUE(Crypto::DecryptAesGcm128(key, iv, cipher, tag, back)) << n;
    EXPECT_EQ(back, plain) << n;
  }
}

// A fixed IV reused the nonce under one key, which breaks GCM; each call now draws its own.
TEST(CryptoAesGcmTest, EveryEncryptionHasItsOwnIv) {
  const std::string key = "0123456789abcdef";
  std::string a;
  std::string b;
  ASSERT_TRUE(Crypto::EncryptAesGcm128(key, "password", a));
  ASSERT_TRUE(Crypto::EncryptAesGcm128(key, "password", b));
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  // Bytes 12 to 19 are the eight ciphertext bytes of "password". The same plaintext under the same
  // key must differ here, because the keystream depends on the IV.
  EXPECT_NE(a.substr(12, 8), b.substr(12, 8));
}

TEST(CryptoAesGcmTest, FailuresLeaveOutputEmpty) {
  const std::string key = "0123456789abcdef";
  std::string out;
  ASSERT_TRUE(Crypto::EncryptAesGcm128(key, "secret text", out));
  const std::string iv = out.substr(0, 12);
  const std::string cipher = out.substr(12, 11);
  // The tag starts at 23: 12 bytes of IV plus the 11 of "secret text".
  std::string tag = out.substr(23);
  tag[0] = static_cast<char>(tag[0] ^ 1);
  // Filled beforehand, so the check below proves that a failed call clears the output and does not
  // merely leave it alone.
  std::string plain = "stale";
  EXPECT_FALSE(Crypto::DecryptAesGcm128(key, iv, cipher, tag, plain));
  EXPECT_EQ(plain, "");
  plain = "stale";
  // The key has the right length and the tag is the intact one, so this failure comes from
  // authentication and not from a length check.
  EXPECT_FALSE(Crypto::DecryptAesGcm128("fedcba9876543210", iv, cipher, out.substr(23), plain));
  EXPECT_EQ(plain, "");
  // Here `out` still holds the earlier ciphertext, and a refused key must clear that too.
  EXPECT_FALSE(Crypto::EncryptAesGcm128("short", "x", out));
  EXPECT_EQ(out, "");
}

// A cut tag would authenticate with a fraction of its bits: every prefix of the right tag, and a
// longer one, is refused.
TEST(CryptoAesGcmTest, OnlyTheFullTagAuthenticates) {
  const std::string key = "0123456789abcdef";
  std::string out;
  ASSERT_TRUE(Crypto::EncryptAesGcm128(key, "secret text", out));
  const std::string iv = out.substr(0, 12);
  const std::string cipher = out.substr(12, 11);
  const std::string tag = out.substr(23);
  ASSERT_EQ(tag.size(), 16u);
  // Runs through lengths 0 to 15. GCM itself allows shorter tags, so the length has to be checked
  // apart from the comparison.
  for (size_t length = 0; length < tag.size(); ++length) {
    std::string plain = "stale";
    EXPECT_FALSE(Crypto::DecryptAesGcm128(key, iv, cipher, tag.substr(0, length), plain)) << length;
    EXPECT_EQ(plain, "") << length;
  }
  std::string plain;
  EXPECT_FALSE(Crypto::DecryptAesGcm128(key, iv, cipher, tag + "x", plain));
  // The same inputs with the uncut tag succeed, which shows that the refusals above were due to
  // the tag's length alone.
  EXPECT_TRUE(Crypto::DecryptAesGcm128(key, iv, cipher, tag, plain));
  EXPECT_EQ(plain, "secret text");
}

}  // namespace
