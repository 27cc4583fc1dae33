/*
 * Writes a test backup through the dedup engine while keeping a plain "answer" file with the bytes
 * the backup should hold, then checks the one against the other. BackupFile::write sends each run
 * to the engine first and then to the answer, and records it in two layouts. Before a commit,
 * verifyIncompleteFile reads ranges back through the stream; after one, verifyCompleteFile
 * compares block and delta sizes and restores the whole file for a byte comparison. The expected
 * order is write, checkpoint or close, verifyCompleteFile, and clean last, since clean drops the
 * answer and the dedup file. prepareReferenceFile runs that path once to produce a version that a
 * later BackupFile can build on.
 */
#include <tolvdedup-engine/test_support/backup_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/dedup_file.h>
#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/restore/restorer.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngineTest {

namespace {

namespace ex = tolvkit::exception;
using DedupEngine::API::DedupFile;
using ex::DedupEngine::DedupException;

// A 5 MiB DATA run is therefore written as pieces of 2, 2 and 1 MiB, and compared ranges are split
// the same way.
constexpr uint64_t kWrapperPiece = 0x200000;  // DATA pieces and compared pieces
constexpr uint64_t kAnswerZeroPiece = 1u << 20;
constexpr long long kWrapperWaitMs = 5000;

void expectEqual(uint64_t a, uint64_t b, const char* text) {
  if (a != b) {
    TOLV_THROW(DedupException, "[%llu][%llu]: %s", static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b), text);
  }
}

// The first data position at or after `offset` and the next hole after it, as lseek reports them; both are the
// file's end past its last data.
std::pair<uint64_t, uint64_t> answerLayoutAt(tolvkit::ScopedFd& answer, uint64_t offset) {
  const int64_t size = answer.getSize();
  if (static_cast<int64_t>(offset) >= size) return {static_cast<uint64_t>(size), static_cast<uint64_t>(size)};
  const off_t data = ::lseek(answer.getFd(), static_cast<off_t>(offset), SEEK_DATA);
  // ENXIO also comes back when only a hole is left between the offset and the end of the file, so
  // it counts as "no more data" rather than as a failure.
  if (data < 0) {
    if (errno == ENXIO) return {static_cast<uint64_t>(size), static_cast<uint64_t>(size)};
    ex::throwErrnoError(errno, "failed to seek data of [%s]", answer.getPath().posix_str().c_str());
  }
  const off_t hole = ::lseek(answer.getFd(), data, SEEK_HOLE);
  if (hole < 0) ex::throwErrnoError(errno, "failed to seek hole of [%s]", answer.getPath().posix_str().c_str());
  return {static_cast<uint64_t>(data), static_cast<uint64_t>(hole)};
}

// root/<file><suffix>, also for an absolute file path (which a join would put in place of the root).
tolvkit::Path besideInRoot(const tolvkit::Path& root, const tolvkit::Path& file, const char* suffix) {
  // "/a/b" with ".ans" becomes root/a/b.ans; without the strip the join would leave the root. A
  // relative path passes through unchanged.
  std::string text = file.posix_str();
  text.erase(0, text.find_first_not_of('/'));
  tolvkit::Path path = root;
  return path.join(text + suffix);
}

}  // namespace

// The state shared by all BackupFile methods, together with the checks they delegate to.
struct BackupFile::Impl {
  tolvkit::AuthInfo authInfo;
  tolvkit::Path rootPath;
  tolvkit::Path filePath;
  tolvkit::Path refPath;
  // False when a reference is given without its layout. The expected sizes cannot be worked out
  // then, so write records no runs and verifyCompleteFile leaves out the size check.
  bool trackLayout = true;
  DataContentType contentType = DataContentType::Sequence;
  uint64_t endOff = 0;
  // Bytes skipped by Sparse writes and not yet part of endOff. The next DATA, ZERO or HOLE write
  // adds them to endOff and resets this to zero.
  uint64_t pendingSkip = 0;
  // For a next version this is the reference's own answer file, opened and changed in place.
  std::unique_ptr<tolvkit::ScopedFd> answer;
  std::shared_ptr<DedupEngine::API::Stream> stream;
  // Declared after stream, so it is destroyed before this object's hold on the stream is released.
  std::unique_ptr<DedupFile> dedupFile;
  // Runs written by this version alone; it starts empty even when there is a reference.
  std::list<Composition> writtenLayout;
  // The layout of the whole file: it starts as the reference's layout, takes in each written run,
  // and is cut at the end offset on checkpoint or close.
  std::list<Composition> expectedLayout;

