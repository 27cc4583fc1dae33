// One object or folder of the object store, and the naming rule of the objects the
// engine writes in versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>

namespace tolvkit {

struct FileInfoPrivate;

// A value: copies are deep. Getters return the stored value whether or not it was set
// (zero or empty when never set); the has* flags tell.
class FileInfo {
 public:
  FileInfo();
  explicit FileInfo(const Path& rpath);
  FileInfo(const FileInfo& other);
  FileInfo& operator=(const FileInfo& other);
  ~FileInfo();

  // Size, time and type back to zero, tag emptied, flags false; rpath stays.
  void clear();

  void setRpath(const Path& rpath);
  Path getRpath() const;

  void setSize(int64_t size);
  int64_t getSize() const;
  bool hasSize() const;

  // Unix seconds.
  void setMtime(int64_t mtime);
  // Parses `text` with the strptime `format` (trailing text such as fractional seconds
  // is ignored) as local time. A text that does not match raises InvalidArgument
  // "std::get_time[<text>], format[<format>]"; a failed conversion raises by errno.
  void setMtime(const std::string& text, const std::string& format);
  int64_t getMtime() const;
  bool hasMtime() const;

  void setETag(const std::string& etag);
  std::string getETag() const;
  bool hasETag() const;

  void setRegType();
  void setDirType();
  bool isRegType() const;
  bool isDirType() const;
  bool isUnknowType() const;

 private:
  std::unique_ptr<FileInfoPrivate> d_;
};

// "Reg" / "Dir" / "Non", the time as local "%F %T %z", the size, the path and the tag,
// separated by tabs, then a line feed; the stream is flushed.
std::ostream& operator<<(std::ostream& out, const FileInfo& info);

// A sequence-numbered name is a base, a dot and a decimal id ("bucket.12"). Returns the
// index of the last dot and the id; (all bits set, all bits set) when the text after
// the last dot is not wholly a number as strtoull reads it (leading blanks and a sign
// are accepted). An id wider than 64 bits raises std::out_of_range.
std::pair<size_t, uint64_t> getSequenceId(const std::string& name);

}  // namespace tolvkit
