#include <tolvdedup-engine/api/stream.h>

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
using DedupEngine::testing::ScriptedWorker;
using tolvkit::ChargeInfo;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kSlot = SIZE_SHM_MEM_SLOT;

std::string pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 251);
  return out;
}

void openFile(Stream& stream, const std::string& name = "/vol/1/0/disk.img") {
  stream.open(name, "Mac OS", "", false, 0, "target");
}

TEST_F(StreamTest, OpeningTheWorkerStreamSendsTheAccountAndKeyAndMapsTheSegments) {
  auto stream = openStream();
  EXPECT_EQ(stream->id(), 3);
  EXPECT_EQ(stream->getKorviReadToken(), "read-token");
  EXPECT_EQ(stream->getChildPid(), ::getpid());
  EXPECT_EQ(stream->name(), "pc_stream");
  const auto request = worker_->openStreamRequest();
  const tolvkit::AuthInfo account = DedupEngine::testing::KeyStandin::account();
  EXPECT_EQ(request.streamName, "pc_stream");
  EXPECT_EQ(request.rootPath, root().posix_str());
  EXPECT_EQ(request.accountId, account.accountId);
  EXPECT_EQ(request.privateKey, account.privateKey);
  EXPECT_EQ(request.dedupToken, account.dedupToken);
  EXPECT_EQ(request.dataKey.size(), 32u);
  EXPECT_EQ(request.encryptedKey.size(), 512u);
  EXPECT_EQ(request.keyId, UINT64_MAX);
  EXPECT_NE(request.keyCrc, 0u);
  EXPECT_EQ(worker_->commands(),
            (std::vector<int>{Worker::CMD_CHECK_CONNECTION_ACCEPT, Worker::CMD_OPEN_WORKER_STREAM}));
}

TEST_F(StreamTest, TwoSlotsFillInRingOrderAndAFullRingRefusesUntilAnAcknowledgementIsCollected) {
  auto stream = openStream();
  openFile(*stream);
  const std::string a = pattern(kSlot, 'a'), b = pattern(kSlot, 'b'), c = pattern(kSlot, 'c');
  stream->write(0, a.data(), kSlot, DataType::DATA, ChargeInfo::ByTransferSize);
  stream->write(kSlot, b.data(), kSlot, DataType::DATA, ChargeInfo::ByTransferSize);  // sends sequence 0
  const std::string full = raisedMessage<dex::WriteBufferFull>(
      [&] { stream->write(2 * kSlot, c.data(), kSlot, DataType::DATA, ChargeInfo::ByTransferSize); });
  EXPECT_EQ(messageTail(full),
            "Can not write anymore, shared memory is full to write [4194304], data len[2097152] and data type[0]");
  const WaitStatus freed = stream->wait(LLONG_MIN);
  EXPECT_EQ(freed.pendingMask, WAIT_WRITE);
  EXPECT_TRUE(freed.writable);
  stream->write(2 * kSlot, c.data(), kSlot, DataType::DATA, ChargeInfo::ByTransferSize);
  stream->close(3 * kSlot, false, "info");
  EXPECT_EQ(stream->wait(LLONG_MIN).pendingMask, 0u);

  const auto writes = worker_->writes();
  ASSERT_EQ(writes.size(), 3u);
  const std::string expected[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].request.writeId, i);
    EXPECT_EQ(writes[i].request.slot, i == 1 ? 1 : 0) << i;
    ASSERT_EQ(writes[i].request.records.size(), 1u);
    EXPECT_EQ(writes[i].request.records.front().offset, static_cast<int64_t>(i * kSlot));
    EXPECT_TRUE(writes[i].data.front() == expected[i]) << i;
  }
}

