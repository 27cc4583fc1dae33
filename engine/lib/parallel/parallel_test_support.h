// Test support of the stage runtime's tests: a session thread running an io
// context, a waitable event log, a numbered test job and a module made of a function.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/parallel/job_chain.h>
#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/notify.h>

namespace DedupEngine::Parallel::testing {

// One thread running an io context, as the worker session's.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }
  boost::asio::io_context* io() { return &io_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Things that happened on other threads, waited for by condition.
class EventLog {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mutex_);
    events_.push_back(text);
    changed_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e == text ? 1 : 0;
    return n;
  }
  // False when `ready` did not hold within 60 s (a hang; a sanitizer run on busy cores is slow, not hung).
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& ready) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ready(events_); });
  }
  bool waitCount(const std::string& text, size_t n) const {
    return waitUntil([&](const std::vector<std::string>& all) {
      size_t seen = 0;
      for (const auto& e : all) seen += e == text ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A gate that blocks module runs until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class TestJob : public SequentialJob {
 public:
  explicit TestJob(uint64_t id, bool eof = false) : SequentialJob(id), eof_(eof) {}
  bool isEOF() const override { return eof_; }
  uint64_t allocChunkNum() const override { return 0; }

 private:
  bool eof_;
};

inline uint64_t jobId(const Job& job) { return static_cast<const SequentialJob&>(job).seqId; }

class FnModule : public Module {
 public:
  using RunFn = std::function<uint64_t(std::unique_ptr<Job>, const EmitFn&, Report&)>;
  using FlushFn = std::function<std::unique_ptr<ModuleTempFiles>(const EmitFn&)>;
  explicit FnModule(RunFn run, FlushFn flush = {}, ModuleType type = ModuleType::Chunking)
      : Module(type), run_(std::move(run)), flush_(std::move(flush)) {}
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override {
    return run_(std::move(job), emit, report);
  }
  std::unique_ptr<ModuleTempFiles> flush(const EmitFn& emit) override {
    return flush_ ? flush_(emit) : Module::flush(emit);
  }

 private:
  RunFn run_;
  FlushFn flush_;
};

// Forwards every job to the single next stage.
inline std::unique_ptr<Module> forwarder(ModuleType type = ModuleType::Chunking) {
  return std::make_unique<FnModule>(
      [](std::unique_ptr<Job> job, const EmitFn& emit, Module::Report&) {
        emit(job, -1);
        return uint64_t{1};
      },
      FnModule::FlushFn{}, type);
}

// Keeps every job it gets, logging its id as "done <id>".
inline std::unique_ptr<Module> sink(EventLog& log, ModuleType type = ModuleType::Composing) {
  return std::make_unique<FnModule>(
      [&log](std::unique_ptr<Job> job, const EmitFn&, Module::Report&) {
        log.add("done " + std::to_string(jobId(*job)));
        return uint64_t{1};
      },
      FnModule::FlushFn{}, type);
}

inline std::string messageOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const tolvkit::exception::Exception& ex) {
    return tolvkit::testing::messageTail(ex.what());
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

// A session: its io thread, the chain's four hook channels logging into `log`
// ("head space", "idle", "detached <id>", "error <message>"), and a pool error channel
// logging "pool error <message>".
struct Session {
  Session() {
    hook.headSpace->init(thread.io(), [this] { log.add("head space"); });
    hook.idle->init(thread.io(), [this] { log.add("idle"); });
    hook.detached->initIntParam(thread.io(), [this](int id) { log.add("detached " + std::to_string(id)); });
    hook.error->initExcept(thread.io(), [this](std::exception_ptr e) { log.add("error " + messageOf(e)); });
    poolErrors->initExcept(thread.io(), [this](std::exception_ptr e) { log.add("pool error " + messageOf(e)); });
  }
  std::shared_ptr<JobChain> chain(uint8_t id) { return std::make_shared<JobChain>(id, hook, nullptr); }

  EventLog log;
  IoThread thread;
  JobChain::Hook hook;
  std::shared_ptr<Notify> poolErrors = std::make_shared<Notify>();
};

// Detaches and releases a chain, waiting until every stage is detached.
inline void retire(Session& session, const std::shared_ptr<JobChain>& chain) {
  const size_t before = session.log.events().size();
  const int stages = chain->stageCount();
  chain->detach();
  session.log.waitUntil([&](const std::vector<std::string>& all) {
    int detached = 0;
    for (size_t i = before; i < all.size(); ++i) detached += all[i].rfind("detached ", 0) == 0 ? 1 : 0;
    return detached >= stages;
  });
  chain->release();
}

}  // namespace DedupEngine::Parallel::testing
