#include <tolvdedup-engine/worker/protocol/message_wrapper.h>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/testing/golden_file.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

std::string wireGolden(const std::string& name) { return DedupEngine::testing::readGolden(__FILE__, name); }

// A connected pair of Unix stream sockets, closed on destruction.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeWriter() {
    ::close(fds[0]);
    fds[0] = -1;
  }
  void writeRaw(const std::string& bytes) {
    ASSERT_EQ(ssize_t(bytes.size()), ::write(fds[0], bytes.data(), bytes.size()));
  }
};

std::string lengthBytes(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

TEST(WorkerWireTest, ArchiveTextsMatchBoostGoldens) {
  Header header;
  header.cmd = CMD_OPEN_WORKER_STREAM;
  EXPECT_EQ(wireGolden("header_cmd2.txt"), toArchiveText(header));

  RequestCmd::BackupProgress progress;
  progress.streamId = 7;
  EXPECT_EQ(wireGolden("backup_progress_7.txt"), toArchiveText(progress));

  // The list and its element type carry their prefix once, on first occurrence only.
  RequestCmd::WriteShm write;
  write.writeId = 9;
  write.records.push_back({4096, 8192, DataType::DATA, 0, tolvkit::ChargeInfo::ByTransferSize});
  write.records.push_back({12288, 4096, DataType::HOLE, 0, tolvkit::ChargeInfo::None});
  write.slot = 1;
  EXPECT_EQ(wireGolden("write_shm.txt"), toArchiveText(write));

  ResponseCmd::QuerySpeed speed;
  speed.chunkDedupBusy = 1.5;
  speed.addressingBusy = 0.25;
  speed.encryptingBusy = 2;
  speed.jobCounts = {{ModuleType::Chunking, 3}, {ModuleType::Deduping, 4}};
  EXPECT_EQ(wireGolden("query_speed.txt"), toArchiveText(speed));

  EXPECT_EQ(wireGolden("empty_body.txt"), toArchiveText(RequestCmd::CheckConnectionAccept{}));
}

TEST(WorkerWireTest, DecodesGoldensAndKeepsAnyStringBytes) {
  const std::string text = wireGolden("write_shm.txt");
  RequestCmd::WriteShm write;
  ASSERT_TRUE(fromArchiveText(text.data(), text.size(), write));
  ASSERT_EQ(2u, write.records.size());
  EXPECT_EQ(12288, write.records.back().offset);
  EXPECT_EQ(DataType::HOLE, write.records.back().dataType);
  EXPECT_EQ(tolvkit::ChargeInfo::ByTransferSize, write.records.front().chargeType);
  EXPECT_EQ(1, write.slot);

  RequestCmd::OpenWorkerStream open;
  open.streamName = "stream one";
  open.dataKey = std::string("a b\nc\0d\r\n ", 11);
  open.keyId = UINT64_MAX;
  open.maxRetry = -3;
  const std::string openText = toArchiveText(open);
  RequestCmd::OpenWorkerStream back;
  ASSERT_TRUE(fromArchiveText(openText.data(), openText.size(), back));
  EXPECT_EQ(open.dataKey, back.dataKey);
  EXPECT_EQ(open.streamName, back.streamName);
  EXPECT_EQ(UINT64_MAX, back.keyId);
  EXPECT_EQ(-3, back.maxRetry);

  // A Header with an unknown command still decodes; refusing it is the receiver's business.
  Header unknown;
  unknown.cmd = 99;
  const std::string unknownText = toArchiveText(unknown);
  Header decoded;
  ASSERT_TRUE(fromArchiveText(unknownText.data(), unknownText.size(), decoded));
  EXPECT_EQ(99, decoded.cmd);
  EXPECT_STREQ("Unknown", commandName(99));
  EXPECT_STREQ("CMD_READ", commandName(CMD_READ));
}

TEST(WorkerWireTest, MessageTravelsOverSocket) {
  SocketPair pair;
  MessageWrapper sender(pair.fds[0]);
  MessageWrapper receiver(pair.fds[1]);

  Header header;
  header.cmd = CMD_CHECKPOINT;
  RequestCmd::CheckPoint body;
  body.rootPath = "/repo root";
  body.isSyncFileSystem = true;
  unsigned char headerLen[4], bodyLen[4];
  std::string headerText, bodyText;
  GatherList gather;
  MessageWrapper::serialize_into_buffer(header, 4, headerLen, headerText, gather);
  MessageWrapper::serialize_into_buffer(body, 4, bodyLen, bodyText, gather);
  ASSERT_EQ(4u, gather.size());
  EXPECT_EQ(lengthBytes(uint32_t(headerText.size())), std::string(reinterpret_cast<char*>(headerLen), 4));
  sender.sync_write(gather);

  Header gotHeader;
  RequestCmd::CheckPoint gotBody;
  receiver.deserialize(gotHeader, 0);
  receiver.deserialize(gotBody, 0);
  EXPECT_EQ(CMD_CHECKPOINT, gotHeader.cmd);
  EXPECT_EQ("/repo root", gotBody.rootPath);
  EXPECT_TRUE(gotBody.isSyncFileSystem);
}

TEST(WorkerWireTest, BadFramesAreRefused) {
  {
    SocketPair pair;
    pair.writeRaw(lengthBytes(0));
    MessageWrapper receiver(pair.fds[1]);
    Header h;
    EXPECT_EQ("failed to deserialize data [0]",
              messageTail(raisedMessage<ex::InvalidArgument>([&] { receiver.deserialize(h, 0); })));
  }
  {
    // Refused from the length alone: nothing of that size is allocated or awaited.
    SocketPair pair;
    pair.writeRaw(lengthBytes(kMaxFrameBytes + 1));
    MessageWrapper receiver(pair.fds[1]);
    Header h;
    EXPECT_EQ("frame length [16777217] exceeds limit [16777216]",
              messageTail(raisedMessage<ex::InvalidArgument>([&] { receiver.deserialize(h, 0); })));
  }
  {
    SocketPair pair;
    pair.writeRaw(lengthBytes(40) + "22 serialization");
    pair.closeWriter();
    MessageWrapper receiver(pair.fds[1]);
    Header h;
    EXPECT_THROW(receiver.deserialize(h, 0), ex::Disconnect);
  }
  {
    SocketPair pair;
    pair.closeWriter();
    MessageWrapper sender(pair.fds[1]);
    std::string text = "x";
    EXPECT_THROW(sender.sync_write({{text.data(), text.size()}}), ex::Disconnect);
  }
}

TEST(WorkerWireTest, AStringLongerThanItsFrameIsRefused) {
  const std::string prefix = "22 serialization::archive 18 0 0 ";
  struct Case {
    const char* what;
    std::string text;
    bool decodes;
  };
  const Case cases[] = {
      {"exact", prefix + "3 abc", true},
      {"cut short by the frame", prefix + "1000 abc", false},
      // Far beyond any memory: refused from the length alone, before anything is sized to it.
      {"beyond memory", prefix + "250000000000000001 abc", false},
      {"beyond one frame", prefix + std::to_string(kMaxFrameBytes + 1) + " abc", false},
  };
  for (const Case& c : cases) {
    ResponseCmd::Open open;
    EXPECT_EQ(c.decodes, fromArchiveText(c.text.data(), c.text.size(), open)) << c.what;
    if (c.decodes) {
      EXPECT_EQ("abc", open.err) << c.what;
    }
  }
  // Over the socket, as the client reads a response.
  SocketPair pair;
  const std::string body = prefix + "1000 abc";
  pair.writeRaw(lengthBytes(uint32_t(body.size())) + body);
  MessageWrapper receiver(pair.fds[1]);
  ResponseCmd::Close close;
  EXPECT_EQ("failed to deserialize data [" + std::to_string(body.size()) + "]",
            messageTail(raisedMessage<ex::InvalidArgument>([&] { receiver.deserialize(close, 0); })));
}

}  // namespace
}  // namespace DedupEngine::Worker
