/*
 * Reads files out of a repository by their path. The file map row leads to a composition, a stream
 * of chunk maps in offset order; each map covers a span of the file with zeros or with a run of
 * chunks, and spans without a map are holes. FileRead keeps a position, the current map and the
 * map stream in step and queues chunk reads that must be waited for before the buffer is used.
 * BlockReader lists extents without reading data, and lstat() answers from the file map row alone.
 */
#include <tolvdedup-engine/reader/file_read.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/reader/chunk_reader.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

constexpr uint64_t kFileReadBlock = CHUNK_SIZE;

// The end is exclusive, and an empty map, which also stands for "no map here", covers nothing.
bool mapCovers(const ChunkMapRead& map, uint64_t offset) {
  return map.getLength() != 0 && map.getOffset() <= offset && offset < map.getEnd();
}

// The file map row of `relPath`, SqlNoRec when it has none.
FileInfo fileMapRow(const tolvkit::Path& root, const tolvkit::Path& relPath, bool readOnly) {
  FileMapRead fileMap(getFileMapPath(Repository::getRepoPath(root)), readOnly);
  return fileMap.get(relPath);
}

[[noreturn]] void raiseNotExist(const tolvkit::Path& root, const tolvkit::Path& relPath) {
  TOLV_THROW(ex::FileNotExist, "file not exist[%s][%s]", root.posix_str().c_str(), relPath.posix_str().c_str());
}

// Turns `len` bytes at file `offset`, inside `map`, into chunk reads: an address map's run repeats back to back.
void read_chunk(uint64_t offset, const ChunkMapRead& map, ChunkReader& chunkReader, char* buf, size_t len) {
  if (!mapCovers(map, offset)) TOLV_THROW(ex::InvalidArgument, "file offset not in chunk map");
  if (buf == nullptr) TOLV_THROW(ex::InvalidArgument, "stBuf is nullptr");
  // Zero maps need no chunk read; the buffer is filled at once.
  if (map.isZeroMap()) {
    std::memset(buf, 0, len);
    return;
  }
  // Byte position inside the run: whole chunks from the map's shift plus the rest within the
  // chunk. A shift of 2 and a rest of 100 give two chunks and 100 bytes.
  const uint64_t runOffset = uint64_t{map.getAddressShift(offset)} * kFileReadBlock + offset % kFileReadBlock;
  const uint64_t runLength = uint64_t{map.getMapNum()} * kFileReadBlock;
  if (runOffset >= runLength) {
    TOLV_THROW(DedupException, "Invalid workflow[%zu][%zu][%s]", static_cast<size_t>(runLength),
               static_cast<size_t>(runOffset), map.getAddress().str().c_str());
  }
  if (len == 0) return;
  // The first piece goes from runOffset to the run's end, and later pieces start again at 0. For a
  // run of three chunks entered at its third, five chunks are read as 1, 3 and 1.
  uint64_t n = std::min<uint64_t>(runLength - runOffset, len);
  chunkReader.addAsyncRead(map.getAddress(), runOffset, buf, n);
  for (uint64_t done = n; done < len; done += n) {
    n = std::min<uint64_t>(runLength, len - done);
    chunkReader.addAsyncRead(map.getAddress(), 0, buf + done, n);
  }
}

}  // namespace

// Holds the state shared by all reads. `map` is the map last taken from the stream and may cover
// `position`, lie ahead of it or be empty; moving `position` by hand requires follow() afterwards.
struct FileRead::Impl {
  // The chunk reader comes first: an encrypted repository without a key fails there.
  Impl(const tolvkit::Path& root, const tolvkit::Path& relPath, std::shared_ptr<DecryptKey> key)
      : chunkReader(std::make_unique<ChunkReader>(root, std::move(key))) {
    try {
      const FileInfo row = fileMapRow(root, relPath, false);
      composition = std::make_unique<CompositionRead>(Repository::getCompPath(root), row.streamId,
                                                      static_cast<uint64_t>(row.sessionId), true, false);
      // A first element of 0 means the backup of the file is complete, so the size in the row
      // holds.
      if (std::get<0>(composition->prepare(static_cast<uint64_t>(row.offset))) == 0) {
        size = row.size;
        return;
      }
      // The backup of the file did not finish: it reaches as far as its last map.
      for (ChunkMapRead next = composition->readMap(); next.getLength() != 0; next = composition->readMap()) {
        size = next.getEnd();
      }
      // The loop above used up the map stream, and reads have to begin at the first map.
      composition->rewind();
    } catch (const ex::SqlNoRec&) {
      raiseNotExist(root, relPath);
    }
  }

