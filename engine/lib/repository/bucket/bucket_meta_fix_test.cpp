// korvi-build: own-unit (its using-directive for the engine would make gtest's namespace ambiguous in the files batched
// after it)
#include <tolvdedup-engine/repository/bucket_meta_fix.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/transfer.h>
#include <tolvkit/transfer_agent/transfer_worker.h>

#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/bucket_meta_read.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>
#include <tolvkit/testing/object_store_test_support.h>

namespace {

using namespace DedupEngine;
using DedupEngine::testing::EndsWithText;
using DedupEngine::testing::fingerprintsOf;
using DedupEngine::testing::TempPools;
using DedupEngine::testing::writeBytes;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

// Also the pool index in a GroupSet and the directory `2` in paths such as `Pool/2/0_0.fgp`.
constexpr uint8_t kStream = 2;

// Gives each test its own write pool and repository pool. append() fills buckets through the real
// appender and committedGroup() moves the result to where committed data lives, after which a test
// rolls back, erases or damages it, often by way of the info file at inf().
class BucketMetaFixTest : public ::testing::Test {
 protected:
  // The bucket id doubles as sequence id, so loadSeqID can be checked against it, and the
  // fingerprints derive from the bucket id, so one bucket's data can be told from another's.
  void append(const PoolControl& control, uint64_t first, uint64_t count, uint16_t chunks = 100) {
    BucketMetaAppend appender(kStream, nullptr);
    for (uint64_t bucket = first; bucket < first + count; ++bucket) {
      const std::string fps = fingerprintsOf(bucket, chunks);
      appender.append(control, bucket, 0, 77, bucket, chunks, fps.data(), {1, 2});
    }
    appender.flush();
  }

  // Buckets 3072..3074 written and committed, so the group lives in the repository.
  void committedGroup() {
    // With the commit id at 3072, the group's slot 0, the appender writes to the write pool; the
    // moves below then play the part of a commit.
    append(pools_.control(kStream, 3072), 3072, 3);
    const GroupID group(kStream, 3072);
    const auto move = [](const tolvkit::Path& from, const tolvkit::Path& to) {
      fs::create_directories(fs::path(to.posix_str()).parent_path());
      fs::rename(from.posix_str(), to.posix_str());
    };
    move(getBucketInfoPath(pools_.writePool(), group), getBucketInfoPath(pools_.repoPool(), group));
    move(getFingerPrintPath(pools_.writePool(), {group, 0}), getFingerPrintPath(pools_.repoPool(), {group, 0}));
  }

  tolvkit::Path inf() const { return getBucketInfoPath(pools_.repoPool(), GroupID(kStream, 3072)); }

  std::string captureLog(const std::function<void()>& action) {
    // The full qualification is needed: inside the class the plain name would find this method
    // instead.
    return DedupEngine::testing::captureLog(pools_.file("test.log"), action);
  }