TEST_F(StreamTest, BatchesAreSentAtTheirRecordAndByteLimits) {
  auto stream = openStream();
  openFile(*stream);
  for (uint64_t i = 0; i < 513; ++i) stream->write(i * 4096, nullptr, 4096, DataType::ZERO, ChargeInfo::ByTransferSize);
  ASSERT_EQ(stream->wait(0).pendingMask, 0u);  // the 513th sent the first 512 records
  const std::string mib = pattern(1 << 20, 'm');
  for (uint64_t i = 0; i < 3; ++i) {
    stream->write((513 + i) * 4096 + i * mib.size(), mib.data(), mib.size(), DataType::DATA,
                  ChargeInfo::ByTransferSize);
  }
  stream->close(0, false, "");
  EXPECT_EQ(stream->wait(LLONG_MIN).pendingMask, 0u);
  const auto writes = worker_->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].request.records.size(), 512u);
  // The 513th zero and two DATA MiB fill the next slot exactly; the third MiB starts the one after.
  ASSERT_EQ(writes[1].request.records.size(), 3u);
  EXPECT_EQ(writes[1].request.records.back().bufferOffset, 1 << 20);
  ASSERT_EQ(writes[2].request.records.size(), 1u);
  EXPECT_EQ(writes[2].request.records.front().bufferOffset, 0);
  EXPECT_EQ(writes[2].request.slot, 0);

  openFile(*stream, "/vol/1/0/other.img");
  const std::string big = pattern(kSlot + 1, 'x');
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                [&] { stream->write(0, big.data(), big.size(), DataType::DATA, ChargeInfo::ByTransferSize); })),
            "data size [2097153] is too large to fill-in buffer [2097152].");
  struct Refused {
    uint64_t length;
    const void* data;
    ChargeInfo::Type charge;
    std::string message;
  };
  const Refused refused[] = {
      {0, big.data(), ChargeInfo::ByTransferSize, "parameter error: offset [0], len [0]"},
      {1, big.data(), ChargeInfo::None, "illegal charge type [0]"},
      {1, nullptr, ChargeInfo::ByTransferSize, "illegal write request: data((nil)), dataType(DATA)"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                  [&] { stream->write(0, r.data, r.length, DataType::DATA, r.charge); })),
              r.message);
  }
  stream->close(0, false, "");
  stream->wait(LLONG_MIN);
}

TEST_F(StreamTest, WaitCollectsTheAcknowledgementThenTheCloseThenTheCheckpoint) {
  worker_->addCheckpointGrowth(100);
  worker_->addCheckpointGrowth(250);
  auto stream = openStream();
  for (int round = 0; round < 2; ++round) {
    openFile(*stream);
    const std::string data = pattern(4096, 'd');
    stream->write(0, data.data(), data.size(), DataType::DATA, ChargeInfo::ByTransferSize);
    stream->close(4096, false, "");
    stream->checkpoint(true);
    EXPECT_EQ(messageTail(raisedMessage<dex::CheckpointPending>([&] { stream->checkpoint(true); })),
              "not valid stream");
    std::vector<uint32_t> masks;
    for (int i = 0; i < 3; ++i) masks.push_back(stream->wait(0).pendingMask);
    EXPECT_EQ(masks, (std::vector<uint32_t>{WAIT_CLOSE | WAIT_CHECKPOINT, WAIT_CHECKPOINT, 0}));
  }
  EXPECT_EQ(stream->repoAddSize(), 350u);
  EXPECT_FALSE(stream->wait(0).writable);
}

TEST_F(StreamTest, AFailedAcknowledgementFreesItsSlotBeforeItsErrorIsThrown) {
  auto stream = openStream();
  openFile(*stream);
  worker_->failNext(Worker::CMD_WRITE_SHM, errorJson<dex::ServerBusyWrite>("busy"));
  const std::string data = pattern(kSlot, 'e');
  stream->write(0, data.data(), kSlot, DataType::DATA, ChargeInfo::ByTransferSize);
  stream->write(kSlot, data.data(), kSlot, DataType::DATA, ChargeInfo::ByTransferSize);
  EXPECT_EQ(messageTail(raisedMessage<dex::ServerBusyWrite>([&] { stream->wait(LLONG_MIN); })), "busy");
  // Nothing is in flight any more: a write takes the slot at once.
  stream->write(2 * kSlot, data.data(), 4096, DataType::DATA, ChargeInfo::ByTransferSize);
  stream->close(0, false, "");
  EXPECT_EQ(stream->wait(LLONG_MIN).pendingMask, 0u);
}

TEST_F(StreamTest, AFailedOpenOfTheWorkerStreamStaysOutstanding) {
  worker_->failNext(Worker::CMD_OPEN_WORKER_STREAM, errorJson<dex::NeedRollback>("roll back first"));
  auto stream = StreamAction::create(root(), DedupEngine::testing::KeyStandin::account(),
                                     std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
  stream->init();
  EXPECT_EQ(messageTail(raisedMessage<dex::NeedRollback>([&] { stream->wait(LLONG_MIN); })), "roll back first");
  EXPECT_EQ(stream->wait(20).pendingMask, WAIT_OPEN_WORKER_STREAM);
  EXPECT_EQ(messageTail(raisedMessage<dex::InvalidStream>([&] { openFile(*stream); })), "stream can not be used");
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { stream->suspend(); })), "not support yet");
}

