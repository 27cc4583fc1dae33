// What an interrupted backup run needs to continue and to report progress: byte counters, the
// resume state of each image and of the whole running task. Their JSON forms are stored in the
// system database's resume_info_table. Plain values without locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Json {
class Value;
}  // namespace Json

struct ProgressInfo {
  uint64_t checkpoint = 0;  // current at the last checkpoint of this run
  uint64_t current = 0;     // progress of the present run
  uint64_t display = 0;     // what is shown; never lowered by updateCurrent
  uint64_t resume = 0;      // secured by earlier runs

  void clear();
  // resume += checkpoint; checkpoint and current back to 0.
  void saveCheckpoint();
  void syncCheckpoint() { checkpoint = current; }
  void updateCurrent(unsigned long long value);

  Json::Value toJson() const;
  // A missing member reads as 0. Members of another JSON kind throw the library's error.
  void fromJson(const Json::Value& value);
};

struct ImageResumeInfo {
  // All bits of offset set: the image's copy is complete.
  static constexpr uint64_t kCompleteOffset = ~uint64_t{0};

  int32_t checkpoint_number = -1;
  int32_t open_number = -1;
  int32_t retry_count = 0;
  std::map<std::string, double> volume_progress_infos;  // percent; negative = does not count
  uint64_t offset = 0;

  // Both throw std::out_of_range for a volume not in the map; neither adds one.
  void setVolumeProgress(const std::string& volume, double progress);
  double getVolumeProgress(const std::string& volume) const;

  // "volume_progress_infos" is null when there are no volumes.
  Json::Value toJson() const;
  // Missing counters read as 0 (not as the defaults); volumes are added or overwritten, others kept.
  void fromJson(const Json::Value& value);
};

struct ResumeInfo {
  bool keep_resume = true;
  uint64_t running_task_id = 0;
  double total_progress = 0.0;
  std::map<std::string, ImageResumeInfo> image_info_map;
  ProgressInfo delta_upload;
  ProgressInfo transfer;

  Json::Value toJson() const;
  void fromJson(const Json::Value& value);
  // One member per image, or null without images.
  Json::Value toImageInfoMapJson() const;
  // Fills the entry of every member (made with the defaults when missing); others stay.
  void fromImageInfoMapJson(const Json::Value& value);
};