  ~Impl() {
    // Stop the stage threads before the maps they were queued from go.
    chunkReader.reset();
  }

  // Keeps the current map in step with a position just set.
  void follow() {
    if (!mapCovers(map, position)) map = composition->seekMap(position);
  }

  // Steps to the next map and returns false at the end of the stream, leaving `map` empty. A map
  // that begins before `position` means stream and position are out of step, so it throws instead
  // of returning wrong data.
  bool readMap() {
    map = composition->readMap();
    if (map.getLength() == 0) return false;
    if (map.getOffset() < position) {
      TOLV_THROW(DedupException, "offset out of order[%llu], curMap[%llu]", static_cast<unsigned long long>(position),
                 static_cast<unsigned long long>(map.getOffset()));
    }
    return true;
  }

  // Returns `offset` itself when a map covers it, otherwise the start of the next map. Zero maps
  // count as data here.
  uint64_t seekData(uint64_t offset) {
    ChunkMapRead found = mapCovers(map, offset) ? map : composition->seekMap(offset);
    if (found.getLength() != 0) {
      map = found;
      position = offset;
      return offset;
    }
    // Relies on the failed search having left the stream just before the next map after `offset`.
    found = composition->readMap();
    if (found.getLength() == 0) {
      // The search moved the map stream to the end; later reads from the unchanged position need it back.
      map = composition->seekMap(position);
      TOLV_THROW(ex::NoSuchAddress, "End of data");
    }
    map = found;
    position = map.getOffset();
    return position;
  }

  // Finds the first offset at or after `offset` that no map covers. With maps over chunks 0 to 4,
  // 4 to 8 and 12 to 16, a search from chunk 1 ends at chunk 8.
  uint64_t seekHole(uint64_t offset) {
    if (offset > size)
      TOLV_THROW(ex::NoSuchAddress, "Offset exceed EOF[%llu]", static_cast<unsigned long long>(offset));
    position = offset;
    follow();
    // No map covers the offset, so it already lies in a hole.
    if (map.getLength() == 0) return position;
    while (true) {
      position = map.getEnd();
      if (!readMap() || map.getOffset() > position) break;
    }
    return position;
  }

  // Finds the next run of adjacent maps, at most `len` bytes long, and queues the reads for it.
  // The bytes are in `buf` only after waitAsyncRead(). With a null `buf` the extent is measured
  // and nothing is read. `advanced` splits extents where zeros and stored data meet; a length of 0
  // only moves to the next data, or to the file's end.
  SeekData seekAsyncRead(bool advanced, char* buf, size_t len) {
    if (len == 0) {
      try {
        return SeekData{seekData(position), 0, false};
      } catch (const ex::NoSuchAddress&) {
        position = size;
        return SeekData{size, 0, false};
      }
    }
    if (position > size) {
      position = size;
      return SeekData{size, 0, false};
    }
    // The current map lies ahead, for instance after the previous extent stopped at a hole, so the
    // hole is skipped.
    if (map.getLength() != 0 && map.getOffset() > position) position = map.getOffset();
    SeekData extent{position, 0, false};
    while (position < size) {
      if (mapCovers(map, position)) {
        // Stops at whichever comes first: the file's end, the space left in the buffer or the end
        // of the map.
        const uint64_t n = std::min({size - position, len - extent.length, map.getEnd() - position});
        if (buf != nullptr) read_chunk(position, map, *chunkReader, buf + extent.length, n);
        position += n;
        extent.length += n;
        extent.isZero = advanced && map.isZeroMap();
        if (extent.length >= len) break;
        continue;
      }
      if (!readMap()) {
        // Nothing found before the maps ran out: an empty extent at the file's size marks the end.
        if (extent.length == 0) position = extent.offset = size;
        break;
      }
      if (extent.length == 0) {
        position = extent.offset = map.getOffset();
      } else if (map.getOffset() != position || (advanced && map.isZeroMap() != extent.isZero)) {
        // A hole or a change between zeros and data ends the extent. The map just read stays
        // current, so the next call begins with it.
        break;
      }
    }
    return extent;
  }

  // First member, hence built first but by default also destroyed last, which is why ~Impl()
  // resets it explicitly.
  std::unique_ptr<ChunkReader> chunkReader;
  std::unique_ptr<CompositionRead> composition;
  ChunkMapRead map;
  uint64_t position = 0;
  uint64_t size = 0;
};

