// One virtual disk that the daemon publishes through the kernel extension while it backs up one
// image: its identity (kernel device id, media name, size), its cache folder with the raw "image"
// file, and the ordered request caches that answer the kernel's reads and take in the disk's writes.
//
// A new disk (initialize(folder, size), initializeCache) gets an interval cache over its first
// 10 MiB seeded with the partition-table template "gpt_header" of the daemon's application folder,
// then a small-write cache. A resumed disk (initializeCbt) reopens the cache files its folder holds,
// in the order interval, dynamic interval, small-write, LRU. A size-only disk (initialize(size)) has
// no folder, image or caches, and every content operation fails on it.
//
// Results: 0 (1 for a read a cache answered) or -1 after one ERROR line; nothing throws. Every
// initialisation refuses a size of 0 before it touches the folder.
// Ownership: the device owns its caches and its image file; destroying a device that was not
// deinitialised closes both without writing the cache indexes.
// Thread-safety: none of its own; the device controller serialises every use of a device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/kext/cache/interval_cache.h>
#include <korvi-daemon/kext/cache/lru_cache.h>
#include <korvi-daemon/kext/cache/mac_cache.h>
#include <korvi-daemon/kext/cache/small_write_cache.h>

class KextDevice {
 public:
  // The MD5 of the template that ships with the daemon (client/resources/gpt_header).
  static constexpr const char* kTemplateMd5 = "cd3ec6f03e2437716932c3ef1e381009";
  // The template's name in the daemon's application folder, and the bytes of it that are used.
  static constexpr const char* kTemplateName = "gpt_header";
  static constexpr uint64_t kTemplateSize = 4096;
  // The raw image file's name in the device's cache folder.
  static constexpr const char* kImageName = "image";

  // Id -1, size 0, no caches, no image; the media name is the local time of day ("%H%M%S").
  KextDevice();
  ~KextDevice();
  KextDevice(const KextDevice&) = delete;
  KextDevice& operator=(const KextDevice&) = delete;

  // A size-only device. 0, or -1 for a size of 0.
  int initialize(uint64_t size);
  // Creates `folder` (and its parents) and opens its "image", creating it sparse with `size` bytes
  // when missing; an existing image keeps its content.
  int initialize(const std::string& folder, uint64_t size);
  // The caches of a new disk; `os_version` and `intervals` do not change the interval set.
  int initializeCache(uint64_t size, const std::string& os_version,
                      const std::vector<std::pair<uint64_t, uint64_t>>& intervals);
  // Opens or creates the image of `folder` (not created here) and reopens the caches it holds.
  int initializeCbt(const std::string& folder, uint64_t size);
  int openOrResumeImage();
  // Reopens the cache pairs found in the folder; a pair counts only when both of its files exist.
  int resumeCache();

  // Passes a disk write to every cache in order; the first failure ends it (earlier caches keep it).
  int writeContent(uint64_t offset, uint64_t length, char* data);
  // Passes data fetched after a read miss to every cache in order.
  int updateContent(uint64_t offset, uint64_t length, char* data);
  // Asks the caches in order: 1 for the first that answers, 0 when none does, -1 on a cache's error.
  int readContent(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf);
  // Closes the image, flushes every cache index and releases every cache, whatever fails: -1 when
  // an index could not be written.
  int deinitialize();
  // Compares every cache with the image file.
  int checkCache();
  // Raw access to the image file; nothing happens without an open image; failures are logged.
  void writeImage(uint64_t offset, uint64_t length, char* data);
  void readImage(uint64_t offset, uint64_t length, char* buf);

  void setDeviceId(int id) { m_device_id = id; }
  int getDeviceId() const { return m_device_id; }
  void setRemove(bool removed) { m_removed = removed; }
  bool isRemove() const { return m_removed; }
  uint64_t getSize() const { return m_size; }
  std::string getMediaName() const { return m_media_name; }
  // The controller renames a disk whose time-of-day name another disk already holds.
  void setMediaName(const std::string& name) { m_media_name = name; }
  // Logs the read statistics and each cache's description and statistics at INFO.
  void cacheStatDump();
  // Logs the remove flag, id, folder and size at INFO.
  void deviceStatDump();

  // The caches in the order reads ask them; owned by the device.
  const std::vector<MacCache*>& getCaches() const { return m_caches; }
  const Stat& getReadStat() const { return m_read_stat; }

  // The default interval set of a disk: its first 10 MiB, whatever its size and system version.
  static void getDefaultIntervalCache(uint64_t size, const std::string& version,
                                      std::vector<std::pair<uint64_t, uint64_t>>& out);
  // Half a percent of the disk, at least 1 GiB.
  static uint64_t getSmallWriteCacheLimit(uint64_t size);

 private:
  static bool refusesSize(uint64_t size);
  void closeImage();

  bool m_removed = false;
  int m_device_id = -1;
  uint64_t m_size = 0;
  std::string m_media_name;
  bool m_size_only = false;
  std::vector<MacCache*> m_caches;
  std::unique_ptr<IntervalCache> m_interval_cache;
  std::unique_ptr<IntervalCache> m_dynamic_interval_cache;
  std::unique_ptr<LRUCache> m_lru_cache;
  std::unique_ptr<SmallWriteCache> m_small_write_cache;
  Stat m_read_stat;
  std::string m_folder;
  FILE* m_file = nullptr;
};
