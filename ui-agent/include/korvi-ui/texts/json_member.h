// Reading values the daemon sent: a member of a JSON object, or null when the value is not an object or
// lacks it (the JSON library raises when anything but an object or null is indexed by name), and the typed
// readers every window takes texts, numbers and flags by. None of them raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

namespace korvi::ui {

inline Json::Value member(Json::Value const& object, char const* name) {
  return object.isObject() ? object.get(name, Json::Value()) : Json::Value();
}

// The member's text; empty when it is missing or no string.
inline std::string textMember(Json::Value const& object, char const* name) {
  const Json::Value value = member(object, name);
  return value.isString() ? value.asString() : std::string();
}

// The member's whole number when it is one a signed 64-bit integer holds.
inline std::optional<int64_t> integerMember(Json::Value const& object, char const* name) {
  const Json::Value value = member(object, name);
  if (!value.isInt64()) return std::nullopt;
  return value.asInt64();
}

// The member's whole number when it is one an unsigned 64-bit integer holds.
inline std::optional<uint64_t> unsignedMember(Json::Value const& object, char const* name) {
  const Json::Value value = member(object, name);
  if (!value.isUInt64()) return std::nullopt;
  return value.asUInt64();
}

// A flag: a boolean, or a whole number that is not zero; false for anything else, a text included.
inline bool flagMember(Json::Value const& object, char const* name) {
  const Json::Value value = member(object, name);
  if (value.isBool()) return value.asBool();
  return value.isIntegral() && value.asDouble() != 0.0;
}

}  // namespace korvi::ui
