#include <tolvdedup-engine/util/virtual_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace DedupEngine {

namespace {

namespace dex = tolvkit::exception::DedupEngine;

constexpr uint64_t kSub = VirtualFile::kSubFileSize;
constexpr uint64_t kBlock = VirtualFile::kBlockSize;

tolvkit::Path subFilePath(const tolvkit::Path& dir, uint32_t id) {
  tolvkit::Path path = dir;
  return path.join(std::to_string(id));
}

}  // namespace

// One open sub-file of the stream, named by its id.
struct SubFile {
  SubFile(const tolvkit::Path& dir, uint32_t id, int flags) : id(id), fd(subFilePath(dir, id), flags, 0600) {}
  uint32_t id;
  tolvkit::ScopedFd fd;
};

struct VirtualFile::Impl {
  uint64_t beginOff = 0;
  uint64_t endOff = 0;
  std::optional<SubFile> writer;
  std::optional<SubFile> reader;
  std::unique_ptr<char[]> tail = std::make_unique<char[]>(kBlock);
  std::vector<uint32_t> crcs;
  tolvkit::Path dir;

  uint64_t lastFileOff() const { return endOff / kBlock * kBlock; }

  void writeFile(uint64_t offset, const char* data, uint64_t len) {
    if (len == 0 || offset % kBlock != 0 || (offset + len) % kBlock != 0) {
      TOLV_THROW(dex::DedupException, "Not CRC aligned: offset [%llu], end offset[%llu]",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + len));
    }
    uint64_t done = 0;
    while (done < len) {
      uint64_t size = 0;
      if (writer) {
        if (offset % kSub == 0) {
          TOLV_THROW(dex::DedupException, "impossible that file is not opened: current offset [%llu]",
                     static_cast<unsigned long long>(offset));
        }
        size = static_cast<uint64_t>(writer->fd.getSize());
        if (size >= kSub) {
          TOLV_THROW(dex::DedupException, "impossible! fileSize[%llu] should not exceed max size",
                     static_cast<unsigned long long>(size));
        }
      } else {
        if (offset % kSub != 0) {
          TOLV_THROW(dex::DedupException, "impossible that file is not opened: current offset [%llu]",
                     static_cast<unsigned long long>(offset));
        }
        writer.emplace(dir, static_cast<uint32_t>(offset / kSub), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
      }
      const uint64_t n = std::min(len - done, kSub - size);
      writer->fd.write(data + done, n);
      saveCRC(offset, data + done, n);
      size += n;
      if (size > kSub) {
        TOLV_THROW(dex::DedupException, "impossible! fileSize[%llu], cbWrite[%llu]",
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(n));
      }
      if (size == kSub) writer.reset();
      offset += n;
      done += n;
    }
  }

  void saveCRC(uint64_t offset, const char* data, uint64_t len) {
    if (offset % kBlock != 0 || (offset + len) % kBlock != 0) {
      TOLV_THROW(dex::DedupException, "Not CRC aligned: offset [%llu], end offset[%llu]",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + len));
    }
    const uint64_t first = offset / kBlock;
    if (crcs.size() > first) {
      TOLV_THROW(dex::DedupException, "crcs already created id:[%llu], crc_size[%zd]",
                 static_cast<unsigned long long>(first), crcs.size());
    }
    for (uint64_t pos = 0; pos < len; pos += kBlock) crcs.push_back(crc32(0, data + pos, kBlock));
  }

  void checkCRC(uint64_t offset, const char* data, uint64_t len) const {
    const uint64_t last = (offset + len) / kBlock;
    if (crcs.size() < last) {
      TOLV_THROW(dex::DedupException, "crcs not enough to validate [%llu], crc_size[%zd]",
                 static_cast<unsigned long long>(last), crcs.size());
    }
    for (uint64_t block = offset / kBlock; block < last; ++block) {
      const char* bytes = data + (block * kBlock - offset);
      if (crc32(0, bytes, kBlock) != crcs[block]) {
        TOLV_THROW(tolvkit::exception::DataCorrupt, "crcs not match: offset [%llu]",
                   static_cast<unsigned long long>(block * kBlock));
      }
    }
  }

  void preadExact(char* buf, uint64_t count, uint64_t pos) {
    const size_t got = reader->fd.pread(buf, count, pos);
    if (got != count) {
      TOLV_THROW(dex::DedupException, "impossible: read size not match. file id[%s] read [%zu], shouldRead [%llu]",
                 reader->fd.getPath().posix_str().c_str(), got, static_cast<unsigned long long>(count));
    }
  }

  void removeFiles(uint64_t count) {
    for (uint64_t id = beginOff / kSub; id < count; ++id) {
      ::unlink(subFilePath(dir, static_cast<uint32_t>(id)).posix_str().c_str());  // a missing file is fine
    }
  }
};

