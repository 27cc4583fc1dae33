#include <korvi-daemon/kext/cache/small_write_cache.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <tolvkit/log/log.h>

#include "index_file.h"

SmallWriteCache::SmallWriteCache(const std::string& index_path, const std::string& data_path)
    : m_index_path(index_path), m_data_path(data_path) {}

SmallWriteCache::~SmallWriteCache() { closeDataFile(); }

void SmallWriteCache::store(uint64_t offset, uint64_t length) {
  const auto before = std::find_if(m_intervals.begin(), m_intervals.end(),
                                   [&](const CacheInterval& interval) { return interval.offset >= offset; });
  m_intervals.insert(before, CacheInterval{offset, length});
  m_stat.usage += length;
  // One pass from the head joins every pair that overlaps or touches.
  auto a = m_intervals.begin();
  auto b = std::next(a);
  while (b != m_intervals.end()) {
    const uint64_t start = std::max(a->offset, b->offset);
    const uint64_t end = std::min(a->offset + a->length, b->offset + b->length);
    if (start > end) {
      a = b;
      ++b;
      continue;
    }
    a->length = std::max(b->offset + b->length - a->offset, a->length);
    m_stat.usage -= end - start;
    b = m_intervals.erase(b);
  }
}

int SmallWriteCache::write(uint64_t offset, uint64_t length, const char* data) {
  if (data == nullptr) {
    TOLV_LOG_ERROR("Get write for cache but buffer is null, please check usage");
    return -1;
  }
  m_stat.write_stat.total_count += 1;
  m_stat.write_stat.total_length += length;
  if (length <= kMaxStoredWrite && m_stat.usage < m_max_usage) store(offset, length);
  for (const CacheInterval& interval : m_intervals) {
    const uint64_t start = std::max(offset, interval.offset);
    const uint64_t end = std::min(offset + length, interval.offset + interval.length);
    if (start >= end) continue;
    if (m_data_file == nullptr || fseeko(m_data_file, static_cast<off_t>(start), SEEK_SET) != 0) {
      TOLV_LOG_ERROR("fseek to %llu failed", static_cast<unsigned long long>(start));
      return -1;
    }
    const size_t put = std::fwrite(data + (start - offset), 1, end - start, m_data_file);
    if (put != end - start) {
      TOLV_LOG_ERROR("write: fwrite not match %zu %llu, errno = %d\n", put,
                     static_cast<unsigned long long>(end - start), errno);
      return -1;
    }
    m_stat.write_stat.hit_count += 1;
    m_stat.write_stat.hit_length += end - start;
  }
  return 0;
}

int SmallWriteCache::readRange(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length,
                               char* buf) {
  if (buf == nullptr) {
    TOLV_LOG_ERROR("Get read for cache but buffer is null, please check usage");
    return -1;
  }
  m_stat.read_stat.total_count += 1;
  m_stat.read_stat.total_length += length;
  const auto found = std::find_if(m_intervals.begin(), m_intervals.end(), [&](const CacheInterval& interval) {
    return interval.offset <= offset && interval.offset + interval.length >= offset + length;
  });
  if (found == m_intervals.end()) return 0;
  const uint64_t count = std::min(max_length, found->offset + found->length - offset);
  if (m_data_file == nullptr || fseeko(m_data_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("xfseek to %llu failed", static_cast<unsigned long long>(offset));
    return -1;
  }
  const size_t got = std::fread(buf, 1, count, m_data_file);
  if (got != count) {
    TOLV_LOG_ERROR("read: fread not match %zu %llu, errno = %d\n", got, static_cast<unsigned long long>(count), errno);
    return -1;
  }
  read_length = count;
  m_stat.read_stat.hit_count += 1;
  m_stat.read_stat.hit_length += length;
  return 1;
}

int SmallWriteCache::update(uint64_t, uint64_t, const char*) { return 0; }

int SmallWriteCache::check(std::string) { return 0; }

std::string SmallWriteCache::toString() {
  std::ostringstream out;
  out << "SmallWriteCache\nLimit: " << m_max_usage << "\nrecord count: " << m_intervals.size() << "\n";
  return out.str();
}

std::string SmallWriteCache::toDetailString() {
  std::ostringstream out;
  out << "SmallWriteCache\n";
  for (const CacheInterval& interval : m_intervals) out << interval.offset << " " << interval.length << "\n";
  return out.str();
}

int SmallWriteCache::initDataFile() {
  closeDataFile();
  if (::access(m_data_path.c_str(), F_OK) == 0) ::unlink(m_data_path.c_str());
  FILE* created = std::fopen(m_data_path.c_str(), "wb");
  if (created == nullptr) {
    TOLV_LOG_ERROR("openFile: data file failed, %d\n", errno);
    return -1;
  }
  if (fseeko(created, static_cast<off_t>(m_disk_size - 1), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("openFile: fseek to %llu failed, errno = %d\n", static_cast<unsigned long long>(m_disk_size - 1),
                   errno);
    std::fclose(created);
    return -1;
  }
  const char zero = 0;
  const bool written = std::fwrite(&zero, 1, 1, created) == 1;
  if (std::fclose(created) != 0 || !written) {
    TOLV_LOG_ERROR("openFile: fwrite failed, errno = %d\n", errno);
    return -1;
  }
  m_data_file = std::fopen(m_data_path.c_str(), "rb+");
  if (m_data_file == nullptr) {
    TOLV_LOG_ERROR("openFile: data file failed, %d\n", errno);
    return -1;
  }
  return 0;
}

int SmallWriteCache::openDataFile() {
  closeDataFile();
  struct stat status {};
  if (::stat(m_data_path.c_str(), &status) != 0) {
    TOLV_LOG_ERROR("openDataFile: stat failed\n");
    return -1;
  }
  m_disk_size = static_cast<uint64_t>(status.st_size);
  m_data_file = std::fopen(m_data_path.c_str(), "rb+");
  if (m_data_file == nullptr) {
    TOLV_LOG_ERROR("openDataFile: data file failed, %d\n", errno);
    return -1;
  }
  return 0;
}

int SmallWriteCache::openIndexFile() {
  m_intervals.clear();
  m_stat.usage = 0;
  std::vector<uint64_t> words;
  const int rc = kext_cache::loadIndexRecords(m_index_path, 2, words);
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    m_intervals.push_back(CacheInterval{words[i], words[i + 1]});
    m_stat.usage += words[i + 1];
  }
  return rc;
}

int SmallWriteCache::flushIndexFile() {
  std::vector<uint64_t> words;
  words.reserve(m_intervals.size() * 2);
  for (const CacheInterval& interval : m_intervals) {
    words.push_back(interval.offset);
    words.push_back(interval.length);
  }
  return kext_cache::storeIndexRecords(m_index_path, words);
}

void SmallWriteCache::closeDataFile() {
  if (m_data_file != nullptr) std::fclose(m_data_file);
  m_data_file = nullptr;
}

std::vector<std::pair<uint64_t, uint64_t>> SmallWriteCache::getIntervals() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(m_intervals.size());
  for (const CacheInterval& interval : m_intervals) out.emplace_back(interval.offset, interval.length);
  return out;
}