TEST_F(StreamTest, AnOpenAnswerWithSizesTheRingCannotHoldIsRefusedBeforeMapping) {
  const std::pair<uint64_t, uint64_t> bad[] = {{4u << 20, 0}, {8ull << 30, 2u << 20}, {4u << 20, 8ull << 30}};
  for (const auto& [shmSize, slotLen] : bad) {
    worker_.reset();
    ScriptedWorker::Options options;
    options.shmSize = shmSize;
    options.slotLen = slotLen;
    worker_ = std::make_unique<ScriptedWorker>(root(), options);
    auto stream = StreamAction::create(root(), DedupEngine::testing::KeyStandin::account(),
                                       std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
    stream->init();
    const std::string message = raisedMessage<dex::DedupException>([&] { stream->wait(LLONG_MIN); });
    EXPECT_NE(message.find("bad worker stream sizes"), std::string::npos) << message;
    EXPECT_EQ(stream->wait(20).pendingMask, WAIT_OPEN_WORKER_STREAM);
  }
}

TEST_F(StreamTest, AReadSendsThePendingBatchFirstAndHandsItsDataOver) {
  auto stream = openStream();
  openFile(*stream);
  const std::string data = pattern(8192, 'r');
  stream->write(0, data.data(), data.size(), DataType::DATA, ChargeInfo::ByTransferSize);
  reader::MetaResult result;
  result.cbts = {CBT(0, 8192, false, CBT::Source::BackupTemp), CBT(8192, 4096, true, CBT::Source::None)};
  result.offset = 0;
  result.endOffset = 12288;
  result.dataSize = 8192;
  worker_->setReadAnswer(result, data);
  stream->read(0, 12288);
  EXPECT_EQ(stream->wait(LLONG_MIN).pendingMask, 0u);
  EXPECT_EQ(worker_->commands().back(), Worker::CMD_READ);
  EXPECT_EQ(worker_->commands()[worker_->commands().size() - 2], Worker::CMD_WRITE_SHM);
  auto helper = stream->getReadHelper();
  const auto [end, piece, bytes] = helper->read();
  EXPECT_FALSE(end);
  EXPECT_EQ(piece.len, 8192u);
  EXPECT_EQ(std::string(bytes, 8192), data);
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { stream->getReadHelper(); })),
            "No response result of read");

  // A result claiming more bytes than the read segment holds is refused, not copied.
  result.dataSize = static_cast<uint32_t>(kSlot + 1);
  worker_->setReadAnswer(result, data);
  stream->read(0, 12288);
  const std::string refused = raisedMessage<dex::DedupException>([&] { stream->wait(LLONG_MIN); });
  EXPECT_NE(refused.find("read result data size [2097153] exceeds the read shared memory [2097152]"), std::string::npos)
      << refused;
  EXPECT_THROW(stream->getReadHelper(), dex::DedupException);
  stream->close(8192, false, "");
  stream->wait(LLONG_MIN);
}

TEST_F(StreamTest, ReadBeforeTheWorkerStreamIsOpenIsRefused) {
  auto stream = StreamAction::create(root(), DedupEngine::testing::KeyStandin::account(),
                                     std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { stream->read(0, 1); })),
            "No shared memory for read (0, 1).");
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { stream->getReadHelper(); })),
            "No shared memory for read.");
}

TEST_F(StreamTest, AStreamIsNotReusedWhileItsCloseIsOutstanding) {
  auto stream = openStream();
  openFile(*stream);
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { stream->checkpoint(true); })),
            "Failed to checkpoint() since the opened file should be closed");
  stream->close(0, false, "");
  EXPECT_EQ(messageTail(raisedMessage<dex::ResourceOccupied>([&] { openFile(*stream); })),
            "resource is occupied by another caller: isOpen[0], isEnding[1].");
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { stream->close(0, false, ""); })),
            "not open yet or has been closed");
  EXPECT_EQ(stream->wait(LLONG_MIN).pendingMask, 0u);
  openFile(*stream);
  stream->close(0, false, "");
  stream->wait(LLONG_MIN);
}

