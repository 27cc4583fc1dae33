// Transfer worker and uploader pools against the cloud stand-in: jobs of each kind,
// failures that surface at the next addJob or flush, the uploader's retries with
// rebuilt agents and its pending destinations, and abandoned queues.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/transfer.h>
#include <tolvkit/transfer_agent/transfer_uploader.h>
#include <tolvkit/transfer_agent/transfer_worker.h>

#include <tolvkit/testing/object_store_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using objstore_test::endsWith;
using objstore_test::ObjectStoreTest;
using objstore_test::readFile;
using objstore_test::writeFile;
using testing::raisedMessage;

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Calls `add` until it raises (the pool met an earlier failure) and returns what it
// raised; a pool that never fails ends the test.
template <class Add>
std::string raisedByLaterAdds(Add add) {
  for (int i = 0; i < 500; ++i) {
    try {
      add(i);
    } catch (const ex::Exception& e) {
      return e.getExceptionName() + ": " + e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "addJob never raised";
  return "";
}

std::vector<std::string> texts(const TransferUploader::DstSet& paths) {
  std::vector<std::string> out;
  for (const Path& p : paths) out.push_back(p.posix_str());
  return out;
}

class TransferPoolTest : public ObjectStoreTest {
 protected:
  std::string local(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    writeFile(path, bytes);
    return path;
  }
  std::shared_ptr<TransferAgent> agent() { return TransferAgent::factory(account()); }

  // A rule holding every reply to `method` on `name` for two seconds, so one thread stays
  // busy while the test goes on, however loaded the machine.
  void stall(const std::string& method, const std::string& name) {
    Json::Value r = rule(method, objectPath(name));
    r["stall"] = 2;
    cloud().script(r);
  }
  // Waits until the stand-in has taken (and logged) a request of `method` on `name`.
  void awaitRequest(const std::string& method, const std::string& name) {
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return !sent(method, objectPath(name)).empty(); }));
  }
};

using TransferWorkerTest = TransferPoolTest;

TEST_F(TransferWorkerTest, JobsOfEachKind) {
  TransferWorker worker(account(), 2, 4);
  worker.addJob(std::make_shared<TransferUploadJob>(Path(local("up", "uploaded")), Path("w/up.1")));
  worker.addJob(std::make_shared<TransferUploadJob>(Path(local("gone", "x")), Path("w/gone.1")));
  worker.flush();
  worker.addJob(std::make_shared<TransferDownloadJob>(Path(dir_.file("down")), Path("w/up.1")));
  worker.addJob(std::make_shared<TransferDeleteJob>(Path("w/gone.1")));
  worker.addJob(std::make_shared<TransferDeleteJob>(Path("w/never.1")));  // already gone: no failure
  worker.flush();
  EXPECT_EQ(readFile(dir_.file("down")), "uploaded");
  EXPECT_THROW(agent()->stat(Path("w/gone.1")), ex::NotFound);
  // Each thread built its own agent; no job asked for storage access again.
  EXPECT_EQ(tokenFetches(), 2u + 1u);
  worker.flush();  // nothing queued
}

TEST_F(TransferWorkerTest, AFailedJobSurfacesAtTheNextFlushOrAddJob) {
  for (const bool viaFlush : {true, false}) {
    SCOPED_TRACE(viaFlush ? "flush" : "addJob");
    TransferWorker worker(account(), 1, 1);
    worker.addJob(std::make_shared<TransferDownloadJob>(Path(dir_.file("d")), Path("missing.1")));
    const std::string first =
        viaFlush ? [&] {
          try {
            worker.flush();
          } catch (const ex::Exception& e) {
            return e.getExceptionName() + ": " + e.what();
          }
          return std::string("nothing");
        }()
                 : raisedByLaterAdds([&](int) { worker.addJob(std::make_shared<TransferDeleteJob>(Path("x.1"))); });
    EXPECT_EQ(first.rfind("tolvkit::exception::NotFound: ", 0), 0u) << first;
    // Spent from now on.
    EXPECT_TRUE(
        endsWith(raisedMessage<ex::Exception>([&] { worker.addJob(std::make_shared<TransferDeleteJob>(Path("x.1"))); }),
                 "thread has been joined"));
    EXPECT_TRUE(endsWith(raisedMessage<ex::Exception>([&] { worker.flush(); }), "Error: lockFlush after finish()"));
  }
  EXPECT_TRUE(sent("DELETE").empty());
}

TEST_F(TransferWorkerTest, DestroyingAWorkerDropsQueuedJobs) {
  agent()->sendFile(Path(local("f", "abc")), Path("slow.1"), nullptr);
  stall("HEAD", "slow.1");
  {
    TransferWorker worker(account(), 1, 4);
    worker.addJob(std::make_shared<TransferDownloadJob>(Path(dir_.file("d")), Path("slow.1")));
    for (const char* name : {"q.1", "q.2", "q.3"}) worker.addJob(std::make_shared<TransferDeleteJob>(Path(name)));
    awaitRequest("HEAD", "slow.1");  // the thread is busy, the deletions wait in the queue
  }
  EXPECT_TRUE(sent("DELETE").empty());
}