  tolvkit::Path sidePath(const char* suffix) const { return besideInRoot(rootPath, filePath, suffix); }

  // Sequence content is built from the offset, while random content takes only the size. The bytes
  // therefore cannot be produced again later for a check, which is why write stores them in the
  // answer.
  std::unique_ptr<char[]> content(uint64_t offset, uint64_t size) const {
    switch (contentType) {
      case DataContentType::Random: return createRandomData(size);
      case DataContentType::Sequence: return createSequenceData(offset, size);
    }
    return nullptr;
  }

  template <class F>
  void retryFullBuffer(F&& write) {
    // Only a full write buffer is retried, with no limit on attempts; other exceptions reach the
    // caller. The callable runs again from its start, so it must send the same range each time.
    for (;;) {
      try {
        write();
        return;
      } catch (const ex::DedupEngine::WriteBufferFull&) {}
    }
  }

  void writeAnswerZeros(uint64_t offset, uint64_t size) {
    TOLV_LOG_ERROR(">>>>>> Answer write ZERO: offset[%llu], size[%llu]", static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(size));
    // One buffer of at most 1 MiB serves every piece: 2.5 MiB goes out as 1, 1 and 0.5 MiB, and a
    // size of zero writes nothing. The zeros are really written because verifyOneRange expects
    // ZERO and HOLE runs to be data in the answer; only skipped ranges may show up as holes there.
    const std::string zeros(std::min(size, kAnswerZeroPiece), '\0');
    for (uint64_t done = 0; done < size;) {
      const uint64_t piece = std::min<uint64_t>(zeros.size(), size - done);
      answer->pwrite(zeros.data(), piece, offset + done);
      done += piece;
    }
  }

  // Checks one range read back through the stream; returns where the read ended.
  uint64_t verifyOneRange(uint64_t offset, uint64_t len) {
    TOLV_LOG_ERROR(" >>> Before _verifyOneRange: offset[%llu], len[%llu]", static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(len));
    dedupFile->read(offset, len);
    std::pair<bool, std::unique_ptr<DedupEngine::ReadHelper>> done;
    // Each wait is bounded but their number is not: the loop goes on until the read is reported
    // done or an exception is thrown. The helper belongs to `done`, which must outlive the
    // reference taken below.
    while (!(done = dedupFile->waitRead(kWrapperWaitMs)).first) {}
    DedupEngine::ReadHelper& helper = *done.second;
    bool any = false;
    uint64_t lastEnd = 0;
    std::unique_ptr<char[]> expected(new char[kWrapperPiece]);
    for (;;) {
      const auto [end, cbt, data] = helper.read();
      if (end) break;
      const uint64_t cbtEnd = cbt.offset + cbt.len;
      const auto [dataAt, holeAt] = answerLayoutAt(*answer, cbt.offset);
      // A returned range has to lie within a single data extent of the answer. With data in [0, 5
      // MiB) followed by a 64 KiB hole, the range [0, 5 MiB) passes, while one ending at 5 MiB +
      // 4096 fails because the hole starts before its end.
      if (dataAt != cbt.offset || holeAt < cbtEnd) {
        TOLV_THROW(DedupException,
                   "Not match CBT range: answer => ([%llu],[%llu]), waiting for verifying => isZero[%d], offset[%llu], "
                   "endOff[%llu]",
                   static_cast<unsigned long long>(dataAt), static_cast<unsigned long long>(holeAt), cbt.isZero ? 1 : 0,
                   static_cast<unsigned long long>(cbt.offset), static_cast<unsigned long long>(cbtEnd));
      }
      // A range flagged as zero must come without a buffer and any other range must have one. The
      // comparison below relies on this when it dereferences data.
      if ((data == nullptr) != cbt.isZero) TOLV_THROW(DedupException, "Invalid CBT: [%s]", cbt.str().c_str());
      // The returned buffer covers the whole range and is indexed by `at`; only the answer is read
      // piecewise, into the one reused 2 MiB buffer.
      for (uint64_t at = 0; at < cbt.len; at += kWrapperPiece) {
        const uint32_t maxRead = static_cast<uint32_t>(std::min(kWrapperPiece, cbt.len - at));
        const size_t cbRead = answer->pread(expected.get(), maxRead, cbt.offset + at);
        if (cbRead != maxRead) {
          TOLV_THROW(DedupException, "Not match Read: maxRead[%u], cbRead[%u]", maxRead, static_cast<uint32_t>(cbRead));
        }
        const bool same = cbt.isZero
                              ? std::all_of(expected.get(), expected.get() + cbRead, [](char c) { return c == 0; })
                              : std::memcmp(expected.get(), data + at, cbRead) == 0;
        if (!same) {
          TOLV_THROW(DedupException, "Data not match: CBT[%s], compare offset[%llu], cbRead[%u]", cbt.str().c_str(),
                     static_cast<unsigned long long>(cbt.offset + at), static_cast<uint32_t>(cbRead));
        }
      }
      any = true;
      lastEnd = cbtEnd;
    }
    const uint64_t readEnd = helper.endOffset();
    // Once ranges were returned, the read may stop before the requested end, as long as the last
    // range exceeds neither the request nor the reported end. With no ranges at all, the reported
    // end must be exactly offset + len.
    if (any) {
      if (lastEnd > offset + len) {
        TOLV_THROW(DedupException, "Invalid End offset: offset[%llu], len[%llu], ReadHelper's CBT end offset[%llu]",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
                   static_cast<unsigned long long>(lastEnd));
      }
      if (lastEnd > readEnd) {
        TOLV_THROW(DedupException,
                   "Invalid End offset: offset[%llu], len[%llu], CBT endoff [%llu], ReadHelper's end offset[%llu]",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
                   static_cast<unsigned long long>(lastEnd), static_cast<unsigned long long>(readEnd));
      }
    } else if (readEnd != offset + len) {
      TOLV_THROW(DedupException, "Invalid End offset: offset[%llu], len[%llu], ReadHelper's end offset[%llu]",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
                 static_cast<unsigned long long>(readEnd));
    }
    return readEnd;
  }

