/*
 * Takes writes and reads at arbitrary offsets of one disk image and commits them through two
 * engine files on the same stream. Bytes at or above the main buffer's current offset collect
 * there and flow in ascending order into a temporary file, while bytes below it wait in the LRU
 * buffer. The checkpoint commits the temporary file, then opens the final file on top of it and
 * adds the LRU buffer's segments. Writes, reads and checkpoints run on one action thread, and each
 * must be collected with its own wait call before the next may start. Reads that the buffers
 * cannot answer go through the read cache to the open engine file.
 */
#include <tolvdedup-engine/api/ra_dedup_file.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/rafile/lru_range_buffer.h>
#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/rafile/read_buffer.h>
#include <tolvdedup-engine/rafile/segment_data.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/disk_usage.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::API {

namespace ex = tolvkit::exception;

namespace ra_detail {

// Runs the file's actions one after another on a thread that lives as long as the file, so a
// small write costs no thread start. Destruction lets the action that runs (and any queued) end.
class ActionThread {
 public:
  ActionThread() : thread_([this] { run(); }) {}
  ~ActionThread() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so the change cannot slip in between the worker's test of the
      // condition and its sleep, where the notification would be lost and join() would block
      // forever.
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // The thread's lambda holds this object's address, so the object must stay where it was built.
  ActionThread(const ActionThread&) = delete;
  ActionThread& operator=(const ActionThread&) = delete;