FileRead::FileRead(const tolvkit::Path& root, const tolvkit::Path& relPath, std::shared_ptr<DecryptKey> key)
    : root_(root), relPath_(relPath), impl_(std::make_unique<Impl>(root, relPath, std::move(key))) {}

FileRead::~FileRead() = default;

// Fills the buffer from the current position with holes as zeros, and returns less than `len` only
// when the file ends.
size_t FileRead::read(char* buf, size_t len) {
  if (buf == nullptr) TOLV_THROW(ex::InvalidArgument, "stBuf is nullptr");
  Impl& d = *impl_;
  d.chunkReader->prepareAsyncRead();
  size_t done = 0;
  while (done < len && d.position < d.size) {
    uint64_t n = 0;
    if (mapCovers(d.map, d.position)) {
      n = std::min<uint64_t>({d.size - d.position, len - done, d.map.getEnd() - d.position});
      read_chunk(d.position, d.map, *d.chunkReader, buf + done, n);
    } else if (d.map.getLength() != 0 && d.map.getOffset() > d.position) {
      // In a hole before the current map: zeros up to the map's start, or as far as the buffer
      // goes.
      n = std::min<uint64_t>(len - done, d.map.getOffset() - d.position);
      std::memset(buf + done, 0, n);
    } else if (d.readMap()) {
      // No bytes yet; the next round tests the new map against the position.
      continue;
    } else {
      // Past the last map but still inside the file's size: the tail is a hole.
      n = std::min<uint64_t>(len - done, d.size - d.position);
      std::memset(buf + done, 0, n);
    }
    d.position += n;
    done += n;
  }
  // Queued reads write into `buf`, so it may be handed back only after this.
  d.chunkReader->waitAsyncRead();
  return done;
}

long long FileRead::lseek(long long offset, int whence) {
  Impl& d = *impl_;
  switch (whence) {
    case SEEK_SET:
      if (offset < 0) TOLV_THROW(ex::InvalidArgument, "Invalid SEEK_SET offset[%lld]", offset);
      d.position = static_cast<uint64_t>(offset);
      break;
    case SEEK_CUR:
    case SEEK_END: {
      const uint64_t base = whence == SEEK_CUR ? d.position : d.size;
      // Computes the size of a negative shift without negating the smallest long long, which would
      // overflow: -5 becomes 4 + 1 = 5. A shift beyond the start of the file is refused.
      if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base) {
        TOLV_THROW(ex::InvalidArgument, "invalid lseek offset[%llu], shift[%lld]",
                   static_cast<unsigned long long>(d.position), offset);
      }
      // The unsigned sum wraps round to the right result for negative shifts: base 10 and -5 give
      // 5. A position past the file's end is accepted, and reads there return nothing.
      d.position = base + static_cast<uint64_t>(offset);
      break;
    }
    // Both searches set position and map themselves, so they return without the follow() below.
    case SEEK_HOLE: return static_cast<long long>(d.seekHole(static_cast<uint64_t>(offset)));
    case SEEK_DATA: return static_cast<long long>(d.seekData(static_cast<uint64_t>(offset)));
    default: TOLV_THROW(DedupException, "Not support whence[%d]", whence);
  }
  d.follow();
  return static_cast<long long>(d.position);
}

uint64_t FileRead::getSize() const { return impl_->size; }

// Zero maps are not told apart here: their zeros are written to `buf` and they join neighbouring
// data in one extent.
std::pair<uint64_t, uint64_t> FileRead::seekRead(char* buf, size_t len) {
  impl_->chunkReader->prepareAsyncRead();
  const SeekData extent = impl_->seekAsyncRead(false, buf, len);
  impl_->chunkReader->waitAsyncRead();
  return {extent.offset, extent.length};
}

SeekData FileRead::seekReadAdv(char* buf, size_t len) {
  if (!hasSupportZeroData()) TOLV_THROW(DedupException, "Not support advance seekRead");
  impl_->chunkReader->prepareAsyncRead();
  const SeekData extent = impl_->seekAsyncRead(true, buf, len);
  impl_->chunkReader->waitAsyncRead();
  return extent;
}

