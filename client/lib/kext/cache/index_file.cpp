#include "index_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include <tolvkit/log/log.h>

#include "data_file_io.h"

namespace kext_cache {

namespace {

uint64_t getLittleEndian(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void putLittleEndian(uint64_t value, unsigned char* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

int loadIndexRecords(const std::string& path, size_t record_words, std::vector<uint64_t>& words) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    TOLV_LOG_ERROR("openIndexFile: fopen failed, %d\n", errno);
    return -1;
  }
  if (fseeko(file.get(), 0, SEEK_END) != 0) {
    TOLV_LOG_ERROR("openIndexFile: fseek failed, %d\n", errno);
    return -1;
  }
  const off_t end = ftello(file.get());
  if (end < 0 || fseeko(file.get(), 0, SEEK_SET) != 0) {
    TOLV_LOG_ERROR("openIndexFile: fseek failed, %d\n", errno);
    return -1;
  }
  const size_t size = static_cast<size_t>(end);
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
  if (!buffer) {
    TOLV_LOG_ERROR("new char pointer get nullpre, errno %d", errno);
    return -1;
  }
  const size_t got = std::fread(buffer.get(), 1, size, file.get());
  if (got != size) {
    TOLV_LOG_ERROR("openIndexFile: fread failed, rc = %d, errno = %d\n", static_cast<int>(got), errno);
    return -1;
  }
  const size_t record_bytes = record_words * 8;
  size_t at = 0;
  for (; size - at >= record_bytes; at += record_bytes) {
    for (size_t w = 0; w < record_words; ++w) words.push_back(getLittleEndian(buffer.get() + at + 8 * w));
  }
  if (at != size) {
    TOLV_LOG_ERROR("openIndexFile: last section size not match\n");
    return -1;
  }
  return 0;
}

int storeIndexRecords(const std::string& path, const std::vector<uint64_t>& words) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    TOLV_LOG_ERROR("flushIndexFile: fopen failed, %d\n", errno);
    return -1;
  }
  const size_t size = words.size() * 8;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
  if (!buffer) {
    TOLV_LOG_ERROR("new char pointer get nullpre, errno %d", errno);
    return -1;
  }
  for (size_t i = 0; i < words.size(); ++i) putLittleEndian(words[i], buffer.get() + 8 * i);
  const size_t put = std::fwrite(buffer.get(), 1, size, file.get());
  // A write error may surface only when the buffered bytes reach the file.
  const int closed = std::fclose(file.release());
  if (put != size || closed != 0) {
    TOLV_LOG_ERROR("flushIndexFile: fwrite failed, rc = %d, errno = %d\n", static_cast<int>(put), errno);
    return -1;
  }
  return 0;
}

}  // namespace kext_cache
