// The test backup-file wrapper against the real worker, started as the client API starts it, and the cloud stand-in.
#include <tolvdedup-engine/test_support/backup_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/module_properties.h>

#include <tolvdedup-engine/testing/real_worker_world.h>

namespace DedupEngineTest {
namespace {

constexpr uint64_t kWrapKiB = 1024;
constexpr uint64_t kWrapMiB = 1024 * kWrapKiB;

using BackupFileTest = DedupEngine::testing::RealWorkerWorld;

// Flips one byte of a file in place.
void flipByte(const tolvkit::Path& path, uint64_t offset) {
  const int fd = ::open(path.posix_str().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
  c = static_cast<char>(c ^ 0x5a);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// A first version of sparse, DATA (5 MiB goes as 2, 2 and 1 MiB), ZERO and HOLE runs reads back through the stream
// as its answer while it is written, in order and at random, and restores as its answer once committed, ended past a
// trailing sparse run; a changed answer byte is found.
TEST_F(BackupFileTest, AFirstVersionReadsBackAndRestoresAsItsAnswer) {
  const tolvkit::AuthInfo task = prepareTask(account(), "tgt-bf", 60);
  auto stream = prepareStream(root(), task, "", DedupEngine::BackupFileMode::Normal);
  BackupFile file(task, root(), tolvkit::Path("bf.bin"), ReferenceFile{}, "", DedupEngine::BackupFileMode::Normal,
                  DataContentType::Sequence, stream);
  const std::vector<std::pair<int, uint64_t>> runs = {{DATA, 5 * kWrapMiB},     {Sparse, 64 * kWrapKiB},
                                                      {DATA, 300 * kWrapKiB},   {ZERO, kWrapMiB},
                                                      {HOLE, 512 * kWrapKiB},   {DATA, 2 * kWrapMiB + 12 * kWrapKiB},
                                                      {Sparse, 128 * kWrapKiB}, {ZERO, 40 * kWrapKiB}};
  uint64_t end = 0;
  for (const auto& [type, size] : runs) end = file.write(type, size);
  EXPECT_EQ(end, file.getEndOff());
  EXPECT_EQ(end, 5 * kWrapMiB + 64 * kWrapKiB + 300 * kWrapKiB + kWrapMiB + 512 * kWrapKiB + 2 * kWrapMiB +
                     12 * kWrapKiB + 128 * kWrapKiB + 40 * kWrapKiB);

  file.verifyIncompleteFile(VerifyMode::Sequential, 0, end);
  file.verifyIncompleteFile(VerifyMode::Random, 0, end);
  file.verifyIncompleteFile(VerifyMode::Random, 4096, 4096 + 100);  // under one block: nothing to compare

  flipByte(file.getAnsPath(), 3 * kWrapMiB + 7);
  EXPECT_NE(tolvkit::testing::raisedMessage<tolvkit::exception::DedupEngine::DedupException>([&] {
              file.verifyIncompleteFile(VerifyMode::Sequential, 0, end);
            }).find("Data not match"),
            std::string::npos);
  flipByte(file.getAnsPath(), 3 * kWrapMiB + 7);

  // A trailing sparse run only moves the end: the file ends in a hole, which the answer keeps as one.
  EXPECT_EQ(file.write(Sparse, 64 * kWrapKiB), 64 * kWrapKiB);
  file.checkpoint(end + 64 * kWrapKiB, "first");
  EXPECT_EQ(file.getEndOff(), end + 64 * kWrapKiB);
  EXPECT_EQ(file.getExpectedLayout().back(), (Composition{end - 40 * kWrapKiB, 40 * kWrapKiB, ZERO}));
  file.verifyCompleteFile(decryptParams(), false);
  // The restore file of a verified file is there: a second restore into it is refused.
  EXPECT_THROW(file.verifyCompleteFile(decryptParams(), false), tolvkit::exception::Exception);
}

// A next version over its reference: the runs it skips keep the reference's bytes, read back through the worker from
// the committed reference, and the whole file restores as the continued answer.
TEST_F(BackupFileTest, AVersionOverItsReferenceReadsBackAndRestoresAsTheContinuedAnswer) {
  const auto [refEnd, refLayout] = prepareReferenceFile(
      root(), account(), "tgt-ref", tolvkit::Path("ref.bin"),
      {{DATA, 3 * kWrapMiB}, {ZERO, 256 * kWrapKiB}, {DATA, kWrapMiB}, {HOLE, 128 * kWrapKiB}, {DATA, 2 * kWrapMiB}},
      decryptParams());
  ASSERT_EQ(refEnd, 6 * kWrapMiB + 384 * kWrapKiB);
  ASSERT_FALSE(refLayout.empty());

  const tolvkit::AuthInfo task = prepareTask(account(), "tgt-ref", 60);
  BackupFile next(task, root(), tolvkit::Path("ref2.bin"), ReferenceFile{tolvkit::Path("ref.bin"), refLayout}, "",
                  DedupEngine::BackupFileMode::Normal, DataContentType::Random, nullptr);
  next.write(Sparse, kWrapMiB);
  next.write(DATA, 512 * kWrapKiB);
  next.write(Sparse, 2 * kWrapMiB);
  next.write(ZERO, 256 * kWrapKiB);
  const uint64_t written = next.write(DATA, 64 * kWrapKiB);
  next.verifyIncompleteFile(VerifyMode::Sequential, 0, refEnd);
  next.verifyIncompleteFile(VerifyMode::Random, 0, written);
  next.checkpoint(refEnd, "");
  const tolvkit::Path answer = next.getAnsPath();
  next.verifyCompleteFile(decryptParams(), true);
  EXPECT_NE(::access(answer.posix_str().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace DedupEngineTest
