#include <korvi-daemon/kext/cache/lru_cache.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include <tolvkit/log/log.h>

#include "data_file_io.h"
#include "index_file.h"

namespace {

// check compares in steps of this size rather than allocating what a file name states.
constexpr uint64_t kSlotCheckStep = 0x200000;

using kext_cache::File;

// "<u64>_<u64>" and nothing else.
bool parseSlotName(const std::string& name, uint64_t& offset, uint64_t& length) {
  const char* begin = name.data();
  const char* end = begin + name.size();
  auto [after_offset, offset_error] = std::from_chars(begin, end, offset);
  if (offset_error != std::errc() || after_offset == begin || after_offset == end || *after_offset != '_') return false;
  const char* length_begin = after_offset + 1;
  auto [after_length, length_error] = std::from_chars(length_begin, end, length);
  return length_error == std::errc() && after_length != length_begin && after_length == end;
}

}  // namespace

LRUCache::LRUCache(const std::string& index_path, const std::string& data_folder)
    : m_index_path(index_path), m_data_folder(data_folder) {}

std::string LRUCache::getSlotPath(const CacheInterval& slot) const {
  return m_data_folder + "/" + std::to_string(slot.offset) + "_" + std::to_string(slot.length);
}

FILE* LRUCache::openDataFile(const CacheInterval& slot, const char* mode) {
  const std::string path = getSlotPath(slot);
  if (std::strcmp(mode, "wb") == 0) {
    ::unlink(path.c_str());
  } else if (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "rb+") == 0) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      TOLV_LOG_ERROR("Failed to stat '%s', errno = %d\n", path.c_str(), errno);
      return nullptr;
    }
    if (static_cast<uint64_t>(status.st_size) != slot.length) {
      TOLV_LOG_ERROR("openDataFile for '%s' length not match %llu != %llu\n", path.c_str(),
                     static_cast<unsigned long long>(status.st_size), static_cast<unsigned long long>(slot.length));
      return nullptr;
    }
  }
  return std::fopen(path.c_str(), mode);
}

std::map<uint64_t, std::list<CacheInterval>::iterator>::iterator LRUCache::removeInterval(CacheInterval slot) {
  auto at = m_slot_map.find(slot.offset);
  if (at != m_slot_map.end()) {
    m_slots.erase(at->second);
    at = m_slot_map.erase(at);
    m_stat.usage -= slot.length;
  } else {
    at = m_slot_map.upper_bound(slot.offset);
  }
  ::unlink(getSlotPath(slot).c_str());
  return at;
}

void LRUCache::rotate(uint64_t needed) {
  while (m_stat.usage + needed > m_max_usage && !m_slots.empty()) {
    const CacheInterval oldest = m_slots.back();
    m_stat.usage -= oldest.length;
    ::unlink(getSlotPath(oldest).c_str());
    m_slot_map.erase(oldest.offset);
    m_slots.pop_back();
  }
}

int LRUCache::update(uint64_t offset, uint64_t length, const char* data) {
  if (data == nullptr) {
    TOLV_LOG_ERROR("Get update for cache but buffer is null, please check usage");
    return -1;
  }
  m_stat.update_stat.total_count += 1;
  m_stat.update_stat.total_length += length;
  m_stat.update_stat.hit_count += 1;
  m_stat.update_stat.hit_length += length;
  const auto existing = m_slot_map.find(offset);
  if (existing != m_slot_map.end()) {
    const CacheInterval old = *existing->second;
    if (old.length >= length) TOLV_LOG_ERROR("shrink interval is impossible\n");
    removeInterval(old);
  }
  rotate(length);
  const CacheInterval slot{offset, length};
  m_slots.push_front(slot);
  m_slot_map[offset] = m_slots.begin();
  m_stat.usage += length;
  File file(openDataFile(slot, "wb"));
  if (!file) {
    TOLV_LOG_ERROR("openDataFile failed with modev wb, errno = %d\n", errno);
    removeInterval(slot);
    return 0;
  }
  const size_t put = std::fwrite(data, 1, length, file.get());
  // The bytes count as kept only once they reached the file.
  const int closed = std::fclose(file.release());
  if (put != length || closed != 0) {
    TOLV_LOG_ERROR("write: fwrite not match %zu %llu, errno = %d\n", put, static_cast<unsigned long long>(length),
                   errno);
    removeInterval(slot);
  }
  return 0;
}

