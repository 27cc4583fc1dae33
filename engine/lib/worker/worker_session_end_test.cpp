// How a data stream's end leaves the repository for the next backup, on the real worker over its real data socket:
// one worker per backup, as the client launches them, on one repository.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>

#include <tolvdedup-engine/testing/worker_test_fixture.h>

namespace DedupEngine::Worker {
namespace {

using worker_testing::call;
using worker_testing::dataRecord;
using worker_testing::errorMessage;
using worker_testing::StreamClient;

class StreamEndTest : public worker_testing::WorkerTest {
 protected:
  // The stream of one task at the service, every backup of the test on the same one; its buckets stay in the
  // repository (no uploads).
  RequestCmd::OpenWorkerStream serviceRequest() {
    RequestCmd::OpenWorkerStream request = openRequest();
    const tolvkit::AuthInfo base(request.accountId, request.privateKey, request.ssoId, "", 0, 2);
    if (token_.empty()) {
      tolvkit::KorviBackupAgent::createDedupfile(base, "backup", "tgt-disk", "ident-disk", true, 3600);
      token_ = tolvkit::KorviBackupAgent::getDedupToken(base, "tgt-disk", "ident-disk");
    }
    request.dedupToken = token_;
    request.authFlags = 2;
    return request;
  }

  // How a backup of new data ends.
  enum class End { Committed, ClientLost };

  // One backup of `slots` write slots of new data (seeded by `seed`) into a file of its own, on a worker of its
  // own; "" when every answer was clean, else the first error. A lost client leaves after its last write was
  // answered, the file still open.
  std::string backUp(const std::string& path, unsigned seed, int slots, End end) {
    auto run = startWorker();
    std::string error;
    {
      StreamClient stream(run->connect(), serviceRequest());
      if (!stream.writeShm) return "open refused";
      error = stream.open(path);
      std::mt19937 random(seed);
      const uint64_t slotSize = SIZE_SHM_MEM_SLOT;
      for (int n = 0; n < slots && error.empty(); ++n) {
        char* data = stream.slot(0);
        for (uint64_t i = 0; i < slotSize; i += sizeof(uint32_t)) {
          const uint32_t word = random();
          std::memcpy(data + i, &word, sizeof(word));
        }
        error = errorMessage(stream.write(n + 1, 0, {dataRecord(n * slotSize, slotSize)}).err);
      }
      if (end == End::Committed) {
        if (error.empty()) error = stream.close(static_cast<int64_t>(slots * slotSize));
        if (error.empty()) {
          RequestCmd::CheckPoint checkpoint;
          checkpoint.rootPath = root_.posix_str();
          checkpoint.isSyncFileSystem = false;
          error = errorMessage(call<ResponseCmd::CheckPoint>(*stream.client, CMD_CHECKPOINT, checkpoint).err);
        }
        if (error.empty()) {
          error = errorMessage(call<ResponseCmd::CloseWorkerStream>(*stream.client, CMD_CLOSE_WORKER_STREAM,
                                                                    RequestCmd::CloseWorkerStream())
                                   .err);
        }
      }
    }
    run->join();
    if (error.empty() && run->exitStatus.load() != 0) error = "worker ended with " + std::to_string(run->exitStatus);
    return error;
  }

  std::string token_;
};

// A client lost in the middle of a file of new data: the worker flushes what the stream had into the open bucket,
// past the stream's commit point, and ends without a commit. The repository is ready again, and the next backup of
// new data writes its buckets from the same commit point.
TEST_F(StreamEndTest, AClientLostInNewDataLeavesTheNextBackupToSucceed) {
  makeRepo();
  ASSERT_EQ("", backUp("vol/first.img", 1, 4, End::Committed));
  // 32 MiB: the deduping stage holds the last chunks of an open file back, these push the first ones into buckets.
  ASSERT_EQ("", backUp("vol/second.img", 2, 16, End::ClientLost));
  EXPECT_EQ(RepoState::READY, loadRepoState(root_).first);
  EXPECT_EQ("", backUp("vol/third.img", 3, 4, End::Committed));
  EXPECT_EQ("", backUp("vol/fourth.img", 4, 4, End::Committed));
}

}  // namespace
}  // namespace DedupEngine::Worker