  TempPools pools_;
};

TEST_F(BucketMetaFixTest, RollbackReturnsToTheCommitPointAndCanBeRepeated) {
  committedGroup();
  // 20480 bytes cover the 4096 in front of the info table and both tables, each 1024 slots of 8
  // bytes: 4096 + 2 * 8192.
  const std::string committedHead = tolvkit::testing::readFile(inf().posix_str()).substr(0, 20480);
  // Six buckets past commit id 3075, with no commit after them: the state a rollback has to undo.
  append(pools_.control(kStream, 3075), 3075, 6);
  EXPECT_NE(tolvkit::testing::readFile(inf().posix_str()).substr(0, 20480), committedHead);

  // A commit id at a group start touches nothing (no file is even needed).
  rollbackBucketMeta(pools_.repoPool(), kStream, 4096);

  // The second run finds the slots already free and the tables still equal to the committed CRCs,
  // so it takes the same branch and logs again.
  for (int run = 0; run < 2; ++run) {
    const std::string log = captureLog([&] { rollbackBucketMeta(pools_.repoPool(), kStream, 3075); });
    EXPECT_THAT(log, HasSubstr("[ERROR]"));
    EXPECT_THAT(log, HasSubstr("Rollback bucket meta header crc, info["));
    EXPECT_THAT(log, HasSubstr("], [" + pools_.repoPool().posix_str() + "]"));
    const std::string head = tolvkit::testing::readFile(inf().posix_str()).substr(0, 20480);
    // Tables back at the committed state and the header vouching for them again; only
    // the saved committed CRCs (16..23) differ from the first committed header.
    EXPECT_EQ(head.substr(64), committedHead.substr(64)) << run;
    // Bytes 8 to 15 are the current CRC pair, which the rollback sets from the committed pair
    // behind it.
    EXPECT_EQ(head.substr(8, 8), head.substr(16, 8)) << run;
  }

  // The group is usable again from the commit point.
  append(pools_.control(kStream, 3075), 3075, 1);
  BucketMetaRead reader(false);
  EXPECT_EQ(reader.loadSeqID(pools_.repoPool(), kStream, 3075), 3075u);
}

// Slots from 3 on were never used, so freeing them changes no byte. The tables match the header's
// current CRCs rather than the committed ones, which leads past both the header write and the
// error.
TEST_F(BucketMetaFixTest, RollbackLeavesAGroupThatMatchesItsCurrentCrcs) {
  committedGroup();
  const std::string before = tolvkit::testing::readFile(inf().posix_str());
  const std::string log = captureLog([&] { rollbackBucketMeta(pools_.repoPool(), kStream, 3075); });
  EXPECT_THAT(log, Not(HasSubstr("Rollback bucket meta header crc")));
  EXPECT_EQ(tolvkit::testing::readFile(inf().posix_str()), before);
}

TEST_F(BucketMetaFixTest, RollbackRefusesTablesThatMatchNoHeaderCrc) {
  committedGroup();
  append(pools_.control(kStream, 3075), 3075, 2);
  // The damage has to lie below slot 3, since rollback clears the later slots and would wipe it
  // out, leaving tables that match again.
  std::string bytes = tolvkit::testing::readFile(inf().posix_str());
  bytes[4096 + 8 + 7] ^= 1;  // CRC field of information slot 1, below the commit point
  writeBytes(inf(), bytes);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { rollbackBucketMeta(pools_.repoPool(), kStream, 3075); }),
              EndsWithText("Invalid aligned header crc[" + inf().posix_str() + "] when rollack"));
  // The slots after the commit point were freed all the same.
  bytes = tolvkit::testing::readFile(inf().posix_str());
  EXPECT_EQ(bytes.substr(4096 + 3 * 8, 16), std::string(16, '\0'));
}

TEST_F(BucketMetaFixTest, EraseFingerprintZeroesTheBucketAndRewritesItsRecord) {
  committedGroup();
  BucketMetaFix fix;
  fix.eraseFingerprint(pools_.repoPool(), kStream, 3073, 55, 1, 88);
  // The reader below opens the files itself, so tables and header have to be written first.
  fix.flush();
  const std::string fgp =
      tolvkit::testing::readFile(getFingerPrintPath(pools_.repoPool(), {GroupID(kStream, 3072), 0}).posix_str());
  // Bucket 3073 begins at 4096 rather than 3200, since bucket data starts on an aligned offset.
  // Bucket 3072 in front of it must be untouched.
  EXPECT_EQ(fgp.substr(4096, 3200), std::string(3200, '\0'));
  EXPECT_EQ(fgp.substr(0, 3200), fingerprintsOf(3072, 100));

  BucketMetaRead reader(false);
  const BucketInfo info = reader.loadInfo(pools_.repoPool(), kStream, 3073);
  EXPECT_TRUE(info.sampledIndexes.empty());
  EXPECT_EQ(info.mode, 1u);
  EXPECT_EQ(info.sessionId, 88u);
  const std::string zeros(3200, '\0');
  // The record's block CRC has to be that of the zeros now stored, not of the old fingerprints;
  // 3200 bytes fit one block.
  EXPECT_EQ(info.blockCrcs, std::vector<uint32_t>{crc32(0, zeros.data(), zeros.size())});
  EXPECT_EQ(reader.loadSeqID(pools_.repoPool(), kStream, 3073), 55u);
  EXPECT_EQ(std::string(reader.loadFingerPrint(pools_.repoPool(), kStream, 3073).first.get(), 3200), zeros);

  // The header was brought up to date: the group opens for repair again.
  BucketMetaFix again;
  // _prepare throws if either table disagrees with its header CRC, which is what a flush without
  // the header update would cause.
  EXPECT_NO_THROW(again._prepare(pools_.repoPool(), kStream, 3074));
}