  // Covers [begin, end) with as many reads as it takes, each starting where the last one ended.
  // For a 10 MiB range whose first read ends at 4 MiB, the second asks for the remaining 6 MiB. An
  // empty range checks nothing.
  void verifySequential(uint64_t begin, uint64_t end) {
    for (uint64_t offset = begin; offset < end;) {
      const uint64_t next = verifyOneRange(offset, end - offset);
      // A read that ends where it began would never finish the range.
      if (next <= offset) {
        TOLV_THROW(DedupException, "Invalid End offset: offset[%llu], len[%llu], ReadHelper's end offset[%llu]",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(end - offset),
                   static_cast<unsigned long long>(next));
      }
      offset = next;
    }
  }

  void verifySizes() {
    TOLV_LOG_ERROR("Verify block size and delta size [%s]", filePath.posix_str().c_str());
    // The sizes come from the backup service rather than from the engine's stream, so the file
    // must have been committed first.
    const std::vector<tolvkit::FileProgress> stats = tolvkit::KorviBackupAgent(authInfo).statFile({filePath});
    if (stats.size() != 1) TOLV_THROW(DedupException, "stat results should be ONLY 1");
    const auto [delta, block] = calculateFileMetaSize(expectedLayout, writtenLayout);
    // blockCount is in units of 4096 bytes: a count of 3 is compared as 12288.
    expectEqual(stats[0].blockCount * 4096, block, "block size not equal");
    expectEqual(stats[0].deltaSize, delta, "delta size not equal");
  }

