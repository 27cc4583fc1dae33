// Shared by the remote-file cache tests: the object-store test frame (a stand-in of its
// own per test, the environment pointing the agents at it, a virtual clock), a cache
// folder, objects put and removed through a real agent, readers of the object GETs and
// directory listings the stand-in received, and actions at the cache's moments.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/remote_file/cache_moments.h>
#include <tolvkit/remote_file/remote_downloader.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvkit/testing/object_store_test_support.h>

namespace tolvkit::remote_file_test {

using objstore_test::kContainerPath;
using objstore_test::readFile;
using objstore_test::writeFile;
using testing::CloudStandin;

// True when something (even a dangling link) is at `path`.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The whole content of an open file, read from its start.
inline std::string contentOf(ScopedFd& file) {
  std::string bytes(static_cast<size_t>(file.getSize()), '\0');
  bytes.resize(file.pread(bytes.data(), bytes.size(), 0));
  return bytes;
}

// The remote base below the container that the caches of the tests map to.
inline constexpr char kRemoteBase[] = "repo";

class RemoteFileTest : public objstore_test::ObjectStoreTest {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    ASSERT_EQ(::mkdir(cacheBase().c_str(), 0755), 0);
  }
  void TearDown() override {
    // Also forgets the account and this thread's agent, which talk to this test's stand-in.
    ScopedRemoteFile::clearRemote(cacheBase());
    ObjectStoreTest::TearDown();
  }

  std::string cacheBase() const { return dir_.file("cache"); }
  // The local path of the repository file `relative`.
  std::string local(const std::string& relative) const { return cacheBase() + "/" + relative; }

  void initCache(bool useSequenceId, uint64_t quota = 1 << 20,
                 ScopedRemoteFile::Mode mode = ScopedRemoteFile::Mode::Default, unsigned metaCapacity = 8) {
    ScopedRemoteFile::initRemote(account(), cacheBase(), kRemoteBase, useSequenceId, quota, mode, metaCapacity);
  }
  RemoteDownloader& downloader() { return *ScopedRemoteFile::getDownloader(local("x")); }

  // Puts `content` into the object kRemoteBase/`name`, replacing it.
  void put(const std::string& name, const std::string& content) {
    const std::string file = dir_.file("upload");
    writeFile(file, content);
    uploader().sendFile(file, std::string(kRemoteBase) + "/" + name, nullptr);
  }
  void remove(const std::string& name) { uploader().removeFile(std::string(kRemoteBase) + "/" + name); }

  // The GETs of the object kRemoteBase/`name` so far.
  std::vector<Json::Value> gets(const std::string& name) const {
    std::vector<Json::Value> found;
    const std::string path = objectPath(std::string(kRemoteBase) + "/" + name);
    for (const Json::Value& record : sent("GET")) {
      if (record["path"].asString() == path) found.push_back(record);
    }
    return found;
  }
  std::vector<std::string> ranges(const std::string& name) const {
    std::vector<std::string> found;
    for (const Json::Value& record : gets(name)) found.push_back(CloudStandin::header(record, "Range"));
    return found;
  }
  // Listings of the folder kRemoteBase/`dir` ("" for the remote base itself); the
  // further pages of one listing are not counted.
  size_t listings(const std::string& dir = "") const {
    const std::string prefix = std::string(kRemoteBase) + "/" + (dir.empty() ? "" : dir + "/");
    size_t count = 0;
    for (const Json::Value& record : sent("GET")) {
      if (record["path"].asString() == std::string(kContainerPath) + "/" &&
          record["query_params"]["prefix"][0].asString() == prefix && !record["query_params"].isMember("marker")) {
        ++count;
      }
    }
    return count;
  }

  // The back-off pauses recorded so far, in seconds.
  std::vector<double> pauses() const { return clock_.sleptSeconds(); }

 private:
  TransferAgent& uploader() {
    if (!uploader_) uploader_ = TransferAgent::factory(account());
    return *uploader_;
  }

  std::shared_ptr<TransferAgent> uploader_;
};

// Runs the given actions at the cache's moments while it lives (see cache_moments.h);
// an empty action does nothing. The actions run on the threads of the cache.
class CacheMomentActions : public RemoteCacheMoments {
 public:
  using Action = std::function<void(const Path& localPath)>;

  CacheMomentActions(Action onHandedOver, Action onRemoving)
      : onHandedOver_(std::move(onHandedOver)), onRemoving_(std::move(onRemoving)) {
    previous_ = setRemoteCacheMomentsForTesting(this);
  }
  ~CacheMomentActions() override { setRemoteCacheMomentsForTesting(previous_); }
  CacheMomentActions(const CacheMomentActions&) = delete;
  CacheMomentActions& operator=(const CacheMomentActions&) = delete;

  void handedOver(const Path& localPath) override {
    if (onHandedOver_) onHandedOver_(localPath);
  }
  void removing(const Path& localPath) override {
    if (onRemoving_) onRemoving_(localPath);
  }

 private:
  const Action onHandedOver_;
  const Action onRemoving_;
  RemoteCacheMoments* previous_ = nullptr;
};

// Runs jobs one after another on one thread of its own, which keeps its transfer agent
// between jobs.
class OneThread {
 public:
  OneThread() : thread_([this] { loop(); }) {}
  ~OneThread() {
    post(nullptr);
    thread_.join();
  }

  // Runs `job` on the thread and waits for it; its exception is raised here.
  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    std::future<void> done = task.get_future();
    post(std::move(task));
    done.get();
  }

 private:
  void post(std::packaged_task<void()>&& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  void post(std::nullptr_t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
  }
  void loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        task = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::packaged_task<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tolvkit::remote_file_test
