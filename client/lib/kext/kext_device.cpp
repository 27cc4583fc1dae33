/*
 * Keeps a virtual disk as a sparse image file plus an ordered list of block caches, together in
 * one folder. A new disk goes through initialize with a folder and then initializeCache; a resumed
 * one goes through initializeCbt, which reopens what the folder holds. Content requests walk
 * m_caches and leave the image alone, which has its own read and write calls. The list holds plain
 * pointers to caches owned by the unique_ptr members, so list and owners must change together.
 * deinitialize flushes the indexes and releases everything.
 */
#include <korvi-daemon/kext/kext_device.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>

#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time_source.h>

namespace {

constexpr uint64_t kDefaultIntervalLength = 0xa00000;
constexpr uint64_t kSmallWriteFloor = uint64_t{1} << 30;
constexpr uint64_t kLruLimit = uint64_t{1} << 30;

bool deviceFileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Six digits of local time: 09:05:07 gives "090507". Two devices made within the same second get
// the same name.
std::string mediaNameNow() {
  struct tm now = tolvkit::currentTimeSource().localNow();
  char name[10] = {};
  std::strftime(name, sizeof(name), "%H%M%S", &now);
  return name;
}

}  // namespace

KextDevice::KextDevice() : m_media_name(mediaNameNow()) {}

KextDevice::~KextDevice() { closeImage(); }

void KextDevice::closeImage() {
  if (m_file != nullptr) std::fclose(m_file);
  // Cleared so that a repeated call, such as the destructor's after deinitialize, does nothing.
  m_file = nullptr;
}

void KextDevice::getDefaultIntervalCache(uint64_t, const std::string&,
                                         std::vector<std::pair<uint64_t, uint64_t>>& out) {
  out.emplace_back(0, kDefaultIntervalLength);
}

// Half a percent of the disk, but at least 1 GiB. The two meet at 200 GiB: 300 GiB gives 150 GiB /
// 100 = 1610612736 bytes, while 100 GiB would give 512 MiB and is raised to the floor.
uint64_t KextDevice::getSmallWriteCacheLimit(uint64_t size) {
  const uint64_t half = static_cast<uint64_t>(static_cast<double>(size) * 0.5);
  return std::max(kSmallWriteFloor, half / 100);
}

// A disk of no bytes has no last byte to size its image by, and the kernel cannot publish it.
bool KextDevice::refusesSize(uint64_t size) {
  if (size != 0) return false;
  TOLV_LOG_ERROR("refuse a virtual disk of size 0");
  return true;
}

int KextDevice::initialize(uint64_t size) {
  if (refusesSize(size)) return -1;
  m_size = size;
  m_size_only = true;
  return 0;
}

int KextDevice::initialize(const std::string& folder, uint64_t size) {
  if (refusesSize(size)) return -1;
  m_size = size;
  m_folder = folder;
  // A disk's cache holds copies of its blocks: root's alone.
  if (AgentBackup::mkPath(folder, 0700) != 0) {
    TOLV_LOG_ERROR("create folder '%s' failed", folder.c_str());
    return -1;
  }
  if (openOrResumeImage() != 0) {
    TOLV_LOG_ERROR("open image file failed");
    return -1;
  }
  return 0;
}

int KextDevice::openOrResumeImage() {
  closeImage();
  const std::string path = m_folder + "/" + kImageName;
  if (!deviceFileExists(path)) {
    m_file = std::fopen(path.c_str(), "wb+");
    if (m_file == nullptr) {
      TOLV_LOG_ERROR("open file '%s' failed, %d", path.c_str(), errno);
      return -1;
    }
    // Writing the last byte alone gives the file the disk's size and leaves it sparse.
    char zero = 0;
    // For 100 GiB this writes at offset 107374182399 and makes the file 107374182400 bytes long.
    writeImage(m_size - 1, 1, &zero);
    return 0;
  }
  // "rb+" keeps the bytes of an earlier run, where "wb+" would truncate them. The file's length
  // stays as found.
  m_file = std::fopen(path.c_str(), "rb+");
  if (m_file == nullptr) {
    TOLV_LOG_ERROR("open file '%s' failed, %d", path.c_str(), errno);
    return -1;
  }
  return 0;
}

