/*
 * Pins the size file's bytes, its refusals and the arithmetic of a commit. Expected sizes are
 * recomputed with std::filesystem and lstat rather than with the code under test, so a mistake in
 * the measure cannot hide in both. The repository tests share a fixture with differently sized
 * files inside and outside the work areas. Failure cases compare file contents before and after,
 * to show that a refused update writes nothing.
 */
#include <tolvdedup-engine/repository/repo_size.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using testing::golden;
using testing::readFile;
using testing::Says;
using testing::TempRepo;
using testing::writeFile;
using tolvkit::testing::raisedMessage;

// st_blocks counts 512-byte units whatever the filesystem's block size. A missing file gives 0,
// which lets expectedDu run before repo_size exists.
int64_t allocated(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// What the measure should give, counted here with std::filesystem alone.
int64_t expectedDu(const TempRepo& repo) {
  int64_t total = 0;
  const std::string data = repo.data("");
  for (auto it = std::filesystem::recursive_directory_iterator(data);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename();
    if (it->is_directory() && (name == "@data_write" || name == "@data_unlink")) {
      // Without this the iterator would still descend into the skipped directory and count its
      // files.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) total += static_cast<int64_t>(it->file_size());
  }
  // Files are added by byte length but these two are taken off by allocated blocks, so a small
  // repository can come out negative.
  return total - allocated(repo.data("repo_state")) - allocated(repo.data("repo_size"));
}

TEST(RepoSize, WrittenFileMatchesGoldenBytesAndOlderVersionsLoad) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path path(dir.file("size"));
  write_repo_size(123456789012ULL, 4096, path);
  EXPECT_EQ(readFile(dir.file("size")), golden("repo_size_v3.bin"));
  EXPECT_EQ(load_repo_size(path, OpenAction::Control), (std::pair<uint64_t, uint64_t>{123456789012ULL, 4096}));

  // An older body loads with compactable 0 for reading and control, but opening it for writing is
  // refused.
  writeFile(dir.file("size"), golden("repo_size_v2.bin"));
  EXPECT_EQ(load_repo_size(path, OpenAction::Read), (std::pair<uint64_t, uint64_t>{777, 0}));
  EXPECT_EQ(load_repo_size(path, OpenAction::Control), (std::pair<uint64_t, uint64_t>{777, 0}));
  EXPECT_THROW(load_repo_size(path, OpenAction::Write), dex::NotSupportOlderVersion);
}

TEST(RepoSize, RefusesBadBodies) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path path(dir.file("size"));
  // The version promises a compactable size, so one entry is not enough even though the used size
  // is readable.
  writeFile(dir.file("size"), golden("repo_size_v3_one_entry.bin"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { load_repo_size(path, OpenAction::Read); }),
              Says("Invalid repo size buf[[777]]"));
  // A number held in a string is refused, not converted.
  writeFile(dir.file("size"), golden("repo_size_string.bin"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { load_repo_size(path, OpenAction::Read); }),
              Says("invalid repo size. buf[[\"777\",0,0]]"));
  const std::string good = golden("repo_size_v3.bin");
  // The body is 21 bytes long, so cutting 4 leaves the 17 named in the message.
  writeFile(dir.file("size"), good.substr(0, good.size() - 4));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { load_repo_size(path, OpenAction::Read); }),
              Says("failed to read repo_size, size not enough read_len:[17], data_size[21]"));
  std::string flipped = good;
  // Byte 70 is offset 6 of the body, after the 64-byte header. Flipping its low bit turns the
  // digit 6 into 7, which is still valid JSON, so only the CRC can notice.
  flipped[70] ^= 1;
  writeFile(dir.file("size"), flipped);
  EXPECT_THROW(load_repo_size(path, OpenAction::Read), ex::DataCorrupt);
}

// The bucket and file map count towards the measure, while the files of 7777 and 3333 bytes sit in
// the areas it must skip. The sizes differ so that a wrongly counted file changes the total.
class RepoSizeInRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    createRepoState(repo.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    std::filesystem::create_directories(repo.data("Pool/1"));
    std::filesystem::create_directories(repo.data("@data_write/Pool"));
    std::filesystem::create_directories(repo.data("@data_unlink"));
    writeFile(repo.data("Pool/1/bucket"), std::string(10000, 'b'));
    writeFile(repo.data("file_map.db"), std::string(5000, 'f'));
    writeFile(repo.data("@data_write/Pool/new"), std::string(7777, 'w'));
    writeFile(repo.data("@data_unlink/old"), std::string(3333, 'u'));
  }
  TempRepo repo;
};

