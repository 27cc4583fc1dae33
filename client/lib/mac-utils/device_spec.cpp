#include <korvi-daemon/mac-utils/device_spec.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <korvi-daemon/utility/json_utils.h>
#include <tolvkit/log/log.h>

DeviceSpec::Image::Image(const uint64_t& length, uint64_t usedLength, bool apfsOnly, uint64_t offset,
                         uint64_t rangeLength, const std::string& imageName)
    : image_name(imageName), length(length), used_length(usedLength), apfs_only(apfsOnly) {
  if (apfsOnly) {
    apfs_offset = offset;
    apfs_length = rangeLength;
  } else {
    hfs_offset = offset;
    hfs_length = rangeLength;
  }
}

void DeviceSpec::Image::clear() {
  image_name.clear();
  length = 0;
  used_length = 0;
  apfs_offset = 0;
  apfs_length = 0;
  hfs_offset = 0;
  hfs_length = 0;
  previous_reference_count = -1;
  current_reference_count = 0;
}

void DeviceSpec::clear() {
  cpu_number = -1;
  memory_size = -1;
  snapshot_start_time = 0;
  hw_model.clear();
  images.clear();
  disk_layout.clear();
}

Json::Value DeviceSpec::toJson() const {
  Json::Value json(Json::objectValue);
  json["cpu_number"] = cpu_number;
  json["memory_size"] = memory_size;
  json["os_name"] = os_name;
  json["loaded_kext"] = loaded_kext;
  // A string: the service's records keep the time as text.
  json["snapshot_start_time"] = std::to_string(snapshot_start_time);
  json["hw_model"] = hw_model;
  Json::Value list(Json::arrayValue);
  for (const Image& image : images) {
    Json::Value entry(Json::objectValue);
    entry["image_name"] = image.image_name;
    entry["length"] = static_cast<Json::UInt64>(image.length);
    entry["used_length"] = static_cast<Json::UInt64>(image.used_length);
    entry["apfs_only"] = image.apfs_only;
    entry["apfs_offset"] = static_cast<Json::UInt64>(image.apfs_offset);
    entry["apfs_length"] = static_cast<Json::UInt64>(image.apfs_length);
    entry["hfs_offset"] = static_cast<Json::UInt64>(image.hfs_offset);
    entry["hfs_length"] = static_cast<Json::UInt64>(image.hfs_length);
    entry["previous_reference_count"] = static_cast<Json::Int64>(image.previous_reference_count);
    entry["current_reference_count"] = static_cast<Json::Int64>(image.current_reference_count);
    list.append(std::move(entry));
  }
  json["images"] = std::move(list);
  json["disk_layout"] = disk_layout.toJson();
  return json;
}

void DeviceSpec::fromJson(const Json::Value& value) {
  if (value.empty()) return;
  clear();
  cpu_number = value["cpu_number"].asInt();
  memory_size = value["memory_size"].asInt();
  loaded_kext = value["loaded_kext"].asString();
  hw_model = value["hw_model"].asString();
  const std::string start = value["snapshot_start_time"].asString();
  snapshot_start_time = static_cast<uint64_t>(std::strtoll(start.c_str(), nullptr, 10));
  disk_layout.fromJson(value["disk_layout"]);
  if (value.isMember("os_name")) os_name = value["os_name"].asString();
  for (const Json::Value& entry : value["images"]) {
    Image image;
    image.image_name = entry["image_name"].asString();
    image.length = entry["length"].asUInt64();
    image.used_length = entry["used_length"].asUInt64();
    image.hfs_offset = entry["hfs_offset"].asUInt64();
    image.hfs_length = entry["hfs_length"].asUInt64();
    if (entry.isMember("previous_reference_count")) {
      image.previous_reference_count = entry["previous_reference_count"].asInt64();
      image.current_reference_count = entry["current_reference_count"].asInt64();
    }
    if (entry.isMember("apfs_only")) image.apfs_only = entry["apfs_only"].asBool();
    if (entry.isMember("apfs_offset")) image.apfs_offset = entry["apfs_offset"].asUInt64();
    if (entry.isMember("apfs_length")) image.apfs_length = entry["apfs_length"].asUInt64();
    images.push_back(std::move(image));
  }
}

int DeviceSpec::save(const std::string& path) const {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) {
    TOLV_LOG_ERROR("cannot open device spec file %s, errno %d\n", path.c_str(), errno);
    return 0;
  }
  out << toJson().toStyledString();
  out.close();
  if (!out) TOLV_LOG_ERROR("cannot write device spec file %s\n", path.c_str());
  return 0;
}

int DeviceSpec::load(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json::Value value;
  JsonUtils::FromString(text, value);
  fromJson(value);
  return 0;
}
