// The index files of a repository read through the remote-file cache from the cloud
// stand-in: the same records, hot-info list and formats as the local files.
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/golden_file.h>
#include <tolvkit/testing/remote_file_test_support.h>

namespace {

namespace ex = tolvkit::exception;
using DedupEngine::HotIndexIterator;
using DedupEngine::HotInfo;
using DedupEngine::OpenAction;
using DedupEngine::SampleIndexIterator;

std::string golden(const std::string& name) { return DedupEngine::testing::readModuleGolden("repository", name); }

class RemoteIndexFileTest : public tolvkit::remote_file_test::RemoteFileTest {
 protected:
  // The same repository files locally (below "local") and as objects.
  void SetUp() override {
    RemoteFileTest::SetUp();
    // Creates both levels in one call: "data" for the sample index and "data/Hot" below it for the
    // hot files.
    std::filesystem::create_directories(localData() + "/Hot");
    putBoth("data/sample.index", golden("sample_index.bin"));
    putBoth("data/Hot/1.idx", golden("hot_index_v1.bin"));
    // The candidate file is the one in the old format, so one hot ID covers both formats;
    // hotRecords relies on this pairing.
    putBoth("data/Hot/1.cand", golden("hot_index_v0.bin"));
    initCache(false);
  }

  std::string localData() const { return dir_.file("local/data"); }
  std::string remoteData() const { return local("data"); }

  // Both copies get the same bytes, so a difference between a local and a remote result can only
  // come from the way the file is read.
  void putBoth(const std::string& name, const std::string& bytes) {
    tolvkit::testing::writeFile(dir_.file("local/" + name), bytes);
    put(name, bytes);
  }

  static std::vector<std::string> sampleRecords(const std::string& dir, bool remote) {
    std::vector<std::string> records;
    for (SampleIndexIterator it(dir, OpenAction::Read, remote); !it.isEnd(); it.advance()) {
      // The length is passed because a record is binary and may contain zero bytes that would end
      // a C string.
      records.emplace_back(it.data(), DedupEngine::SampleRecord::SIZE);
    }
    return records;
  }

  static std::vector<std::string> hotRecords(const std::string& hotDir, bool candidate, bool remote) {
    std::vector<std::string> records;
    for (HotIndexIterator it(hotDir, 1, candidate, OpenAction::Read, remote); !it.isEnd(); it.advance()) {
      records.emplace_back(it.data(), it.getRecordLength());
      // SetUp stores the old format only under the candidate name, so the flag doubles as the
      // expected format.
      EXPECT_EQ(it.isOldFormat(), candidate);
    }
    return records;
  }
};

TEST_F(RemoteIndexFileTest, SampleIndexAndHotInfoReadRemotelyAsLocally) {
  const auto local = sampleRecords(localData(), false);
  // Pins the count first, so that two empty lists cannot pass as equal below.
  ASSERT_EQ(local.size(), 8u);
  EXPECT_EQ(sampleRecords(remoteData(), true), local);
  const std::list<HotInfo> infos{HotInfo{1, 5, 3}, HotInfo{0x8001, 2, 1}};
  EXPECT_EQ(DedupEngine::getHotInfo(remoteData(), true), infos);
  EXPECT_EQ(DedupEngine::getHotInfo(localData(), false), infos);
  // Flags 3 give hot ID 1 both an index and a candidate entry, flags 1 give 0x8001 the index
  // alone. SetUp writes no file for 0x8001, so the entries come from the list in the sample index
  // and not from the directory.
  EXPECT_EQ(DedupEngine::listHotIndex(remoteData(), true),
            (std::list<std::pair<uint16_t, bool>>{{1, false}, {1, true}, {0x8001, false}}));
  EXPECT_EQ(gets("data/sample.index").size(), 1u) << "later opens use the cached copy";
}

TEST_F(RemoteIndexFileTest, HotFilesOfBothVersionsReadRemotelyAsLocally) {
  const auto current = hotRecords(localData() + "/Hot", false, false);
  ASSERT_EQ(current.size(), 4u);
  EXPECT_EQ(hotRecords(remoteData() + "/Hot", false, true), current);
  const auto previous = hotRecords(localData() + "/Hot", true, false);
  ASSERT_EQ(previous.size(), 4u);
  // Old-format records are 20 bytes long; hotRecords takes the length from the iterator, so this
  // checks that it follows the format.
  EXPECT_EQ(previous.front().size(), 20u);
  EXPECT_EQ(hotRecords(remoteData() + "/Hot", true, true), previous);
  // SetUp stores files for hot ID 1 only, and the constructor itself reports the absent one.
  EXPECT_THROW(HotIndexIterator(remoteData() + "/Hot", 2, false, OpenAction::Read, true), ex::NotFound);
}

}  // namespace