  // The future holds the action's exception, if any.
  std::future<void> start(std::function<void()> action) {
    std::packaged_task<void()> task(std::move(action));
    // The future has to be taken before the task is moved into the queue; afterwards the local
    // task has no shared state left.
    std::future<void> done = task.get_future();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Tests the queue and not stopping_, so that actions queued before the destructor ran are
        // still carried out and their futures become ready.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so start() is not held up by a long action. What the action throws
      // ends up in its future, so the loop goes on to the next task.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace ra_detail

namespace {

// Internal waits on the stream poll in these steps.
constexpr long long kActionWaitMs = 5000;
// The final file's last version is the temporary file of the same image.
constexpr FileExtraFlag kLastVersionIsTemporary = 2;

// Accepts digits only, from the first character to the last: an empty text, "v7", "7x", "-7" and a
// number above 64 bits all give false. The caller's value is meaningful only after true.
bool parseDecimal(const std::string& text, uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && last == end;
}

// The final file as the LRU buffer's sink: full-buffer waits happen inside DedupFile::write.
class FileSink : public ImageSink {
 public:
  FileSink(DedupFile& file, tolvkit::ChargeInfo::Type chargeType) : file_(file), chargeType_(chargeType) {}
  void write(uint64_t offset, const char* data, size_t length) override {
    file_.write(offset, data, length, DataType::DATA, kActionWaitMs, chargeType_);
  }

 private:
  // Borrowed: the file must outlive the sink, so the sink lives only for the dump inside
  // doCheckpoint.
  DedupFile& file_;
  tolvkit::ChargeInfo::Type chargeType_;
};

DataSrcType sourceType(CBT::Source source) {
  switch (source) {
    case CBT::Source::None: return DataSrcType::None;
    case CBT::Source::LastVersion: return DataSrcType::LastVersion;
    case CBT::Source::BackupComposition: return DataSrcType::BackupComposition;
    case CBT::Source::BackupTemp: return DataSrcType::BackupTemp;
  }
  // Reached when the enum holds a number outside the four names, which the switch lets through.
  TOLV_THROW(ex::Exception, "invalid source type[%d]", static_cast<int>(source));
}

// Either action check fails with these words, whichever action is pending.
[[noreturn]] void throwOtherAction(const char* during) {
  TOLV_LOG_ERROR("action check fail during %s", during);
  TOLV_THROW(ex::Exception, "can not write data during other action");
}

}  // namespace

// Expects exactly four parts, with the version folder third and the image file last.
// "a/b/7/disk_{3}.img" gives the image id "disk" and the version 7 * 100 + 3 = 703; without a
// sequence the version is 700.
ImageVersion parseImagePath(const std::string& path) {
  const std::vector<std::string> parts = tolvkit::fmt::split(path, "/", false);
  if (parts.size() != 4) TOLV_THROW(ex::InvalidArgument, "invalid img path: %s", path.c_str());
  uint64_t versionId = 0;
  if (!parseDecimal(parts[2], versionId)) {
    TOLV_THROW(ex::InvalidArgument, "parse versionId fail, invalid format: %s", parts[2].c_str());
  }
  // The greedy first group leaves only the last "_{digits}" to the sequence, so
  // "disk_{1}_{250}.img" has the id "disk_{1}". Static, because building a regex costs far more
  // than matching these short names.
  static const std::regex withSequence(R"((.+)_\{(\d{1,})\}\.img)");
  static const std::regex plain(R"((.+)\.img)");
  // A reference into parts and not a temporary: match keeps iterators into this string until the
  // return statement.
  const std::string& name = parts[3];
  std::smatch match;
  uint64_t sequence = 0;
  // Tried before the plain pattern, which would match these names too and take "_{3}" as part of
  // the image id.
  if (std::regex_match(name, match, withSequence)) {
    // The pattern has already ensured digits, so this fails only for a sequence that does not fit
    // 64 bits.
    if (!parseDecimal(match[2].str(), sequence)) {
      TOLV_THROW(ex::InvalidArgument, "parse uuid & sequence fail, invalid format: %s", name.c_str());
    }
  } else if (!std::regex_match(name, match, plain)) {
    TOLV_THROW(ex::InvalidArgument, "parse uuid & sequence fail, invalid format: %s", name.c_str());
  }
  return ImageVersion{match[1].str(), versionId * 100 + sequence};
}

// Joins neighbours of the same type that touch before storing them. Ranges {8192, 100} and {8292,
// 100} of one type become {8192, 200}, since 8192 + 100 = 8292; a gap or another type starts a new
// range.
void ReadRange::reset(uint64_t off, uint64_t len, const DataRangeList& list) {
  offset = off;
  length = len;
  DataRangeList merged;
  for (const DataRange& range : list) {
    if (!merged.empty()) {
      DataRange& last = merged.back();
      if (last.type == range.type && last.offset + last.length == range.offset) {
        last.length += range.length;
        continue;
      }
    }
    merged.push_back(range);
  }
  ranges = extractDataRange(off, len, merged);
}

// The caller's thread and the action thread share these fields without a lock. That works because
// checkIdle refuses an action until the previous future has been collected, and collecting it
// makes the worker's changes visible to the caller.
struct RADedupFile::Impl {
  std::shared_ptr<Stream> stream;
  DedupFile::BeginParams params;
  // The temporary file from construction until doCheckpoint replaces it with the final one;
  // readFromEngine uses whichever is open.
  std::unique_ptr<DedupFile> file;
  std::shared_ptr<ReadBuffer> readBuffer;
  std::shared_ptr<ReadBufferPlaceHolder> placeholder;
  // Holds the image from getCurrentOff() upwards; writes below that offset belong to lruBuffer.
  std::unique_ptr<RangeBuffer> mainBuffer;
  std::unique_ptr<LRURangeBuffer> lruBuffer;
  std::future<void> pendingWrite;
  std::future<void> pendingRead;
  std::future<void> pendingCheckpoint;
  ReadRange lastRead;
  tolvkit::ChargeInfo::Type chargeType = tolvkit::ChargeInfo::None;
  std::unique_ptr<DiskUsage> diskUsage;
  // The first error after which the engine's copy of the image is unknown; actions only.
  std::exception_ptr failure;
  // Destroyed first: a running action uses everything above.
  std::unique_ptr<ra_detail::ActionThread> actions;

  // Looks at whether a future is still held, not whether its action has ended: a finished write
  // blocks the next action until waitWrite has returned its result.
  void checkIdle() const {
    if (pendingCheckpoint.valid()) throwOtherAction("checkpointing");
    if (pendingWrite.valid()) throwOtherAction("writing");
    if (pendingRead.valid()) throwOtherAction("reading");
  }

  // Returns true once the action has ended and its result is taken, and false if there is none or
  // it still runs. LLONG_MIN waits without limit; other negative timeouts are raised to 0 and only
  // poll. An exception from the action is thrown here.
  static bool wait(std::future<void>& pending, long long timeoutMilli) {
    if (!pending.valid()) return false;
    if (timeoutMilli != LLONG_MIN &&
        pending.wait_for(std::chrono::milliseconds(std::max(timeoutMilli, 0LL))) != std::future_status::ready) {
      return false;
    }
    // Empties the slot before get() can throw, so a failed action does not leave the file busy for
    // checkIdle.
    std::future<void> done = std::move(pending);
    done.get();
    return true;
  }

  void throwIfFailed() const {
    if (failure) std::rethrow_exception(failure);
  }

  // The main buffer's dump callback: one segment, in ascending order, into the open file.
  void writeSegment(SegmentData& seg) {
    try {
      for (;;) {
        try {
          // When the engine finds no room within kActionWaitMs it throws WriteBufferFull, and the
          // same segment is offered again. Other errors leave the loop, because they do not mean
          // "try later".
          file->write(seg.getStart(), seg.getData(), seg.getLength(), DataType::DATA, kActionWaitMs, chargeType);
          break;
        } catch (const ex::DedupEngine::WriteBufferFull&) {
          continue;
        }
      }
      // Comes after the engine has accepted the segment, so the cache is not given bytes that the
      // engine refused.
      readBuffer->update(seg.getStart(), seg.getData(), seg.getLength());
    } catch (...) {
      // The error may belong to an earlier batch the worker dropped, or the engine took this
      // segment already: a write that retried past it would commit a wrong image.
      if (!failure) failure = std::current_exception();
      throw;
    }
  }

  // The read cache's data source: the open file as the engine holds it.
  std::pair<size_t, DataRangeList> readFromEngine(uint64_t offset, char* buffer, size_t length) {
    file->read(offset, length);
    std::unique_ptr<ReadHelper> helper;
    for (;;) {
      // A false first value means that the time step ran out, not that the read failed, so the
      // loop simply waits again.
      auto [done, reader] = file->waitRead(kActionWaitMs);
      if (done) {
        helper = std::move(reader);
        break;
      }
    }
    DataRangeList ranges;
    uint64_t filled = 0;
    for (;;) {
      const auto [end, piece, bytes] = helper->read();
      if (end) break;
      // The first offset not yet filled. Pieces must come in ascending order without overlap, so
      // none may start below it.
      const uint64_t expected = offset + filled;
      // Has to precede the bounds check: with piece.offset known to be at least offset, the
      // unsigned subtraction there cannot wrap. That check compares the length with the room left
      // instead of adding up an end, which could overflow.
      if (piece.offset < expected) {
        TOLV_THROW(ex::Exception, "bug:read offset[%llu] less than request[%llu]",
                   static_cast<unsigned long long>(piece.offset), static_cast<unsigned long long>(expected));
      }
      // The answer is the worker's: nothing of it may land outside the caller's buffer.
      if (piece.offset - offset > length || piece.len > length - (piece.offset - offset)) {
        TOLV_THROW(ex::Exception, "read piece offset[%llu] len[%llu] beyond request[%llu, %llu)",
                   static_cast<unsigned long long>(piece.offset), static_cast<unsigned long long>(piece.len),
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + length));
      }
      // Translated before any byte of the piece is copied, so an unknown source throws without the
      // piece reaching the buffer.
      const DataSrcType type = sourceType(piece.src);
      // Fills a hole between pieces. After a piece at 0 of 1024 bytes, one at 2048 finds 1024
      // expected, so 1024 zeros go in as a None range and filled becomes 2048.
      if (piece.offset > expected) {
        std::memset(buffer + filled, 0, piece.offset - expected);
        ranges.push_back({expected, piece.offset - expected, DataSrcType::None});
        filled = piece.offset - offset;
      }
      if (piece.isZero) {
        std::memset(buffer + filled, 0, piece.len);
      } else {
        std::memcpy(buffer + filled, bytes, piece.len);
      }
      ranges.push_back({piece.offset, piece.len, type});
      filled += piece.len;
    }
    // The engine answered up to its end offset: what it gave no piece for there holds nothing yet. Claiming those
    // zeros lets the read cache keep them, where a short count would send every later read of them to the engine.
    const uint64_t answered =
        std::min<uint64_t>(helper->endOffset() > offset ? helper->endOffset() - offset : 0, length);
    // With no pieces at all and an end offset 1 MiB past the request's start, filled is 0 and the
    // whole MiB becomes zeros of type None.
    if (answered > filled) {
      std::memset(buffer + filled, 0, answered - filled);
      ranges.push_back({offset + filled, answered - filled, DataSrcType::None});
      filled = answered;
    }
    // The count is one unbroken run from offset; bytes of the buffer after it were not filled
    // here.
    return {filled, std::move(ranges)};
  }

  // Splits the write at the main buffer's current offset. With that at 1 MiB, 16384 bytes at 1 MiB
  // - 8192 put their first 8192 bytes into the LRU buffer and the rest into the main buffer.
  void doWrite(uint64_t offset, const char* data, uint64_t length) {
    throwIfFailed();
    // Read once, before the main buffer is written, since that write can drain segments and move
    // the offset; both halves must use the same split point.
    const uint64_t current = mainBuffer->getCurrentOff();
    const uint64_t end = offset + length;
    // The temporary file takes segments in ascending order, so what lies below the drained offset
    // can no longer go there and waits for the final file.
    if (offset < current) lruBuffer->inner().write(offset, data, std::min(end, current) - offset);
    if (end > current) {
      const uint64_t from = std::max(offset, current);
      mainBuffer->write(from, data + (from - offset), end - from);
    }
    diskUsage->updateAndCheckAvailableSpace(length, DataType::DATA);
  }

  // Uses the same split as doWrite, so each half is asked from the buffer that would have taken
  // its writes. The ranges keep image order because the lower half is appended first.
  void doRead(uint64_t offset, char* buffer, uint64_t length) {
    const uint64_t current = mainBuffer->getCurrentOff();
    const uint64_t end = offset + length;
    uint64_t total = 0;
    DataRangeList list;
    if (offset < current) {
      auto [count, ranges] = lruBuffer->inner().read(offset, buffer, std::min(end, current) - offset);
      total += count;
      list.splice(list.end(), ranges);
    }
    if (end > current) {
      const uint64_t from = std::max(offset, current);
      auto [count, ranges] = mainBuffer->read(from, buffer + (from - offset), end - from);
      total += count;
      list.splice(list.end(), ranges);
    }
    // Stores the number of bytes the buffers reported, which can be less than the length asked
    // for.
    lastRead.reset(offset, total, list);
  }

  void checkpointFile(const DedupFile::EndParams& end) {
    file->checkpoint(end);
    // False means only that one time step has passed; a failed commit leaves the loop as an
    // exception.
    while (!file->waitCheckpoint(kActionWaitMs)) {}
  }

  void doCheckpoint(const DedupFile::EndParams& end) {
    throwIfFailed();
    try {
      // Sends what is left in the main buffer through writeSegment; it must finish before the
      // temporary file is committed, or the tail of the image would be missing from it.
      mainBuffer->dump();
      checkpointFile(end);
      // Starts from the caller's parameters and not from those of the temporary file, so
      // FILE_EXTRA_NO_SOURCE set for ByDedupSize is not carried over. A caller flag of 8 becomes 8
      // | 2 = 10.
      DedupFile::BeginParams finalParams = params;
      finalParams.lastVersionFilePath = tolvkit::Path(params.path).concat(TEMP_IAMGE_POSTFIX);
      finalParams.extraFlag |= kLastVersionIsTemporary;
      // Opens only after the temporary file is committed, because that file serves as the last
      // version here. The old DedupFile is destroyed once the new one exists.
      file = std::make_unique<DedupFile>(stream, finalParams);
      FileSink sink(*file, chargeType);
      lruBuffer->dump(&sink, readBuffer.get());
      checkpointFile(end);
    } catch (...) {
      // Part of the commit may have happened; a second attempt would repeat the rest on top of it.
      if (!failure) failure = std::current_exception();
      throw;
    }
    // Both commits are done by now, so an error in saving the cache must not make the checkpoint
    // look failed; it is logged and dropped.
    try {
      readBuffer->checkpoint();
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("[non-fatal] failed to save read cache, [%s]", e.what());
    } catch (...) {
      TOLV_LOG_ERROR("[non-fatal] failed to save read cache, unknow error");
    }
  }
};

RADedupFile::RADedupFile(std::shared_ptr<Stream> stream, const DedupFile::BeginParams& params,
                         tolvkit::ChargeInfo::Type chargeType, uint64_t writeBufferSize)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.stream = std::move(stream);
  d.params = params;
  d.chargeType = chargeType;

