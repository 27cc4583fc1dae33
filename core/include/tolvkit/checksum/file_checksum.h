// Segment checksums kept with a file in its extended attributes: the MD5 of each byte
// range ("segment") written into the file, stored under the attribute name
// "tolvkit_checksum_<start>_<length>" (decimal) as the 16 raw digest bytes. The writer
// digests bytes as they are written; the reader checks that the stored segments cover
// the file exactly and still match its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tolvkit/checksum/md5.h>
#include <tolvkit/path/path.h>

namespace tolvkit {

// Digests one open segment at a time and stores it when it ends. Not thread-safe; one
// writer per file. Destroying a writer stores nothing, so an open segment is dropped.
class FileChecksumWriter {
 public:
  // A missing file raises FileNotExist.
  explicit FileChecksumWriter(const Path& path);
  ~FileChecksumWriter();
  FileChecksumWriter(const FileChecksumWriter&) = delete;
  FileChecksumWriter& operator=(const FileChecksumWriter&) = delete;

  // A segment already open raises Exception "start new segment without ending the current segment".
  void startSegment(uint64_t offset);
  // Without an open segment raises Exception "invalid workflow".
  void update(const void* data, size_t length);
  void update(const std::vector<uint8_t>& bytes);
  // Closes the segment and stores its digest, replacing a stored one of the same range.
  // Without an open segment raises Exception "end segment without starting one"; when
  // storing fails the segment is lost and the writer is closed.
  void endSegment();
  // Removes the stored digest of that range (absent is no error).
  void deleteSegment(uint64_t start, uint64_t length);

 private:
  Path path_;
  std::unique_ptr<ScopedMd5> md5_;
  uint64_t start_ = 0;
  uint64_t length_ = 0;
  bool open_ = false;
};

class FileChecksumReader {
 public:
  struct Segment {
    uint64_t start;
    uint64_t length;
    std::string md5;  // the stored bytes
  };

  // A missing file raises FileNotExist.
  explicit FileChecksumReader(const Path& path);

  // The stored segments in listing order. A checksum name whose numbers do not parse
  // raises std::invalid_argument (or std::out_of_range).
  std::vector<Segment> getSegments() const;
  // False when a stored digest no longer matches the file. Segments that leave a gap or
  // do not end exactly at the end of the file raise Exception "Stored checksum does not
  // cover the whole file: path=..." (overlaps are allowed).
  bool verify() const;
  // verify() and getCompleteMd5() from one read of the file: the whole file's MD5 (stored as
  // the (0, size) segment when it was not) when every stored digest still matches, nullopt
  // when one does not. Coverage is checked, and refused, as verify() does.
  std::optional<std::string> verifiedCompleteMd5() const;
  // The whole file's MD5 (16 raw bytes): the stored (0, size) segment when there is one,
  // otherwise computed and stored as that segment.
  std::string getCompleteMd5() const;
  std::string getCompleteMd5Hex() const;

  static std::string _getAttributeName(uint64_t start, uint64_t length);

 private:
  // The stored segments sorted by start; raises as verify() when they do not cover `size` bytes exactly.
  std::vector<Segment> coveringSegments(uint64_t size) const;
  // Reads the file once; true when every segment's digest matches. `whole`, when given, takes every byte read.
  bool digestsMatch(const std::vector<Segment>& segments, uint64_t size, ScopedMd5* whole) const;

  Path path_;
};

}  // namespace tolvkit
