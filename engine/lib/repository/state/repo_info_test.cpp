/*
 * Pins the repository info file down to its bytes and checks what saving, loading and comparing
 * commit ids accept. Golden files fix the format, while fixtureIds and fixtureKey rebuild the same
 * values in code, so saving and loading are each tested against the fixtures and not merely
 * against each other. Damaged or unusual files are written over repo_info in a temporary
 * directory, and the exception's type and text show which check stopped them.
 */
#include <tolvdedup-engine/repository/repo_info.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using testing::golden;
using testing::readFile;
using testing::Says;
using testing::writeFile;
using tolvkit::testing::raisedMessage;

// The values the fixture script writes.
RepoCommitIds fixtureIds() {
  RepoCommitIds ids{};
  // Different in each slot, so a swapped slot or a wrong byte order shows: slot 0 holds 7, slot 1
  // holds 0x0101010108.
  for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i * 0x0101010101ULL + 7;
  return ids;
}

EncryptKeyInfo fixtureKey() {
  std::string local(48, '\0'), wrapped(512, '\0');
  // The first byte is 0 and the next 7, so a loader that judged the key by its first byte alone
  // would take it for missing.
  for (size_t i = 0; i < local.size(); ++i) local[i] = static_cast<char>((i * 7) & 0xFF);
  for (size_t i = 0; i < wrapped.size(); ++i) wrapped[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return EncryptKeyInfo(0x1122334455667788ULL, local, wrapped, 0xCAFEBABE);
}

TEST(RepoInfo, SavedFilesMatchGoldenBytesAndAreOwnerOnly) {
  tolvkit::testing::TempDir plain, keyed;
  // Two directories, because a second save into the same one would be refused.
  saveRepoInfo(fixtureIds(), std::nullopt, tolvkit::Path(plain.path()));
  saveRepoInfo(fixtureIds(), fixtureKey(), tolvkit::Path(keyed.path()));
  EXPECT_EQ(getRepoInfoPath(tolvkit::Path(plain.path())).posix_str(), plain.file("repo_info"));
  EXPECT_EQ(readFile(plain.file("repo_info")), golden("repo_info_plain.bin"));
  EXPECT_EQ(readFile(keyed.file("repo_info")), golden("repo_info_key.bin"));
  // 64 header bytes, 2048 of ids, 48 of local key and 512 of wrapped key.
  EXPECT_EQ(readFile(keyed.file("repo_info")).size(), 2672u);
  for (const auto& dir : {plain.file("repo_info"), keyed.file("repo_info")}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(RepoInfo, LoadsIdsAndKeyRecord) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path path(dir.path());
  // Loads the golden file, not a saved one, so an error made alike in saving and loading cannot
  // cancel out.
  writeFile(dir.file("repo_info"), golden("repo_info_key.bin"));
  auto [ids, key] = loadRepoInfo(path);
  EXPECT_EQ(ids, fixtureIds());
  ASSERT_TRUE(key.has_value());
  const EncryptKeyInfo expected = fixtureKey();
  EXPECT_EQ(key->keyId, expected.keyId);
  EXPECT_EQ(key->localKey, expected.localKey);
  EXPECT_EQ(key->wrappedKey, expected.wrappedKey);
  EXPECT_EQ(key->publicKeyCrc, expected.publicKeyCrc);

  // Each of these holds the same ids and must give no key; an id left in the header does not make
  // one.
  for (const char* fixture : {"repo_info_plain.bin", "repo_info_v0.bin", "repo_info_zero_key_with_id.bin"}) {
    SCOPED_TRACE(fixture);
    writeFile(dir.file("repo_info"), golden(fixture));
    auto [plainIds, none] = loadRepoInfo(path);
    EXPECT_EQ(plainIds, fixtureIds());
    EXPECT_FALSE(none.has_value());
  }
}

TEST(RepoInfo, RefusesDamagedFiles) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path path(dir.path());
  const std::string file = dir.file("repo_info");
  const std::string good = golden("repo_info_key.bin");
  // A flipped byte anywhere after the header breaks the body CRC: every region's edges
  // and a spread of bytes in between.
  std::vector<size_t> spots = {64, 65, 2110, 2111, 2112, 2113, 2158, 2159, 2160, 2161, 2670, 2671};
  // The spots above are the region borders: ids start at 64, the local key at 2112, the wrapped
  // key at 2160, and the last byte is 2671.
  for (size_t at = 70; at < good.size(); at += 29) spots.push_back(at);
  for (size_t at : spots) {
    std::string bytes = good;
    // Flips a single bit, a change CRC-32 always detects.
    bytes[at] ^= 0x40;
    writeFile(file, bytes);
    ASSERT_THAT(raisedMessage<ex::DataCorrupt>([&] { loadRepoInfo(path); }), Says("Invalid info[" + file + "]"))
        << "byte " << at;
  }
  // Cuts inside the wrapped key: 440 of its 512 bytes remain, so the read fails before any CRC is
  // compared.
  writeFile(file, good.substr(0, 2600));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { loadRepoInfo(path); }), ::testing::HasSubstr("not equal to cbBuf"));
  // The ids are read before the version is judged, so this file fails on the missing ids. With
  // 2048 bytes appended, the next case gets as far as the version check, which comes before the
  // CRC comparison.
  writeFile(file, golden("repo_info_v0_2.bin"));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { loadRepoInfo(path); }), ::testing::HasSubstr("cbRead[0]"));
  writeFile(file, golden("repo_info_v0_2.bin") + std::string(2048, '\0'));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { loadRepoInfo(path); }), Says("unknown version[" + file + "]"));
  // The body CRC is right here, so the refusal comes from the key record: 7 means id and both keys
  // present, public key CRC absent.
  writeFile(file, golden("repo_info_key_without_crc.bin"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { loadRepoInfo(path); }), Says("bad encryption key, result[7]"));
}

