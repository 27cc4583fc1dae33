#include <korvi-daemon/backup/image_name.h>

#include <charconv>
#include <regex>

#include <korvi-daemon/backup/backup_log.h>

namespace {

using backup_log::kDefaultComponent;

// The "." before "img" matches any character: names already stored depend on it.
const std::regex& uuidPattern() {
  static const std::regex pattern(R"((?:\d+\/\d+\/\d+\/)?([a-zA-Z\d-]+_[a-zA-Z\d-]+)(?:_\{\d+\})?.img)");
  return pattern;
}
const std::regex& sequencePattern() {
  static const std::regex pattern(R"((?:\d+\/\d+\/\d+\/)?[a-zA-Z\d-]+_[a-zA-Z\d-]+(?:_\{(\d+)\})?.img)");
  return pattern;
}
const std::regex& devicePattern() {
  static const std::regex pattern(R"(\d+\/(\d+)\/\d+\/[a-zA-Z\d-]+_[a-zA-Z\d-]+(?:_\{\d+\})?.img)");
  return pattern;
}
const std::regex& stemPattern() {
  static const std::regex pattern(R"(((?:\d+\/\d+\/\d+\/)?[a-zA-Z\d-]+_[a-zA-Z\d-]+)(?:_\{(\d+)\})?.img)");
  return pattern;
}
const std::regex& prefixPattern() {
  static const std::regex pattern(R"(\d+\/\d+\/\d+\/([a-zA-Z\d-]+_[a-zA-Z\d-]+(?:_\{(\d+)\})?.img))");
  return pattern;
}

bool matchImageName(const std::string& name, const std::regex& pattern, std::smatch& match) {
  if (name.size() > ImageHelper::kMaxImageNameLength) return false;
  return std::regex_match(name, match, pattern);
}

// Decimal digits into 32 bits; false when they do not fit.
bool imageNumber(const std::string& digits, int32_t& out) {
  const char* end = digits.data() + digits.size();
  const auto [at, error] = std::from_chars(digits.data(), end, out);
  return error == std::errc() && at == end;
}

}  // namespace

// A refused name is shown cut at the length limit, so one bad name cannot flood the log.
#define IMAGE_NAME_LOG_ERROR(fmt, name) \
  BACKUP_LOG_ERROR(kDefaultComponent, fmt, static_cast<int>(ImageHelper::kMaxImageNameLength), (name).c_str())

namespace ImageHelper {

std::string getImageUUID(const std::string& name) {
  std::smatch match;
  if (!matchImageName(name, uuidPattern(), match)) {
    IMAGE_NAME_LOG_ERROR("parse image name: '%.*s' fail", name);
    return "";
  }
  return match[1].str();
}

int getImageSequence(const std::string& name) {
  std::smatch match;
  int32_t sequence = 0;
  if (!matchImageName(name, sequencePattern(), match) || (match[1].matched && !imageNumber(match[1].str(), sequence))) {
    IMAGE_NAME_LOG_ERROR("fail to get image sequence from '%.*s'", name);
    return -1;
  }
  return sequence;
}

int64_t getDeviceId(const std::string& fullName) {
  std::smatch match;
  int32_t device = 0;
  if (!matchImageName(fullName, devicePattern(), match) || !imageNumber(match[1].str(), device)) {
    IMAGE_NAME_LOG_ERROR("fail to get device id from '%.*s'", fullName);
    return -1;
  }
  return device;
}

std::string makeImageKey(const std::string& containerUuid, const std::string& uuid) {
  return containerUuid + "_" + uuid;
}

std::string makeImageName(const std::string& containerUuid, const std::string& uuid) {
  return makeImageKey(containerUuid, uuid) + ".img";
}

std::string generateImageNameBySequence(const std::string& name, int sequence) {
  std::smatch match;
  if (!matchImageName(name, stemPattern(), match)) {
    IMAGE_NAME_LOG_ERROR("parse image name: '%.*s' fail", name);
    return name;
  }
  std::string result = match[1].str();
  if (sequence != 0) result += "_{" + std::to_string(sequence) + "}";
  return result + ".img";
}

std::string removeImagePrefix(const std::string& fullName) {
  std::smatch match;
  if (!matchImageName(fullName, prefixPattern(), match)) {
    IMAGE_NAME_LOG_ERROR("parse image name: '%.*s' fail", fullName);
    return fullName;
  }
  return match[1].str();
}

}  // namespace ImageHelper

#undef IMAGE_NAME_LOG_ERROR