  void verifyByRestore(const DedupEngine::API::Restore::DecryptParams& decryptParams) {
    const tolvkit::Path restorePath = sidePath(".restore");
    // O_EXCL makes the open fail if a restore file is already there, so bytes left by an earlier
    // restore cannot take part in the comparison.
    tolvkit::ScopedFd restored(restorePath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto restoreStream = DedupEngine::API::Restore::createStream(authInfo, decryptParams);
    TOLV_LOG_ERROR("Verify by restore file [%s]", filePath.posix_str().c_str());
    DedupEngine::API::Restore::ExtraOpt opt;
    opt.idleTimeoutSec = 180;
    // Serializes the truncation only. The pwrite calls carry their own offsets and share no file
    // position, so they run without it.
    std::mutex truncating;
    const std::string zeros(kWrapperPiece, '\0');
    DedupEngine::API::Restore::Restorer restorer(
        restoreStream, filePath,
        [&](const DedupEngine::API::Restore::ReadResult& r) {
          DedupEngine::API::Restore::StreamAction::keepAlive(restoreStream);
          if (r.type == DedupEngine::API::Restore::ReadResult::kData) {
            restored.pwrite(r.data, r.length, r.offset);
          } else if (r.type == DedupEngine::API::Restore::ReadResult::kZero) {
            for (uint64_t at = 0; at < r.length; at += zeros.size()) {
              restored.pwrite(zeros.data(), std::min<uint64_t>(zeros.size(), r.length - at), r.offset + at);
            }
          } else if (r.type == DedupEngine::API::Restore::ReadResult::kEnd) {
            const std::lock_guard<std::mutex> lock(truncating);
            // The end result's offset becomes the file length. This is what gives the restored
            // file a trailing hole, for which no data or zero result need arrive.
            if (::ftruncate(restored.getFd(), static_cast<off_t>(r.offset)) != 0) {
              ex::throwErrnoError(errno, "failed to truncate [%s]", restorePath.posix_str().c_str());
            }
          }
        },
        {}, &opt);
    restorer.restore();

    // The first descriptor is write-only, so reading back needs one of its own.
    tolvkit::ScopedFd restoredRead(restorePath, O_RDONLY | O_CLOEXEC);
    expectEqual(static_cast<uint64_t>(restoredRead.getSize()), static_cast<uint64_t>(answer->getSize()),
                "restore size should be equal");
    // pread and pwrite leave the file position alone, but the lseek calls in answerLayoutAt move
    // it. Without this rewind the sequential reads below could start in the middle of the answer.
    answer->lseek(0, SEEK_SET);
    std::unique_ptr<char[]> mine(new char[kWrapperPiece]);
    std::unique_ptr<char[]> theirs(new char[kWrapperPiece]);
    for (uint64_t offset = 0;; offset += kWrapperPiece) {
      const size_t a = answer->read(mine.get(), kWrapperPiece);
      const size_t b = restoredRead.read(theirs.get(), kWrapperPiece);
      if (a != b) {
        TOLV_THROW(DedupException, "%s", ("read size should be equal. offset: " + std::to_string(offset)).c_str());
      }
      if (std::memcmp(mine.get(), theirs.get(), a) != 0) {
        TOLV_THROW(DedupException, "%s", ("read content should be equal. offset: " + std::to_string(offset)).c_str());
      }
      // A short piece marks the end of both files. A 5 MiB file stops after pieces of 2, 2 and 1
      // MiB; a 4 MiB file needs a third pass that reads zero bytes from each side.
      if (a < kWrapperPiece) break;
    }
  }
};

// An empty reference path means a first version. Otherwise the reference's answer file must still
// exist, so the earlier BackupFile must not have been cleaned.
BackupFile::BackupFile(const tolvkit::AuthInfo& auth, const tolvkit::Path& root, const tolvkit::Path& file,
                       const ReferenceFile& ref, const std::string& name, DedupEngine::BackupFileMode mode,
                       DataContentType contentType, std::shared_ptr<DedupEngine::API::Stream> stream)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.authInfo = auth;
  d.rootPath = root;
  d.filePath = file;
  d.refPath = ref.path;
  d.trackLayout = ref.path.posix_str().empty() || !ref.layout.empty();
  d.contentType = contentType;
  d.expectedLayout = ref.layout;
  // A next version continues its reference's answer: the bytes it does not write are the reference's.
  const tolvkit::Path answerPath = besideInRoot(root, ref.path.posix_str().empty() ? file : ref.path, ".ans");
  // A first version creates or empties its answer. A next version opens the reference's without
  // O_CREAT or O_TRUNC, and its writes then overwrite the reference's bytes, so the file no longer
  // describes the reference itself.
  d.answer = std::make_unique<tolvkit::ScopedFd>(
      answerPath, ref.path.posix_str().empty() ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0600);
  d.stream = stream ? std::move(stream) : prepareStream(root, auth, name, mode);
  TOLV_LOG_ERROR("Open file [%s], last version file[%s], answer file[%s]", file.posix_str().c_str(),
                 ref.path.posix_str().c_str(), answerPath.posix_str().c_str());
  // Needs d.stream, so it comes after the stream has been taken over or created.
  d.dedupFile = std::make_unique<DedupFile>(d.stream, DedupFile::BeginParams{file, "Unknown", ref.path, false, 0, ""});
}

// Defined here because destroying impl_ needs the complete Impl type.
BackupFile::~BackupFile() = default;

