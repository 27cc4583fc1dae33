/*
 * Opens one file of a stream and restores all or part of it through callbacks. Restorer settles
 * its range, callbacks and options at construction, and restore() then runs on them;
 * FragmentRestorer opens the file once and takes a range with each call. Both hold a
 * RestoreTarget, which owns the reader, checks ranges, gets the decryption key and hands the work
 * to privateRestore. Size, descriptor and progress queries go to that same reader.
 */
#include <tolvdedup-engine/restore/restorer.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/path/path.h>

#include <tolvdedup-engine/restore/korvi_reader.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/util/crypto_key.h>

namespace DedupEngine::API::Restore {

// One open file of a stream and how a restore of it is run; shared by both fronts.
struct RestoreTarget {
  // The reader is built from the stream and path members, not from s, which has been moved from by
  // then, so both must stay declared ahead of reader.
  RestoreTarget(std::shared_ptr<Stream> s, const tolvkit::Path& p)
      : stream(std::move(s)),
        path(p),
        reader(std::make_unique<KorviFileReader>(StreamAction::getAuthInfo(stream), path)) {}

  // The range must end at or before the end of the file; an end past 2^64 does too.
  void checkRange(uint64_t offset, uint64_t length) {
    const uint64_t size = reader->getFileSize();
    // Subtracting avoids a wrapping sum: with size 8192, offset 2^64-1 and length 2, offset +
    // length would be 1 and seem to fit, whereas here offset > size rejects it. An empty range at
    // offset == size passes.
    if (offset > size || length > size - offset) {
      TOLV_THROW(tolvkit::exception::InvalidArgument, "file[%s], offset [%llu] (len [%llu]) exceed file size: [%llu]",
                 path.posix_str().c_str(), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(size));
    }
  }

  void restore(uint64_t offset, uint64_t length, const ResultCallback& callback, const IdleCallback& idleCallback,
               const ExtraOpt& opt) {
    const tolvkit::AuthInfo auth = StreamAction::getAuthInfo(stream);
    // Obtained anew at each restore, as the run below takes the key over. It sits outside the try
    // so that a NotFound raised while getting the key is not reported as an incomplete version.
    std::unique_ptr<DecryptKey> key = getTopLevelKey(auth, StreamAction::getDecryptParams(stream));
    const ReaderFactory factory = [auth](int fd) -> std::unique_ptr<KorviReader> {
      return std::make_unique<KorviFileReader>(auth, fd);
    };
    try {
      privateRestore(auth, std::move(key), reader, offset, length, callback, idleCallback, factory, opt);
    } catch (const tolvkit::exception::NotFound& e) {
      // The service opened the file yet lacks an object of it: that much is known here, not why it lacks it.
      TOLV_THROW(tolvkit::exception::NotFound,
                 "version of [%s] is incomplete at the service, which does not hold an object of it: %s",
                 path.posix_str().c_str(), e.what());
    }
  }

  // The stream outlives the reader: members go in reverse order.
  std::shared_ptr<Stream> stream;
  tolvkit::Path path;
  std::unique_ptr<KorviReader> reader;
  ExtraOpt defaultOpt;
};

struct Restorer::Impl {
  Impl(std::shared_ptr<Stream> stream, const tolvkit::Path& path, ResultCallback cb, IdleCallback idle,
       const ExtraOpt* opt)
      : file(std::move(stream), path), callback(std::move(cb)), idleCallback(std::move(idle)), callerOpt(opt) {}

  RestoreTarget file;
  uint64_t offset = 0;
  uint64_t length = 0;
  ResultCallback callback;
  IdleCallback idleCallback;
  // Not owned and may be null; the options must stay alive until the last restore(), which reads
  // them through this pointer.
  const ExtraOpt* callerOpt;
};

Restorer::Restorer(std::shared_ptr<Stream> stream, const tolvkit::Path& path, ResultCallback callback,
                   IdleCallback idleCallback, const ExtraOpt* opt)
    : impl_(std::make_unique<Impl>(std::move(stream), path, std::move(callback), std::move(idleCallback), opt)) {
  // The size is known only once the reader is open; offset stays 0, so the range is the whole file
  // and needs no check.
  impl_->length = impl_->file.reader->getFileSize();
}

Restorer::Restorer(std::shared_ptr<Stream> stream, const tolvkit::Path& path, uint64_t offset, uint64_t length,
                   ResultCallback callback, IdleCallback idleCallback, const ExtraOpt* opt)
    : impl_(std::make_unique<Impl>(std::move(stream), path, std::move(callback), std::move(idleCallback), opt)) {
  // Throws out of the constructor, so no Restorer exists with a range outside the file.
  impl_->file.checkRange(offset, length);
  impl_->offset = offset;
  impl_->length = length;
}

Restorer::~Restorer() = default;

void Restorer::restore() {
  Impl& d = *impl_;
  d.file.restore(d.offset, d.length, d.callback, d.idleCallback, d.callerOpt ? *d.callerOpt : d.file.defaultOpt);
}

int Restorer::getFd() { return impl_->file.reader->getFd(); }

uint64_t Restorer::getFileSize() { return impl_->file.reader->getFileSize(); }

std::pair<uint64_t, uint64_t> Restorer::getDataSize() {
  // The reader takes a start and an end, not a length: offset 4096 with length 8192 asks for 4096
  // to 12288. The range was settled at construction, so the sum cannot wrap.
  return impl_->file.reader->getDataSize(impl_->offset, impl_->offset + impl_->length);
}

uint64_t Restorer::getProgress() { return impl_->file.reader->getProgress(); }

struct FragmentRestorer::Impl {
  Impl(std::shared_ptr<Stream> stream, const tolvkit::Path& path) : file(std::move(stream), path) {}

  RestoreTarget file;
};

FragmentRestorer::FragmentRestorer(std::shared_ptr<Stream> stream, const tolvkit::Path& path)
    : impl_(std::make_unique<Impl>(std::move(stream), path)) {}

FragmentRestorer::~FragmentRestorer() = default;

void FragmentRestorer::restore(uint64_t offset, uint64_t length, const ResultCallback& callback,
                               const IdleCallback& idleCallback, const ExtraOpt* opt) {
  impl_->file.checkRange(offset, length);
  impl_->file.restore(offset, length, callback, idleCallback, opt ? *opt : impl_->file.defaultOpt);
}

std::pair<uint64_t, uint64_t> FragmentRestorer::getDataSize(uint64_t offset, uint64_t length) {
  // Also keeps offset + length from wrapping on the next line.
  impl_->file.checkRange(offset, length);
  return impl_->file.reader->getDataSize(offset, offset + length);
}

int FragmentRestorer::getFd() { return impl_->file.reader->getFd(); }

uint64_t FragmentRestorer::getFileSize() { return impl_->file.reader->getFileSize(); }

uint64_t FragmentRestorer::getProgress() { return impl_->file.reader->getProgress(); }

}  // namespace DedupEngine::API::Restore