int LRUCache::readRange(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf) {
  if (buf == nullptr) {
    TOLV_LOG_ERROR("Get read for cache but buffer is null, please check usage");
    return -1;
  }
  m_stat.read_stat.total_count += 1;
  m_stat.read_stat.total_length += length;
  if (m_slot_map.empty()) return 0;
  auto at = m_slot_map.upper_bound(offset);
  if (at != m_slot_map.begin()) --at;
  const CacheInterval slot = *at->second;
  if (offset < slot.offset || slot.offset + slot.length < offset + length) return 0;
  const uint64_t count = std::min(max_length, slot.offset + slot.length - offset);
  File file(openDataFile(slot, "rb"));
  if (!file) {
    TOLV_LOG_ERROR("openDataFile failed with mode rb, errno = %d\n", errno);
    removeInterval(slot);
    return 0;
  }
  if (fseeko(file.get(), static_cast<off_t>(offset - slot.offset), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("fseek to %llu failed", static_cast<unsigned long long>(offset - slot.offset));
    file.reset();
    removeInterval(slot);
    return 0;
  }
  const size_t got = std::fread(buf, 1, count, file.get());
  if (got != count) {
    TOLV_LOG_ERROR("read: fread not match %zu %llu, errno = %d\n", got, static_cast<unsigned long long>(count), errno);
    file.reset();
    removeInterval(slot);
    return 0;
  }
  read_length = count;
  m_stat.read_stat.hit_count += 1;
  m_stat.read_stat.hit_length += length;
  return 1;
}

int LRUCache::write(uint64_t offset, uint64_t length, const char* data) {
  if (data == nullptr) {
    TOLV_LOG_ERROR("Get write for cache but buffer is null, please check usage");
    return -1;
  }
  m_stat.write_stat.total_count += 1;
  m_stat.write_stat.total_length += length;
  for (auto at = m_slot_map.begin(); at != m_slot_map.end();) {
    const CacheInterval slot = *at->second;
    if (slot.offset >= offset + length) break;
    const uint64_t start = std::max(offset, slot.offset);
    const uint64_t end = std::min(offset + length, slot.offset + slot.length);
    if (start >= end) {
      ++at;
      continue;
    }
    m_stat.write_stat.hit_count += 1;
    m_stat.write_stat.hit_length += end - start;
    File file(openDataFile(slot, "rb+"));
    if (!file) {
      TOLV_LOG_ERROR("openDataFile failed with mode rb+, errno = %d\n", errno);
      at = removeInterval(slot);
      continue;
    }
    if (fseeko(file.get(), static_cast<off_t>(start - slot.offset), SEEK_SET) != 0) {
      TOLV_LOG_ERROR("fseek to write offset %llu failed", static_cast<unsigned long long>(start - slot.offset));
      file.reset();
      at = removeInterval(slot);
      continue;
    }
    const size_t put = std::fwrite(data + (start - offset), 1, end - start, file.get());
    const int closed = std::fclose(file.release());
    if (put != end - start || closed != 0) {
      TOLV_LOG_ERROR("write: fwrite not match %zu %llu, errno = %d\n", put,
                     static_cast<unsigned long long>(end - start), errno);
      at = removeInterval(slot);
      continue;
    }
    ++at;
  }
  return 0;
}

int LRUCache::check(std::string image_path) {
  TOLV_LOG_INFO("start check lru cache\n");
  File image(std::fopen(image_path.c_str(), "rb"));
  if (!image) {
    TOLV_LOG_ERROR("cannot open image file\n");
    return -1;
  }
  std::vector<char> cached(kSlotCheckStep);
  std::vector<char> imaged(kSlotCheckStep);
  std::error_code error;
  for (std::filesystem::directory_iterator entries(m_data_folder, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!parseSlotName(name, offset, length)) {
      TOLV_LOG_WARN("skip '%s' in the slot folder: not a slot file\n", name.c_str());
      continue;
    }
    const std::string path = entries->path().string();
    File slot_file(std::fopen(path.c_str(), "rb"));
    if (!slot_file) {
      TOLV_LOG_ERROR("cannot open cache file '%s', errno %d\n", path.c_str(), errno);
      return -1;
    }
    if (fseeko(image.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
      TOLV_LOG_ERROR("seek set to image failed\n");
      return -1;
    }
    for (uint64_t done = 0; done < length;) {
      const uint64_t n = std::min(kSlotCheckStep, length - done);
      size_t got = std::fread(cached.data(), 1, n, slot_file.get());
      if (got != n) {
        TOLV_LOG_ERROR("read: fread cache not match %zu %llu, errno = %d\n", got, static_cast<unsigned long long>(n),
                       errno);
        return -1;
      }
      got = std::fread(imaged.data(), 1, n, image.get());
      if (got != n) {
        TOLV_LOG_ERROR("read: fread image not match %zu %llu, errno = %d\n", got, static_cast<unsigned long long>(n),
                       errno);
        return -1;
      }
      if (std::memcmp(cached.data(), imaged.data(), n) != 0) {
        TOLV_LOG_ERROR("ERR!!mem not same in image offset %llu, length:%llu\n", static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(length));
        return -1;
      }
      done += n;
    }
  }
  TOLV_LOG_INFO("check lru cache success\n");
  return 0;
}

std::string LRUCache::toString() {
  std::ostringstream out;
  out << "LRUCache\nm_max_usage: " << m_max_usage << "\n";
  return out.str();
}

std::string LRUCache::toDetailString() {
  std::ostringstream out;
  out << "LRUCache\n";
  for (const CacheInterval& slot : m_slots) out << slot.offset << " " << slot.length << "\n";
  return out.str();
}

int LRUCache::openIndexFile() {
  m_slots.clear();
  m_slot_map.clear();
  m_stat.usage = 0;
  std::vector<uint64_t> words;
  const int rc = kext_cache::loadIndexRecords(m_index_path, 2, words);
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    // One slot per offset: a later record for a start already held is stale.
    if (m_slot_map.count(words[i]) != 0) continue;
    m_slots.push_back(CacheInterval{words[i], words[i + 1]});
    m_slot_map[words[i]] = std::prev(m_slots.end());
    m_stat.usage += words[i + 1];
  }
  return rc;
}

int LRUCache::flushIndexFile() {
  std::vector<uint64_t> words;
  words.reserve(m_slots.size() * 2);
  for (const CacheInterval& slot : m_slots) {
    words.push_back(slot.offset);
    words.push_back(slot.length);
  }
  return kext_cache::storeIndexRecords(m_index_path, words);
}

int LRUCache::listDataFile(std::vector<std::string>& paths) {
  if (openIndexFile() != 0) {
    TOLV_LOG_ERROR("Cannot reload index in '%s'", m_index_path.c_str());
    return -1;
  }
  for (const CacheInterval& slot : m_slots) {
    paths.push_back(std::string(kDataFolderName) + "/" + std::to_string(slot.offset) + "_" +
                    std::to_string(slot.length));
  }
  return 0;
}
