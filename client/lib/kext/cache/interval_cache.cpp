#include <korvi-daemon/kext/cache/interval_cache.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include <tolvkit/log/log.h>

#include "data_file_io.h"
#include "index_file.h"

namespace {

// check compares in steps of this size, whatever the interval sizes.
constexpr uint64_t kCheckStep = 0x200000;

}  // namespace

std::string IntervalInfo::toString() const {
  std::ostringstream out;
  out << offset << "\t" << length << "\t" << position;
  return out.str();
}

IntervalCache::IntervalCache(const std::string& index_path, const std::string& data_path)
    : m_index_path(index_path), m_data_path(data_path) {}

IntervalCache::~IntervalCache() { closeDataFile(); }

void IntervalCache::setIntervals(const std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
  for (const auto& [offset, length] : intervals) {
    m_intervals.push_back(IntervalInfo{offset, length, m_data_length});
    m_data_length += length;
  }
  m_stat.usage = m_data_length;
}

int IntervalCache::initDataFile() {
  closeDataFile();
  if (::access(m_data_path.c_str(), F_OK) == 0) ::unlink(m_data_path.c_str());
  if (FILE* created = std::fopen(m_data_path.c_str(), "wb")) std::fclose(created);
  m_data_file = std::fopen(m_data_path.c_str(), "rb+");
  if (m_data_file == nullptr) {
    TOLV_LOG_ERROR("openFile: data file failed, %d\n", errno);
    return -1;
  }
  // Without intervals the last byte is at -1, which the seek refuses.
  if (fseeko(m_data_file, static_cast<off_t>(m_data_length - 1), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("openFile: fseek failed, errno = %d\n", errno);
    return -1;
  }
  const char zero = 0;
  if (std::fwrite(&zero, 1, 1, m_data_file) != 1 || std::fflush(m_data_file) != 0) {
    TOLV_LOG_ERROR("openFile: fwrite failed, errno = %d\n", errno);
    return -1;
  }
  return 0;
}

int IntervalCache::openDataFile() {
  closeDataFile();
  struct stat status {};
  if (::stat(m_data_path.c_str(), &status) != 0) {
    TOLV_LOG_ERROR("openDataFile: stat failed\n");
    return -1;
  }
  if (static_cast<uint64_t>(status.st_size) != m_data_length) {
    TOLV_LOG_ERROR("openDataFile: data file length not match. st_size %llu, m_data_length %llu\n",
                   static_cast<unsigned long long>(status.st_size), static_cast<unsigned long long>(m_data_length));
    return -1;
  }
  m_data_file = std::fopen(m_data_path.c_str(), "rb+");
  if (m_data_file == nullptr) {
    TOLV_LOG_ERROR("openDataFile: data file failed, %d\n", errno);
    return -1;
  }
  return 0;
}

int IntervalCache::openIndexFile() {
  m_intervals.clear();
  m_data_length = 0;
  std::vector<uint64_t> words;
  const int rc = kext_cache::loadIndexRecords(m_index_path, 3, words);
  for (size_t i = 0; i + 2 < words.size(); i += 3) {
    m_intervals.push_back(IntervalInfo{words[i], words[i + 1], words[i + 2]});
    m_data_length += words[i + 1];
  }
  if (rc != 0) return -1;
  m_stat.usage = m_data_length;
  return 0;
}

int IntervalCache::flushIndexFile() {
  std::vector<uint64_t> words;
  words.reserve(m_intervals.size() * 3);
  for (const IntervalInfo& interval : m_intervals) {
    words.push_back(interval.offset);
    words.push_back(interval.length);
    words.push_back(interval.position);
  }
  return kext_cache::storeIndexRecords(m_index_path, words);
}

void IntervalCache::closeDataFile() {
  if (m_data_file != nullptr) std::fclose(m_data_file);
  m_data_file = nullptr;
}

int IntervalCache::write(uint64_t offset, uint64_t length, const char* data) {
  if (data == nullptr) {
    TOLV_LOG_ERROR("Get write for cache but buffer is null, please check usage");
    return -1;
  }
  m_stat.write_stat.total_count += 1;
  m_stat.write_stat.total_length += length;
  for (const IntervalInfo& interval : m_intervals) {
    const uint64_t start = std::max(offset, interval.offset);
    const uint64_t end = std::min(offset + length, interval.offset + interval.length);
    if (start >= end) continue;
    const uint64_t position = interval.position + (start - interval.offset);
    if (kext_cache::writeAt(m_data_file, position, end - start, data + (start - offset)) != 0) return -1;
    m_stat.write_stat.hit_count += 1;
    m_stat.write_stat.hit_length += end - start;
  }
  return 0;
}

int IntervalCache::readRange(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf) {
  if (buf == nullptr) {
    TOLV_LOG_ERROR("Get read for cache but buffer is null, please check usage");
    return -1;
  }
  m_stat.read_stat.total_count += 1;
  m_stat.read_stat.total_length += length;
  const auto found = std::find_if(m_intervals.begin(), m_intervals.end(), [&](const IntervalInfo& interval) {
    return interval.offset <= offset && interval.offset + interval.length >= offset + length;
  });
  if (found == m_intervals.end()) return 0;
  const uint64_t count = std::min(max_length, found->offset + found->length - offset);
  const uint64_t position = found->position + (offset - found->offset);
  if (kext_cache::readAt(m_data_file, position, count, buf, "fseek") != 0) return -1;
  read_length = count;
  m_stat.read_stat.hit_count += 1;
  m_stat.read_stat.hit_length += length;
  return 1;
}

int IntervalCache::update(uint64_t, uint64_t, const char*) { return 0; }

int IntervalCache::check(std::string image_path) {
  TOLV_LOG_INFO("start check interval cache\n");
  kext_cache::File image(std::fopen(image_path.c_str(), "rb"));
  if (!image) {
    TOLV_LOG_ERROR("cannot open image file\n");
    return -1;
  }
  std::vector<char> cached(kCheckStep);
  std::vector<char> imaged(kCheckStep);
  for (const IntervalInfo& interval : m_intervals) {
    const uint64_t end = interval.offset + interval.length;
    for (uint64_t at = interval.offset; at < end; at += kCheckStep) {
      const uint64_t n = std::min(kCheckStep, end - at);
      std::memset(cached.data(), 0, n);
      std::memset(imaged.data(), 0, n);
      const uint64_t position = interval.position + (at - interval.offset);
      if (m_data_file == nullptr || fseeko(m_data_file, static_cast<off_t>(position), SEEK_SET) != 0) {
        TOLV_LOG_ERROR("seek set to interval cache failed\n");
        return -1;
      }
      size_t got = std::fread(cached.data(), 1, n, m_data_file);
      if (got != n) {
        TOLV_LOG_ERROR("read: fread cache not match %zu %llu, errno = %d\n", got, static_cast<unsigned long long>(n),
                       errno);
        return -1;
      }
      if (fseeko(image.get(), static_cast<off_t>(at), SEEK_SET) != 0) {
        TOLV_LOG_ERROR("seek set to image failed\n");
        return -1;
      }
      got = std::fread(imaged.data(), 1, n, image.get());
      if (got != n) {
        TOLV_LOG_ERROR("read: fread image not match %zu %llu, errno = %d\n", got, static_cast<unsigned long long>(n),
                       errno);
        return -1;
      }
      if (std::memcmp(cached.data(), imaged.data(), n) != 0) {
        TOLV_LOG_ERROR(
            "ERR!!mem not same in image in interval offset %llu, length %llu, cache_offset %llu, read offset %llu, "
            "read "
            "length:%llu, read cache_offset:%llu\n",
            static_cast<unsigned long long>(interval.offset), static_cast<unsigned long long>(interval.length),
            static_cast<unsigned long long>(interval.position), static_cast<unsigned long long>(at),
            static_cast<unsigned long long>(n), static_cast<unsigned long long>(position));
        return -1;
      }
    }
  }
  TOLV_LOG_INFO("check interval cache success\n");
  return 0;
}

std::string IntervalCache::toString() {
  std::string text = "IntervalCache\n";
  for (const IntervalInfo& interval : m_intervals) text += interval.toString() + "\n";
  return text;
}

std::string IntervalCache::toDetailString() { return ""; }
