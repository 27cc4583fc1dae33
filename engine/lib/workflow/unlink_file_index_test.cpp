// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/repository/composition_execute.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/stream_set.h>
#include <tolvdedup-engine/workflow/compact_list_sets.h>
#include <tolvdedup-engine/workflow/deleting_set_check.h>
#include <tolvdedup-engine/workflow/unlink_file_index.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/index_test_util.h>
#include <tolvdedup-engine/testing/unlink_test_repo.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

using DedupEngine::BucketSet;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::CompactListRead;
using DedupEngine::CompAddress;
using DedupEngine::CompositionListRecordConstructParameters;
using DedupEngine::ExtentSet;
using DedupEngine::GroupID;
using DedupEngine::HotInfo;
using DedupEngine::Repository;
using DedupEngine::SampleRecord;
using DedupEngine::testing::dirNames;
using DedupEngine::testing::fileTree;
using DedupEngine::testing::run;
using DedupEngine::testing::sampleOf;
using DedupEngine::testing::uniqueKey;
using DedupEngine::testing::UnlinkTestRepo;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

std::vector<std::string> sampleBytes(const tolvkit::Path& dir) {
  std::vector<std::string> out;
  for (DedupEngine::SampleIndexIterator it(dir, DedupEngine::OpenAction::Read, false); !it.isEnd(); it.advance()) {
    out.emplace_back(it.data(), SampleRecord::SIZE);
  }
  return out;
}

std::string bytesOf(const SampleRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.data()), SampleRecord::SIZE);
}

// ---- phase 1 on a real repository ----

constexpr uint8_t kPool = 1;
constexpr uint64_t kSession = 100;

class UnlinkFileIndexTest : public ::testing::Test {
 protected:
  UnlinkFileIndexTest() {
    // A keeps extents 0-1 of bucket 5; B uses extent 2 of bucket 5 and bucket 6 alone;
    // C lives in another stream, pool and session.
    a_ = repo_.addFile("/f/a", kPool, kSession, {run(0, kPool, 5, 0, 64)});
    b_ = repo_.addFile("/f/b", kPool, kSession,
                       {run(0, kPool, 5, 64, 32), ChunkMapRead(32 * 4096, 3, false), run(35, kPool, 6, 0, 10)});
    c_ = repo_.addFile("/f/c", 2, 200, {run(0, 2, 7, 0, 10)});
    repo_.commitReferences();

    // Samples of kept and of unused places; hot id 1 keeps its index file.
    samples_ = {sampleOf(uniqueKey(0), ChunkAddress(kPool, 5, 3), 1, 1),
                sampleOf(uniqueKey(1), ChunkAddress(kPool, 5, 70), 1, 1),
                sampleOf(uniqueKey(2), ChunkAddress(kPool, 6, 1), 1, 1),
                sampleOf(uniqueKey(3), ChunkAddress(2, 7, 2), 1, 1)};
    fs::remove(repo_.data("sample.index"));
    DedupEngine::SampleDataWrite index(DedupEngine::getSamplePath(repo_.repo()));
    for (const auto& s : samples_) index.write(reinterpret_cast<const char*>(s.data()), SampleRecord::SIZE);
    index.flush(16, 4, {{1, 1, HotInfo::FLAG_INDEX}}, true);
    DedupEngine::HotDataWrite hot(DedupEngine::getHotIndexPath(Repository::getHotPath(repo_.root()), 1));
    for (const auto& s : samples_) {
      const DedupEngine::HotRecord h(s);
      hot.write(reinterpret_cast<const char*>(h.data()), DedupEngine::HotRecord::SIZE);
    }
    hot.flush(true);
  }

  std::list<CompositionListRecordConstructParameters> unlinkB() const { return {{b_, 77}}; }

  // The repository's files but the work area and the trash bin.
  std::map<std::string, std::string> outsideWorkArea() const {
    auto files = fileTree(repo_.data(""));
    std::erase_if(files, [](const auto& file) {
      return file.first.rfind("@data_unlink/", 0) == 0 || file.first.rfind("unlink.bin/", 0) == 0;
    });
    return files;
  }

  UnlinkTestRepo repo_;
  CompAddress a_, b_, c_;
  std::vector<SampleRecord> samples_;
};

