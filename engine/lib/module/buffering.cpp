/*
 * Puts jobs that arrive out of order back into sequence. The job whose id is next passes straight
 * through and pulls along any waiting successors; a later one is stored, and the report says when
 * too many jobs or chunks are waiting. One run at a time is admitted, while info() may read the
 * state from another thread under a lock of its own.
 */
#include <tolvdedup-engine/module/buffering.h>

// The property tree's JSON parser includes Boost's deprecated <boost/bind.hpp>, which announces the deprecation in
// every build; nothing here uses its global placeholders, so keeping them quietly changes nothing.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

BufferingModule::BufferingModule(ModuleType type) : Module(type) {}

BufferingModule::~BufferingModule() = default;

uint64_t BufferingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) {
  // Overlapping calls are an error and fail at once instead of queuing for the lock.
  std::unique_lock<std::mutex> lock(runLock_, std::try_to_lock);
  if (!lock.owns_lock()) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: invalid workflow");
  const auto* sequential = dynamic_cast<const SequentialJob*>(job.get());
  if (sequential == nullptr) TOLV_THROW(ex::InvalidArgument, "Error: wrong input job type");
  // sequential stays valid across the move, which hands over ownership and leaves the job object
  // in place.
  _run(std::move(job), sequential->seqId, sequential->allocChunkNum(), emit, report);
  return 1;
}

void BufferingModule::_run(std::unique_ptr<Job> job, uint64_t seq, uint64_t chunks, const EmitFn& emit,
                           Report& report) {
  // A repeat of a waiting id would otherwise be dropped and its data lost without a word.
  if (seq < nextSeq_ || waiting_.count(seq) != 0) {
    TOLV_THROW(ex::InvalidArgument, "Invalid sequence ID[%llu][%llu]", static_cast<unsigned long long>(seq),
               static_cast<unsigned long long>(nextSeq_));
  }
  if (seq == nextSeq_) {
    _enqueueJob(job, emit);
    while (!waiting_.empty() && waiting_.begin()->first == nextSeq_) {
      auto entry = waiting_.begin();
      // The entry is erased only after emit returns, so a throwing emit leaves it waiting and its
      // chunks counted.
      _enqueueJob(entry->second.job, emit);
      const std::lock_guard<std::mutex> guard(infoLock_);
      bufferedChunks_ -= entry->second.chunks;
      waiting_.erase(entry);
    }
    return;
  }
  {
    const std::lock_guard<std::mutex> guard(infoLock_);
    bufferedChunks_ += chunks;
    waiting_.emplace(seq, Waiting{std::move(job), chunks});
  }
  // Read without infoLock_: the changes are made inside run(), which runLock_ keeps to one thread.
  if (waiting_.size() >= MAX_WAITING_JOBS || bufferedChunks_ >= MAX_BUFFERED_CHUNKS) {
    report |= REPORT_MODULE_MEM_FULL;
  }
}

void BufferingModule::_enqueueJob(std::unique_ptr<Job>& job, const EmitFn& emit) {
  // infoLock_ is not held during emit, so a slow receiver does not block info(); the id advances
  // only once emit has succeeded.
  emit(job, -1);
  const std::lock_guard<std::mutex> guard(infoLock_);
  ++nextSeq_;
}

std::string BufferingModule::info() const {
  const std::lock_guard<std::mutex> guard(infoLock_);
  std::string waitingIds;
  for (const auto& entry : waiting_) {
    if (!waitingIds.empty()) waitingIds += ' ';
    waitingIds += std::to_string(entry.first);
  }
  boost::property_tree::ptree tree;
  // The tree writes numbers as quoted strings, so id 3 appears as "3".
  tree.put("file_buffer.waitSeqID", nextSeq_);
  tree.put("file_buffer.buffer", waitingIds);
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

}  // namespace DedupEngine