TEST_F(RepoSizeInRepository, MeasureSkipsWorkAreasAndItsOwnFiles) {
  const int64_t measured = expectedDu(repo);  // before repo_size exists
  EXPECT_EQ(duRepoSize(repo.root()), measured);
  createRepoSize(repo.root());
  const auto [used, compactable] = loadRepoSize(repo.root());
  EXPECT_EQ(static_cast<int64_t>(used), measured);
  EXPECT_EQ(compactable, 0u);

  // Seeds a wrong used size and a compactable size of 20: the remeasure must replace the first and
  // keep the second.
  update_repo_size(repo.root(), 10, 20);
  EXPECT_FALSE(std::filesystem::exists(repo.data("repo_size.temp")));
  writeFile(repo.data("Pool/1/more"), std::string(6000, 'm'));
  const int64_t remeasured = expectedDu(repo);
  updateRepoSizeByDU(repo.root());
  EXPECT_EQ(loadRepoSize(repo.root()), (std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(remeasured), 20}));

  // Unlike repo_size, the state file must exist for a measurement.
  std::filesystem::remove(repo.data("repo_state"));
  EXPECT_THROW(duRepoSize(repo.root()), ex::FileNotExist);
}

// The stored size is unsigned, so a negative measure has to be clamped before it is saved.
TEST_F(RepoSizeInRepository, TinyRepositoryMeasuresNoLessThanZero) {
  std::filesystem::remove_all(repo.data("Pool"));
  std::filesystem::remove(repo.data("file_map.db"));
  ASSERT_LT(duRepoSize(repo.root()), 0);  // a few bytes of files less a whole block
  createRepoSize(repo.root());
  EXPECT_EQ(loadRepoSize(repo.root()).first, 0u);
}

TEST_F(RepoSizeInRepository, CommitFoldsTheTemporarySizeIn) {
  update_repo_size(repo.root(), 1000000, 300);
  // Taken before the file map is overwritten below, because the first step subtracts the old map's
  // blocks. It is measured, not fixed, since allocation depends on the filesystem.
  const int64_t fileMap = allocated(repo.data("file_map.db"));
  const tolvkit::Path temp(repo.data("@data_write/repo_tmp_size"));
  writeRepoTempSize(repo.root(), temp, 5000, -100);
  EXPECT_EQ(load_repo_size(temp, OpenAction::Read),
            (std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(1000000 - fileMap + 5000), 200}));

  // The commit moved a bigger file map in.
  writeFile(repo.data("file_map.db"), std::string(20000, 'F'));
  // Only the temporary size feeds this step: compactable goes from 300 to 200 with the first delta
  // and to 201 here.
  completeRepoSize(repo.root(), temp, 7, 1);
  EXPECT_EQ(loadRepoSize(repo.root()),
            (std::pair<uint64_t, uint64_t>{
                static_cast<uint64_t>(1000000 - fileMap + 5000 + allocated(repo.data("file_map.db")) + 7), 201}));
  unlinkRepoTempSize(temp);
  EXPECT_FALSE(std::filesystem::exists(temp.posix_str()));
  // A second unlink throws, so the file's absence is not passed over silently.
  EXPECT_THROW(unlinkRepoTempSize(temp), ex::FileNotExist);
}

TEST_F(RepoSizeInRepository, NegativeDeltaIsRefusedWithNothingWritten) {
  update_repo_size(repo.root(), 100, 50);
  const tolvkit::Path temp(repo.data("@data_write/repo_tmp_size"));
  // Compactable gives 50 - 51 = -1. Used has the file map's blocks taken off as well, and the
  // message shows both results.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writeRepoTempSize(repo.root(), temp, 0, -51); }),
              Says("invalid size[" + std::to_string(100 - allocated(repo.data("file_map.db"))) + "][-1]"));
  EXPECT_FALSE(std::filesystem::exists(temp.posix_str()));
  EXPECT_THROW(writeRepoTempSize(repo.root(), temp, -1000000, 0), dex::DedupException);
  EXPECT_FALSE(std::filesystem::exists(temp.posix_str()));

  // A temporary file that already exists must keep its bytes when the new sizes are refused.
  write_repo_size(500, 5, temp);
  const std::string tempBefore = readFile(temp.posix_str());
  EXPECT_THROW(writeRepoTempSize(repo.root(), temp, -1000000, 0), dex::DedupException);
  EXPECT_EQ(readFile(temp.posix_str()), tempBefore);

  const std::string before = readFile(repo.data("repo_size"));
  // Compactable gives 5 - 6 = -1 while used stays positive, so one negative result is enough to
  // refuse.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { completeRepoSize(repo.root(), temp, 0, -6); }),
              Says("invalid size[" + std::to_string(500 + allocated(repo.data("file_map.db"))) + "][-1]"));
  EXPECT_THROW(completeRepoSize(repo.root(), temp, -1000000, 0), dex::DedupException);
  EXPECT_EQ(readFile(repo.data("repo_size")), before);
  // The check runs before update_repo_size, so not even its .temp file appears.
  EXPECT_FALSE(std::filesystem::exists(repo.data("repo_size.temp")));
}

}  // namespace
}  // namespace DedupEngine
