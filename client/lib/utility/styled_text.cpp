#include <korvi-daemon/utility/styled_text.h>

#include <cstring>

#include <json/writer.h>

namespace Helper {

namespace {

class StyledWriter {
 public:
  explicit StyledWriter(std::string& out) : out_(out) {}

  // False where the value holds what only the library's writer spells out.
  bool write(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue: out_ += "null"; return true;
      case Json::intValue: out_ += Json::valueToString(value.asLargestInt()); return true;
      case Json::uintValue: out_ += Json::valueToString(value.asLargestUInt()); return true;
      case Json::realValue: out_ += Json::valueToString(value.asDouble()); return true;
      case Json::booleanValue: out_ += value.asBool() ? "true" : "false"; return true;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!value.getString(&begin, &end)) return true;
        return quoted(begin, end);
      }
      case Json::arrayValue: return array(value);
      case Json::objectValue: return object(value);
    }
    return false;
  }

 private:
  static bool commented(const Json::Value& value) {
    return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
           value.hasComment(Json::commentAfter);
  }

  bool quoted(const char* begin, const char* end) {
    const size_t size = static_cast<size_t>(end - begin);
    if (std::memchr(begin, '\0', size) != nullptr) return false;
    out_ += Json::valueToQuotedString(std::string(begin, size).c_str());
    return true;
  }

  void newLine() {
    out_ += '\n';
    out_.append(depth_, '\t');
  }

  bool array(const Json::Value& value) {
    if (value.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    ++depth_;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      const Json::Value& child = value[i];
      if (commented(child)) return false;
      if (i > 0) out_ += ',';
      newLine();
      if (!write(child)) return false;
    }
    --depth_;
    newLine();
    out_ += ']';
    return true;
  }

  bool object(const Json::Value& value) {
    if (value.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json::Value& child = *it;
      if (commented(child)) return false;
      if (!first) out_ += ',';
      first = false;
      newLine();
      const char* nameEnd = nullptr;
      const char* name = it.memberName(&nameEnd);
      if (!quoted(name, nameEnd)) return false;
      out_ += " : ";
      // Containers open on their own line under the name.
      if ((child.isObject() || child.isArray()) && !child.empty()) newLine();
      if (!write(child)) return false;
    }
    --depth_;
    newLine();
    out_ += '}';
    return true;
  }

  std::string& out_;
  size_t depth_ = 0;
};

}  // namespace

std::string styledText(const Json::Value& value) {
  std::string text;
  StyledWriter writer(text);
  if (value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
      value.hasComment(Json::commentAfter) || !writer.write(value)) {
    return value.toStyledString();
  }
  text += '\n';
  return text;
}

}  // namespace Helper
