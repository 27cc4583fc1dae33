/*
 * Writes a file strictly from front to back while digesting the same bytes, and stores the
 * checksum only when the object is destroyed without a failure. Each write goes to the file first
 * and to the checksum writer second, either at once or on a helper thread that takes batches in
 * order. Plain writes wait for that thread, so the digest order stays the file order. The variant
 * with a header keeps a second checksum writer for a region at the front, which may be filled
 * while the body grows. A failed write, or an exception unwinding through the object, leaves the
 * checksum unstored.
 */
#include <tolvkit/checksum/scoped_checksum_fd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

// The digests of deferred writes, made one batch after another on a thread of their own. A batch
// is queued under the mutex and digested outside it; the writer is touched by this thread only
// while batches are queued or running, and by the owner only after await() returned.
class ScopedChecksumFd::LaterDigests {
 public:
  explicit LaterDigests(FileChecksumWriter& writer) : writer_(writer), thread_([this] { run(); }) {}
  // Batches still queued are worked off before the join returns, because run() leaves only on an
  // empty queue.
  ~LaterDigests() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Blocks while two batches wait. With one more being digested, the queue and the thread hold
  // three at most. After a failure the wait ends at once and the batch is accepted, but run()
  // drops it undigested.
  void add(std::vector<struct iovec> vectors, std::shared_ptr<const void> keep) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A few batches ahead at most: the kept memory stays small.
    changed_.wait(lock, [this] { return queue_.size() < kMaxQueued || failure_; });
    queue_.push_back({std::move(vectors), std::move(keep)});
    // Counted separately from the queue: a batch being digested has already left queue_, and
    // await() must wait for it as well.
    ++pending_;
    changed_.notify_all();
  }

  // Every batch added so far digested; rethrows the first failure.
  void await() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_ == 0; });
    // failure_ is never cleared, so each later await() throws the same exception again.
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr size_t kMaxQueued = 2;

  struct Batch {
    std::vector<struct iovec> vectors;
    std::shared_ptr<const void> keep;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      // After the first failure the digest has a gap, so later batches are only taken off and
      // counted down, which lets await() finish.
      if (!failure_) {
        // Digesting without the mutex lets the owner queue further batches meanwhile.
        lock.unlock();
        std::exception_ptr failed;
        try {
          for (const struct iovec& v : batch.vectors) writer_.update(v.iov_base, v.iov_len);
        } catch (...) {
          failed = std::current_exception();
        }
        // Released before pending_ drops, so the memory of a digested batch is free by the time
        // await() returns.
        batch.keep.reset();
        lock.lock();
        if (failed && !failure_) failure_ = failed;
      }
      --pending_;
      // add(), await() and run() share one condition variable with different predicates, so all
      // waiters must be woken.
      changed_.notify_all();
    }
  }

  FileChecksumWriter& writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> queue_;
  size_t pending_ = 0;  // queued or being digested
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

// Bytes already in the file would be missing from the digest, so only an empty file is accepted.
// The count of exceptions in flight is taken here for _mayStore() to compare against.
ScopedChecksumFd::ScopedChecksumFd(const Path& path, int flags)
    : file_(path, flags), writer_(path), uncaughtAtStart_(std::uncaught_exceptions()) {
  const int64_t size = file_.getSize();
  if (size != 0) {
    TOLV_THROW(exception::BadRequest, "failed to checksum file[%s], file has dummy content[%llu]",
               path.posix_str().c_str(), static_cast<unsigned long long>(size));
  }
  writer_.startSegment(0);
}

// Waits for the digests, ends the helper thread, and only then closes the segment. Nothing may
// escape a destructor, so failures are logged and the checksum stays unstored.
ScopedChecksumFd::~ScopedChecksumFd() {
  try {
    _awaitDigests();
  } catch (const std::exception& e) {
    failed_ = true;
    TOLV_LOG_ERROR("failed to checksum [%s]: %s", file_.getPath().posix_str().c_str(), e.what());
  }
  later_.reset();
  if (!_mayStore()) return;
  try {
    writer_.endSegment();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to store checksum of [%s]: %s", file_.getPath().posix_str().c_str(), e.what());
  }
}

// Compares counts instead of testing for zero: an object made while another exception unwinds
// starts at 1 and may still store at 1, while one made at 0 and destroyed at 1 may not.
bool ScopedChecksumFd::_mayStore() const { return !failed_ && std::uncaught_exceptions() <= uncaughtAtStart_; }

void ScopedChecksumFd::_awaitDigests() const {
  if (later_) later_->await();
}

// The wait comes first because writer_ must not be used by two threads and must see bytes in file
// order. A digest failure rethrown here stops the call before the file is touched.
void ScopedChecksumFd::write(const void* buf, size_t count) const {
  _awaitDigests();
  try {
    file_.write(buf, count);
  } catch (...) {
    // Some of the bytes may have reached the file without being counted in end_ or digested, so
    // the checksum can no longer match.
    failed_ = true;
    throw;
  }
  end_ += count;
  writer_.update(buf, count);
}

