#include <korvi-daemon/kext/cache/small_write_cache.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <tolvkit/log/log.h>

#include "data_file_io.h"
#include "index_file.h"

SmallWriteCache::SmallWriteCache(const std::string& index_path, const std::string& data_path)
    : m_index_path(index_path), m_data_path(data_path) {}

SmallWriteCache::~SmallWriteCache() { closeDataFile(); }

void SmallWriteCache::store(uint64_t offset, uint64_t length) {
  m_stat.usage += length;
  // Runs are apart before the write, so only the new run's neighbours can join it: the run before
  // it when that reaches its start, and the runs after it up to its end.
  auto next = m_runs.lower_bound(offset);
  auto joined = m_runs.end();
  uint64_t start = offset;
  uint64_t run_length = length;
  if (next != m_runs.begin()) {
    auto before = std::prev(next);
    const uint64_t before_end = before->first + before->second;
    if (offset <= before_end) {
      m_stat.usage -= std::min(before_end, offset + length) - offset;
      before->second = std::max(offset + length - before->first, before->second);
      joined = before;
      start = before->first;
      run_length = before->second;
    }
  }
  while (next != m_runs.end() && next->first <= start + run_length) {
    const uint64_t next_end = next->first + next->second;
    m_stat.usage -= std::min(start + run_length, next_end) - next->first;
    run_length = std::max(next_end - start, run_length);
    next = m_runs.erase(next);
  }
  if (joined != m_runs.end()) {
    joined->second = run_length;
  } else {
    m_runs.emplace_hint(next, start, run_length);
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
  // Only the run holding `offset`, if any, starts before it.
  auto run = m_runs.upper_bound(offset);
  if (run != m_runs.begin()) --run;
  for (; run != m_runs.end() && run->first < offset + length; ++run) {
    const uint64_t start = std::max(offset, run->first);
    const uint64_t end = std::min(offset + length, run->first + run->second);
    if (start >= end) continue;
    if (kext_cache::writeAt(m_data_file, start, end - start, data + (start - offset)) != 0) return -1;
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
  // Runs are apart, so only the last one starting at or before `offset` can hold the range.
  auto found = m_runs.upper_bound(offset);
  if (found == m_runs.begin()) return 0;
  --found;
  const uint64_t found_end = found->first + found->second;
  if (found_end < offset + length) return 0;
  const uint64_t count = std::min(max_length, found_end - offset);
  if (kext_cache::readAt(m_data_file, offset, count, buf, "xfseek") != 0) return -1;
  read_length = count;
  m_stat.read_stat.hit_count += 1;
  m_stat.read_stat.hit_length += length;
  return 1;
}

int SmallWriteCache::update(uint64_t, uint64_t, const char*) { return 0; }

int SmallWriteCache::check(std::string) { return 0; }

std::string SmallWriteCache::toString() {
  std::ostringstream out;
  out << "SmallWriteCache\nLimit: " << m_max_usage << "\nrecord count: " << m_runs.size() << "\n";
  return out.str();
}

std::string SmallWriteCache::toDetailString() {
  std::ostringstream out;
  out << "SmallWriteCache\n";
  for (const auto& [offset, length] : m_runs) out << offset << " " << length << "\n";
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
  m_runs.clear();
  m_stat.usage = 0;
  std::vector<uint64_t> words;
  const int rc = kext_cache::loadIndexRecords(m_index_path, 2, words);
  // An index this cache wrote holds sorted runs that are apart, which load as they are; runs of any
  // other file are joined as writes would join them, so that they stay apart.
  for (size_t i = 0; i + 1 < words.size(); i += 2) store(words[i], words[i + 1]);
  return rc;
}

int SmallWriteCache::flushIndexFile() {
  std::vector<uint64_t> words;
  words.reserve(m_runs.size() * 2);
  for (const auto& [offset, length] : m_runs) {
    words.push_back(offset);
    words.push_back(length);
  }
  return kext_cache::storeIndexRecords(m_index_path, words);
}

void SmallWriteCache::closeDataFile() {
  if (m_data_file != nullptr) std::fclose(m_data_file);
  m_data_file = nullptr;
}

std::vector<std::pair<uint64_t, uint64_t>> SmallWriteCache::getIntervals() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(m_runs.size());
  for (const auto& run : m_runs) out.emplace_back(run.first, run.second);
  return out;
}