VirtualFile::VirtualFile(const tolvkit::Path& root, const tolvkit::Path& dir) : impl_(std::make_unique<Impl>()) {
  tolvkit::Path full = root;
  full.join(dir);
  tolvkit::rmdir_recursively(full);
  impl_->dir = tolvkit::mkdirRecursive(root, dir);
  if (::chmod(impl_->dir.posix_str().c_str(), 0700) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to chmod [%s]", impl_->dir.posix_str().c_str());
  }
}

VirtualFile::~VirtualFile() = default;

uint64_t VirtualFile::beginOffset() const { return impl_->beginOff; }
uint64_t VirtualFile::endOffset() const { return impl_->endOff; }

uint64_t VirtualFile::write(const char* data, uint32_t len) {
  if (data == nullptr || len == 0) TOLV_THROW(tolvkit::exception::InvalidArgument, "bad parameter: len [%u]", len);
  Impl& d = *impl_;
  const uint64_t start = d.endOff;
  const uint64_t end = start + len;
  const uint64_t alignedEnd = end / kBlock * kBlock;
  const uint64_t pos = start % kBlock;
  const uint64_t fill = pos != 0 ? kBlock - pos : 0;
  if (alignedEnd < start + fill) {
    std::memcpy(d.tail.get() + pos, data, len);
  } else {
    if (pos != 0) {
      std::memcpy(d.tail.get() + pos, data, fill);
      d.writeFile(start - pos, d.tail.get(), kBlock);
    }
    if (start + fill < alignedEnd) d.writeFile(start + fill, data + fill, alignedEnd - (start + fill));
    if (end > alignedEnd) std::memcpy(d.tail.get(), data + (alignedEnd - start), end - alignedEnd);
  }
  d.endOff = end;
  return start;
}

uint32_t VirtualFile::read(uint64_t offset, char* buf, uint32_t len) {
  Impl& d = *impl_;
  if (offset < d.beginOff || offset + len > d.endOff) {
    TOLV_THROW(tolvkit::exception::NotFound,
               "Range exceed: _beginOff[%llu], _endOff[%llu], offset [%llu], end offset[%llu]",
               static_cast<unsigned long long>(d.beginOff), static_cast<unsigned long long>(d.endOff),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + len));
  }
  const uint64_t lastFileOff = d.lastFileOff();
  uint64_t done = 0;
  while (done < len && offset < lastFileOff) {
    const auto id = static_cast<uint32_t>(offset / kSub);
    if (!d.reader || d.reader->id != id) {
      d.reader.reset();
      d.reader.emplace(d.dir, id, O_RDONLY | O_CLOEXEC);
    }
    const uint64_t n = std::min({(offset / kSub + 1) * kSub - offset, lastFileOff - offset, len - done});
    if (offset % kBlock == 0 && (offset + n) % kBlock == 0) {
      d.preadExact(buf + done, n, offset % kSub);
      d.checkCRC(offset, buf + done, n);
    } else {
      const uint64_t spanBegin = offset / kBlock * kBlock;
      const uint64_t spanEnd = (offset + n + kBlock - 1) / kBlock * kBlock;
      std::vector<char> span(spanEnd - spanBegin);
      d.preadExact(span.data(), span.size(), spanBegin % kSub);
      d.checkCRC(spanBegin, span.data(), span.size());
      std::memcpy(buf + done, span.data() + (offset - spanBegin), n);
    }
    offset += n;
    done += n;
  }
  if (offset >= d.endOff || d.endOff == lastFileOff || done >= len) return static_cast<uint32_t>(done);
  if (offset < lastFileOff) {
    TOLV_THROW(dex::DedupException, "impossible: current offset [%llu], lastFileOff [%llu]",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(lastFileOff));
  }
  const uint64_t n = std::min(d.endOff - offset, len - done);
  std::memcpy(buf + done, d.tail.get() + (offset - lastFileOff), n);
  return static_cast<uint32_t>(done + n);
}

void VirtualFile::punchHole(uint64_t offset) {
  Impl& d = *impl_;
  if (offset < d.beginOff) return;
  if (offset > d.endOff) {
    TOLV_THROW(dex::DedupException, "wrong punch offset:[%llu], _endOff[%llu]", static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(d.endOff));
  }
  d.removeFiles(offset / kSub);
  d.beginOff = offset;
}

void VirtualFile::reset() {
  Impl& d = *impl_;
  d.removeFiles((d.endOff + kSub - 1) / kSub);
  d.endOff = 0;
  d.beginOff = 0;
  d.crcs.clear();
  d.writer.reset();
  d.reader.reset();
}

}  // namespace DedupEngine
