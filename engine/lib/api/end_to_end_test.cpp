// The client API against the real worker program, started as the API starts it, and the cloud stand-in: files
// written through the entry points and dedup files are read back through the worker while they are written and
// after they were committed, and restored from what the stand-in received, byte for byte.
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <tolvdedup-engine/api/dedup_file.h>
#include <tolvdedup-engine/api/ra_dedup_file.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/worker/module_properties.h>

#include <tolvdedup-engine/testing/real_worker_world.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

namespace DedupEngine::API {
namespace {

using DedupEngine::testing::SyntheticImage;

constexpr uint64_t kE2eMiB = 1u << 20;
constexpr long long kE2eWaitMs = 1000;

class EndToEndTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  std::shared_ptr<Stream> startStream(const tolvkit::AuthInfo& task) {
    auto stream = StreamAction::create(root(), task, std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
    StreamAction::init(stream);
    for (int i = 0; i < 120 && !StreamAction::waitInit(stream, kE2eWaitMs); ++i) {
    }
    return stream;
  }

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
  const uint64_t size = 24 * kE2eMiB;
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
        const Speed speed = stream->getSpeed();
        EXPECT_GE(speed.chunkDedupBusy, 0.0);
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
  stream.reset();
  EXPECT_TRUE(restored("e2e/disk.img", size) == expected);
}

// Bytes of image `salt` at [offset, offset + length): the first 128 KiB of every MiB random, the rest zero, so that
// an image beyond one write buffer costs the worker little.
std::string e2eImageBytes(uint64_t offset, uint64_t length, uint64_t salt) {
  std::string out(length, '\0');
  for (uint64_t at = offset; at < offset + length; at += 8) {
    if (at % kE2eMiB >= 128 * 1024) {
      at = (at / kE2eMiB + 1) * kE2eMiB - 8;
      continue;
    }
    uint64_t x = (at / 8 + 1) * 0x9E3779B97F4A7C15ULL ^ salt;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    const uint64_t from = at - offset;
    if (from + 8 <= length) std::memcpy(out.data() + from, &x, 8);
  }
  return out;
}

class RandomAccessEndToEndTest : public EndToEndTest {
 protected:
  static void write(RADedupFile& file, uint64_t offset, const std::string& bytes) {
    file.write(offset, bytes.data(), bytes.size(), DataType::DATA);
    bool done = false;
    for (int i = 0; i < 120 && !(done = file.waitWrite(kE2eWaitMs)); ++i) {
    }
    ASSERT_TRUE(done);
  }
  static std::string read(RADedupFile& file, uint64_t offset, uint64_t length) {
    std::string bytes(length, '\x55');
    file.read(offset, bytes.data(), length);
    bool done = false;
    for (int i = 0; i < 120 && !(done = file.waitRead(kE2eWaitMs)); ++i) {
    }
    EXPECT_TRUE(done);
    return bytes;
  }
  static void commit(RADedupFile& file, uint64_t size) {
    file.checkpoint(DedupFile::EndParams{size, false, "", true});
    bool done = false;
    for (int i = 0; i < 600 && !(done = file.waitCheckpoint(kE2eWaitMs)); ++i) {
    }
    ASSERT_TRUE(done);
  }
};

// An image larger than one write buffer is written in 1 MiB pieces, so that the buffer drains; rewrites below the
// drain point, across it and above it, with reads in between, equal a reference kept beside it. The committed image
// restores byte for byte; its next version, over the first one's blocks and the image's read cache, too.
TEST_F(RandomAccessEndToEndTest, RewritesBelowTheDrainPointAndASecondVersionRestoreAsTheReference) {
  const uint64_t size = RANGE_BUFFER_SIZE + 4 * kE2eMiB;
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(account(), "tgt-ra", 60);
  auto stream = startStream(task);
  std::string reference;
  reference.reserve(size);
  std::mt19937_64 random(77);
  const auto rewrite = [&](RADedupFile& file, uint64_t offset, uint64_t length, uint64_t salt) {
    const std::string bytes = e2eImageBytes(offset, length, salt);
    write(file, offset, bytes);
    reference.replace(offset, length, bytes);
  };
  {
    RADedupFile file(stream, DedupFile::BeginParams{tolvkit::Path("a/b/7/disk.img"), "Mac OS", {}, false, 0, ""},
                     tolvkit::ChargeInfo::ByTransferSize);
    for (uint64_t offset = 0; offset < size; offset += kE2eMiB) {
      const std::string bytes = e2eImageBytes(offset, kE2eMiB, 1);
      write(file, offset, bytes);
      reference += bytes;
    }
    // The buffer drained the first 4 MiB: rewrites land below that point, across it and above it.
    for (int i = 0; i < 24; ++i) {
      const uint64_t offset = random() % (6 * kE2eMiB);
      const uint64_t length = 1 + random() % (300 * 1024);
      rewrite(file, offset, length, 2 + i);
      const uint64_t at = random() % (size - kE2eMiB);
      const uint64_t span = 1 + random() % kE2eMiB;
      EXPECT_TRUE(read(file, at, span) == reference.substr(at, span)) << "read at " << at << " of " << span;
      EXPECT_TRUE(read(file, offset, length) == reference.substr(offset, length)) << "rewrite at " << offset;
    }
    commit(file, size);
  }
  EXPECT_TRUE(restored("a/b/7/disk.img", size) == reference);

  {
    RADedupFile next(stream,
                     DedupFile::BeginParams{tolvkit::Path("a/b/8/disk.img"), "Mac OS", tolvkit::Path("a/b/7/disk.img"),
                                            false, 0, ""},
                     tolvkit::ChargeInfo::ByTransferSize);
    for (int i = 0; i < 8; ++i) {
      const uint64_t offset = random() % (size - kE2eMiB);
      rewrite(next, offset, 1 + random() % kE2eMiB, 100 + i);
      const uint64_t at = random() % (size - kE2eMiB);
      EXPECT_TRUE(read(next, at, kE2eMiB) == reference.substr(at, kE2eMiB)) << "read at " << at;
    }
    commit(next, size);
  }
  stream.reset();
  EXPECT_TRUE(restored("a/b/8/disk.img", size) == reference);
}

}  // namespace
}  // namespace DedupEngine::API