  // Everything the arguments can be wrong about is checked before the open: a failure after it
  // cancels the stream, which the daemon shares between the images of a backup.
  DedupFile::BeginParams temporary = params;
  temporary.path = tolvkit::Path(params.path).concat(TEMP_IAMGE_POSTFIX);
  const bool hasLastVersion = !params.lastVersionFilePath.posix_str().empty();
  if (chargeType == tolvkit::ChargeInfo::ByDedupSize) {
    if (!hasLastVersion) {
      TOLV_THROW(ex::InvalidArgument, "lastVersionFilePath should NOT be empty under ByDedupSize mode");
    }
    temporary.extraFlag |= FILE_EXTRA_NO_SOURCE;
  }
  const ImageVersion current = parseImagePath(params.path.posix_str());
  uint64_t refVersion = 0;
  if (hasLastVersion) {
    const ImageVersion last = parseImagePath(params.lastVersionFilePath.posix_str());
    if (last.imageId != current.imageId) {
      TOLV_THROW(ex::InvalidArgument, "uuid not match, current img[%s], ref img[%s]", params.path.posix_str().c_str(),
                 params.lastVersionFilePath.posix_str().c_str());
    }
    // Stays 0 without a last version and under ByDedupSize, so the read cache then gets no
    // reference version to build on.
    if (chargeType != tolvkit::ChargeInfo::ByDedupSize) refVersion = last.version;
  }
  // Throws for a capacity of 0 or one that is no multiple of the segment size, such as 6144 with
  // segments of 4096.
  RangeBuffer::checkCapacity(writeBufferSize);