// ---- unused fingerprint sub-files ----

struct CleanupCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint16_t>> buckets;  // (how many, chunks each) from bucket 0
  // (bucket, extent) pairs that get a reference count of 1.
  std::vector<std::pair<uint64_t, uint16_t>> referenced;
  std::vector<uint16_t> expected;
};

// Compares the listed sub-files, order included, with ones worked out by hand. In the third case
// 1016 x 8 KiB plus 8 x 136 KiB is 9 MiB, and as no slot is free, sub-file 2 goes as well. In the
// fourth, extent 255 of bucket 63 starts just below 16 MiB in sub-file 3, so 1 and 2 lie between
// the referenced ones.
TEST_F(BucketMetaFixTest, UnusedSubfilesFollowTheReferencedExtents) {
  const std::vector<CleanupCase> cases = {
      // 36 x 256 KiB = 9 MiB, a free slot after: sub-file 2 still takes the next buckets.
      {"nine MiB, free slot after", {{36, 8192}}, {}, {0, 1}},
      {"all slots, ending at 8 MiB", {{1024, 256}}, {}, {0, 1}},
      {"all slots, ending at 9 MiB", {{1016, 256}, {8, 4352}}, {}, {0, 1, 2}},
      // 64 x 256 KiB = 16 MiB: the first extent and the group's last one referenced.
      {"referenced in sub-files 0 and 3", {{64, 8192}}, {{0, 0}, {63, 255}}, {1, 2}},
      {"referenced head, unreferenced tail", {{36, 8192}}, {{0, 0}}, {1}},
      {"ending below 4 MiB", {{3, 8192}}, {}, {}},
  };
  for (const CleanupCase& c : cases) {
    TempPools pools;
    const PoolControl control = pools.control(kStream, 0);
    {
      BucketMetaAppend appender(kStream, nullptr);
      const std::string zeros(8192 * 32, '\0');
      uint64_t bucket = 0;
      for (const auto& [count, chunks] : c.buckets) {
        for (uint32_t i = 0; i < count; ++i, ++bucket)
          appender.append(control, bucket, 0, 1, 1, chunks, zeros.data(), {});
      }
      appender.flush();
    }
    std::map<ExtentAddress, int64_t> deltas;
    for (const auto& [bucket, extent] : c.referenced) deltas[makeExtentAddress(kStream, bucket, extent)] = 1;
    // Written even when nothing is referenced, because the collector refuses a group in use that
    // has no table.
    ExtentRefTableWrite(tolvkit::Path(), GroupID(kStream, 0)).addCountAndFlush(deltas, pools.writePool(), true);

    GroupSet groups;
    groups[kStream].set(0, true);
    std::vector<std::string> expected;
    for (uint16_t k : c.expected) {
      expected.push_back(getFingerPrintPath(pools.writePool(), {GroupID(kStream, 0), k}).posix_str());
    }
    std::vector<std::string> found;
    for (const tolvkit::Path& path :
         collectUnusedFingerprintSubfiles(pools.writePool(), pools.writePool(), groups, false)) {
      found.push_back(path.posix_str());
    }
    EXPECT_EQ(found, expected) << c.name;
  }
}