TEST_F(TransferWorkerTest, ConstructionRefusals) {
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { TransferWorker(account(), 0, 1); }),
                       "threadNum[0], storeList[0]"));
  EXPECT_TRUE(
      endsWith(raisedMessage<ex::InvalidArgument>([&] { TransferWorker(account(), 1, 0); }), "Invalid size[0]"));
  AuthInfo noId = account();
  noId.accountId.clear();
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { TransferWorker(noId, 1, 1); }), "account id is empty"));
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { TransferUploader(account(), 0, 1, nullptr); }),
                       "threadNum[0], storeList[0]"));
}

using TransferUploaderTest = TransferPoolTest;

TEST_F(TransferUploaderTest, PendingDestinationsAreRefusedUntilFlush) {
  TransferUploader uploader(account(), 2, 8, nullptr);
  // One source for all three: rewriting it for each job would change it under an upload already running.
  const std::string src = local("src", "first");
  for (const char* name : {"u/1", "u/2", "u/3"}) uploader.addJob(UploadJob(Path(src), Path(name)));
  EXPECT_EQ(texts(uploader.getUploadDst()), (std::vector<std::string>{"u/1", "u/2", "u/3"}));
  EXPECT_TRUE(uploader.isDstExist(Path("u/2")));
  EXPECT_FALSE(uploader.isDstExist(Path("u/4")));
  EXPECT_TRUE(endsWith(
      raisedMessage<ex::FileExist>([&] { uploader.addJob(UploadJob(Path(local("other", "second")), Path("u/1"))); }),
      "upload to same destination [u/1]"));
  uploader.flush();
  EXPECT_TRUE(uploader.getUploadDst().empty());
  EXPECT_EQ(sent("PUT").size(), 3u);

  uploader.addJob(UploadJob(Path(dir_.file("other")), Path("u/1")));
  uploader.flush();
  agent()->recvFile(Path("u/1"), Path(dir_.file("back")));
  EXPECT_EQ(readFile(dir_.file("back")), "second");

  uploader.addJob(UploadJob(Path(dir_.file("other")), Path("u/5")));
  uploader.cancel();
  EXPECT_TRUE(uploader.getUploadDst().empty());
}

// Every attempt fails: three logged failures, pauses of 10 s and 11 s with an agent
// rebuilt before each retry, then the caller meets the failure.
TEST_F(TransferUploaderTest, ConstantFailureRetriesWithRebuiltAgentsAndSurfaces) {
  const std::string src = local("src", "data");
  for (const bool viaFlush : {true, false}) {
    SCOPED_TRACE(viaFlush ? "flush" : "addJob");
    cloud().clearLog();
    clock_.clearSleeps();
    Json::Value broken = rule("PUT", objectPath(viaFlush ? "bad/f" : "bad/a"), -1);
    broken["status"] = 503;
    cloud().script(broken);

    TransferUploader uploader(account(), 1, 1, nullptr);
    uploader.addJob(UploadJob(Path(src), Path(viaFlush ? "bad/f" : "bad/a")));
    std::string raised;
    if (viaFlush) {
      raised = raisedMessage<ex::ServiceUnavailable>([&] { uploader.flush(); });
      EXPECT_TRUE(uploader.isDstExist(Path("bad/f")));  // kept when the flush fails
    } else {
      raised =
          raisedByLaterAdds([&](int i) { uploader.addJob(UploadJob(Path(src), Path("ok/" + std::to_string(i)))); });
      EXPECT_EQ(raised.rfind("tolvkit::exception::ServiceUnavailable: ", 0), 0u) << raised;
    }
    EXPECT_NE(raised.find("http status=[503/"), std::string::npos) << raised;
    EXPECT_EQ(sent("PUT").size(), 3u);
    EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10, 11}));
    EXPECT_EQ(tokenFetches(), 3u);
    const std::string log = logText();
    for (const char* retry : {"retry [0]", "retry [1]", "retry [2]"}) {
      const std::string line = std::string("TransferUploader sendFile failed with exception[") +
                               "tolvkit::exception::ServiceUnavailable], http status/curl[503] [";
      EXPECT_NE(log.find(line), std::string::npos);
      EXPECT_EQ(countOf(log, std::string("], ") + retry + " with reconstructed TransferAgent "), viaFlush ? 1u : 2u)
          << retry;
    }
    EXPECT_TRUE(endsWith(raisedMessage<ex::Exception>([&] { uploader.flush(); }), "Error: lockFlush after finish()"));
  }
}

TEST_F(TransferUploaderTest, OneFailureIsRetriedOnceWithANewAgent) {
  Json::Value once = rule("PUT", objectPath("r/once"));
  once["status"] = 500;
  cloud().script(once);
  TransferUploader uploader(account(), 1, 2, nullptr);
  uploader.addJob(UploadJob(Path(local("src", "payload")), Path("r/once")));
  uploader.flush();
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10}));
  EXPECT_EQ(tokenFetches(), 2u);
  EXPECT_EQ(countOf(logText(), "TransferUploader sendFile failed"), 1u);
  EXPECT_EQ(agent()->stat(Path("r/once")).getSize(), 7);
}

TEST_F(TransferUploaderTest, DestroyingAnUploaderDropsQueuedUploads) {
  const std::string src = local("src", "abc");
  stall("PUT", "d/first");
  {
    TransferUploader uploader(account(), 1, 4, nullptr);
    for (const char* name : {"d/first", "d/2", "d/3"}) uploader.addJob(UploadJob(Path(src), Path(name)));
    awaitRequest("PUT", "d/first");
  }
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["path"].asString(), objectPath("d/first"));
}

}  // namespace
}  // namespace tolvkit
