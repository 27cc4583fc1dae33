#include <tolvdedup-engine/repository/move_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/string.hpp>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

#include "repo_log.h"

namespace boost::serialization {

// src, dst, then the action as an int; FileMoved keeps class version 0.
template <class Archive>
void serialize(Archive& archive, DedupEngine::FileMoved& move, const unsigned int /*version*/) {
  archive& move.src;
  archive& move.dst;
  int action = move.action;
  archive& action;
  move.action = static_cast<DedupEngine::MoveFile::ACTION>(action);
}

}  // namespace boost::serialization

namespace DedupEngine {

// The text input archive that reads move records: every string length and collection
// count it reads is held to the record's bytes before anything is sized by it, so a
// damaged record cannot ask for more memory than it could hold.
class BoundedTextIArchive : public boost::archive::text_iarchive_impl<BoundedTextIArchive> {
 public:
  BoundedTextIArchive(std::istream& is, size_t bytes) : text_iarchive_impl(is, 0), bytes_(bytes) { init(); }

 protected:
  friend class boost::archive::detail::interface_iarchive<BoundedTextIArchive>;
  friend class boost::archive::basic_text_iarchive<BoundedTextIArchive>;
  friend class boost::archive::load_access;

  template <class T>
  void load(T& t) {
    text_iarchive_impl::load(t);
  }
  // An element takes at least one byte of text.
  void load(boost::serialization::collection_size_type& count) {
    text_iarchive_impl::load(count);
    refuseAbove(count, "collection count");
  }
  void load(std::string& s) {
    std::size_t size = 0;
    text_iarchive_impl::load(size);
    refuseAbove(size, "string length");
    is.get();  // the separating space
    s.resize(size);
    if (size > 0) is.read(s.data(), static_cast<std::streamsize>(size));
  }

 private:
  void refuseAbove(std::size_t value, const char* what) const {
    if (value > bytes_) {
      TOLV_THROW(tolvkit::exception::DataCorrupt, "move record %s [%zu] beyond its [%zu] bytes", what, value, bytes_);
    }
  }

  size_t bytes_;
};

}  // namespace DedupEngine

template class boost::archive::basic_text_iarchive<DedupEngine::BoundedTextIArchive>;
template class boost::archive::text_iarchive_impl<DedupEngine::BoundedTextIArchive>;
template class boost::archive::detail::archive_serializer_map<DedupEngine::BoundedTextIArchive>;

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

constexpr int64_t kHeaderSize = static_cast<int64_t>(IndexHeader::SIZE);

tolvkit::Path withSuffix(const std::string& path, const char* suffix) {
  tolvkit::Path out(path);
  return out.concat(suffix);
}

// Makes a finished copy durable before it is renamed into place.
void syncFile(const tolvkit::Path& path) {
  tolvkit::ScopedFd fd(path, O_RDONLY | O_CLOEXEC);
  fd.fsync();
}

}  // namespace

RepoMoveFileHeader::RepoMoveFileHeader() : RepoJsonFileHeader(REPO_MOVEFILE_MAGIC, 0, 0) {}

RepoMoveFileHeader::RepoMoveFileHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RepoJsonFileHeader(fd, REPO_MOVEFILE_MAGIC, DefaultVersion(), action) {}

tolvkit::Path get_movefile_path(const tolvkit::Path& dir) {
  tolvkit::Path path = dir;
  return path.join(MOVE_FILENAME);
}

void FileMoveRecordWrite::write(const tolvkit::Path& dir, const std::list<FileMoved>& moves) {
  const tolvkit::Path path = get_movefile_path(dir);
  tolvkit::ScopedFd fd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  if (fd.lseek(kHeaderSize, SEEK_SET) != kHeaderSize) {
    TOLV_THROW(DedupException, "failed to lseek: [%s], size[%zd]", path.posix_str().c_str(),
               static_cast<ssize_t>(kHeaderSize));
  }
  std::string text;
  try {
    std::ostringstream stream;
    {
      boost::archive::text_oarchive archive(stream);
      archive << moves;
    }
    text = stream.str();
  } catch (const std::exception& e) {
    TOLV_THROW(DedupException, "exception from archive: [%s]", e.what());
  }
  fd.write(text.data(), text.size());
  RepoMoveFileHeader header;
  header.setDataCrc(crc32(0, text.data(), text.size()));
  header.setDataSize(text.size());
  fd.lseek(0, SEEK_SET);
  fd.write(header.output(), IndexHeader::SIZE);
  // The plan must be on disk before the first move: the redo after a crash depends on it.
  fd.fsync();
}

void FileMoveRecordWrite::removeRecordFile(const tolvkit::Path& dir) {
  const tolvkit::Path path = get_movefile_path(dir);
  REPO_LOG_DEBUG("Safe unlink [%s]", path.posix_str().c_str());
  safeUnlink(path);
}

