// Kills inside a checkpoint, through the real worker program and a client in a process of its own.
//
// A client lost while the worker's checkpoint waits for its stream: the client, a process of its own, is killed
// with SIGKILL after asking for the checkpoint of its first file (the temporary image) and before the service is
// asked to commit, while the service holds the reply to that file's close so that the stream's flush cannot end
// first. Nothing of the lost stream may be committed: the retry of the same version and the next version, through
// the real worker program, both come back byte for byte, with uploads on and off.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/testing/round_trip.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::testing {
namespace {

using tolvkit::testing::eventually;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hold is reached only after a whole 16 MiB version has been backed up, which on a loaded machine under
// the sanitizers takes longer than the usual wait.
constexpr std::chrono::minutes kWholeBackup(5);

uint64_t hitsOf(tolvkit::testing::CloudStandin& cloud, const std::string& rule) {
  for (const Json::Value& state : cloud.scriptState()) {
    if (state["id"].asString() == rule) return state["hits"].asUInt64();
  }
  return 0;
}

bool workerRuns(const std::string& root) {
  try {
    return Worker::WorkerLock::getStatus(tolvkit::Path(root)).first.isAlive();
  } catch (const std::exception&) {
    return false;
  }
}

// The committed row of `path` in the repository's file map; none without one.
std::optional<FileInfo> committedRow(const std::string& root, const std::string& path) {
  FileMapRead map(getFileMapPath(Repository::getRepoPath(tolvkit::Path(root))), true);
  try {
    return map.get(tolvkit::Path(path));
  } catch (const tolvkit::exception::SqlNoRec&) {
    return std::nullopt;
  }
}

class LostClientDuringCheckpoint : public ::testing::TestWithParam<bool> {};

TEST_P(LostClientDuringCheckpoint, RetryAndNextVersionRestoreByteForByte) {
  // The launch polls the worker's status at production's pace; here it notices the start within 20 ms.
  tolvkit::testing::ShortSleepTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::TempDir folder;
  RoundTrip trip({16u << 20, 11, GetParam(), folder.path(), ""});

  Json::Value hold;
  hold["method"] = "DELETE";
  hold["path_regex"] = "^/umbrixa/backup/v1/stream/file/[0-9]+$";
  hold["hold"] = true;
  const std::string rule = trip.cloud().script(hold);
  tolvkit::process::SubProcess client = trip.clientProcess(1);
  const int pid = client.forkBackground();
  // The close reaches the service only after the client has sent the close and the checkpoint behind it.
  ASSERT_TRUE(eventually([&] { return hitsOf(trip.cloud(), rule) == 1; }, kWholeBackup))
      << readAll(folder.file("client.out"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  client.wait();
  // The worker meets the lost client inside the checkpoint, which still waits for the stream's flush.
  ASSERT_TRUE(eventually([&] {
    return readAll(trip.workerLog()).find("worker is busy checkpoint, skip cancel stream") != std::string::npos;
  }));
  trip.cloud().release(rule);
  ASSERT_TRUE(eventually([&] { return !workerRuns(folder.file("repo")); }));
  EXPECT_EQ(readAll(trip.workerLog()).find("checkpoint with stream ids"), std::string::npos)
      << "the service was asked to commit the lost stream";

  std::vector<RoundTrip::Step> steps = {trip.backUp(1), trip.backUp(2), trip.restore(1), trip.restore(2)};
  for (const RoundTrip::Step& step : steps) EXPECT_TRUE(step.ok) << RoundTrip::describe(step);
}

// The worker killed after the service committed the temporary image's checkpoint and before the repository did:
// the next start rolls the repository back below what the service holds. The client saw its checkpoint fail and
// sends the version again; it lands above the service's commit and bucket ids, and the service's newest copy of
// each image is the one sent again. Killed at the image's own checkpoint, the temporary image the repository did
// commit is stale: the version sent again writes it anew and its old record goes. Uploads on and off.
struct ServiceAheadCase {
  const char* name;
  int checkpoint;  // the service checkpoints let through before the held one
  bool uploads;
};

class WorkerKilledAfterServiceCheckpoint : public ::testing::TestWithParam<ServiceAheadCase> {};

TEST_P(WorkerKilledAfterServiceCheckpoint, NextBackupsRestoreByteForByte) {
  const ServiceAheadCase& c = GetParam();
  tolvkit::testing::ShortSleepTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::TempDir folder;
  RoundTrip trip({16u << 20, 13, c.uploads, folder.path(), ""});

  Json::Value hold;
  hold["method"] = "POST";
  hold["path"] = "/umbrixa/backup/v1/stream/checkpoint";
  hold["skip"] = c.checkpoint;
  hold["hold"] = true;
  const std::string rule = trip.cloud().script(hold);
  tolvkit::process::SubProcess client = trip.clientProcess(1);
  client.forkBackground();
  // The service has committed the stream; its answer has not reached the worker.
  ASSERT_TRUE(eventually([&] { return hitsOf(trip.cloud(), rule) == 1; }, kWholeBackup))
      << readAll(folder.file("client.out"));
  const int worker = Worker::WorkerLock::getStatus(tolvkit::Path(folder.file("repo"))).first.pid;
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !workerRuns(folder.file("repo")); }));
  trip.cloud().release(rule);
  client.wait();
  const std::string temporary = "korvi/disk0/1/disk.img_temp";
  const std::optional<FileInfo> stale = committedRow(folder.file("repo"), temporary);
  if (c.checkpoint == 1) {
    ASSERT_TRUE(stale.has_value()) << "the kill came before the temporary image's commit";
  }

  std::vector<RoundTrip::Step> steps = {trip.backUp(1), trip.backUp(2), trip.restore(1), trip.restore(2)};
  for (const RoundTrip::Step& step : steps) EXPECT_TRUE(step.ok) << RoundTrip::describe(step);
  if (stale) {
    const std::optional<FileInfo> now = committedRow(folder.file("repo"), temporary);
    ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(now->streamId == stale->streamId && now->sessionId == stale->sessionId && now->offset == stale->offset)
        << "the stale temporary image's record is still the committed one";
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, WorkerKilledAfterServiceCheckpoint,
                         ::testing::Values(ServiceAheadCase{"TemporaryImageUploadsOn", 0, true},
                                           ServiceAheadCase{"TemporaryImageUploadsOff", 0, false},
                                           ServiceAheadCase{"FinalImageUploadsOn", 1, true},
                                           ServiceAheadCase{"FinalImageUploadsOff", 1, false}),
                         [](const ::testing::TestParamInfo<ServiceAheadCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Uploads, LostClientDuringCheckpoint, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace DedupEngine::testing