// Accepts only the current end as offset: with 9 bytes written, offset 9 appends and offset 3
// throws from lseek() before anything is written.
void ScopedChecksumFd::pwrite(const void* buf, size_t count, uint64_t offset) const {
  lseek(static_cast<int64_t>(offset), SEEK_SET);
  write(buf, count);
}

void ScopedChecksumFd::writev(const struct iovec* iov, int iovcnt) const {
  _awaitDigests();
  try {
    file_.writev(iov, iovcnt);
  } catch (...) {
    failed_ = true;
    throw;
  }
  for (int i = 0; i < iovcnt; ++i) {
    end_ += iov[i].iov_len;
    writer_.update(iov[i].iov_base, iov[i].iov_len);
  }
}

// The file write happens before the return; only the digest is put off. The iovec array is copied,
// so the caller may drop it, but the memory it points to must stay unchanged until digested, and
// keep holds it alive that long.
void ScopedChecksumFd::writevDigestLater(const struct iovec* iov, int iovcnt, std::shared_ptr<const void> keep) const {
  try {
    file_.writev(iov, iovcnt);
  } catch (...) {
    failed_ = true;
    throw;
  }
  std::vector<struct iovec> vectors(iov, iov + iovcnt);
  for (const struct iovec& v : vectors) end_ += v.iov_len;
  if (!later_) later_ = std::make_unique<LaterDigests>(writer_);
  later_->add(std::move(vectors), std::move(keep));
}

// Judges the resulting position, not the arguments, so SEEK_CUR or SEEK_END with 0 works as a
// query. On a mismatch the position is put back to end_ before the throw, so the next write still
// appends.
int64_t ScopedChecksumFd::lseek(int64_t offset, int whence) const {
  const int64_t position = file_.lseek(offset, whence);
  if (static_cast<uint64_t>(position) == end_) return position;
  file_.lseek(static_cast<int64_t>(end_), SEEK_SET);
  throw exception::Exception("trying to lseek to a non-end offset in ScopedChecksumFd");
}

ScopedChecksumFdWithHeader::ScopedChecksumFdWithHeader(const Path& path, int flags, uint64_t headerSize)
    : ScopedChecksumFd(path, flags), headerSize_(headerSize), headerWriter_(path) {
  // The body starts behind the header: drop the empty body segment opened at 0.
  end_ = headerSize_;
  // Closing stores a segment (0, 0), which must go because the header's own segment will start at
  // 0 too.
  writer_.endSegment();
  writer_.deleteSegment(0, 0);
  writer_.startSegment(headerSize_);
  file_.lseek(static_cast<int64_t>(headerSize_), SEEK_SET);
  headerWriter_.startSegment(0);
}

// Runs before the base destructor, which stores the body's segment. Setting failed_ here is what
// holds the base back.
ScopedChecksumFdWithHeader::~ScopedChecksumFdWithHeader() {
  try {
    _awaitDigests();
  } catch (const std::exception& e) {
    // Neither checksum is stored when the body's could not be made.
    failed_ = true;
    TOLV_LOG_ERROR("failed to checksum [%s]: %s", file_.getPath().posix_str().c_str(), e.what());
  }
  if (!_mayStore()) return;
  try {
    static const char kZeros[8192] = {};
    // Fills the rest of the header with zeros in pieces of up to 8192 bytes: an untouched header
    // of 16389 takes 8192, 8192 and 5.
    while (headerWritten_ < headerSize_) {
      appendHeader(kZeros, static_cast<size_t>(std::min<uint64_t>(sizeof(kZeros), headerSize_ - headerWritten_)));
    }
    headerWriter_.endSegment();
  } catch (const std::exception& e) {
    // Without a whole header the body's checksum must not be stored either.
    failed_ = true;
    TOLV_LOG_ERROR("failed to complete the header of [%s]: %s", file_.getPath().posix_str().c_str(), e.what());
  }
}

// Header bytes follow one another from offset 0. pwrite leaves the file position at the body's
// end, so header and body calls may be mixed, and the separate writer needs no wait for body
// digests.
void ScopedChecksumFdWithHeader::appendHeader(const void* buf, size_t count) const {
  // headerWritten_ never exceeds headerSize_, so the subtraction cannot wrap, as a sum with a huge
  // count could. A refusal writes nothing and leaves failed_ alone, so the object stays usable.
  if (count > headerSize_ - headerWritten_) {
    TOLV_THROW(exception::Exception, "header size exceeds the predefined size");
  }
  try {
    file_.pwrite(buf, count, headerWritten_);
  } catch (...) {
    failed_ = true;
    throw;
  }
  headerWriter_.update(buf, count);
  headerWritten_ += count;
}

}  // namespace tolvkit