std::list<FileMoved> FileMoveRecordRead::listAll(const tolvkit::Path& dir) {
  const tolvkit::Path path = get_movefile_path(dir);
  const std::string text = path.posix_str();
  const char* name = text.c_str();
  tolvkit::ScopedFd fd(path, O_RDONLY | O_CLOEXEC);
  RepoMoveFileHeader header(fd, OpenAction::Control);
  const uint64_t size = header.dataSize();
  if (fd.lseek(kHeaderSize, SEEK_SET) != kHeaderSize) {
    TOLV_THROW(DedupException, "failed to lseek [%s] to header size[%zd]", name, static_cast<ssize_t>(kHeaderSize));
  }
  // Never allocate more than the file holds, whatever the header claims.
  const int64_t fileSize = fd.getSize();
  const uint64_t available = fileSize > kHeaderSize ? static_cast<uint64_t>(fileSize - kHeaderSize) : 0;
  std::string body(std::min(size, available), '\0');
  const size_t got = fd.read(body.data(), body.size());
  if (got != size) {
    TOLV_THROW(DedupException, "failed to read from [%s], ret[%lu], dataSize[%lu]", name,
               static_cast<unsigned long>(got), static_cast<unsigned long>(size));
  }
  header.checkCrc(crc32(0, body.data(), body.size()));
  std::list<FileMoved> moves;
  try {
    std::istringstream stream(body);
    BoundedTextIArchive archive(stream, body.size());
    archive >> moves;
  } catch (const ex::DataCorrupt&) {
    throw;
  } catch (const std::exception& e) {
    TOLV_THROW(DedupException, "[%s] exception from archive: [%s]", name, e.what());
  }
  return moves;
}

bool FileMoveRecordRead::exist(const tolvkit::Path& dir) {
  const tolvkit::Path path = get_movefile_path(dir);
  if (::access(path.posix_str().c_str(), F_OK) == 0) return true;
  if (errno == ENOENT) return false;
  TOLV_THROW_ERRNO(errno, "access [%s] failed", path.posix_str().c_str());
}

void moveFile(const FileMoved& move, bool redo) {
  const char* src = move.src.c_str();
  const char* dst = move.dst.c_str();
  const tolvkit::Path staged = withSuffix(move.dst, ".rename_temp");
  if (redo && !move.src.empty() && ::access(src, F_OK) != 0) {
    if (errno != ENOENT) TOLV_THROW_ERRNO(errno, "src file can not access [%s]", src);
    // Done before the crash. A clone may have left its staged copy behind.
    if (move.action == MoveFile::CLONE) {
      REPO_LOG_DEBUG("Force unlink [%s]", staged.posix_str().c_str());
      forceUnlink(staged);
    }
    return;
  }
  switch (move.action) {
    case MoveFile::CLONE:
      if (redo) {
        REPO_LOG_DEBUG("force rename [%s] to [%s]", src, dst);
        forceRename(tolvkit::Path(move.src), tolvkit::Path(move.dst));
        forceUnlink(staged);  // a copy staged before the crash is of no use now
      } else {
        REPO_LOG_DEBUG("Force clone [%s] to [%s]", src, dst);
        forceCopy(tolvkit::Path(move.src), staged);
        syncFile(staged);
        forceRename(staged, tolvkit::Path(move.dst));
      }
      return;
    case MoveFile::FORCE_RENAME:
      REPO_LOG_DEBUG("Force rename [%s] to [%s]", src, dst);
      forceRename(tolvkit::Path(move.src), tolvkit::Path(move.dst));
      return;
    case MoveFile::SAFE_RENAME:
      // A redo meets what the crashed run left: a target that already holds exactly the source is that move done
      // (or made again), not a conflict; any other target still stops the commit.
      if (redo && sameFileContent(tolvkit::Path(move.src), tolvkit::Path(move.dst))) {
        REPO_LOG_DEBUG("Redo rename [%s] over the same content [%s]", src, dst);
        forceRename(tolvkit::Path(move.src), tolvkit::Path(move.dst));
        return;
      }
      REPO_LOG_DEBUG("Safe rename [%s] to [%s]", src, dst);
      safeRename(tolvkit::Path(move.src), tolvkit::Path(move.dst));
      return;
    case MoveFile::SAFE_UNLINK:
      if (redo) {
        REPO_LOG_DEBUG("Force unlink [%s]", dst);
        forceUnlink(tolvkit::Path(move.dst));
      } else {
        REPO_LOG_DEBUG("Safe unlink [%s]", dst);
        safeUnlink(tolvkit::Path(move.dst));
      }
      return;
    case MoveFile::FORCE_UNLINK:
      REPO_LOG_DEBUG("Force unlink [%s]", dst);
      forceUnlink(tolvkit::Path(move.dst));
      return;
    case MoveFile::MERGE_FILE_MAP: mergeFileMap(tolvkit::Path(move.src), tolvkit::Path(move.dst)); return;
  }
  TOLV_THROW(DedupException, "impossible case [%d]", static_cast<int>(move.action));
}

}  // namespace DedupEngine