  // From here on the stream is in use, which is why path, version and capacity errors have to be
  // raised above.
  d.file = std::make_unique<DedupFile>(d.stream, temporary);
  const tolvkit::Path root = d.stream->getRootPath();
  d.readBuffer = std::make_shared<ReadBuffer>(
      root, current.imageId, current.version, refVersion,
      [&d](uint64_t offset, char* buffer, size_t length) { return d.readFromEngine(offset, buffer, length); });
  d.placeholder = std::make_shared<ReadBufferPlaceHolder>(d.readBuffer);
  // The callbacks keep a plain reference and a plain pointer. Both stay valid because Impl sits on
  // the heap at a fixed address and mainBuffer, declared after placeholder, is destroyed before
  // it.
  d.mainBuffer = std::make_unique<RangeBuffer>(
      d.placeholder, [&d](SegmentData& seg) { d.writeSegment(seg); }, RangeBuffer::SegmentCallback(),
      [holder = d.placeholder.get()](uint64_t offset, char* buffer, size_t length) {
        return holder->read(offset, buffer, length);
      },
      RangeBuffer::Pop::Begin, writeBufferSize);
  d.lruBuffer = std::make_unique<LRURangeBuffer>(d.placeholder, root);
  d.diskUsage = std::make_unique<DiskUsage>(root);
  d.diskUsage->setObservePaths(getRepoDiskUsageObservePaths(root));
  // Started last, so an error in the steps above leaves no thread to stop.
  d.actions = std::make_unique<ra_detail::ActionThread>();
}

// Blocks until the running action has ended. Dropping the pending futures would not wait, and the
// action still uses the open file and the caller's buffer.
RADedupFile::~RADedupFile() { impl_->actions.reset(); }

// Only the pointer is kept, so the caller must leave the data in place and unchanged until
// waitWrite returns true or throws. Refused arguments throw here and leave nothing pending.
void RADedupFile::write(uint64_t offset, const void* data, uint64_t length, DataType type) {
  Impl& d = *impl_;
  d.checkIdle();
  if (length == 0) TOLV_THROW(ex::InvalidArgument, "illegal argument: zero dataLen");
  if (type != DataType::DATA) TOLV_THROW(ex::InvalidArgument, "data type not support");
  if (data == nullptr) TOLV_THROW(ex::InvalidArgument, "illegal argument: data nullptr");
  const char* bytes = static_cast<const char*>(data);
  d.pendingWrite = d.actions->start([&d, offset, bytes, length] { d.doWrite(offset, bytes, length); });
}

bool RADedupFile::waitWrite(long long timeoutMilli) { return Impl::wait(impl_->pendingWrite, timeoutMilli); }

// The action fills the buffer from its own thread, so the buffer must stay valid until waitRead
// returns true or throws.
void RADedupFile::read(uint64_t offset, void* buffer, uint64_t length) {
  Impl& d = *impl_;
  d.checkIdle();
  if (buffer == nullptr || length == 0) {
    TOLV_THROW(ex::InvalidArgument, "illegal argument: data(%p), dataLen(%d)", buffer, static_cast<int>(length));
  }
  char* bytes = static_cast<char*>(buffer);
  d.pendingRead = d.actions->start([&d, offset, bytes, length] { d.doRead(offset, bytes, length); });
}

bool RADedupFile::waitRead(long long timeoutMilli) { return Impl::wait(impl_->pendingRead, timeoutMilli); }

// Meant to be called once waitRead has returned true: it takes no lock and does not look for a
// running read that may be replacing lastRead.
ReadRange RADedupFile::getLastReadRanges() const { return impl_->lastRead; }

void RADedupFile::checkpoint(const DedupFile::EndParams& end) {
  Impl& d = *impl_;
  d.checkIdle();
  // Runs on the caller's thread, so a lack of space is thrown at once with nothing pending. It
  // follows checkIdle because a running write uses diskUsage too.
  d.diskUsage->checkAvailableSpace();
  // Copies end into the action, which can outlive the caller's object.
  d.pendingCheckpoint = d.actions->start([&d, end] { d.doCheckpoint(end); });
}

bool RADedupFile::waitCheckpoint(long long timeoutMilli) { return Impl::wait(impl_->pendingCheckpoint, timeoutMilli); }

std::string RADedupFile::getKorviReadToken() const { return impl_->stream->getKorviReadToken(); }

void RADedupFile::logDiskUsage(const tolvkit::Path& root) {
  DiskUsage usage(root);
  usage.setObservePaths(getRepoDiskUsageObservePaths(root));
  usage.logObservePathsDiskUsage();
}

}  // namespace DedupEngine::API