// Needs the folder set by initialize. It makes only the interval and small-write caches; the
// dynamic interval and LRU caches join a device through resumeCache, if their files exist. The
// ranges in the last parameter are ignored.
int KextDevice::initializeCache(uint64_t size, const std::string& os_version,
                                const std::vector<std::pair<uint64_t, uint64_t>>&) {
  if (m_size_only) return -1;
  const std::string template_path = Paths::getInstance().getAppFolderPath() + "/" + kTemplateName;
  const std::string digest = AgentBackup::Utility::Crypto::HashFileMD5(template_path);
  // A unique_ptr does not run its deleter on null, so a failed fopen needs no cleanup. A missing
  // template is reported by the digest check first.
  std::unique_ptr<FILE, int (*)(FILE*)> template_file(std::fopen(template_path.c_str(), "rb"), std::fclose);
  if (digest != kTemplateMd5) {
    TOLV_LOG_ERROR("template file md5 not correct '%s'", digest.c_str());
    return -1;
  }
  if (!template_file) {
    TOLV_LOG_ERROR("cannot open template file while init cache");
    return -1;
  }
  std::vector<char> header(kTemplateSize, 0);
  (void)std::fread(header.data(), 1, header.size(), template_file.get());

  // Emptied before the owners are replaced, or the list would point at destroyed caches.
  m_caches.clear();
  std::vector<std::pair<uint64_t, uint64_t>> intervals;
  getDefaultIntervalCache(size, os_version, intervals);
  m_interval_cache = std::make_unique<IntervalCache>(m_folder + "/interval_index", m_folder + "/interval_data");
  m_interval_cache->setIntervals(intervals);
  // A data file that could not be made fails the seeding write below.
  (void)m_interval_cache->initDataFile();
  // The template lands at disk offset 0, inside the default range. The cache joins m_caches only
  // once this write has succeeded, so a failed seeding leaves the list empty.
  if (static_cast<MacCache*>(m_interval_cache.get())->write(0, header.size(), header.data()) < 0) {
    TOLV_LOG_ERROR("init interval cache failed, check template file?");
    return -1;
  }
  for (const auto& [offset, length] : intervals) {
    TOLV_LOG_INFO("=====get interval offset:%llu, length:%llu", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(length));
  }
  m_caches.push_back(m_interval_cache.get());

  m_small_write_cache =
      std::make_unique<SmallWriteCache>(m_folder + "/small_write_index", m_folder + "/small_write_data");
  // The data file is made as long as the disk, so the size must be set before initDataFile.
  m_small_write_cache->setDiskSize(size);
  m_small_write_cache->setMaxUsage(getSmallWriteCacheLimit(size));
  // Without a data file every stored write fails, which the device reports then.
  (void)m_small_write_cache->initDataFile();
  m_caches.push_back(m_small_write_cache.get());
  return 0;
}

int KextDevice::initializeCbt(const std::string& folder, uint64_t size) {
  if (refusesSize(size)) return -1;
  m_size = size;
  m_folder = folder;
  if (openOrResumeImage() != 0) {
    TOLV_LOG_ERROR("open image file for resume failed");
    return -1;
  }
  return resumeCache() < 0 ? -1 : 0;
}

// Reopens the caches in the order in which reads will ask them. They are appended without clearing
// m_caches, so the list should be empty on entry. After a failure those already opened stay listed
// until deinitialize. A folder with no pair gives a device without caches, not an error.
int KextDevice::resumeCache() {
  if (m_size_only) return -1;
  // Both halves must exist; a lone index or data file is passed over without an error.
  const auto pair = [this](const char* first, const char* second) {
    return deviceFileExists(m_folder + "/" + first) && deviceFileExists(m_folder + "/" + second);
  };
  if (pair("interval_index", "interval_data")) {
    m_interval_cache = std::make_unique<IntervalCache>(m_folder + "/interval_index", m_folder + "/interval_data");
    if (m_interval_cache->openIndexFile() != 0) {
      TOLV_LOG_ERROR("openIndexFile inteval cache failed");
      return -1;
    }
    if (m_interval_cache->openDataFile() != 0) {
      TOLV_LOG_ERROR("openDataFile inteval cache failed");
      return -1;
    }
    m_caches.push_back(m_interval_cache.get());
  }
  if (pair("dynamic_interval_index", "dynamic_interval_data")) {
    m_dynamic_interval_cache =
        std::make_unique<IntervalCache>(m_folder + "/dynamic_interval_index", m_folder + "/dynamic_interval_data");
    if (m_dynamic_interval_cache->openIndexFile() != 0) {
      TOLV_LOG_ERROR("openIndexFile dynamic inteval cache failed");
      return -1;
    }
    if (m_dynamic_interval_cache->openDataFile() != 0) {
      TOLV_LOG_ERROR("openDataFile dynamic inteval cache failed");
      return -1;
    }
    m_caches.push_back(m_dynamic_interval_cache.get());
  }
  if (pair("small_write_index", "small_write_data")) {
    m_small_write_cache =
        std::make_unique<SmallWriteCache>(m_folder + "/small_write_index", m_folder + "/small_write_data");
    if (m_small_write_cache->openIndexFile() != 0) {
      TOLV_LOG_ERROR("openIndexFile small cache failed");
      return -1;
    }
    if (m_small_write_cache->openDataFile() != 0) {
      TOLV_LOG_ERROR("openDataFile small cache failed");
      return -1;
    }
    // The limit follows the size the cache itself reports, not m_size: a cache made for 400 GiB
    // keeps 2 GiB even if the caller names 100 GiB.
    m_small_write_cache->setMaxUsage(getSmallWriteCacheLimit(m_small_write_cache->getDiskSize()));
    m_caches.push_back(m_small_write_cache.get());
  }
  if (pair("lru_index", LRUCache::kDataFolderName)) {
    m_lru_cache = std::make_unique<LRUCache>(m_folder + "/lru_index", m_folder + "/" + LRUCache::kDataFolderName);
    if (m_lru_cache->openIndexFile() != 0) {
      TOLV_LOG_ERROR("openIndexFile lru cache failed");
      return -1;
    }
    m_lru_cache->setMaxUsage(kLruLimit);
    m_caches.push_back(m_lru_cache.get());
  }
  return 0;
}

