// Reading the "get_site_info" reply: a path of members, and values of an unexpected type read as missing
// (the JSON library raises on them). Private to the wizard's pages.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <json/value.h>

#include <QtCore/QString>

namespace korvi::ui::site_info {

// The value at `path` below `value`, or null where a step is not an object or lacks the member.
inline Json::Value at(const Json::Value& value, std::initializer_list<const char*> path) {
  Json::Value current = value;
  for (const char* name : path) {
    if (!current.isObject()) return Json::Value();
    current = current.get(name, Json::Value());
  }
  return current;
}

inline QString text(const Json::Value& value) {
  return value.isString() ? QString::fromStdString(value.asString()) : QString();
}

inline int integer(const Json::Value& value) { return value.isInt() ? value.asInt() : 0; }

inline std::uint64_t unsignedNumber(const Json::Value& value) { return value.isUInt64() ? value.asUInt64() : 0; }

inline bool flag(const Json::Value& value) { return value.isBool() && value.asBool(); }

// The items of "data", or an empty array.
inline Json::Value items(const Json::Value& reply) {
  const Json::Value data = at(reply, {"data"});
  return data.isArray() ? data : Json::Value(Json::arrayValue);
}

}  // namespace korvi::ui::site_info