TEST_F(BucketMetaFixTest, CleanupRefusesAGroupInUseWithoutAReferenceTable) {
  append(pools_.control(kStream, 0), 0, 2);
  // 1025 is slot 1 of group 1, so slot 0 of that group stays free and the walk stops before asking
  // for a count.
  append(pools_.control(kStream, 0), 1025, 1);
  GroupSet groups;
  groups[kStream].set(1, true);
  // A group whose first slot is free is not asked about.
  EXPECT_TRUE(collectUnusedFingerprintSubfiles(pools_.writePool(), pools_.writePool(), groups, false).empty());
  // Group 0 has slot 0 filled, so its reference table is needed and its absence raises the error.
  groups[kStream].set(0, true);
  EXPECT_THAT(raisedMessage<dex::DataNotExist>(
                  [&] { collectUnusedFingerprintSubfiles(pools_.writePool(), pools_.writePool(), groups, false); }),
              HasSubstr("Missing extent ref table[" + pools_.writePool().posix_str() + "/2/0.ref]"));
}

// Against the cloud stand-in: every stored version of the unused sub-files goes, the
// sub-file that still takes the group's next buckets stays.
class FingerprintDeleteTest : public tolvkit::objstore_test::ObjectStoreTest {};

TEST_F(FingerprintDeleteTest, DeletesEveryVersionOfTheUnusedSubfiles) {
  TempPools pools;
  const PoolControl control = pools.control(kStream, 0);
  {
    BucketMetaAppend appender(kStream, nullptr);
    const std::string zeros(8192 * 32, '\0');
    for (uint64_t bucket = 0; bucket < 36; ++bucket) appender.append(control, bucket, 0, 1, 1, 8192, zeros.data(), {});
    appender.flush();
  }
  // An empty table: it exists, so the collector accepts the group, and it counts nothing as
  // referenced.
  ExtentRefTableWrite(tolvkit::Path(), GroupID(kStream, 0)).addCountAndFlush({}, pools.writePool(), true);

  tolvkit::testing::writeFile(dir_.file("src"), "v");
  const auto agent = tolvkit::TransferAgent::factory(account());
  // Stored names carry a version suffix; `0_0.fgp` has two, and both are expected to go.
  const std::vector<std::string> stored = {"Pool/2/0_0.fgp.1", "Pool/2/0_0.fgp.2", "Pool/2/0_1.fgp.1",
                                           "Pool/2/0_2.fgp.1"};
  for (const std::string& name : stored) {
    agent->sendFile(tolvkit::Path(dir_.file("src")), tolvkit::Path("acct-1/" + name), nullptr);
  }
  cloud().clearLog();

  GroupSet groups;
  groups[kStream].set(0, true);
  // Serves as work directory, where the info files are looked up under `Pool`, and as root for the
  // object names.
  const tolvkit::Path area = pools.writePool().dirname();
  tolvkit::TransferWorker worker(account(), 2, 8);
  batchDeleteUnusedFingerprintSubfiles(account(), pools.writePool(), area, groups, false, worker, area);
  worker.flush();
  std::set<std::string> deleted;
  for (const Json::Value& record : sent("DELETE")) deleted.insert(record["path"].asString());
  EXPECT_EQ(deleted,
            (std::set<std::string>{objectPath("acct-1/Pool/2/0_0.fgp.1"), objectPath("acct-1/Pool/2/0_0.fgp.2"),
                                   objectPath("acct-1/Pool/2/0_1.fgp.1")}));
}

TEST(BucketMetaFixChecks, SanityChecks) {
  // 0 with nothing found is the walk's starting state and must pass; a non-zero index is legal
  // only once a referenced extent was found.
  EXPECT_NO_THROW(lastReferencedSanityCheck(false, 0));
  EXPECT_NO_THROW(lastReferencedSanityCheck(true, 3));
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { lastReferencedSanityCheck(false, 2); }),
              EndsWithText("unexpected state where isAnyReferencedExtentFound == [0], "
                           "lastReferencedExtentFingerprintDataEndSegmentIdx = [2]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { extentDataEndSegmentIdxSanityCheck(0); }),
              EndsWithText("unexpected state where 0u == endingFgpSubfileOffset"));
}

}  // namespace
