#include <korvi-daemon/system_db/resume_info.h>

#include <algorithm>

#include <json/value.h>

void ProgressInfo::clear() { *this = ProgressInfo(); }

void ProgressInfo::saveCheckpoint() {
  resume += checkpoint;
  checkpoint = 0;
  current = 0;
}

void ProgressInfo::updateCurrent(unsigned long long value) {
  current = value;
  display = std::max<uint64_t>(display, resume + value);
}

Json::Value ProgressInfo::toJson() const {
  Json::Value json(Json::objectValue);
  json["checkpoint"] = Json::UInt64(checkpoint);
  json["current"] = Json::UInt64(current);
  json["display"] = Json::UInt64(display);
  json["resume"] = Json::UInt64(resume);
  return json;
}

void ProgressInfo::fromJson(const Json::Value& value) {
  checkpoint = value["checkpoint"].asUInt64();
  current = value["current"].asUInt64();
  display = value["display"].asUInt64();
  resume = value["resume"].asUInt64();
}

void ImageResumeInfo::setVolumeProgress(const std::string& volume, double progress) {
  volume_progress_infos.at(volume) = progress;
}

double ImageResumeInfo::getVolumeProgress(const std::string& volume) const { return volume_progress_infos.at(volume); }

Json::Value ImageResumeInfo::toJson() const {
  Json::Value json(Json::objectValue);
  json["checkpoint_number"] = checkpoint_number;
  json["open_number"] = open_number;
  json["retry_count"] = retry_count;
  Json::Value volumes;
  for (const auto& [volume, progress] : volume_progress_infos) volumes[volume] = progress;
  json["volume_progress_infos"] = volumes;
  json["offset"] = Json::UInt64(offset);
  return json;
}

void ImageResumeInfo::fromJson(const Json::Value& value) {
  checkpoint_number = value["checkpoint_number"].asInt();
  open_number = value["open_number"].asInt();
  retry_count = value["retry_count"].asInt();
  const Json::Value& volumes = value["volume_progress_infos"];
  if (volumes.isObject())
    for (const auto& volume : volumes.getMemberNames()) volume_progress_infos[volume] = volumes[volume].asDouble();
  offset = value["offset"].asUInt64();
}

Json::Value ResumeInfo::toJson() const {
  Json::Value json(Json::objectValue);
  json["keep_resume"] = keep_resume;
  json["running_task_id"] = Json::UInt64(running_task_id);
  json["total_progress"] = total_progress;
  json["image_info_map"] = toImageInfoMapJson();
  json["delta_upload"] = delta_upload.toJson();
  json["transfer"] = transfer.toJson();
  return json;
}

void ResumeInfo::fromJson(const Json::Value& value) {
  keep_resume = value["keep_resume"].asBool();
  running_task_id = value["running_task_id"].asUInt64();
  total_progress = value["total_progress"].asDouble();
  fromImageInfoMapJson(value["image_info_map"]);
  delta_upload.fromJson(value["delta_upload"]);
  transfer.fromJson(value["transfer"]);
}

Json::Value ResumeInfo::toImageInfoMapJson() const {
  Json::Value json;
  for (const auto& [image, info] : image_info_map) json[image] = info.toJson();
  return json;
}

void ResumeInfo::fromImageInfoMapJson(const Json::Value& value) {
  if (!value.isObject()) return;
  for (const auto& image : value.getMemberNames()) image_info_map[image].fromJson(value[image]);
}
