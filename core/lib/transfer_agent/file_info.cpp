#include <tolvkit/transfer_agent/file_info.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>

namespace tolvkit {

struct FileInfoPrivate {
  Path rpath;
  int64_t size = 0;
  int64_t mtime = 0;
  uint32_t type = 0;  // 0 unknown, 1 regular, 2 directory
  std::string etag;
  bool hasSize = false;
  bool hasMtime = false;
  bool hasETag = false;
};

namespace {
constexpr uint32_t kUnknownType = 0;
constexpr uint32_t kRegType = 1;
constexpr uint32_t kDirType = 2;
}  // namespace

FileInfo::FileInfo() : d_(std::make_unique<FileInfoPrivate>()) {}

FileInfo::FileInfo(const Path& rpath) : FileInfo() { d_->rpath = rpath; }

FileInfo::FileInfo(const FileInfo& other) : d_(std::make_unique<FileInfoPrivate>(*other.d_)) {}

FileInfo& FileInfo::operator=(const FileInfo& other) {
  if (this != &other) *d_ = *other.d_;
  return *this;
}

FileInfo::~FileInfo() = default;

void FileInfo::clear() {
  Path rpath = std::move(d_->rpath);
  *d_ = FileInfoPrivate();
  d_->rpath = std::move(rpath);
}

void FileInfo::setRpath(const Path& rpath) { d_->rpath = rpath; }
Path FileInfo::getRpath() const { return d_->rpath; }

void FileInfo::setSize(int64_t size) {
  d_->size = size;
  d_->hasSize = true;
}
int64_t FileInfo::getSize() const { return d_->size; }
bool FileInfo::hasSize() const { return d_->hasSize; }

void FileInfo::setMtime(int64_t mtime) {
  d_->mtime = mtime;
  d_->hasMtime = true;
}

void FileInfo::setMtime(const std::string& text, const std::string& format) {
  struct tm fields = {};
  if (::strptime(text.c_str(), format.c_str(), &fields) == nullptr) {
    TOLV_THROW(exception::InvalidArgument, "std::get_time[%s], format[%s]", text.c_str(), format.c_str());
  }
  errno = 0;
  const time_t seconds = ::mktime(&fields);
  if (seconds == static_cast<time_t>(-1)) TOLV_THROW_ERRNO(errno, "mktime");
  setMtime(static_cast<int64_t>(seconds));
}

int64_t FileInfo::getMtime() const { return d_->mtime; }
bool FileInfo::hasMtime() const { return d_->hasMtime; }

void FileInfo::setETag(const std::string& etag) {
  d_->etag = etag;
  d_->hasETag = true;
}
std::string FileInfo::getETag() const { return d_->etag; }
bool FileInfo::hasETag() const { return d_->hasETag; }

void FileInfo::setRegType() { d_->type = kRegType; }
void FileInfo::setDirType() { d_->type = kDirType; }
bool FileInfo::isRegType() const { return d_->type == kRegType; }
bool FileInfo::isDirType() const { return d_->type == kDirType; }
bool FileInfo::isUnknowType() const { return d_->type == kUnknownType; }

std::ostream& operator<<(std::ostream& out, const FileInfo& info) {
  const char* type = info.isRegType() ? "Reg" : info.isDirType() ? "Dir" : "Non";
  const time_t seconds = static_cast<time_t>(info.getMtime());
  struct tm local = {};
  char when[1024] = {};
  if (::localtime_r(&seconds, &local) != nullptr) ::strftime(when, sizeof(when), "%F %T %z", &local);
  out << type << '\t' << when << '\t' << info.getSize() << '\t' << info.getRpath().posix_str() << '\t' << info.getETag()
      << '\n';
  out.flush();
  return out;
}

std::pair<size_t, uint64_t> getSequenceId(const std::string& name) {
  constexpr auto kNone = std::numeric_limits<size_t>::max();
  constexpr auto kNoId = std::numeric_limits<uint64_t>::max();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {kNone, kNoId};
  const char* const start = name.c_str() + dot + 1;
  const char* const end = name.c_str() + name.size();
  if (start == end) return {kNone, kNoId};
  char* stop = nullptr;
  errno = 0;
  const unsigned long long id = std::strtoull(start, &stop, 10);
  if (errno == ERANGE) throw std::out_of_range("sequence id of [" + name + "] does not fit in 64 bits");
  // A partial conversion (or an embedded NUL) is no sequence id.
  if (stop == start || stop != end) return {kNone, kNoId};
  return {dot, static_cast<uint64_t>(id)};
}

}  // namespace tolvkit
