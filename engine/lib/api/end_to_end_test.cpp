// The client API against the real worker program, started as the API starts it, and the cloud stand-in: a file
// written through the entry points and a dedup file is read back through the worker while it is written and after
// it was committed, and restored from what the stand-in received, byte for byte. The random-access image's proof
// past its write buffer is the program engine_ra_round_trip (engine/testing/bench).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <tolvdedup-engine/api/dedup_file.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/worker/worker_lock.h>

#include <tolvdedup-engine/testing/real_worker_world.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

namespace DedupEngine::API {
namespace {

using DedupEngine::testing::SyntheticImage;

constexpr uint64_t kE2eMiB = 1u << 20;
constexpr long long kE2eWaitMs = 1000;

class EndToEndTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  // [offset, offset + length) of the open file as the worker reads it: each answer covers a part, up to its end
  // offset, in ascending pieces; gaps read as zeros.
  static std::string readBack(DedupFile& file, uint64_t offset, uint64_t length) {
    std::string bytes(length, '\0');
    for (uint64_t next = offset; next < offset + length;) {
      const uint64_t from = next;
      file.read(from, offset + length - from);
      std::pair<bool, std::unique_ptr<ReadHelper>> done;
      for (int i = 0; i < 120 && !(done = file.waitRead(kE2eWaitMs)).first; ++i) {
      }
      EXPECT_TRUE(done.first);
      if (!done.first) return {};
      for (;;) {
        const auto [end, piece, data] = done.second->read();
        if (end) break;
        EXPECT_GE(piece.offset, next) << piece.str();
        EXPECT_LE(piece.offset + piece.len, offset + length) << piece.str();
        if (piece.offset < next || piece.offset + piece.len > offset + length) return {};
        if (!piece.isZero) std::memcpy(bytes.data() + (piece.offset - offset), data, piece.len);
        next = piece.offset + piece.len;
      }
      const uint64_t readEnd = done.second->endOffset();
      EXPECT_LE(next, readEnd);
      EXPECT_GT(readEnd, from) << "a read that ends where it began";
      if (readEnd <= from) return {};
      next = readEnd;
    }
    return bytes;
  }
};

// What the daemon does with a stream: the entry points create, start and await it; one file of DATA, ZERO and HOLE
// runs is written in 1 MiB pieces and read back while it is written, the upload rate changes on the way, progress
// and speed are read, the checkpoint commits it; the committed file reads back through the worker as the last
// version of the next one, and restores from the stand-in as written.
TEST_F(EndToEndTest, EntryPointsWriteRunsReadThemBackAndTheCommittedFileRestores) {
  const uint64_t size = 16 * kE2eMiB;
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(account(), "tgt-e2e", 60);
  auto stream = startStream(task);
  ASSERT_GT(getProcessId(stream), 0);
  std::string expected(size, '\0');
  uint64_t holes = 0;
  {
    DedupFile file(stream, DedupFile::BeginParams{tolvkit::Path("e2e/disk.img"), "Mac OS", {}, false, 0, "tgt-e2e"});
    SyntheticImage(size, 31).generate(1, [&](uint64_t offset, const char* data, size_t length) {
      const uint64_t piece = offset / kE2eMiB;
      if (piece % 8 == 5) {
        file.write(offset, nullptr, length, DataType::ZERO, kE2eWaitMs, tolvkit::ChargeInfo::ByTransferSize);
      } else if (piece % 8 == 6) {
        file.write(offset, nullptr, length, DataType::HOLE, kE2eWaitMs, tolvkit::ChargeInfo::ByTransferSize);
        holes += length;
      } else {
        file.write(offset, data, length, DataType::DATA, kE2eWaitMs, tolvkit::ChargeInfo::ByTransferSize);
        std::memcpy(expected.data() + offset, data, length);
      }
      if (offset == 12 * kE2eMiB) {
        // Not yet committed: what the pipeline holds, across data, zero and hole runs and a piece's edges.
        EXPECT_TRUE(readBack(file, 3 * kE2eMiB + 100, 5 * kE2eMiB) == expected.substr(3 * kE2eMiB + 100, 5 * kE2eMiB));
        changeUploadRate(stream, {{0, 64 * kE2eMiB}, {43200, tolvkit::RateLimiter::UNLIMIT_RATE}});
        // The stream's stages report their work: the chunking of 12 MiB took time, and every stage of the chain,
        // up to the upload, counts its waiting jobs.
        const Speed speed = stream->getSpeed();
        EXPECT_GT(speed.chunkDedupBusy, 0.0);
        EXPECT_EQ(speed.jobCounts.count(ModuleType::Chunking), 1u);
        EXPECT_EQ(speed.jobCounts.count(ModuleType::Encrypting), 1u);
        EXPECT_EQ(speed.jobCounts.count(ModuleType::Uploading), 1u);
      }
    });
    EXPECT_TRUE(readBack(file, 0, size) == expected);
    file.checkpoint(DedupFile::EndParams{size, false, "", true});
    bool committed = false;
    for (int i = 0; i < 300 && !(committed = file.waitCheckpoint(kE2eWaitMs)); ++i) {
    }
    ASSERT_TRUE(committed);
  }
  // Data and zero runs went through the pipeline; holes are only skipped.
  EXPECT_EQ(getProgress(stream).transferSize, size - holes);
  EXPECT_GT(stream->repoAddSize(), 0u);

  {
    // The committed version, read through the worker as the last version of the next one.
    DedupFile next(stream, DedupFile::BeginParams{tolvkit::Path("e2e/disk2.img"), "Mac OS",
                                                  tolvkit::Path("e2e/disk.img"), false, 0, "tgt-e2e"});
    EXPECT_TRUE(readBack(next, 2 * kE2eMiB - 12288, 9 * kE2eMiB) ==
                expected.substr(2 * kE2eMiB - 12288, 9 * kE2eMiB));
    next.close(DedupFile::EndParams{size, false, "", true});
    bool closed = false;
    for (int i = 0; i < 60 && !(closed = next.waitClose(kE2eWaitMs)); ++i) {
    }
    EXPECT_TRUE(closed);
    checkpoint(stream, true);
    for (int i = 0; i < 60 && !waitCheckpoint(stream, kE2eWaitMs); ++i) {
    }
  }
  // Released, the stream was the worker's last: the worker ends and takes its socket files with it.
  const Worker::WorkerLock::Info worker = Worker::WorkerLock::getStatus(root()).first;
  stream.reset();
  for (int i = 0; i < 1000 && worker.isAlive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(worker.isAlive());
  EXPECT_NE(::access(worker.dataSocket.posix_str().c_str(), F_OK), 0);
  EXPECT_NE(::access(worker.ctrlSocket.posix_str().c_str(), F_OK), 0);
  EXPECT_TRUE(restored("e2e/disk.img", size) == expected);
}

}  // namespace
}  // namespace DedupEngine::API