TEST_F(StreamTest, ALostWorkerGivesDisconnectAndIsNeverJoinedAgain) {
  auto stream = openStream();
  worker_->disconnect();
  EXPECT_THROW(openFile(*stream), ex::Disconnect);
  EXPECT_EQ(messageTail(raisedMessage<dex::InvalidStream>([&] { openFile(*stream); })), "stream can not be used");
  EXPECT_EQ(messageTail(raisedMessage<dex::InvalidStream>([&] { stream->getSpeed(); })), "not open yet");
  EXPECT_EQ(worker_->dataConnections(), 1);
  stream.reset();  // the release still drops the cloud stream
  EXPECT_EQ(streamDeletions(), 1u);
}

TEST_F(StreamTest, ProgressSpeedAndUploadRatesTravelToTheWorker) {
  auto stream = openStream();
  const Progress progress = stream->progress();
  EXPECT_EQ(progress.transferSize, 13u);  // the worker echoes the stream id into its first counter
  EXPECT_EQ(progress.updatedSize, 20u);
  EXPECT_EQ(progress.deltaSize, 40u);
  const Speed speed = stream->getSpeed();
  EXPECT_EQ(speed.chunkDedupBusy, 0.5);
  EXPECT_EQ(speed.encryptingBusy, 1);
  EXPECT_EQ(speed.jobCounts.at(ModuleType::Chunking), 2);
  stream->changeUploadRate({{0, 1000}, {600, 0}});
  ASSERT_EQ(worker_->rateChanges().size(), 1u);
  EXPECT_EQ(worker_->rateChanges()[0].rates.back().time, 600);
  worker_->failNext(Worker::CMD_CHANGE_UPLOAD_RATE, errorJson<ex::InvalidArgument>("bad parameter"));
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { stream->changeUploadRate({}); })), "bad parameter");
  stream->cancel();
  EXPECT_EQ(messageTail(raisedMessage<dex::InvalidStream>([&] { stream->progress(); })), "not open yet");
}

TEST_F(StreamTest, ReleaseClosesTheWorkerStreamOnlyWhenNothingIsOutstanding) {
  struct Case {
    const char* name;
    bool cancel;
    std::string closeError;
    bool cloudFails;
    bool closeSent;
  };
  const Case cases[] = {
      {"ready", false, "", false, true},
      {"canceled", true, "", false, false},
      {"worker wants a checkpoint", false, errorJson<dex::NeedCheckpoint>("checkpoint first"), false, true},
      {"cloud deletion fails", false, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker_.reset();
    worker_ = std::make_unique<ScriptedWorker>(root());
    cloud().clearScript();
    cloud().clearLog();
    if (c.cloudFails) {
      cloud().script(tolvkit::testing::CloudStandin::exceptionRule(
          kStreamPath, 500, "tolvkit::exception::server::ServerException", "down", -1));
    } else {
      cloud().script(tolvkit::testing::CloudStandin::replyRule(kStreamPath, 200, "{}", -1));
    }
    auto stream = openStream();
    if (c.cancel) stream->cancel();
    if (!c.closeError.empty()) worker_->failNext(Worker::CMD_CLOSE_WORKER_STREAM, c.closeError);
    stream.reset();  // never throws
    const auto commands = worker_->commands();
    EXPECT_EQ(commands.back() == Worker::CMD_CLOSE_WORKER_STREAM, c.closeSent);
    EXPECT_GE(streamDeletions(), 1u);
    if (!c.cloudFails) {
      EXPECT_EQ(streamDeletions(), 1u);
    }
  }
}

TEST_F(StreamTest, TheKeyMaterialOfTheOpenRequestIsNotLogged) {
  std::ofstream(dir_.file("levels")) << "default_component=7\n";
  ASSERT_EQ(
      Logger::Initialize(Logger::TYPE_FILE, dir_.file("engine.log"), dir_.file("levels"), "", 10, Logger::THREAD_SAFE),
      0);
  { auto stream = openStream(); }
  const std::string logged = tolvkit::testing::readFile(dir_.file("engine.log"));
  Logger::Destroy(Logger::DEFAULT_NAME);
  EXPECT_NE(logged.find("[CMD] init worker stream"), std::string::npos);
  const std::string privateKey = DedupEngine::testing::KeyStandin::account().privateKey;
  const std::string keyBody = privateKey.substr(privateKey.find('\n') + 1, 40);
  EXPECT_EQ(logged.find(keyBody), std::string::npos);
  const std::string dataKey = worker_->openStreamRequest().dataKey;
  EXPECT_EQ(logged.find(dataKey), std::string::npos);
}

}  // namespace
}  // namespace DedupEngine::API::testing
