// The client API against the real worker program, started as the API starts it, and the cloud stand-in: a file
// written through the entry points and a dedup file is read back through the worker while it is written and after
// it was committed, and restored from what the stand-in received, byte for byte. The random-access image's proof
// past its write buffer is the program engine_ra_round_trip (engine/testing/bench).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <tolvdedup-engine/api/dedup_file.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/worker/worker.h>
#include <tolvdedup-engine/worker/worker_lock.h>

#include <tolvdedup-engine/testing/real_worker_world.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

namespace DedupEngine::API {
namespace {

using DedupEngine::testing::SyntheticImage;

constexpr uint64_t kE2eMiB = 1u << 20;
constexpr long long kE2eWaitMs = 1000;

// What the written file holds: its DATA pieces by offset, zeros everywhere else. Kept as runs so that a file of
// mostly zero and hole extents is checked without an image of its own size.
class E2eExpected {
 public:
  void addData(uint64_t offset, const char* data, size_t length) { data_.emplace(offset, std::string(data, length)); }

  // Whether [offset, offset + length) holds `bytes`, or only zeros when `bytes` is null.
  bool holds(uint64_t offset, const char* bytes, uint64_t length) const {
    const uint64_t end = offset + length;
    auto piece = data_.upper_bound(offset);
    if (piece != data_.begin()) --piece;
    for (uint64_t at = offset; at < end;) {
      while (piece != data_.end() && piece->first + piece->second.size() <= at) ++piece;
      const uint64_t zerosEnd = piece == data_.end() ? end : std::min(end, piece->first);
      if (at < zerosEnd) {
        if (bytes != nullptr && !allZero(bytes + (at - offset), zerosEnd - at)) return false;
        at = zerosEnd;
        continue;
      }
      const uint64_t n = std::min<uint64_t>(end, piece->first + piece->second.size()) - at;
      const char* want = piece->second.data() + (at - piece->first);
      if (bytes != nullptr ? std::memcmp(bytes + (at - offset), want, n) != 0 : !allZero(want, n)) return false;
      at += n;
    }
    return true;
  }

 private:
  static bool allZero(const char* bytes, uint64_t length) {
    static const std::string zeros(64 * 1024, '\0');
    for (uint64_t at = 0; at < length; at += zeros.size()) {
      if (std::memcmp(bytes + at, zeros.data(), std::min<uint64_t>(zeros.size(), length - at)) != 0) return false;
    }
    return true;
  }

  std::map<uint64_t, std::string> data_;
};

class EndToEndTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  // Whether [offset, offset + length) of the open file, as the worker reads it, holds what `expected` says: each
  // answer covers a part, up to its end offset, in ascending pieces; gaps read as zeros.
  static bool readsBack(DedupFile& file, const E2eExpected& expected, uint64_t offset, uint64_t length) {
    const uint64_t end = offset + length;
    for (uint64_t next = offset; next < end;) {
      const uint64_t from = next;
      file.read(from, end - from);
      std::pair<bool, std::unique_ptr<ReadHelper>> done;
      for (int i = 0; i < 120 && !(done = file.waitRead(kE2eWaitMs)).first; ++i) {}
      EXPECT_TRUE(done.first);
      if (!done.first) return false;
      for (;;) {
        const auto [last, piece, data] = done.second->read();
        if (last) break;
        EXPECT_GE(piece.offset, next) << piece.str();
        EXPECT_LE(piece.offset + piece.len, end) << piece.str();
        if (piece.offset < next || piece.offset + piece.len > end) return false;
        const bool gapZero = expected.holds(next, nullptr, piece.offset - next);
        const bool same = expected.holds(piece.offset, piece.isZero ? nullptr : data, piece.len);
        EXPECT_TRUE(gapZero) << "gap before " << piece.str();
        EXPECT_TRUE(same) << piece.str();
        if (!gapZero || !same) return false;
        next = piece.offset + piece.len;
      }
      const uint64_t readEnd = done.second->endOffset();
      EXPECT_LE(next, readEnd);
      EXPECT_GT(readEnd, from) << "a read that ends where it began";
      if (readEnd <= from) return false;
      const uint64_t covered = std::min(readEnd, end);
      const bool gapZero = next >= covered || expected.holds(next, nullptr, covered - next);
      EXPECT_TRUE(gapZero) << "gap before " << readEnd;
      if (!gapZero) return false;
      next = readEnd;
    }
    return true;
  }

