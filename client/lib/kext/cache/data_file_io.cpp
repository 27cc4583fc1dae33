#include "data_file_io.h"

#include <cerrno>

#include <tolvkit/log/log.h>

namespace kext_cache {

int readAt(FILE* file, uint64_t position, uint64_t count, char* buf, const char* seek_name) {
  if (file == nullptr || fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("%s to %llu failed", seek_name, static_cast<unsigned long long>(position));
    return -1;
  }
  const size_t got = std::fread(buf, 1, count, file);
  if (got != count) {
    TOLV_LOG_ERROR("read: fread not match %zu %llu, errno = %d\n", got, static_cast<unsigned long long>(count), errno);
    return -1;
  }
  return 0;
}

int writeAt(FILE* file, uint64_t position, uint64_t count, const char* data) {
  if (file == nullptr || fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("fseek to %llu failed", static_cast<unsigned long long>(position));
    return -1;
  }
  const size_t put = std::fwrite(data, 1, count, file);
  if (put != count) {
    TOLV_LOG_ERROR("write: fwrite not match %zu %llu, errno = %d\n", put, static_cast<unsigned long long>(count),
                   errno);
    return -1;
  }
  return 0;
}

}  // namespace kext_cache
