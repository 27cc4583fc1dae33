// Rebuilding an error from its JSON form, as it crosses a process or the network.
#pragma once

#include <string>

#include <json/value.h>

namespace tolvkit::exception {

struct ExceptionJson {
  std::string name;
  int errorCode = 0;
  Json::Value errorParams;  // null when the JSON had no parameter object
  std::string errorMsg;
};

// Reads the four members leniently; an unreadable value raises the base class.
ExceptionJson parseFromJson(const Json::Value& json);

// Raises the class the JSON names (byte-exact, full name), with `networkCode`;
// an empty or unknown name raises the base class. The message is kept verbatim.
[[noreturn]] void throwFromJson(const Json::Value& json, int networkCode);

}  // namespace tolvkit::exception