// Offers the data to the caches in list order; one that does not cover the range lets the walk go
// on. The first failure ends it, and caches before that one keep what they took. An empty list
// returns 0 with nothing stored.
int KextDevice::writeContent(uint64_t offset, uint64_t length, char* data) {
  if (m_size_only) return -1;
  for (MacCache* cache : m_caches) {
    if (cache->write(offset, length, data) < 0) return -1;
  }
  return 0;
}

int KextDevice::updateContent(uint64_t offset, uint64_t length, char* data) {
  if (m_size_only) return -1;
  for (MacCache* cache : m_caches) {
    if (cache->update(offset, length, data) < 0) return -1;
  }
  return 0;
}

// Returns 1 when a cache answers, 0 when none does and -1 on failure. The totals are raised before
// the walk, so they include misses and failures; hit_length grows by the bytes delivered, not by
// those asked for.
int KextDevice::readContent(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf) {
  if (m_size_only) return -1;
  m_read_stat.total_count += 1;
  m_read_stat.total_length += length;
  for (MacCache* cache : m_caches) {
    const int rc = cache->readRange(offset, length, max_length, read_length, buf);
    if (rc < 0) {
      TOLV_LOG_ERROR("cache read %llu %llu failed", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(length));
      return -1;
    }
    if (rc > 0) {
      m_read_stat.hit_count += 1;
      m_read_stat.hit_length += read_length;
      return 1;
    }
  }
  return 0;
}

int KextDevice::deinitialize() {
  closeImage();
  bool failed = false;
  if (m_interval_cache) {
    // The |= does not short-circuit, so a failed flush here neither stops the later ones nor is
    // hidden by their success.
    failed |= m_interval_cache->flushIndexFile() < 0;
    m_interval_cache->closeDataFile();
    m_interval_cache.reset();
  }
  if (m_small_write_cache) {
    failed |= m_small_write_cache->flushIndexFile() < 0;
    m_small_write_cache->closeDataFile();
    m_small_write_cache.reset();
  }
  if (m_dynamic_interval_cache) {
    failed |= m_dynamic_interval_cache->flushIndexFile() < 0;
    m_dynamic_interval_cache->closeDataFile();
    m_dynamic_interval_cache.reset();
  }
  if (m_lru_cache) {
    failed |= m_lru_cache->flushIndexFile() < 0;
    m_lru_cache.reset();
  }
  // From the first reset until here the list points at destroyed caches, so nothing in between may
  // walk it.
  m_caches.clear();
  return failed ? -1 : 0;
}

int KextDevice::checkCache() {
  if (m_size_only) return -1;
  // Reopening puts everything written through the stream on disk before the comparison.
  closeImage();
  (void)openOrResumeImage();
  for (MacCache* cache : m_caches) {
    if (cache->check(m_folder + "/image") < 0) {
      TOLV_LOG_ERROR("check cache failed");
      return -1;
    }
  }
  return 0;
}

// Failures are logged, not returned, and without an open image the call does nothing. The seek
// also meets the C rule that an update stream must be repositioned when it turns from reading to
// writing; readImage does the same for the other direction.
void KextDevice::writeImage(uint64_t offset, uint64_t length, char* data) {
  if (m_file == nullptr) return;
  if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("seek to %llu failed, %d", static_cast<unsigned long long>(offset), errno);
    return;
  }
  const size_t put = std::fwrite(data, 1, length, m_file);
  if (put != length || std::fflush(m_file) != 0) {
    TOLV_LOG_ERROR("fwrite return %zu, length is %llu, %d", put, static_cast<unsigned long long>(length), errno);
  }
}

void KextDevice::readImage(uint64_t offset, uint64_t length, char* buf) {
  if (m_file == nullptr) return;
  if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    TOLV_LOG_ERROR("seek to %llu failed, %d", static_cast<unsigned long long>(offset), errno);
    return;
  }
  const size_t got = std::fread(buf, 1, length, m_file);
  if (got != length) {
    TOLV_LOG_ERROR("fread return %zu, length is %llu, %d", got, static_cast<unsigned long long>(length), errno);
  }
}

void KextDevice::cacheStatDump() {
  std::string text = "Overall stat:" + m_read_stat.toString();
  for (MacCache* cache : m_caches) {
    text += "*******************" + cache->toString() + "-" + cache->statToString();
  }
  TOLV_LOG_INFO("%s", text.c_str());
}

void KextDevice::deviceStatDump() {
  std::ostringstream out;
  // Labels and values run together without separators, and a test matches the text in this form.
  out << "is_remove: " << (m_removed ? 1 : 0) << "m_device_id: " << m_device_id << "m_folder: " << m_folder
      << "m_size: " << m_size;
  TOLV_LOG_INFO("%s", out.str().c_str());
}