// Passes the file from `start` on to `cb`, extent by extent, and then returns to the position it
// had before. The last call carries length 0 and tells the receiver that the file has ended.
void FileRead::sendFile(size_t bufSize, std::function<void(char*, uint64_t, size_t, bool)> cb, uint64_t start) {
  Impl& d = *impl_;
  d.follow();
  const uint64_t kept = d.position;
  lseek(static_cast<long long>(start), SEEK_SET);
  d.chunkReader->prepareAsyncReadWrite();
  // Shared, because the queued writes run later and each needs the callback.
  auto deliver = std::make_shared<std::function<void(char*, uint64_t, size_t, bool)>>(std::move(cb));
  while (true) {
    // Each extent gets a buffer of its own, kept alive by the queued write until it has run; the
    // loop meanwhile fills the next one.
    std::shared_ptr<char[]> buffer(new char[std::max<size_t>(bufSize, 1)]);
    const SeekData extent = d.seekAsyncRead(hasSupportZeroData(), buffer.get(), bufSize);
    if (extent.length > bufSize) {
      TOLV_THROW(DedupException, "Invalid workflow leng[%zu] > cbBuf[%zu]", static_cast<size_t>(extent.length),
                 bufSize);
    }
    d.chunkReader->addAsyncWrite([deliver, buffer, extent] {
      (*deliver)(buffer.get(), extent.offset, static_cast<size_t>(extent.length), extent.isZero);
    });
    // Tested only after queuing, so that the empty closing extent is delivered as well.
    if (extent.length == 0) break;
  }
  d.chunkReader->waitAsyncRead();
  lseek(static_cast<long long>(kept), SEEK_SET);
}

// Walks the same extents as sendFile() but with a null buffer, so no chunk is read and there is
// nothing to wait for. The list ends with the empty extent that marks the end.
std::list<SeekData> FileRead::getSeekDataList(size_t bufSize, uint64_t start) {
  Impl& d = *impl_;
  d.follow();
  const uint64_t kept = d.position;
  lseek(static_cast<long long>(start), SEEK_SET);
  std::list<SeekData> extents;
  while (true) {
    const SeekData extent = d.seekAsyncRead(hasSupportZeroData(), nullptr, bufSize);
    if (extent.length > bufSize) {
      TOLV_THROW(DedupException, "Invalid workflow leng[%zu] > cbBuf[%zu]", static_cast<size_t>(extent.length),
                 bufSize);
    }
    extents.push_back(extent);
    if (extent.length == 0) break;
  }
  lseek(static_cast<long long>(kept), SEEK_SET);
  return extents;
}

// The composition reader opens only the format that records zero runs.
bool FileRead::hasSupportZeroData() const { return true; }

tolvkit::Path FileRead::getRepoRoot() const { return root_; }

tolvkit::Path FileRead::getRepoRelPath() const { return relPath_; }

struct BlockReader::impl {
  std::unique_ptr<CompositionRead> composition;
  uint32_t batch = BATCH;
};

BlockReader::BlockReader(const tolvkit::Path& root, const tolvkit::Path& relPath) : impl_(std::make_unique<impl>()) {
  FileInfo row;
  try {
    row = fileMapRow(root, relPath, true);
  } catch (const ex::SqlNoRec&) {
    raiseNotExist(root, relPath);
  }
  impl_->composition = std::make_unique<CompositionRead>(Repository::getCompPath(root), row.streamId,
                                                         static_cast<uint64_t>(row.sessionId), false, true);
  // Unlike FileRead, which works out the size of an unfinished file, this reader refuses one.
  if (std::get<0>(impl_->composition->prepare(static_cast<uint64_t>(row.offset))) == 1) {
    TOLV_THROW(ex::Exception, "file is not completed to read [%s][%s]", root.posix_str().c_str(),
               relPath.posix_str().c_str());
  }
}

BlockReader::~BlockReader() = default;

// Returns the next maps, at most `batch` of them, one extent for each without joining neighbours.
// An empty list means the stream has ended.
std::list<SeekData> BlockReader::read() {
  std::list<SeekData> extents;
  for (uint32_t i = 0; i < impl_->batch; ++i) {
    const ChunkMapRead map = impl_->composition->readMap();
    if (map.getLength() == 0) break;
    // The map's length counts chunks, so a length of 3 becomes three times CHUNK_SIZE bytes.
    extents.push_back(SeekData{map.getOffset(), uint64_t{map.getLength()} * kFileReadBlock, map.isZeroMap()});
  }
  return extents;
}

FileStat lstat(const tolvkit::Path& root, const tolvkit::Path& relPath) {
  loadRepoConfig(root);  // refuses a root that holds no readable repository
  const FileInfo row = fileMapRow(root, relPath, false);
  // The row counts blocks in chunks, which are converted to bytes here.
  return FileStat{row.size, row.block * kFileReadBlock, row.mtime.tv_sec, row.mtime.tv_nsec};
}

}  // namespace DedupEngine
