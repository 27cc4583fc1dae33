/*
 * Drives the stream entry points and DedupFile against the fixture's scripted worker, which
 * records the commands, opens and writes it receives. Tests call hold() to keep replies back, so
 * that a 20 ms wait has to run out, and release() to let the same wait succeed. Files share one
 * stream, so the cases also check what one file's end means for the next: a closed file leaves the
 * stream usable, an abandoned one does not.
 */
#include <tolvdedup-engine/api/dedup_file.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/api/write_slots.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/util/exception.h>

#include "stream_test_fixture.h"

namespace DedupEngine::API::testing {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using tolvkit::ChargeInfo;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

using DedupFileTest = StreamTest;

// The extra flag and target id are set so that a test can find them again in the open the worker
// recorded; the last version path and the resume flag keep their defaults.
DedupFile::BeginParams image(const std::string& name = "/vol/1/0/disk.img") {
  DedupFile::BeginParams params;
  params.path = name;
  params.osName = "Mac OS";
  params.extraFlag = 4;
  params.targetID = "target-1";
  return params;
}

TEST_F(DedupFileTest, TheEntryPointsStartAStreamAndWaitForIt) {
  auto stream = StreamAction::create(root(), DedupEngine::testing::KeyStandin::account(),
                                     std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
  // Held before init, so the reply cannot arrive early and the 20 ms wait is certain to report
  // false.
  worker_->hold();
  StreamAction::init(stream);
  EXPECT_FALSE(StreamAction::waitInit(stream, 20));
  worker_->release();
  EXPECT_TRUE(StreamAction::waitInit(stream, LLONG_MIN));
  EXPECT_EQ(getStreamId(stream), 3);
  EXPECT_EQ(getProcessId(stream), ::getpid());
  EXPECT_EQ(getProgress(stream).updatedSize, 20u);
  changeUploadRate(stream, {{60, 512}});
  EXPECT_EQ(worker_->rateChanges().size(), 1u);

  // A read still outstanding is not what waitInit waits for.
  worker_->hold();
  stream->read(0, 4096);
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { StreamAction::waitInit(stream, 20); })),
            "Not expected to wait the action [16]");
  worker_->release();
  EXPECT_TRUE(StreamAction::waitInit(stream, LLONG_MIN));

  const std::shared_ptr<Stream> none;
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { getProgress(none); })), "stream is empty");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { checkpoint(none, true); })), "stream is empty");
  setProgressV2(none, Json::Value());  // logged, not thrown

  stream.reset();  // the scripted worker serves one stream at a time
  // createStream covers create, init and the wait for it: a zero-length wait straight afterwards
  // finds nothing pending, and the token from the worker is already there.
  auto ready = createStream(root(), DedupEngine::testing::KeyStandin::account(), std::make_shared<CryptoKeyStore>(),
                            BackupFileMode::Normal);
  EXPECT_EQ(ready->wait(0).pendingMask, 0u);
  EXPECT_EQ(ready->getKorviReadToken(), "read-token");
}

TEST_F(DedupFileTest, AnOpenReplyWithAnErrorIsThrownByWaitInit) {
  // The error is scripted for the open command. init itself returns normally; the failure surfaces
  // in waitInit, with its ServerBusy type restored from the JSON reply.
  worker_->failNext(Worker::CMD_OPEN_WORKER_STREAM, errorJson<dex::ServerBusy>("busy"));
  auto stream = StreamAction::create(root(), DedupEngine::testing::KeyStandin::account(),
                                     std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
  StreamAction::init(stream);
  EXPECT_THROW(StreamAction::waitInit(stream, LLONG_MIN), dex::ServerBusy);
}

TEST_F(DedupFileTest, ModeOneRefusesDataLargerThanASlotBeforeSendingIt) {
  auto stream = openStream(BackupFileMode::ChunkRecords);
  const std::string data(SIZE_SHM_MEM_SLOT + 1, 'z');
  {
    DedupFile file(stream, image());
    // Counted after the file's open, so the comparison below covers the writes alone.
    const size_t before = worker_->commands().size();
    // One byte over the limit: 2097152 + 1 = 2097153. The check runs before the stream is touched,
    // so the file remains usable for the writes that follow.
    EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] {
                file.write(0, data.data(), data.size(), DataType::DATA, LLONG_MIN, ChargeInfo::ByTransferSize);
              })),
              "bad dataLen[2097153]: should not larger than[2097152]");
    // Exactly one slot is accepted, because only a larger length is refused.
    file.write(0, data.data(), SIZE_SHM_MEM_SLOT, DataType::DATA, LLONG_MIN, ChargeInfo::ByTransferSize);
    // ZERO pieces are records only: any length passes.
    file.write(SIZE_SHM_MEM_SLOT, nullptr, 1ull << 40, DataType::ZERO, LLONG_MIN, ChargeInfo::ByTransferSize);
    // Neither accepted piece has produced a command yet; both are still collected on the client
    // side.
    EXPECT_EQ(worker_->commands().size(), before);
    file.checkpoint(DedupFile::EndParams{SIZE_SHM_MEM_SLOT, false, "", true});
    EXPECT_TRUE(file.waitCheckpoint(LLONG_MIN));
  }
  const auto opens = worker_->opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].extraFlag, 4u);
  EXPECT_EQ(opens[0].targetID, "target-1");
  // The single write request carries both records, the DATA piece and the ZERO piece; the refused
  // one left no trace.
  ASSERT_EQ(worker_->writes().size(), 1u);
  EXPECT_EQ(worker_->writes()[0].request.records.size(), 2u);
}

