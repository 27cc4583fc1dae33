// Reading back a file that a backup stored in a local repository, without the engine worker: a seekable reader
// that reports data, zero runs and holes (ranges no chunk map covers, read as zeros), a lister of a completed
// file's extents, and the file's attributes from the file map.
//
// Files are named by the repository root (the directory holding "@data") and their path relative to the repository
// as the backup recorded it. A missing path raises FileNotExist "file not exist[root][path]". Readers are used by
// one thread at a time; chunk errors (missing or damaged buckets, decryption, decoding) surface from the call that
// met them, and that call's bytes are then undefined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class DecryptKey;

// One extent: `length` 0 marks the end of the file; `isZero` only in the modes that keep zero runs apart.
struct SeekData {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool isZero = false;

  bool operator==(const SeekData&) const = default;
};

struct FileStat {
  uint64_t size = 0;
  uint64_t allocSize = 0;  // 4096-byte blocks the file map records, in bytes
  int64_t mtime = 0;
  int64_t mtimeNsec = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `len` bytes from the position; fewer only at the end of the file.
  virtual size_t read(char* buf, size_t len) = 0;
  // whence SEEK_SET, SEEK_CUR, SEEK_END, SEEK_HOLE or SEEK_DATA; returns the new position.
  virtual long long lseek(long long offset, int whence) = 0;
  virtual uint64_t getSize() const = 0;
};

class Restorer : public Reader {
 public:
  // The next extent of data and zero runs together, at most `len` bytes, never across a hole; its bytes go to
  // `buf` unless it is null. Returns (offset, length); length 0 at the end.
  virtual std::pair<uint64_t, uint64_t> seekRead(char* buf, size_t len) = 0;
  // As seekRead, but an extent holds only data or only zeros.
  virtual SeekData seekReadAdv(char* buf, size_t len) = 0;
  // Calls `cb(buffer, offset, length, isZero)` for every extent from `start`, in file order, then once with length
  // 0 at the size; the buffer is valid during the call only. The callback runs on a thread of the reader's, one
  // call at a time. The position is kept.
  virtual void sendFile(size_t bufSize, std::function<void(char*, uint64_t, size_t, bool)> cb, uint64_t start) = 0;
  // The extents from `start` as sendFile would deliver them, end marker included, without reading data.
  virtual std::list<SeekData> getSeekDataList(size_t bufSize, uint64_t start) = 0;
  virtual bool hasSupportZeroData() const = 0;
  virtual tolvkit::Path getRepoRoot() const = 0;
  virtual tolvkit::Path getRepoRelPath() const = 0;
};

class FileRead : public Restorer {
 public:
  // `key` is the repository's private key, required when the repository encrypts. A file whose backup did not
  // finish opens with the size its last chunk map reaches.
  FileRead(const tolvkit::Path& root, const tolvkit::Path& relPath, std::shared_ptr<DecryptKey> key);
  ~FileRead() override;
  FileRead(const FileRead&) = delete;
  FileRead& operator=(const FileRead&) = delete;

  // InvalidArgument "stBuf is nullptr" for a null buffer.
  size_t read(char* buf, size_t len) override;
  // SEEK_SET, SEEK_CUR, SEEK_END may go past the end; before the start raises InvalidArgument. SEEK_HOLE past the
  // size raises NoSuchAddress "Offset exceed EOF[..]"; SEEK_DATA with no data left NoSuchAddress "End of data".
  long long lseek(long long offset, int whence) override;
  uint64_t getSize() const override;
  std::pair<uint64_t, uint64_t> seekRead(char* buf, size_t len) override;
  SeekData seekReadAdv(char* buf, size_t len) override;
  void sendFile(size_t bufSize, std::function<void(char*, uint64_t, size_t, bool)> cb, uint64_t start) override;
  std::list<SeekData> getSeekDataList(size_t bufSize, uint64_t start) override;
  bool hasSupportZeroData() const override;
  tolvkit::Path getRepoRoot() const override;
  tolvkit::Path getRepoRelPath() const override;

 private:
  tolvkit::Path root_;
  tolvkit::Path relPath_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lists the extents (data or zero runs) of a completed file in batches. Exception "file is not completed to read
// [root][path]" for a file whose backup did not finish.
class BlockReader {
 public:
  static constexpr uint32_t BATCH = 10000;

  BlockReader(const tolvkit::Path& root, const tolvkit::Path& relPath);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next at most BATCH extents, one per chunk map; empty at the end.
  std::list<SeekData> read();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// From the file map alone; a missing path raises the file map's SqlNoRec.
FileStat lstat(const tolvkit::Path& root, const tolvkit::Path& relPath);

}  // namespace DedupEngine