  // Whether the newest committed version of `path`, restored from the stand-in, is `size` bytes holding what
  // `expected` says; what no delivery covers (holes) reads as zeros.
  static bool restoresAs(const std::string& path, const E2eExpected& expected, uint64_t size) {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> delivered;
    uint64_t restoredEnd = 0;
    bool same = true;
    restore(path, [&](const API::Restore::ReadResult& r) {
      if (r.type == API::Restore::ReadResult::kEnd) {
        const std::lock_guard<std::mutex> lock(mutex);
        restoredEnd = r.offset;
        return;
      }
      const char* data = r.type == API::Restore::ReadResult::kData ? r.data : nullptr;
      const bool match = r.offset + r.length <= size && expected.holds(r.offset, data, r.length);
      const std::lock_guard<std::mutex> lock(mutex);
      same = same && match;
      delivered.emplace_back(r.offset, r.length);
    });
    EXPECT_TRUE(same) << "a restored piece differs from what was written";
    EXPECT_EQ(restoredEnd, size);
    std::sort(delivered.begin(), delivered.end());
    delivered.emplace_back(size, 0);
    uint64_t next = 0;
    for (const auto& [offset, length] : delivered) {
      EXPECT_GE(offset, next) << "restored twice";
      const bool gapZero = offset <= next || expected.holds(next, nullptr, offset - next);
      EXPECT_TRUE(gapZero) << "not restored: " << next;
      same = same && offset >= next && gapZero;
      next = std::max(next, offset + length);
    }
    return same && restoredEnd == size;
  }
};

// What the daemon does with a stream: the entry points create, start and await it; one 128 MiB file of DATA, ZERO
// and HOLE runs is written in 1 MiB pieces and read back while it is written, the upload rate changes on the way,
// progress and speed are read, the checkpoint commits it; the committed file reads back through the worker as the
// last version of the next one, and restores from the stand-in as written. Its first 16 MiB alternate DATA with
// ZERO and HOLE pieces; long ZERO and HOLE extents follow, and a DATA piece ends the file.
TEST_F(EndToEndTest, EntryPointsWriteRunsReadThemBackAndTheCommittedFileRestores) {
  const uint64_t size = 128 * kE2eMiB;
  const uint64_t mixedEnd = 16 * kE2eMiB;
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(account(), "tgt-e2e", 60);
  auto stream = startStream(task);
  ASSERT_GT(getProcessId(stream), 0);
  E2eExpected expected;
  uint64_t holes = 0;
  {
    DedupFile file(stream, DedupFile::BeginParams{tolvkit::Path("e2e/disk.img"), "Mac OS", {}, false, 0, "tgt-e2e"});
    const auto writeEmpty = [&](uint64_t offset, uint64_t length, DataType type) {
      for (uint64_t at = offset; at < offset + length; at += kE2eMiB) {
        file.write(at, nullptr, kE2eMiB, type, kE2eWaitMs, tolvkit::ChargeInfo::ByTransferSize);
      }
      if (type == DataType::HOLE) holes += length;
    };
    // The source's last piece is the file's last.
    SyntheticImage(mixedEnd + kE2eMiB, 31).generate(1, [&](uint64_t source, const char* data, size_t length) {
      const uint64_t piece = source / kE2eMiB;
      const uint64_t offset = source < mixedEnd ? source : size - kE2eMiB;
      if (source == mixedEnd) {
        writeEmpty(mixedEnd, 48 * kE2eMiB, DataType::ZERO);
        writeEmpty(64 * kE2eMiB, 56 * kE2eMiB, DataType::HOLE);
        writeEmpty(120 * kE2eMiB, 7 * kE2eMiB, DataType::ZERO);
      }
      if (source < mixedEnd && piece % 8 == 5) {
        writeEmpty(offset, length, DataType::ZERO);
      } else if (source < mixedEnd && piece % 8 == 6) {
        writeEmpty(offset, length, DataType::HOLE);
      } else {
        file.write(offset, data, length, DataType::DATA, kE2eWaitMs, tolvkit::ChargeInfo::ByTransferSize);
        expected.addData(offset, data, length);
      }
      if (offset == 12 * kE2eMiB) {
        // Not yet committed: what the pipeline holds, across data, zero and hole runs and a piece's edges.
        EXPECT_TRUE(readsBack(file, expected, 3 * kE2eMiB + 100, 5 * kE2eMiB));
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
    EXPECT_TRUE(readsBack(file, expected, 0, size));
    file.checkpoint(DedupFile::EndParams{size, false, "", true});
    bool committed = false;
    for (int i = 0; i < 300 && !(committed = file.waitCheckpoint(kE2eWaitMs)); ++i) {}
    ASSERT_TRUE(committed);
  }
  // Data and zero runs went through the pipeline; holes are only skipped.
  EXPECT_EQ(getProgress(stream).transferSize, size - holes);
  EXPECT_GT(stream->repoAddSize(), 0u);

  {
    // The committed version, read through the worker as the last version of the next one: the mixed start, and the
    // long extents into the last piece.
    DedupFile next(stream, DedupFile::BeginParams{tolvkit::Path("e2e/disk2.img"), "Mac OS",
                                                  tolvkit::Path("e2e/disk.img"), false, 0, "tgt-e2e"});
    EXPECT_TRUE(readsBack(next, expected, 2 * kE2eMiB - 12288, 9 * kE2eMiB));
    EXPECT_TRUE(readsBack(next, expected, 60 * kE2eMiB + 4096, size - 60 * kE2eMiB - 4096));
    next.close(DedupFile::EndParams{size, false, "", true});
    bool closed = false;
    for (int i = 0; i < 60 && !(closed = next.waitClose(kE2eWaitMs)); ++i) {}
    EXPECT_TRUE(closed);
    checkpoint(stream, true);
    for (int i = 0; i < 60 && !waitCheckpoint(stream, kE2eWaitMs); ++i) {}
  }
  // Released, the stream was the worker's last: the worker ends and takes its socket files with it.
  const Worker::WorkerLock::Info worker = Worker::WorkerLock::getStatus(root()).first;
  stream.reset();
  tolvkit::testing::eventually([&] { return !worker.isAlive(); }, std::chrono::seconds(60));
  EXPECT_FALSE(worker.isAlive());
  EXPECT_NE(::access(worker.dataSocket.posix_str().c_str(), F_OK), 0);
  EXPECT_NE(::access(worker.ctrlSocket.posix_str().c_str(), F_OK), 0);
  EXPECT_TRUE(restoresAs("e2e/disk.img", expected, size));
}

// A worker whose writes fail for room (a file-size limit stands in for the full volume, since a small file system
// cannot be mounted here) ends as failed, and what its stream wrote does not stay behind to hold the space.
TEST_F(EndToEndTest, AWorkerFailingOnAFullDiskLeavesNoWriteArea) {
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(account(), "tgt-full", 60);
  std::shared_ptr<Stream> stream;
  {
    // Inherited by the worker the stream starts, and only by it: this process takes its limit back at once.
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGXFSZ, &ignore, &previous));
    rlimit limited = saved;
    limited.rlim_cur = 8 * kE2eMiB;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    stream = startStream(task);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
  }
  const Worker::WorkerLock::Info worker = Worker::WorkerLock::getStatus(root()).first;
  ASSERT_GT(worker.pid, 0);
  const std::string writeArea = Repository::getRepoWritePath(root()).posix_str();
  ASSERT_TRUE(std::filesystem::exists(writeArea));
  bool failed = false;
  try {
    DedupFile file(stream, DedupFile::BeginParams{tolvkit::Path("full/disk.img"), "Mac OS", {}, false, 0, "tgt-full"});
    SyntheticImage(64 * kE2eMiB, 7).generate(1, [&](uint64_t offset, const char* data, size_t length) {
      file.write(offset, data, length, DataType::DATA, kE2eWaitMs, tolvkit::ChargeInfo::ByTransferSize);
    });
    file.checkpoint(DedupFile::EndParams{64 * kE2eMiB, false, "", true});
    for (int i = 0; i < 300 && !file.waitCheckpoint(kE2eWaitMs); ++i) {}
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  stream.reset();
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return !worker.isAlive(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(std::filesystem::exists(writeArea));
}

// A worker whose upload does not come back (a cloud that is gone) must not outlive its client, nor ignore a stop. Each
// case brings a checkpoint to that state and then ends the client's stream (its connections close, as they do when
// the client is killed) or sends the worker SIGTERM: the worker ends within seconds and leaves none of its streams'
// shared-memory files. Each case has a repository of its own: a worker that ended may still be leaving (its last
// thread in a long sync on a loaded machine) while holding its repository's lock.
enum class WorkerEnd { ClientGone, Sigterm };

class RetryingWorkerTest : public EndToEndTest, public ::testing::WithParamInterface<WorkerEnd> {
 protected:
  void TearDown() override {
    cloud().clearScript();
    EndToEndTest::TearDown();
  }
};

TEST_P(RetryingWorkerTest, AWorkerRetryingForNobodyEndsWithinSeconds) {
  using End = WorkerEnd;
  const End end = GetParam();
  Json::Value unanswered(Json::objectValue);
  unanswered["method"] = "PUT";
  unanswered["path_prefix"] = "/v1/AUTH_";
  unanswered["hold"] = true;
  unanswered["times"] = -1;
  const std::string rule = cloud().script(unanswered);
  const auto hits = [&] {
    for (const Json::Value& state : cloud().scriptState()) {
      if (state["id"].asString() == rule) return state["hits"].asInt();
    }
    return 0;
  };
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(account(), "tgt-retry", 60);
  auto stream = startStream(task);
  const Worker::WorkerLock::Info worker = Worker::WorkerLock::getStatus(root()).first;
  ASSERT_GT(worker.pid, 0);
  auto file = std::make_unique<DedupFile>(
      stream, DedupFile::BeginParams{tolvkit::Path("retry/disk.img"), "Mac OS", {}, false, 0, "tgt-retry"});
  SyntheticImage(8 * kE2eMiB, 3).generate(1, [&](uint64_t offset, const char* data, size_t length) {
    file->write(offset, data, length, DataType::DATA, kE2eWaitMs, tolvkit::ChargeInfo::ByTransferSize);
  });
  file->checkpoint(DedupFile::EndParams{8 * kE2eMiB, false, "", true});
  // An upload waits for its answer: the checkpoint, and with it the stream, waits on it.
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return hits() >= 1; }, std::chrono::seconds(120)))
      << "no upload was sent";
  const std::string own = "_" + std::to_string(worker.pid) + "_";
  const auto segments = [&] {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(tolvkit::SHMDIRPATH.posix_str(), ignored)) {
      if (entry.path().filename().string().find(own) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  };
  EXPECT_FALSE(segments().empty());
  if (end == End::ClientGone) {
    file.reset();
    stream.reset();
  } else {
    ASSERT_EQ(0, ::kill(worker.pid, SIGTERM));
  }
  // The end's bound and then some for a sanitized program on a loaded machine.
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return !worker.isAlive(); },
                                           Worker::Worker::kEndBound + std::chrono::seconds(20)))
      << "the worker still runs";
  EXPECT_TRUE(segments().empty()) << segments().front();
  cloud().release(rule);
  file.reset();
  stream.reset();
  cloud().clearScript();
}

INSTANTIATE_TEST_SUITE_P(Ends, RetryingWorkerTest, ::testing::Values(WorkerEnd::ClientGone, WorkerEnd::Sigterm),
                         [](const ::testing::TestParamInfo<WorkerEnd>& info) {
                           return info.param == WorkerEnd::ClientGone ? "ClientGone" : "Sigterm";
                         });

}  // namespace
}  // namespace DedupEngine::API