// Returns the new end offset, except for Sparse, which returns the total of pending skipped bytes.
// With endOff at 5 MiB, a 64 KiB Sparse returns 64 KiB; a following DATA run of 300 KiB lands at 5
// MiB + 64 KiB and returns 5 MiB + 364 KiB.
uint64_t BackupFile::write(int type, uint64_t size) {
  Impl& d = *impl_;
  TOLV_LOG_ERROR("--- WRITE offset[%llu], dataType[%s], size[%llu]",
                 static_cast<unsigned long long>(d.endOff + d.pendingSkip), strTestDataType(type).c_str(),
                 static_cast<unsigned long long>(size));
  // Nothing goes to the engine or the answer, so over a reference the skipped range keeps the
  // reference's bytes in the answer.
  if (type == Sparse) {
    d.pendingSkip += size;
    return d.pendingSkip;
  }
  // Checked before the pending skip is folded in, so a rejected type leaves the offsets as they
  // were.
  if (type != DATA && type != ZERO && type != HOLE) {
    TOLV_THROW(ex::InvalidArgument, "test data type [%d] is none of -1, 0, 1, 2", type);
  }
  d.endOff += d.pendingSkip;
  d.pendingSkip = 0;
  if (type == DATA) {
    for (uint64_t done = 0; done < size;) {
      const uint64_t offset = d.endOff + done;
      const uint64_t piece = std::min(kWrapperPiece, size - done);
      const std::unique_ptr<char[]> bytes = d.content(offset, piece);
      // The answer is written only after this returns, so a piece that fails with another
      // exception is not recorded there. `bytes` is captured by reference and stays alive through
      // the retries.
      d.retryFullBuffer([&] {
        d.dedupFile->write(offset, bytes.get(), piece, DedupEngine::DataType::DATA, kWrapperWaitMs,
                           tolvkit::ChargeInfo::ByTransferSize);
      });
      TOLV_LOG_ERROR(">>>>>> Answer write DATA: offset[%llu], size[%llu]", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(piece));
      if (bytes) {
        d.answer->pwrite(bytes.get(), piece, offset);
      } else {
        d.writeAnswerZeros(offset, piece);
      }
      done += piece;
    }
  } else {
    // ZERO and HOLE carry no buffer, so the whole run goes to the engine in one call, whatever its
    // size. Both read as zeros and look the same in the answer; the type is kept apart only in the
    // layouts.
    const auto dataType = type == ZERO ? DedupEngine::DataType::ZERO : DedupEngine::DataType::HOLE;
    d.retryFullBuffer([&] {
      d.dedupFile->write(d.endOff, nullptr, size, dataType, kWrapperWaitMs, tolvkit::ChargeInfo::ByTransferSize);
    });
    d.writeAnswerZeros(d.endOff, size);
  }
  if (d.trackLayout) {
    const Composition written{d.endOff, size, static_cast<int8_t>(type)};
    mergeCompositionInfo(written, d.expectedLayout);
    mergeCompositionInfo(written, d.writtenLayout);
  }
  d.endOff += size;
  return d.endOff;
}

// `end` is the final file length and may lie past the last written byte. A trailing Sparse run
// counts only if the caller includes it in `end`, because pendingSkip is not added here.
void BackupFile::checkpoint(uint64_t end, const std::string& text) {
  Impl& d = *impl_;
  d.endOff = end;
  TOLV_LOG_ERROR(">>>>>> Checkpoint [%s], endOff[%llu]", d.filePath.posix_str().c_str(),
                 static_cast<unsigned long long>(end));
  // Extending the answer this way leaves a hole at its end, matching a file that ends in a skipped
  // range; a smaller `end` cuts the answer.
  if (::ftruncate(d.answer->getFd(), static_cast<off_t>(end)) != 0) {
    ex::throwErrnoError(errno, "failed to truncate [%s]", d.answer->getPath().posix_str().c_str());
  }
  d.dedupFile->checkpoint(DedupFile::EndParams{end, false, text, true});
  TOLV_LOG_ERROR("Wait checkpoint");
  d.expectedLayout = cutCompositionInfo(d.expectedLayout, end);
  // The request above only starts the checkpoint; callers may verify the committed file once this
  // loop has ended.
  while (!d.dedupFile->waitCheckpoint(kWrapperWaitMs)) {}
}