TEST(RepoInfo, SaveNeverOverwritesAndChecksKeySizesFirst) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path path(dir.path());
  saveRepoInfo(fixtureIds(), std::nullopt, path);
  const std::string before = readFile(dir.file("repo_info"));
  // Saves different ids and a key, so an overwrite would change the bytes. The comparison below
  // also shows that the failed save did not unlink the existing file.
  EXPECT_THROW(saveRepoInfo(RepoCommitIds{}, fixtureKey(), path), ex::FileExist);
  EXPECT_EQ(readFile(dir.file("repo_info")), before);

  tolvkit::testing::TempDir other;
  EncryptKeyInfo shortKey = fixtureKey();
  // Shortened after construction, which checks only for presence, so it is the save that must
  // notice 47 bytes instead of 48.
  shortKey.localKey.pop_back();
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { saveRepoInfo({}, shortKey, tolvkit::Path(other.path())); }),
              Says("bad parameter, size[48], key size[47]"));
  EXPECT_FALSE(std::filesystem::exists(other.file("repo_info")));
}

TEST(RepoInfo, KeyRecordIsEmptyOrComplete) {
  EXPECT_TRUE(EncryptKeyInfo(UINT64_MAX, "", "", 0).emptyCheck());
  EXPECT_FALSE(fixtureKey().emptyCheck());
  // The last column is the expected sum of id 1, local key 2, wrapped key 4 and CRC 8; the third
  // row gives 1 + 2 + 4 = 7.
  const struct {
    uint64_t id;
    size_t local, wrapped;
    uint32_t crc;
    unsigned flags;
  } partial[] = {{5, 0, 0, 0, 1}, {UINT64_MAX, 48, 0, 0, 2}, {5, 48, 512, 0, 7}, {UINT64_MAX, 0, 0, 9, 8}};
  for (const auto& p : partial) {
    EXPECT_THAT(raisedMessage<ex::Exception>(
                    [&] { EncryptKeyInfo(p.id, std::string(p.local, 'k'), std::string(p.wrapped, 'w'), p.crc); }),
                Says("bad encryption key, result[" + std::to_string(p.flags) + "]"));
  }
  EXPECT_EQ(EncryptKeyInfo::getCRC("-----BEGIN PUBLIC KEY-----"), crc32(0, "-----BEGIN PUBLIC KEY-----", 26));
  // The standard check value of CRC-32, which ties getCRC to the common variant of the algorithm.
  EXPECT_EQ(EncryptKeyInfo::getCRC("123456789"), 0xCBF43926u);
}

TEST(RepoInfo, CommitIdsMayNotRunAheadOfTheService) {
  RepoCommitIds local{};
  // Zero ids pass even though the server lists no slot at all.
  EXPECT_NO_THROW(checkCommitID(local, {}));
  local[3] = 5;
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { checkCommitID(local, {}); }),
              Says("client larger than server, stream[3], commit client[5]"));
  // The server being ahead is fine, and so is being level in the next line.
  EXPECT_NO_THROW(checkCommitID(local, {{3, 7}}));
  EXPECT_NO_THROW(checkCommitID(local, {{3, 5}}));
  local[200] = 9;
  // Both slots are ahead of the server; the lower one is reported.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] {
                checkCommitID(local, {{3, 4}, {200, 8}});
              }),
              Says("client larger than server, stream[3], commit client[5], server[4]"));
  // Slot 3 is now level, so the check goes on to slot 200.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] {
                checkCommitID(local, {{3, 5}, {200, 8}});
              }),
              Says("client larger than server, stream[200], commit client[9], server[8]"));
}

}  // namespace
}  // namespace DedupEngine
