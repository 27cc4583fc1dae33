// The cache folders of image backups on the cache volume: one folder per image and snapshot record,
// named "<image key>_<record id>" directly below the volume's mount path, holding the request-cache
// files of that backup. The rotation, preparation and recording jobs share the name, the file names
// and the digest of the small-write pair from here.
//
// The jobs remove and clone these folders as root, and image keys partly come from the service, so
// a name is made only of an image key of two UUIDs and a positive record id; nothing else can name
// a path outside the volume or another folder's content.
//
// Free functions without state, safe on any thread; nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace CacheFolder {

// The files of a cache folder, relative to it.
inline constexpr const char* kIntervalData = "interval_data";
inline constexpr const char* kIntervalIndex = "interval_index";
inline constexpr const char* kDynamicIntervalData = "dynamic_interval_data";
inline constexpr const char* kDynamicIntervalIndex = "dynamic_interval_index";
inline constexpr const char* kSmallWriteData = "small_write_data";
inline constexpr const char* kSmallWriteIndex = "small_write_index";
inline constexpr const char* kLruIndex = "lru_index";

// "<image key>_<record id>": true and `name` set when the key is two UUIDs joined by "_" and the id
// is positive; otherwise false, `name` untouched, after an ERROR line (component
// "running_task_backup") that names what was refused.
bool getCacheFolderName(const std::string& imageKey, int64_t recordId, std::string& name);

// Whether the path exists (the file system's access check); on false errno tells why.
bool exists(const std::string& path);

// Where this system holds the cache volume: its mount path from the settings
// ("cache_volume_mount_path") through Platform::systemPath. 0, or -1 when the setting cannot be
// read or is empty (an empty one would put the folders at the top of the file system).
int getCacheVolumePath(std::string& path);

// Digests of the small-write pair: the MD5 of the whole index file, and the MD5 of the data file's
// bytes in the ranges the index lists, in index order (the rest of the sparse data file is never
// used). 0, or -1 after "get md5 in '%s' failed" naming the file that could not be read.
int getSmallWriteCacheMD5(const std::string& dataFile, const std::string& indexFile, std::string& dataDigest,
                          std::string& indexDigest);

}  // namespace CacheFolder