TEST_F(DedupFileTest, AFullWriteBufferIsWaitedForOnce) {
  auto stream = openStream();
  DedupFile file(stream, image());
  const std::string data(SIZE_SHM_MEM_SLOT, 'w');
  file.write(0, data.data(), data.size(), DataType::DATA, LLONG_MIN, ChargeInfo::ByTransferSize);
  file.write(data.size(), data.data(), data.size(), DataType::DATA, LLONG_MIN, ChargeInfo::ByTransferSize);
  // Both slots in flight; the wait frees one and the write goes through.
  file.write(2 * data.size(), data.data(), data.size(), DataType::DATA, LLONG_MIN, ChargeInfo::ByTransferSize);
  // With the worker silent the wait ends without a free slot: the first refusal comes back. The
  // acknowledgement of sequence 1 is out before the worker falls silent.
  ASSERT_TRUE(worker_->waitForCommands(5));
  worker_->hold();
  file.write(3 * data.size(), data.data(), data.size(), DataType::DATA, LLONG_MIN, ChargeInfo::ByTransferSize);
  // The fifth slot-sized piece finds no room, and the 20 ms wait ends without any. The caller must
  // see WriteBufferFull here, not the plain Exception that write raises when the retry after a
  // successful wait is refused too.
  EXPECT_THROW(file.write(4 * data.size(), data.data(), data.size(), DataType::DATA, 20, ChargeInfo::ByTransferSize),
               dex::WriteBufferFull);
  worker_->release();
  file.close(DedupFile::EndParams{});
  EXPECT_TRUE(file.waitClose(LLONG_MIN));
  // Pieces at 0, 1, 2 and 3 slots arrived; the refused one at 4 slots was never sent.
  EXPECT_EQ(worker_->writes().size(), 4u);
}

TEST_F(DedupFileTest, ReadsAreAwaitedAndHandedOver) {
  auto stream = openStream();
  DedupFile file(stream, image());
  reader::MetaResult result;
  result.cbts = {CBT(0, 4096, true, CBT::Source::None)};
  result.endOffset = 4096;
  worker_->setReadAnswer(result, "");
  // Held before the read is requested, so the first wait must return false with a null helper, and
  // the same read is then collected after the release.
  worker_->hold();
  file.read(0, 4096);
  const auto pending = file.waitRead(20);
  EXPECT_FALSE(pending.first);
  EXPECT_EQ(pending.second, nullptr);
  worker_->release();
  auto [done, helper] = file.waitRead(LLONG_MIN);
  ASSERT_TRUE(done);
  EXPECT_EQ(helper->endOffset(), 4096u);
  file.close(DedupFile::EndParams{});
  EXPECT_TRUE(file.waitClose(LLONG_MIN));
}

TEST_F(DedupFileTest, CloseAndCheckpointAreAwaitedSeparately) {
  auto stream = openStream();
  {
    DedupFile file(stream, image());
    // The refusal comes before the file is marked as closed, which is why the checkpoint below can
    // still end it.
    EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] {
                file.close(DedupFile::EndParams{0, true, "", true});
              })),
              "suspend is not supported");
    worker_->hold();
    file.checkpoint(DedupFile::EndParams{0, false, "closed", true});
    EXPECT_FALSE(file.waitCheckpoint(20));
    worker_->release();
    // A zero timeout suffices: waitCheckpoint returned true only once the close bit was clear as
    // well.
    EXPECT_TRUE(file.waitClose(0));  // the close came first
    EXPECT_TRUE(waitCheckpoint(stream, LLONG_MIN));
  }
  // Closed properly: the stream stays usable.
  DedupFile next(stream, image("/vol/1/0/next.img"));
  next.close(DedupFile::EndParams{});
  EXPECT_TRUE(next.waitClose(LLONG_MIN));
}

TEST_F(DedupFileTest, AFileLeftOpenCancelsTheStreamAndTheReleaseDeletesTheCloudStreamOnce) {
  // The levels file has to be written before Initialize is given its path.
  std::ofstream(dir_.file("levels")) << "default_component=6\n";
  ASSERT_EQ(
      Logger::Initialize(Logger::TYPE_FILE, dir_.file("engine.log"), dir_.file("levels"), "", 10, Logger::THREAD_SAFE),
      0);
  auto stream = openStream();
  { DedupFile file(stream, image()); }
  // The cancel came from the destructor of the file in the block above, which was neither closed
  // nor checkpointed. Opening another file on that stream is refused in the constructor.
  EXPECT_EQ(messageTail(raisedMessage<dex::InvalidStream>([&] { DedupFile again(stream, image()); })),
            "stream can not be used");
  // Drops the last reference, since the failed constructor has already given its copy back. This
  // must precede reading the log, because the line about the skipped close is written as the
  // stream goes away.
  stream.reset();
  const std::string logged = tolvkit::testing::readFile(dir_.file("engine.log"));
  Logger::Destroy(Logger::DEFAULT_NAME);
  EXPECT_NE(logged.find("Forget to checkpoint(), just cancel the stream"), std::string::npos);
  EXPECT_NE(logged.find("skip close worker stream:  is canceled[1], wait cmds[]"), std::string::npos);
  EXPECT_EQ(streamDeletions(), 1u);
  // A canceled stream sends the worker no close command, yet its cloud stream is still deleted,
  // exactly once.
  for (const int cmd : worker_->commands()) EXPECT_NE(cmd, Worker::CMD_CLOSE_WORKER_STREAM);
}

}  // namespace
}  // namespace DedupEngine::API::testing