// Follows the steps of checkpoint through the engine's close calls, but leaves the answer's length
// alone. verifyByRestore compares lengths, so `end` should match the answer's current size if that
// check is to follow.
void BackupFile::close(uint64_t end, const std::string& text) {
  Impl& d = *impl_;
  d.endOff = end;
  TOLV_LOG_ERROR(">>>>>> Close [%s], endOff[%llu]", d.filePath.posix_str().c_str(),
                 static_cast<unsigned long long>(end));
  d.dedupFile->close(DedupFile::EndParams{end, false, text, true});
  TOLV_LOG_ERROR("Wait checkpoint");
  d.expectedLayout = cutCompositionInfo(d.expectedLayout, end);
  while (!d.dedupFile->waitClose(kWrapperWaitMs)) {}
}

uint64_t BackupFile::getEndOff() const { return impl_->endOff; }

const std::list<Composition>& BackupFile::getExpectedLayout() const { return impl_->expectedLayout; }

// Must be called before clean, which releases the answer.
tolvkit::Path BackupFile::getAnsPath() const { return impl_->answer->getPath(); }

void BackupFile::verifyIncompleteFile(VerifyMode mode, uint64_t begin, uint64_t end) {
  Impl& d = *impl_;
  if (mode == VerifyMode::Sequential) {
    TOLV_LOG_ERROR("------- VerifyMode::Sequential: beginOff[%llu], endOff[%llu]",
                   static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end));
    d.verifySequential(begin, end);
    return;
  }
  TOLV_LOG_ERROR("------- VerifyMode::Random: beginOff[%llu], endOff[%llu]", static_cast<unsigned long long>(begin),
                 static_cast<unsigned long long>(end));
  // A range under 4096 bytes, such as [4096, 4196), is accepted and compares nothing.
  if (end < begin + 4096) return;
  for (int i = 0; i < 5; ++i) {
    const auto [randBegin, randEnd] = getRandomAlignedRange(begin, end, 3);
    TOLV_LOG_ERROR("_randomVerify: randBegin[%llu], randEnd[%llu]", static_cast<unsigned long long>(randBegin),
                   static_cast<unsigned long long>(randEnd));
    d.verifySequential(randBegin, randEnd);
  }
}

// Call it after checkpoint or close. The restore file stays on disk even with `clean` set, so a
// second call for the same file fails on opening it.
void BackupFile::verifyCompleteFile(const DedupEngine::API::Restore::DecryptParams& decryptParams, bool clean) {
  Impl& d = *impl_;
  if (d.trackLayout) d.verifySizes();
  d.verifyByRestore(decryptParams);
  if (clean) this->clean();
}

// Waits for the read to finish but discards the result, comparing nothing with the answer.
void BackupFile::read(uint64_t offset, uint64_t length) {
  Impl& d = *impl_;
  d.dedupFile->read(offset, length);
  while (!d.dedupFile->waitRead(kWrapperWaitMs).first) {}
}

void BackupFile::clean() {
  Impl& d = *impl_;
  TOLV_LOG_ERROR("Clean file done [%s]", d.filePath.posix_str().c_str());
  ::unlink(d.answer->getPath().posix_str().c_str());
  // From here on the object has neither an answer nor a dedup file, so calls that use them must
  // not follow. For a next version, the file just removed is the reference's answer.
  d.answer.reset();
  d.dedupFile.reset();
  d.endOff = 0;
}

std::pair<uint64_t, std::list<Composition>> prepareReferenceFile(
    const tolvkit::Path& root, const tolvkit::AuthInfo& auth, const std::string& target, const tolvkit::Path& file,
    const std::vector<std::pair<int, uint64_t>>& writes,
    const std::optional<DedupEngine::API::Restore::DecryptParams>& decryptParams) {
  // Makes its own task from `auth`, so callers pass account credentials rather than an already
  // prepared task.
  const tolvkit::AuthInfo task = prepareTask(auth, target, 3600);
  BackupFile backup(task, root, file, ReferenceFile{}, "", DedupEngine::BackupFileMode::Normal,
                    DataContentType::Sequence, nullptr);
  for (const auto& [type, size] : writes) backup.write(type, size);
  // getEndOff leaves out pending skips, so a Sparse run at the end of `writes` adds nothing to the
  // length.
  backup.checkpoint(backup.getEndOff(), "");
  // Verified without cleaning, because the next version opens this file's answer and continues it.
  if (decryptParams) backup.verifyCompleteFile(*decryptParams, false);
  // The layout belongs in the next version's ReferenceFile; without it that version does no size
  // check.
  return {backup.getEndOff(), backup.getExpectedLayout()};
}

}  // namespace DedupEngineTest