TEST_F(UnlinkFileIndexTest, PreparesTheWorkAreaAndLeavesTheLiveFiles) {
  DedupEngine::createUnlinkRepository(repo_.root());
  writeFile(repo_.data("@data_unlink/leftover"), "earlier run");
  const auto live = outsideWorkArea();

  struct Seen {
    BucketSet buckets;
    ExtentSet extents;
    std::list<CompAddress> deleted;
  };
  std::optional<Seen> seen;
  DedupEngine::unlinkFileIndex(
      repo_.root(), unlinkB(), 42,
      [&](const BucketSet& buckets, const ExtentSet& extents, const std::list<CompAddress>& deleted) {
        seen.emplace();
        seen->buckets += buckets;
        seen->extents += extents;
        seen->deleted = deleted;
      },
      false);

  EXPECT_EQ(outsideWorkArea(), live);

  // The unused sets: bucket 6 whole, extent 2 of bucket 5.
  ASSERT_TRUE(seen.has_value());
  BucketSet buckets;
  buckets[kPool].set(6, true);
  ExtentSet extents;
  extents.set(uint64_t{kPool} << 40 | 5, 2, true);
  EXPECT_TRUE(seen->buckets.compare(buckets));
  EXPECT_TRUE(seen->extents.compare(extents));
  EXPECT_EQ(seen->deleted, std::list<CompAddress>{b_});

  // The work area: fresh, no scratch lists left.
  EXPECT_EQ(dirNames(repo_.data("@data_unlink")),
            (std::vector<std::string>{"Collection", "Composition", "Hot", "Pool", "compact_list", "ext_ref_group.list",
                                      "sample.index"}));
  DedupEngine::ExtentRefRead refs(Repository::getPoolUnlinkPath(repo_.root()));
  EXPECT_EQ(refs.getCount(DedupEngine::makeExtentAddress(kPool, 5, 1)), 1u);
  EXPECT_EQ(refs.getCount(DedupEngine::makeExtentAddress(kPool, 5, 2)), 0u);
  EXPECT_FALSE(refs.hasBucket(uint64_t{kPool} << 40 | 6));
  std::vector<uint64_t> groups;
  for (DedupEngine::GroupListIterator it(DedupEngine::getExtentGroupIdListUnlinkPath(repo_.root())); !it.isEnd();
       it.advance()) {
    groups.push_back(it.value());
  }
  EXPECT_EQ(groups, std::vector<uint64_t>{GroupID(kPool, 0).value()});

  // Samples and hot records of bucket 6 and extent 2 of bucket 5 are gone.
  EXPECT_EQ(sampleBytes(Repository::getRepoUnlinkPath(repo_.root())),
            (std::vector<std::string>{bytesOf(samples_[0]), bytesOf(samples_[3])}));
  DedupEngine::HotIndexIterator hot(Repository::getHotUnlinkPath(repo_.root()), 1, false, DedupEngine::OpenAction::Read,
                                    false);
  EXPECT_EQ(hot.size(), 2u);

  // The compaction list records the sets, the removed record and the caller's value.
  auto content = CompactListRead::getCompactListContent(DedupEngine::getCompactListUnlinkPath(repo_.root()));
  EXPECT_EQ(content.compactListSequenceID, 42u);
  const auto sets = DedupEngine::getBucketExtentGroupSetFromCompactListContent(content);
  EXPECT_TRUE(sets.buckets.compare(buckets));
  EXPECT_TRUE(sets.extents.compare(extents));
  ASSERT_FALSE(content.compositionList->isEnd());
  EXPECT_EQ(content.compositionList->record(), (CompositionListRecordConstructParameters{b_, 77}));
}

TEST_F(UnlinkFileIndexTest, AFailedCheckWritesNoList) {
  EXPECT_THROW(DedupEngine::unlinkFileIndex(
                   repo_.root(), unlinkB(), 0,
                   [](const BucketSet&, const ExtentSet&, const std::list<CompAddress>&) {
                     TOLV_THROW(dex::DedupException, "refused");
                   },
                   false),
               dex::DedupException);
  EXPECT_FALSE(fs::exists(DedupEngine::getExtentGroupIdListUnlinkPath(repo_.root()).posix_str()));
  EXPECT_FALSE(fs::exists(DedupEngine::getCompactListUnlinkPath(repo_.root()).posix_str()));
}

TEST_F(UnlinkFileIndexTest, NoRecordsGiveACompleteWorkAreaThatRemovesNothing) {
  DedupEngine::unlinkFileIndex(repo_.root(), {}, 0, nullptr, false);
  EXPECT_EQ(sampleBytes(Repository::getRepoUnlinkPath(repo_.root())).size(), samples_.size());
  auto content = CompactListRead::getCompactListContent(DedupEngine::getCompactListUnlinkPath(repo_.root()));
  EXPECT_TRUE(content.bucketList->isEnd());
  EXPECT_TRUE(content.extentList->isEnd());
  EXPECT_TRUE(content.compositionList->isEnd());
  EXPECT_TRUE(DedupEngine::GroupListIterator(DedupEngine::getExtentGroupIdListUnlinkPath(repo_.root())).isEnd());
  EXPECT_EQ(DedupEngine::HotIndexIterator(Repository::getHotUnlinkPath(repo_.root()), 1, false,
                                          DedupEngine::OpenAction::Read, false)
                .size(),
            samples_.size());
}

// ---- the deleting-set check ----

TEST_F(UnlinkFileIndexTest, DeletingSetCheckTestsEveryExtentAMapCovers) {
  // D starts in live extent 1 of bucket 5 and runs into deleted extent 2.
  const CompAddress d = repo_.addFile("/f/d", kPool, 300, {ChunkMapRead(0, 2, false), run(2, kPool, 5, 60, 10)});
  const CompAddress e = repo_.addFile("/f/e", kPool, 300, {run(0, kPool, 6, 4, 1)});
  repo_.commitReferences();
  BucketSet buckets;
  buckets[kPool].set(6, true);
  ExtentSet extents;
  extents.set(uint64_t{kPool} << 40 | 5, 2, true);

  struct Case {
    CompAddress address;
    std::string failure;  // empty: passes
  };
  const std::string comp = Repository::getCompPath(repo_.root()).posix_str();
  const std::vector<Case> cases = {
      {a_, ""},
      {c_, ""},
      {d, "Pointing to dangling extent/bucket[addr[1][5][64]] compPath["},
      {e, "Pointing to dangling extent/bucket[addr[1][6][4]] compPath["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.offset);
    auto check = DedupEngine::CompactDeletingSetCheck::GetCompositionExecuteForDelSetCheck(
        Repository::getCompPath(repo_.root()), buckets, extents, nullptr, false);
    CompAddress address = c.address;
    check->exec(std::move(address));
    if (c.failure.empty()) {
      EXPECT_NO_THROW(check->finish());
      continue;
    }
    const std::string message = raisedMessage<dex::DedupException>([&] { check->finish(); });
    EXPECT_THAT(message, HasSubstr(c.failure + comp));
    EXPECT_THAT(message, HasSubstr("], [1][300][" + std::to_string(c.address.offset) + "]"));
  }
}

}  // namespace
