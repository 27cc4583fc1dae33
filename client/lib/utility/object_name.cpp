#include <korvi-daemon/utility/object_name.h>

#include <limits>
#include <regex>
#include <stdexcept>

namespace {

constexpr const char* kSeparator = "__|__";

// The leading decimal number as std::stoi reads it (blanks and a sign allowed); false when
// there is none or it does not fit 32 bits.
bool leadingInt(const std::string& text, int32_t& out) {
  try {
    out = std::stoi(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::pair<std::string, int32_t> parseUuidAndSequence(const std::string& fileName) {
  static const std::regex withSequence(R"((.+)_\{(\d{1,})\}\.img)");
  static const std::regex plain(R"((.+)\.img)");
  std::smatch match;
  if (std::regex_match(fileName, match, withSequence)) {
    int32_t sequence = 0;
    if (!leadingInt(match[2].str(), sequence)) return {"", 0};
    return {match[1].str(), sequence};
  }
  if (std::regex_match(fileName, match, plain)) return {match[1].str(), 0};
  return {"", 0};
}

bool parseObjectPath(const std::string& path, std::string& name, int32_t& id, int32_t& sequence) {
  if (path.empty()) return false;
  id = -1;
  sequence = -1;
  name.clear();
  const size_t slash = path.rfind('/');
  std::string rest = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t img = rest.find(".img");
  if (img != std::string::npos) rest.resize(img);
  const size_t separator = rest.find(kSeparator);
  if (separator != std::string::npos) {
    name = rest.substr(0, separator);
    rest = rest.substr(separator + std::char_traits<char>::length(kSeparator));
  }
  const size_t underscore = rest.find('_');
  if (underscore == std::string::npos) {
    if (!leadingInt(rest, id)) return false;
    sequence = 0;
    return true;
  }
  if (!leadingInt(rest.substr(0, underscore), id)) return false;
  static const std::regex sequenceForm(R"(_\{(\d+)\})");
  std::smatch match;
  const std::string tail = rest.substr(underscore);
  if (!std::regex_match(tail, match, sequenceForm)) return false;
  int32_t parsed = -1;
  if (!leadingInt(match[1].str(), parsed)) return false;
  sequence = parsed;
  return true;
}

bool ObjectIdentifier::init(const std::string& path) {
  parseObjectPath(path, name_, id_, sequence_);
  return valid();
}

bool ObjectIdentifier::updateObject(const std::string& path) { return init(path); }

bool ObjectIdentifier::valid() const { return !name_.empty() && id_ != -1; }

bool ObjectIdentifier::match(const std::string& path) const {
  if (!valid()) return false;
  std::string name;
  int32_t id = -1;
  int32_t sequence = -1;
  if (!parseObjectPath(path, name, id, sequence) || id == -1) return false;
  if (name.empty()) return id == id_;
  return name == name_;
}
